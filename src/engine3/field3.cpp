// Fields by field reference.
#include "engine3/field3.h"

#include <cstring>

#include "base/names.h"
#include "engine3/data3_internal.h"

namespace {

// The field a reference names, only in a data file that is open now.
Field3* field_at(Engine3Context* cx, int32_t ref, DataFile3** owner) {
  // References with the high bit set, -1 among them, stop here, so the shift below gives a pool
  // number from 0 to 32767.
  if (ref < 0) return nullptr;
  DataFile3* data_file = d4data_file(cx, static_cast<int16_t>(static_cast<uint32_t>(ref) >> 16));
  int position = ref & 0xFFFF;
  if (data_file == nullptr || position >= data_file->field_count) return nullptr;
  if (owner != nullptr) *owner = data_file;
  return &data_file->fields[position];
}

// Data file 2 and position 5 give 0x00020005, which is 131077. The position must fit in 16 bits or
// it would spill into the pool number.
int32_t make_ref(int16_t data_file, int position) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(data_file)) << 16) |
                              static_cast<uint32_t>(position));
}

}  // namespace

int32_t f4ref(Engine3Context* cx, const char* name) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) {
    u4error(cx, E3_NO_SELECTION, "When Calling 'f4ref()'", nullptr);
    return -1;
  }
  // Only ten characters count: CUSTOMER_NAME is looked up as CUSTOMER_N. A space ends the name
  // early.
  char wanted[11];
  int k = 0;
  while (k < 10 && name[k] != 0 && name[k] != ' ') {
    wanted[k] = name[k];
    ++k;
  }
  wanted[k] = 0;
  ascii_upper(wanted);
  if (k == 0) {
    u4error(cx, E3_FIELD_NAME, nullptr, nullptr);
    return -1;
  }
  // Names are compared without regard to case: other programs store lower-case names
  // too, and such a field would otherwise never be found.
  for (int i = 0; i < data_file->field_count; ++i) {
    // The eleven stored bytes may lack a zero byte, so a twelfth supplies it.
    char stored[12];
    memcpy(stored, data_file->fields[i].name, 11);
    stored[11] = 0;
    ascii_upper(stored);
    // The stored name must end where the wanted one does: NAM does not match NAME, because
    // stored[3] is E. Of duplicate names the first field wins.
    if (memcmp(stored, wanted, static_cast<size_t>(k)) == 0 && (k == 10 || stored[k] == ' ' || stored[k] == 0))
      return make_ref(data_file->entry.number, i);
  }
  u4error(cx, E3_FIELD_NAME, name, nullptr);
  return -1;
}

// Here n counts from 1, so field 1 has position 0. Unlike f4ref, a failure records no error.
int32_t f4by_number(Engine3Context* cx, int n) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr || n < 1 || n > data_file->field_count) return -1;
  return make_ref(data_file->entry.number, n - 1);
}

Field3* f4field(Engine3Context* cx, int32_t ref) { return field_at(cx, ref, nullptr); }

// The address is worked out from the current record buffer on each call. Index upkeep swaps that
// buffer with the second one, so a pointer kept across a swap no longer points into the current
// record. The field's bytes end at f4width, not at a zero byte.
char* f4pointer(Engine3Context* cx, int32_t ref) {
  DataFile3* data_file = nullptr;
  Field3* field = field_at(cx, ref, &data_file);
  return field != nullptr ? data_file->record + field->offset : nullptr;
}

int f4type(Engine3Context* cx, int32_t ref) {
  Field3* field = field_at(cx, ref, nullptr);
  return field != nullptr ? field->type : 0;
}

int f4width(Engine3Context* cx, int32_t ref) {
  Field3* field = field_at(cx, ref, nullptr);
  return field != nullptr ? field->length : -1;
}

// Failure is -1 because 0 is an ordinary number of decimals.
int f4decimals(Engine3Context* cx, int32_t ref) {
  Field3* field = field_at(cx, ref, nullptr);
  return field != nullptr ? field->decimals : -1;
}

const char* f4name(Engine3Context* cx, int32_t ref) {
  Field3* field = field_at(cx, ref, nullptr);
  return field != nullptr ? field->name : nullptr;
}

int f4count(Engine3Context* cx) {
  DataFile3* data_file = d4require(cx);
  return data_file != nullptr ? data_file->field_count : -1;
}

// The field's type is not checked: a character field starting with T also counts as true. An
// invalid reference reads as false.
int f4is_true(Engine3Context* cx, int32_t ref) {
  char* bytes = f4pointer(cx, ref);
  if (bytes == nullptr || f4width(cx, ref) < 1) return 0;
  char c = bytes[0];
  return c == 'T' || c == 'Y' || c == 't' || c == 'y';
}
