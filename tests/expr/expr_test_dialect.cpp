#include "expr_test_dialect.h"

#include <cmath>

#include "expr/convert.h"
#include "expr/date.h"

namespace exprtest {

// Negative codes alone count as pending. The positive dBASE III codes therefore do not close the
// gate.
int gate(void* env) { return file_of(env)->error_code < 0; }

// error_code holds the latest code while `reported` keeps them all in order, so a test can tell
// silence from an overwritten code.
int report(void* env, int code, const char* const*) {
  file_of(env)->error_code = code;
  file_of(env)->reported.push_back(code);
  return code;
}

// Declared ahead because grow() needs it before `current` is defined.
static bool is_iv(void* env);

int grow(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose purpose) {
  TestFile* f = file_of(env);
  // Recorded before the limit is checked, so refused requests appear in the list as well.
  f->grow_requests.push_back(new_capacity);
  f->grow_purposes.push_back(purpose);
  if (new_capacity > f->buffer_limit) {
    int code = is_iv(env) ? -920 : 540;
    report(env, code, nullptr);
    // The engine must see a negative value on failure, so the positive 540 is replaced by -1 for
    // the caller.
    return code < 0 ? code : -1;
  }
  unsigned char* grown = new unsigned char[new_capacity]();
  // The old contents move along, as the engine may be holding unfinished work there; the old block
  // is released after the copy. Bytes beyond the old capacity start as zero.
  if (buffer->data != nullptr) std::memcpy(grown, buffer->data, buffer->capacity);
  delete[] static_cast<unsigned char*>(buffer->data);
  buffer->data = grown;
  buffer->capacity = static_cast<uint16_t>(new_capacity);
  return 0;
}

// Which flavour a file is used with: set by run()/compile().
static const ExprDialect* current = nullptr;
static bool is_iv(void*) { return current == &dialect4; }

// The cast to unsigned char matters because toupper is undefined for negative values, which bytes
// above 0x7F would give where char is signed.
static std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Searches the named file, or the main one when there is no alias. Only the searched name is
// raised to upper case, so fields and aliases must be stored that way.
int find_field(void* env, const char* alias, const char* name, ExprFieldInfo* info) {
  TestFile* f = file_of(env);
  uint64_t file_index = 0;
  if (alias != nullptr) {
    if (f->other != nullptr && upper(alias) == f->other->alias) {
      f = f->other;
      file_index = 1;
    } else if (upper(alias) == f->alias) {
    } else {
      int code = is_iv(env) ? -420 : 500;
      report(env, code, nullptr);
      return -1;
    }
  }
  for (size_t i = 0; i < f->fields.size(); i++) {
    if (f->fields[i].name == upper(name)) {
      info->type = f->fields[i].type;
      info->length = f->fields[i].length;
      info->decimals = f->fields[i].decimals;
      // The file goes above bit 16 and the field index below it. OTHER->CODE is file 1, field 0,
      // so its handle is 65536; field_bytes() takes it apart again.
      info->handle = (file_index << 16) | i;
      return 0;
    }
  }
  // dBASE IV: the field lookup records nothing here (its error switch is off).
  if (!is_iv(env)) report(env, 580, nullptr);
  return -1;
}

// Returns a pointer into the record itself. The field has no terminator there, so the caller must
// go by the length.
const char* field_bytes(void* env, uint64_t handle, uint16_t* length, int16_t* decimals) {
  TestFile* f = file_of(env);
  if ((handle >> 16) == 1) f = f->other;
  const TestField& field = f->fields[handle & 0xFFFF];
  *length = field.length;
  *decimals = field.decimals;
  return f->record.data() + field.offset;
}

char record_byte(void* env) { return file_of(env)->record.empty() ? ' ' : file_of(env)->record[0]; }
double record_count(void* env) { return file_of(env)->record_count; }
double record_number(void* env) { return file_of(env)->record_number; }
const char* date_picture(void* env) { return file_of(env)->picture.c_str(); }
const char* fixed_picture(void*) { return "MM/DD/YY"; }

double text_to_day4(const char* text, int* invalid) {
  int32_t day = date_to_day(text);
  *invalid = day == -1;
  return day;
}

int day_to_text4(double day, char* target) {
  int32_t n = std::isnan(day) ? -1 : (day > 1e9 ? 1000000000 : (day < -1e9 ? -1000000000 : static_cast<int32_t>(day)));
  day_to_date(n, target);
  return 0;
}

double text_to_day3(const char* text, int* invalid) {
  int32_t day = date_to_day(text);
  *invalid = day == -1;
  // A blank date, day 0, becomes 1e100 in this dialect and so orders after real dates.
  // day_to_text3() must test for the same value to turn it back into eight blanks.
  return day == 0 ? 1e100 : day;
}

int day_to_text3(double day, char* target) {
  if (day == 1e100) {
    std::memset(target, ' ', 8);
    return 0;
  }
  return day_to_text4(day, target);
}

double text_to_number(const char* text, int length) { return text_to_double(text, length); }

// The entries are matched by position, so each one, the error codes included, must stand in the
// same place as in dialect3.
const ExprDialect dialect4 = {
    'F', 'D', 'd', false, true, 18, 0,
    {-400, -410, -430, -440, -460, -470, -480, -490, -500, -450, -920, -950, -440},
    gate, report, grow, find_field, field_bytes, record_byte, record_count, record_number, date_picture,
    text_to_number, text_to_day4, day_to_text4,
};

// Differs from dialect4 in its positive codes, its fixed date picture, its treatment of blank
// dates and the 515 reported for an invalid date.
const ExprDialect dialect3 = {
    'N', 'd', 'D', true, false, 19, 515,
    {520, 530, 595, 540, 550, 570, 575, 580, 590, 560, 540, 950, 950},
    gate, report, grow, find_field, field_bytes, record_byte, record_count, record_number, fixed_picture,
    text_to_number, text_to_day3, day_to_text3,
};

int compile(const ExprDialect* d, TestFile* file, const std::string& text, std::string* code, char* type) {
  current = d;
  uint16_t length = 0;
  char t = 0;
  int rc = expr_compile(d, file, &file->buffer, text.c_str(), &length, &t);
  if (rc == 0) {
    // The code is copied out because the next evaluation overwrites the buffer. Both outputs are
    // left untouched when the compile fails.
    if (code != nullptr) code->assign(static_cast<const char*>(file->buffer.data), length);
    if (type != nullptr) *type = t;
  }
  return rc;
}

Outcome run(const ExprDialect* d, TestFile* file, const std::string& text, bool key_form) {
  Outcome out;
  std::string code;
  out.rc = compile(d, file, text, &code, nullptr);
  if (out.rc != 0) return out;
  out.length = expr_evaluate(d, file, &file->buffer, reinterpret_cast<const unsigned char*>(code.data()), &out.type);
  if (out.length >= 0 && key_form) {
    out.length = expr_key_form(d, file, &file->buffer, out.length, &out.type);
  }
  if (out.length >= 0) {
    const char* data = static_cast<const char*>(file->buffer.data);
    // Taken by length, so zero bytes inside a key or a double are kept. If the closing zero is
    // missing, the length becomes -99, which the length checks then catch.
    out.bytes.assign(data, static_cast<size_t>(out.length));
    // The result is always followed by a zero byte.
    if (data[out.length] != '\0') out.length = -99;
  }
  return out;
}

// Expects two new files, since the fields are added to what is already there. `file` keeps a plain
// pointer to `other`, which must live as long as it does.
void standard_file(TestFile* file, TestFile* other) {
  file->add("NAME", 'C', 10, 0, "SMITH");
  file->add("PRICE", 'N', 8, 2, "12.50");
  file->add("QTY", 'N', 5, 0, "42");
  file->add("BIRTH", 'D', 8, 0, "19911224");
  file->add("FLAG", 'L', 1, 0, "T");
  file->add("NOTE", 'M', 10, 0, "17");
  other->alias = "OTHER";
  other->add("CODE", 'C', 4, 0, "AB12");
  file->other = other;
}

}  // namespace exprtest
