// The dBASE III dialect of the expression language: fields by field reference, aliases
// among the open data files, positive error codes, the engine's fixed work area, day
// numbers as doubles with 1e100 for a blank date, the fixed date form MM/DD/YY.
#include "engine3/expr3.h"

#include <cstring>

#include "base/names.h"
#include "engine3/data3_internal.h"
#include "engine3/field3.h"
#include "engine3/pool3.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "expr/expr.h"

namespace {

// What the callbacks work on: the data file the expression reads, and whether this
// compile or evaluation reported a failure (the engine keeps no error gate).
struct Env3 {
  int16_t data_file;
  bool failed;
};

Env3* env_of(void* env) { return static_cast<Env3*>(env); }

// The work area: the parser's output leaves the last 128 bytes to its operator stack.
ExprBuffer work;
char last_type;
int last_length;

constexpr int kOperatorReserve = 128;

int gate(void* env) { return env_of(env)->failed; }

int report(void* env, int code, const char* const* texts) {
  env_of(env)->failed = true;
  u4error(code, texts[0], texts[0] != nullptr ? texts[1] : nullptr);
  return code;
}

int grow(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose purpose) {
  int limit = engine3.work_area_size - (purpose == EXPR_GROW_PARSE ? kOperatorReserve : 0);
  buffer->data = engine3.work_area;
  if (engine3.work_area == nullptr || limit < 0 || new_capacity > uint32_t(limit)) {
    const char* none[1] = {nullptr};
    report(env, 540, none);
    return -1;
  }
  buffer->capacity = static_cast<uint16_t>(limit);
  return 0;
}

// ALIAS->FIELD: the open data file whose name (without path and extension) is the alias.
int16_t alias_file(const char* alias) {
  char wanted[NAME3_SIZE];
  u4copy_text(wanted, alias, sizeof wanted);
  u4trim(wanted, sizeof wanted);
  ascii_upper(wanted);
  for (int16_t r = engine3.newest_data_file; r >= 0;) {
    DataFile3* data_file = d4data_file(r);
    char piece[NAME3_SIZE];
    u4name_piece(piece, sizeof piece, data_file->name, 0, 0);
    if (strcmp(piece, wanted) == 0) return r;
    r = data_file->prev;
  }
  return -1;
}

int find_field(void* env, const char* alias, const char* name, ExprFieldInfo* info) {
  int16_t previous = engine3.selected_data_file;
  if (alias != nullptr) {
    int16_t ref = alias_file(alias);
    if (ref < 0) {
      const char* texts[2] = {alias, nullptr};
      return -report(env, 500, texts);
    }
    d4choose(ref);
  }
  int32_t ref = f4ref(name);
  d4choose(previous);
  if (ref < 0) {
    const char* texts[2] = {name, nullptr};
    return -report(env, 580, texts);
  }
  Field3* field = f4field(ref);
  info->type = field->type;
  info->length = field->length;
  info->decimals = static_cast<int16_t>(field->decimals);
  info->handle = static_cast<uint32_t>(ref);
  return 0;
}

const char* field_bytes(void* env, uint64_t handle, uint16_t* length, int16_t* decimals) {
  int32_t ref = static_cast<int32_t>(static_cast<uint32_t>(handle));
  char* bytes = f4pointer(ref);
  if (bytes == nullptr) {
    // The field's data file was closed since the compile.
    const char* none[1] = {nullptr};
    report(env, 500, none);
    return nullptr;
  }
  *length = static_cast<uint16_t>(f4width(ref));
  *decimals = static_cast<int16_t>(f4decimals(ref));
  return bytes;
}

DataFile3* file_of(void* env) { return d4data_file(env_of(env)->data_file); }

char record_byte(void* env) {
  DataFile3* data_file = file_of(env);
  return data_file != nullptr ? data_file->record[0] : ' ';
}

double record_count(void* env) {
  DataFile3* data_file = file_of(env);
  return data_file != nullptr ? d4count_of(data_file) : 0;
}

double record_number(void* env) {
  DataFile3* data_file = file_of(env);
  return data_file != nullptr ? data_file->current_record : 0;
}

const char* date_picture(void*) { return "MM/DD/YY"; }

double text_to_day(const char* text, int* invalid) {
  double day = 0;
  *invalid = date_to_day_double(text, &day) == -1;
  return day;
}

// A day with no date comes from the data (a stored expression adding a large number):
// the evaluator reports it as a bad date and the write or open that needed it fails.
int day_to_text(double day, char* target) { return day_to_date_double(day, target) != 0 ? -1 : 0; }

const ExprDialect dialect3 = {
    'N', 'd', 'D',
    true,   // DELETED only for "*"
    false,  // values back to back
    19,
    E3_BAD_DATE,
    // A compiled expression that does not add up is refused like one with too many
    // values: its text comes from an index file, so it is input, not an engine fault.
    {520, 530, 595, 540, 550, 570, 575, 580, 590, 560, 540, 550, 540},
    gate,
    report,
    grow,
    find_field,
    field_bytes,
    record_byte,
    record_count,
    record_number,
    date_picture,
    text_to_double,
    text_to_day,
    day_to_text,
};

int evaluate(Expression3* expression, char** result, bool value_form) {
  Env3 env{expression->data_file, false};
  char type = 0;
  grow(&env, &work, 0, EXPR_GROW_EVALUATE);
  if (env.failed) return -1;
  int length = expr_evaluate(&dialect3, &env, &work, expression->code, &type);
  if (length >= 0 && value_form) length = expr_value_form(&dialect3, &env, &work, length, &type);
  if (length < 0 || env.failed) return -1;
  last_type = expr_public_type(&dialect3, type);
  last_length = length;
  *result = engine3.work_area;
  return length;
}

}  // namespace

