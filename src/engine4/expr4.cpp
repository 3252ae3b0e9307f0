// The dBASE IV dialect of the expression language: fields by name through the data file,
// ALIAS->FIELD through the context, negative error codes, the context's date picture, a
// work buffer that grows on demand.
#include "engine4/expr4.h"

#include <cmath>
#include <cstring>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "expr/expr.h"

namespace {

// Connects the shared expression language to this engine. The e4 functions pass a DataFile as the
// untyped env together with dialect4, and the language calls back through that table for fields,
// record state, dates, errors and memory. Compiling, evaluating and key building all go through
// the context's one work buffer, so a result must be used or copied before the next such call.
// e4compile copies the finished code out of that buffer into its own block, which is why an
// Expression outlives it.
DataFile* file_of(void* env) { return static_cast<DataFile*>(env); }
// The context's one work buffer: every compile and evaluation of the library uses it.
ExprBuffer* work_of(DataFile* data_file) { return &data_file->context->expr_work; }
EngineContext* context_of(void* env) { return file_of(env)->context; }

int gate(void* env) { return context_of(env)->error_code < 0; }

// Hands the texts on as a fixed argument list. Unused slots stay null and a last null follows, so
// the list is ended even when all five are given.
int report(void* env, int code, const char* const* t) {
  // At most five texts are ever given; the list ends at the first null.
  const char* x[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 5 && t[i] != nullptr; i++) x[i] = t[i];
  return u4report_error(context_of(env), code, x[0], x[1], x[2], x[3], x[4], nullptr);
}

int grow(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose) {
  // Capacity is kept in 16 bits: a request for 65536 would be cut to 0 by the cast below, so
  // anything above 65535 is reported as out of memory first.
  if (new_capacity > 0xFFFFu) return u4report_error(context_of(env), E4_MEMORY, nullptr);
  return u4grow_buffer(context_of(env), &buffer->data, &buffer->capacity, static_cast<uint16_t>(new_capacity));
}

// Without an alias the name is looked up in the expression's own data file. The handle stored is
// the Field's address, which field_bytes checks again at evaluation. An unknown alias is reported
// here, an unknown name just gives -1.
int find_field(void* env, const char* alias, const char* name, ExprFieldInfo* info) {
  DataFile* data_file = file_of(env);
  if (alias != nullptr) {
    data_file = d4alias_lookup(context_of(env), alias);
    if (data_file == nullptr) return u4report_error(context_of(env), E4_ALIAS, alias, nullptr);
  }
  int n = d4field_index(data_file, name);
  if (n <= 0) return -1;
  Field* field = d4field_at(data_file, n);
  if (field == nullptr) return -1;
  info->type = field->type;
  info->length = field->length;
  info->decimals = field->decimals;
  info->handle = reinterpret_cast<uintptr_t>(field);
  return 0;
}

// Tests an address without reading through it, since its file may be gone. It must fall on the
// start of an element: with 3 fields, offsets 0, 1 and 2 times sizeof(Field) pass, while 3 times
// or anything between is refused.
bool holds_field(const DataFile* data_file, uintptr_t field) {
  uintptr_t first = reinterpret_cast<uintptr_t>(data_file->fields);
  return data_file->fields != nullptr && field >= first &&
         field < first + static_cast<uintptr_t>(data_file->field_count) * sizeof(Field) &&
         (field - first) % sizeof(Field) == 0;
}

const char* field_bytes(void* env, uint64_t handle, uint16_t* length, int16_t* decimals) {
  // An ALIAS->FIELD item points into another data file, which the program may have closed
  // since the compile: read only fields of files that are still open.
  uintptr_t at = static_cast<uintptr_t>(handle);
  // The expression's own file is tried first, so the walk over the open files is made only for
  // fields of another file.
  if (!holds_field(file_of(env), at)) {
    EngineContext* context = context_of(env);
    const ListNode* n = u4list_first(&context->data_files);
    for (; n != nullptr; n = u4list_next(&context->data_files, n))
      if (holds_field(reinterpret_cast<const DataFile*>(n), at)) break;
    if (n == nullptr) {
      u4report_error(context, E4_ALIAS, nullptr);
      return nullptr;
    }
  }
  Field* field = reinterpret_cast<Field*>(at);
  *length = field->length;
  *decimals = field->decimals;
  return f4data(field);
}

char record_byte(void* env) {
  const char* record = file_of(env)->record;
  // With no record buffer the mark reads as blank, which this dialect takes as not deleted.
  return record != nullptr ? record[0] : ' ';
}

double record_count(void* env) { return d4count_records(file_of(env)); }
double record_number(void* env) { return d4current_record(file_of(env)); }
const char* date_picture(void* env) { return context_of(env)->date_picture; }

double text_to_day(const char* text, int* invalid) {
  int32_t day = date_to_day(text);
  *invalid = day == -1;
  return day;
}

// Converting a NaN or an out-of-range double to int32_t is undefined, so those are settled first:
// NaN becomes -1, the invalid day, and large values stop at the int32_t limits. Other values lose
// their fraction, 2.9 giving 2.
int day_to_text(double day, char* target) {
  int32_t n = 0;
  if (std::isnan(day)) {
    n = -1;
  } else if (day >= 2147483647.0) {
    n = 2147483647;
  } else if (day <= -2147483648.0) {
    n = INT32_MIN;
  } else {
    n = static_cast<int32_t>(day);
  }
  day_to_date(n, target);
  return 0;  // out-of-range days give the text day_to_date writes, as ever
}

// The entries are matched by position alone. record_count and record_number have the same
// signature, so swapping them would still compile and give wrong results.
const ExprDialect dialect4 = {
    'F', 'D', 'd',
    false,  // DELETED: any mark but a blank
    true,   // aligned numbers and logicals
    18,
    0,  // invalid dates are day -1, no error
    {E4_ARGUMENT_SEPARATOR, E4_OPERATORS_LEFT, E4_ARGUMENT_COUNT, E4_VALUES_FULL, E4_NO_VARIANT,
     E4_UNKNOWN_FUNCTION, E4_UNKNOWN_OPERATOR, E4_NO_OPERAND, E4_OPEN_STRING, E4_MISSING_PAREN, E4_MEMORY,
     E4_RESULT, E4_VALUES_FULL},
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

}  // namespace

Expression* e4compile(DataFile* data_file, const char* text) {
  if (data_file->context->error_code < 0) return nullptr;
  uint16_t code_length = 0;
  char type = 0;
  if (expr_compile(&dialect4, data_file, work_of(data_file), text, &code_length, &type) < 0) return nullptr;
  uint32_t size = expr_stored_size(sizeof(Expression), code_length, text);
  // A stored size of 0 takes the same path as a failed allocation: E4_MEMORY and null.
  Expression* expression = size != 0 ? static_cast<Expression*>(u4alloc(size)) : nullptr;
  if (expression == nullptr) {
    u4report_error(data_file->context, E4_MEMORY, nullptr);
    return nullptr;
  }
  expression->data_file = data_file;
  expression->code_length = code_length;
  // The code goes directly behind the struct and the text after it, so e4free releases all three
  // with one call.
  expr_store(expression + 1, work_of(data_file)->data, code_length, text, &expression->code, &expression->source);
  expression->result_type = expr_public_type(&dialect4, type);
  return expression;
}

void e4free(Expression* expression) { u4free(expression); }

int e4type_check(DataFile* data_file, unsigned char* code, int code_length, const char* text) {
  // Cast to unsigned, a length of -1 would become 4294967295 bytes of code to walk.
  if (code_length < 0) return -1;
  int rc = expr_type_check(&dialect4, data_file, code, static_cast<uint32_t>(code_length), text);
  return rc < 0 ? rc : expr_public_type(&dialect4, static_cast<char>(rc));
}

// The buffer's address is fetched only after the evaluation, because growing can replace it. On
// failure *result and result_type keep their earlier values.
int e4vary(Expression* expression, char** result) {
  char type = 0;
  int length = expr_evaluate(&dialect4, expression->data_file, work_of(expression->data_file), expression->code, &type);
  if (length < 0) return -1;
  expression->result_type = expr_public_type(&dialect4, type);
  *result = static_cast<char*>(work_of(expression->data_file)->data);
  return length;
}

int e4true(Expression* expression) {
  char* result = nullptr;
  if (e4vary(expression, &result) < 0) return -1;
  // e4vary has just set result_type, so the test applies to this evaluation's value.
  if (expression->result_type != 'L') {
    return u4report_error(expression->data_file->context, E4_RESULT, "e4true()", "Expecting logical result.", nullptr);
  }
  return expr_logical(result);
}

int e4to_key(Expression* expression, char** result) {
  char type = 0;
  int length = expr_evaluate(&dialect4, expression->data_file, work_of(expression->data_file), expression->code, &type);
  if (length < 0) return -1;
  // Works on the value the evaluation left in the work buffer, so nothing may use that buffer
  // between the two calls. Length and type can both change here, and so result_type is set only
  // afterwards; tag_setup compares both with the tag header.
  length = expr_key_form(&dialect4, expression->data_file, work_of(expression->data_file), length, &type);
  if (length < 0) return -1;
  expression->result_type = expr_public_type(&dialect4, type);
  *result = static_cast<char*>(work_of(expression->data_file)->data);
  return length;
}

int e4result_type(const Expression* expression) { return expression->result_type; }

// Pointer and capacity are cleared together: a capacity left behind would promise room in a freed
// block. Results handed out earlier are dead after this.
void e4release_work(EngineContext* context) {
  u4free(context->expr_work.data);
  context->expr_work.data = nullptr;
  context->expr_work.capacity = 0;
}
