// Fields by field reference.
#include "engine3/field3.h"

#include <cstring>

#include "base/names.h"
#include "engine3/data3_internal.h"

namespace {

// The field a reference names, only in a data file that is open now.
Field3* field_at(int32_t ref, DataFile3** owner) {
  // Without this test, -1 would be split into file 0xFFFF and position 65535 and looked up as if
  // it were real.
  if (ref < 0) return nullptr;
  // The shift is done unsigned so that no sign bits enter. Reference 0x00020005 gives data file 2
  // and position 5.
  DataFile3* data_file = d4data_file(static_cast<int16_t>(static_cast<uint32_t>(ref) >> 16));
  int position = ref & 0xFFFF;
  if (data_file == nullptr || position >= data_file->field_count) return nullptr;
  if (owner != nullptr) *owner = data_file;
  return &data_file->fields[position];
}

// Going through uint16_t keeps a sign extension out of the upper half; position must fit in 16
// bits to leave the file number intact.
int32_t make_ref(int16_t data_file, int position) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(data_file)) << 16) |
                              static_cast<uint32_t>(position));
}

}  // namespace

int32_t f4ref(const char* name) {
  DataFile3* data_file = d4selected();
  if (data_file == nullptr) {
    u4error(E3_NO_SELECTION, "When Calling 'f4ref()'", nullptr);
    return -1;
  }
  char wanted[11];
  int k = 0;
  // The name ends at a zero, a blank or ten characters, so a longer name is looked up by its first
  // ten.
  while (k < 10 && name[k] != 0 && name[k] != ' ') {
    wanted[k] = name[k];
    ++k;
  }
  wanted[k] = 0;
  ascii_upper(wanted);
  if (k == 0) {
    u4error(E3_FIELD_NAME, nullptr, nullptr);
    return -1;
  }
  for (int i = 0; i < data_file->field_count; ++i) {
    const char* stored = data_file->fields[i].name;
    // Equal leading bytes are not enough: "NAME" must not find a stored "NAMES", where byte 4 is
    // 'S' rather than a blank or zero. At ten characters there is nothing left to check. The first
    // match wins.
    if (memcmp(stored, wanted, static_cast<size_t>(k)) == 0 && (k == 10 || stored[k] == ' ' || stored[k] == 0))
      return make_ref(engine3.selected_data_file, i);
  }
  u4error(E3_FIELD_NAME, name, nullptr);
  return -1;
}

int32_t f4by_number(int n) {
  DataFile3* data_file = d4selected();
  // Numbers count from 1, so field 1 is position 0. Unlike f4ref, a bad number returns -1 without
  // reporting an error.
  if (data_file == nullptr || n < 1 || n > data_file->field_count) return -1;
  return make_ref(engine3.selected_data_file, n - 1);
}

Field3* f4field(int32_t ref) { return field_at(ref, nullptr); }

char* f4pointer(int32_t ref) {
  DataFile3* data_file = nullptr;
  Field3* field = field_at(ref, &data_file);
  // The field's bytes lie inside the record buffer with no terminator of their own; take the
  // length from f4width.
  return field != nullptr ? data_file->record + field->offset : nullptr;
}

int f4type(int32_t ref) {
  Field3* field = field_at(ref, nullptr);
  return field != nullptr ? field->type : 0;
}

int f4width(int32_t ref) {
  Field3* field = field_at(ref, nullptr);
  return field != nullptr ? field->length : -1;
}

int f4decimals(int32_t ref) {
  Field3* field = field_at(ref, nullptr);
  return field != nullptr ? field->decimals : -1;
}

const char* f4name(int32_t ref) {
  Field3* field = field_at(ref, nullptr);
  return field != nullptr ? field->name : nullptr;
}

int f4count() {
  DataFile3* data_file = d4require();
  return data_file != nullptr ? data_file->field_count : -1;
}

int f4is_true(int32_t ref) {
  char* bytes = f4pointer(ref);
  // An invalid reference gives 0, the same answer as a false field.
  if (bytes == nullptr || f4width(ref) < 1) return 0;
  char c = bytes[0];
  return c == 'T' || c == 'Y' || c == 't' || c == 'y';
}