Expression3* e4compile(const char* text) {
  Env3 env{engine3.selected_data_file, false};
  if (d4selected() == nullptr) {
    u4error(E3_NO_SELECTION, nullptr, nullptr);
    return nullptr;
  }
  grow(&env, &work, 0, EXPR_GROW_PARSE);
  if (env.failed) return nullptr;
  uint16_t code_length = 0;
  char type = 0;
  if (expr_compile(&dialect3, &env, &work, text, &code_length, &type) < 0 || env.failed) return nullptr;
  size_t text_length = strlen(text);
  size_t size = sizeof(Expression3) + code_length + text_length + 1;
  if (size > 0xFFFF) {
    u4error(E3_MEMORY, nullptr, nullptr);
    return nullptr;
  }
  Expression3* expression = static_cast<Expression3*>(h4alloc_memory(static_cast<uint32_t>(size)));
  if (expression == nullptr) return nullptr;
  expression->data_file = env.data_file;
  expression->code_length = code_length;
  expression->code = reinterpret_cast<unsigned char*>(expression + 1);
  memcpy(expression->code, engine3.work_area, code_length);
  expression->source = reinterpret_cast<char*>(expression->code + code_length);
  memcpy(expression->source, text, text_length + 1);
  last_type = expr_public_type(&dialect3, type);
  last_length = 0;
  return expression;
}

void e4free(Expression3* expression) { h4free_memory(expression); }

int e4vary(Expression3* expression, char** result) { return evaluate(expression, result, false); }
int e4value(Expression3* expression, char** result) { return evaluate(expression, result, true); }

int e4true(Expression3* expression) {
  char* result = nullptr;
  if (e4vary(expression, &result) < 0) return -1;
  if (last_type != 'L') {
    u4error(550, "e4true()", nullptr);  // not a logical result
    return -1;
  }
  int16_t value;
  memcpy(&value, result, sizeof value);
  return value != 0;
}

char e4type() { return last_type; }
int e4length() { return last_length; }
