// Field values of the current record: text, numbers, dates (day numbers), logicals.
#include "engine4/field4.h"

#include <cstring>

#include "engine4/data4.h"
#include "engine4/memo4.h"
#include "expr/convert.h"
#include "expr/date.h"

namespace {

// The field's date as 8 characters (shorter fields are blank-padded).
void date_text(Field* f, char* out) {
  // Blanks go in first, so a field of 6 bytes leaves positions 6 and 7 blank; out needs 9 bytes
  // for the zero.
  std::memset(out, ' ', 8);
  out[8] = '\0';
  std::memcpy(out, f4data(f), f->length < 8 ? f->length : 8);
}

int32_t field_day(Field* f) {
  char text[9];
  date_text(f, text);
  return date_to_day(text);
}

// The text array has no room for a terminator, so day_to_date may write eight characters at most.
// A shorter field receives only the leading ones.
void store_day(Field* f, int32_t day) {
  char text[8];
  day_to_date(day, text);
  std::memcpy(f4data_changing(f), text, f->length < 8 ? f->length : 8);
}

}  // namespace

// The address lies in the shared record buffer, so its contents follow the current record, and no
// zero ends the field.
char* f4data(Field* f) { return f->data_file->record + f->offset; }

char* f4data_changing(Field* f) {
  // Marked before the caller writes anything, so every store in this file goes through here rather
  // than f4data.
  f->data_file->record_changed = 1;
  return f4data(f);
}

const char* f4field_name(const Field* f) { return f->name; }
int f4field_length(const Field* f) { return f->length; }
int f4field_decimals(const Field* f) { return f->decimals; }
int f4field_type(const Field* f) { return f->type; }

// The copy lives in the context's single field_text buffer: the next call for any field of that
// context overwrites it.
const char* f4get_text(Field* f) {
  char* copy = f->data_file->context->field_text;
  // A field of 300 bytes is cut to 256 and its zero goes to copy[256], so field_text needs 257
  // bytes.
  size_t n = f->length < 256 ? f->length : 256;
  std::memcpy(copy, f4data(f), n);
  copy[n] = '\0';
  return copy;
}

const char* f4get_any_text(Field* f) {
  if (f->type == 'M') return m4get_text(f);
  return f4get_text(f);
}

double f4get_double(Field* f) {
  if (f->type == 'D') return field_day(f);
  return text_to_double(f4data(f), f->length);
}

int32_t f4get_long(Field* f) {
  if (f->type == 'D') return field_day(f);
  return text_to_long(f4data(f), f->length);
}

int f4get_logical(Field* f) {
  // An empty field has no byte of its own; reading one would test whatever follows it in the
  // record.
  if (f->length == 0) return 0;
  char c = f4data(f)[0];
  return (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 1 : 0;
}

void f4set_double(Field* f, double value) {
  if (f->type == 'D') {
    // Truncated toward zero; a value outside the 32-bit range gives no date.
    int32_t day = (value > -2147483649.0 && value < 2147483648.0) ? static_cast<int32_t>(value) : -1;
    store_day(f, day);
    return;
  }
  double_to_text(value, f4data_changing(f), f->length, f->decimals);
}

void f4set_long(Field* f, int32_t value) {
  if (f->type == 'D') {
    store_day(f, value);
    return;
  }
  // long_to_text takes no decimal count, so a field with decimals goes through the double form,
  // which does.
  if (f->decimals != 0) {
    f4set_double(f, static_cast<double>(value));
    return;
  }
  long_to_text(value, f4data_changing(f), f->length);
}
