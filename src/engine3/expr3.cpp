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
  Engine3Context* cx;
  DataFile3* data_file;
  // Set by report and not cleared again during a run. gate passes it to the expression code, and
  // e4compile and evaluate test it themselves.
  bool failed;
};

Env3* env_of(void* env) { return static_cast<Env3*>(env); }

// The work area: the parser's output leaves the last 128 bytes to its operator stack.
constexpr int kOperatorReserve = 128;

int gate(void* env) { return env_of(env)->failed; }

int report(void* env, int code, const char* const* texts) {
  env_of(env)->failed = true;
  u4error(env_of(env)->cx, code, texts[0], texts[0] != nullptr ? texts[1] : nullptr);
  return code;
}

int grow(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose purpose) {
  Engine3Context* cx = env_of(env)->cx;
  int limit = cx->work_area_size - (purpose == EXPR_GROW_PARSE ? kOperatorReserve : 0);
  buffer->data = cx->work_area;
  if (cx->work_area == nullptr || limit < 0 || new_capacity > uint32_t(limit)) {
    const char* none[1] = {nullptr};
    report(env, 540, none);
    return -1;
  }
  buffer->capacity = static_cast<uint16_t>(limit);
  return 0;
}

// ALIAS->FIELD: the open data file whose name (without path and extension) is the alias.
DataFile3* alias_file(Engine3Context* cx, const char* alias) {
  char wanted[NAME3_SIZE];
  u4copy_text(wanted, alias, sizeof wanted);
  u4trim(wanted, sizeof wanted);
  ascii_upper(wanted);
  for (DataFile3* data_file = cx->newest_data_file; data_file != nullptr; data_file = data_file->prev) {
    char piece[NAME3_SIZE];
    u4name_piece(piece, sizeof piece, data_file->name, 0, 0);
    if (strcmp(piece, wanted) == 0) return data_file;
  }
  return nullptr;
}

int find_field(void* env, const char* alias, const char* name, ExprFieldInfo* info) {
  Engine3Context* cx = env_of(env)->cx;
  DataFile3* previous = cx->selected_data_file;
  if (alias != nullptr) {
    DataFile3* aliased = alias_file(cx, alias);
    if (aliased == nullptr) {
      const char* texts[2] = {alias, nullptr};
      return -report(env, 500, texts);
    }
    d4choose(cx, aliased);
  }
  int32_t ref = f4ref(cx, name);
  d4choose(cx, previous);
  if (ref < 0) {
    const char* texts[2] = {name, nullptr};
    return -report(env, 580, texts);
  }
  Field3* field = f4field(cx, ref);
  info->type = field->type;
  info->length = field->length;
  info->decimals = static_cast<int16_t>(field->decimals);
  info->handle = static_cast<uint32_t>(ref);
  return 0;
}

const char* field_bytes(void* env, uint64_t handle, uint16_t* length, int16_t* decimals) {
  Engine3Context* cx = env_of(env)->cx;
  int32_t ref = static_cast<int32_t>(static_cast<uint32_t>(handle));
  char* bytes = f4pointer(cx, ref);
  if (bytes == nullptr) {
    // The field's data file was closed since the compile.
    const char* none[1] = {nullptr};
    report(env, 500, none);
    return nullptr;
  }
  *length = static_cast<uint16_t>(f4width(cx, ref));
  *decimals = static_cast<int16_t>(f4decimals(cx, ref));
  return bytes;
}

// The expression's data file while it is open (it may have been closed since the compile).
DataFile3* file_of(void* env) {
  Env3* e = env_of(env);
  return d4is_open(e->cx, e->data_file) ? e->data_file : nullptr;
}

char record_byte(void* env) {
  DataFile3* data_file = file_of(env);
  return data_file != nullptr ? data_file->record[0] : ' ';
}

double record_count(void* env) {
  DataFile3* data_file = file_of(env);
  return data_file != nullptr ? d4count_of(env_of(env)->cx, data_file) : 0;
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
  Engine3Context* cx = expression->context;
  Env3 env{cx, expression->data_file, false};
  char type = 0;
  ExprBuffer work{};
  grow(&env, &work, 0, EXPR_GROW_EVALUATE);
  if (env.failed) return -1;
  int length = expr_evaluate(&dialect3, &env, &work, expression->code, &type);
  if (length >= 0 && value_form) length = expr_value_form(&dialect3, &env, &work, length, &type);
  if (length < 0 || env.failed) return -1;
  cx->last_type = expr_public_type(&dialect3, type);
  cx->last_length = length;
  *result = cx->work_area;
  return length;
}

}  // namespace

Expression3* e4compile(Engine3Context* cx, const char* text) {
  Env3 env{cx, cx->selected_data_file, false};
  if (d4selected(cx) == nullptr) {
    u4error(cx, E3_NO_SELECTION, nullptr, nullptr);
    return nullptr;
  }
  ExprBuffer work{};
  grow(&env, &work, 0, EXPR_GROW_PARSE);
  if (env.failed) return nullptr;
  uint16_t code_length = 0;
  char type = 0;
  if (expr_compile(&dialect3, &env, &work, text, &code_length, &type) < 0 || env.failed) return nullptr;
  uint32_t size = expr_stored_size(sizeof(Expression3), code_length, text);
  if (size == 0) {
    u4error(cx, E3_MEMORY, nullptr, nullptr);
    return nullptr;
  }
  Expression3* expression = static_cast<Expression3*>(h4alloc_memory(cx, size));
  if (expression == nullptr) return nullptr;
  expression->context = cx;
  expression->data_file = env.data_file;
  expression->code_length = code_length;
  expr_store(expression + 1, cx->work_area, code_length, text, &expression->code, &expression->source);
  cx->last_type = expr_public_type(&dialect3, type);
  cx->last_length = 0;
  return expression;
}

void e4free(Expression3* expression) { h4free_memory(expression); }

int e4vary(Expression3* expression, char** result) { return evaluate(expression, result, false); }
int e4value(Expression3* expression, char** result) { return evaluate(expression, result, true); }

int e4true(Expression3* expression) {
  char* result = nullptr;
  if (e4vary(expression, &result) < 0) return -1;
  if (expression->context->last_type != 'L') {
    u4error(expression->context, 550, "e4true()", nullptr);  // not a logical result
    return -1;
  }
  return expr_logical(result);
}

char e4type(const Engine3Context* cx) { return cx->last_type; }
int e4length(const Engine3Context* cx) { return cx->last_length; }
