/* A C program built against an installed koltdb: prints the NAME of every record. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <koltdb.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (_KOLTDBASE(HF_INIT) != -1) return 1;
  void* name = koltdb_string_make(argv[1], (uint16_t)strlen(argv[1]));
  int file = _KOLTDBASE(HF_OPEN, &name);
  free(name);
  if (file == 0) return 1;
  void* field = koltdb_string_make("NAME", 4);
  /* The packed number carries the field's position in its low 16 bits. HF_FIELD_LENGTH takes that
     position beside the file number, while HF_GET_FIELD takes the packed value whole, so both
     forms are needed. */
  int32_t packed = _KOLTDBASE(HF_FIELD_NUMBER, file, &field);
  free(field);
  void* value = koltdb_string_make(NULL, (uint16_t)_KOLTDBASE(HF_FIELD_LENGTH, file, (int)(packed & 0xFFFF)));
  /* A zero from HF_TOP skips the body; otherwise each pass reuses value, made once at the field's
     width. */
  for (int more = _KOLTDBASE(HF_TOP, file); more; more = _KOLTDBASE(HF_SKIP, file, (int32_t)1)) {
    _KOLTDBASE(HF_GET_FIELD, packed, (int)HT_STRING, &value);
    printf("%s\n", koltdb_string_chars(value));
  }
  free(value);
  _KOLTDBASE(HF_CLOSE, file);
  _KOLTDBASE(HF_SHUTDOWN);
  return 0;
}
