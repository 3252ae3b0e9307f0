/* The PEOPLE example in C: lists the table, appends a record, changes another and lists
 * the result, all through _KOLTDBASE. Give it a COPY of examples/data/people.dbf:
 *
 *   cc people.c $(pkg-config --cflags --libs koltdb4) -o people && ./people /tmp/people.dbf
 *
 * Every string travels as a host string block (koltdb_string_make): the library writes a
 * result into the characters already there, so a string that receives a value is made
 * as long as the value: a field's length, 10 for a date, the memo's text for a memo. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "koltdb.h"

static int table;

/* Ends the program with the library's message for the call that failed. */
static void fail(const char* what) {
  void* message = koltdb_string_make(NULL, 40);
  _KOLTDBASE(HF_ERROR_TEXT, &message);
  char* text = koltdb_string_chars(message);
  for (int n = 39; n >= 0 && text[n] == ' '; n--) text[n] = 0;
  fprintf(stderr, "people: %s: %s\n", what, text);
  free(message);
  exit(1);
}

static int32_t field_number(const char* name) {
  void* s = koltdb_string_make(name, (uint16_t)strlen(name));
  int32_t packed = _KOLTDBASE(HF_FIELD_NUMBER, table, &s);
  free(s);
  if (packed == 0) fail(name);
  return packed;
}

/* A field of the current record into `out` (at most `length` characters), trailing
 * and leading blanks removed. */
static const char* get_field(const char* name, uint16_t length, char* out) {
  void* s = koltdb_string_make(NULL, length);
  if (_KOLTDBASE(HF_GET_FIELD, field_number(name), (int)HT_STRING, &s) == 0) fail(name);
  char* text = koltdb_string_chars(s);
  int n = length;
  while (n > 0 && text[n - 1] == ' ') n--;
  int start = 0;
  while (start < n && text[start] == ' ') start++;
  memcpy(out, text + start, (size_t)(n - start));
  out[n - start] = 0;
  free(s);
  if (strcmp(out, ".  .") == 0) out[0] = 0; /* a blank date reads "  .  .    " */
  return out;
}

static void put_field(const char* name, const char* value) {
  void* s = koltdb_string_make(value, (uint16_t)strlen(value));
  if (_KOLTDBASE(HF_PUT_FIELD, field_number(name), (int)HT_STRING, &s) == 0) fail(name);
  free(s);
}

static void list_all(const char* title) {
  char a[21], b[16], c[4], d[10], e[11], f[2], notes[1201]; /* room for " / " escapes */
  printf("%s (%d records)\n", title, (int)_KOLTDBASE(HF_RECORD_COUNT, table));
  for (int more = _KOLTDBASE(HF_TOP, table); more; more = _KOLTDBASE(HF_SKIP, table, (int32_t)1)) {
    get_field("NOTES", 400, notes);
    for (char* p; (p = strchr(notes, '\n')) != NULL;) { /* one line per record */
      memmove(p + 3, p + 1, strlen(p + 1) + 1);
      memcpy(p, " / ", 3);
    }
    printf("%d %c %s | %s | %s | %s | %s | %s | %s\n", (int)_KOLTDBASE(HF_RECORD_NUMBER, table),
           _KOLTDBASE(HF_DELETED, table) ? '*' : ' ', get_field("NAME", 20, a), get_field("CITY", 15, b),
           get_field("AGE", 3, c), get_field("SALARY", 9, d), get_field("BIRTH", 10, e),
           get_field("ACTIVE", 1, f), notes);
  }
  /* 0 from a skip is the end of the table, a failure, or a record another program
   * holds: only the record number tells the end apart. */
  if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) fail("list");
  if (_KOLTDBASE(HF_RECORD_NUMBER, table) <= _KOLTDBASE(HF_RECORD_COUNT, table)) {
    fprintf(stderr, "people: a record is locked by another program\n");
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: people TABLE.DBF\n");
    return 2;
  }
  if (_KOLTDBASE(HF_INIT) != -1) return 1;
  void* name = koltdb_string_make(argv[1], (uint16_t)strlen(argv[1]));
  table = _KOLTDBASE(HF_OPEN, &name);
  free(name);
  if (table == 0) fail(argv[1]);

  list_all("Before");

  /* Append without touching an existing record: go to the last record, CHECKING that
   * the go worked (a record held by another program refuses it, and the program would
   * stay on the record it was on), then skip past it and check that this is the end
   * of the file, and only then fill the blank buffer and append it. */
  int32_t count = _KOLTDBASE(HF_RECORD_COUNT, table);
  if (_KOLTDBASE(HF_GO, table, count) == 0) fail("go to the last record");
  _KOLTDBASE(HF_SKIP, table, (int32_t)1);
  if (_KOLTDBASE(HF_RECORD_NUMBER, table) != count + 1) fail("end of file");
  put_field("NAME", "Gina Rossi");
  put_field("CITY", "Turin");
  put_field("AGE", "33");
  put_field("SALARY", "45500.5");
  put_field("BIRTH", "07.08.1991");
  put_field("ACTIVE", "T");
  put_field("NOTES", "Added from C.");
  if (_KOLTDBASE(HF_APPEND, table) == 0) fail("append");
  printf("Appended record %d\n", (int)_KOLTDBASE(HF_RECORD_NUMBER, table));

  /* Change record 2: it is written when the program moves away from it. */
  if (_KOLTDBASE(HF_GO, table, (int32_t)2) == 0) fail("go 2");
  put_field("CITY", "Dallas, TX");
  put_field("SALARY", "39000");
  if (_KOLTDBASE(HF_TOP, table) == 0) fail("top");
  printf("Changed record 2\n");

  /* A report over the whole table: lock it whole for the pass (function 17 with 0).
   * Other programs then wait to change or append records until function 18 with 0 (or
   * the close), and the library reads the records ahead instead of locking each one. */
  if (_KOLTDBASE(HF_LOCK, table, (int32_t)0) == 0) {
    if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) fail("lock the table");
    fprintf(stderr, "people: the table is locked by another program\n");
    exit(1);
  }
  list_all("After");
  _KOLTDBASE(HF_UNLOCK, table, (int32_t)0);
  _KOLTDBASE(HF_CLOSE, table);
  _KOLTDBASE(HF_SHUTDOWN);
  return 0;
}
