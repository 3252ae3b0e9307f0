// The dBASE expression language, shared by both engines: the function table, the compiler
// from text to postfix code, the type-resolution pass and the evaluator. Engines bind it
// through an ExprDialect (expr_dialect.h).
//
// Compiled code: a sequence of 16-bit little-endian words.
//   word 0-5 (field reading row)  then 8 bytes: the field handle (little-endian)
//   word 6 (string constant)      then a 16-bit length and that many bytes
//   word 7 (number constant)      then 8 bytes: an IEEE double (little-endian)
//   word 8-74 (table row)         nothing
//   word -1                       end of the code
// Items stand in postfix order.
#pragma once
#include <cstdint>

#include "expr/expr_dialect.h"

struct ExprEval;
// Runs one table row on the values `args` (the first argument lowest); the result
// replaces args[0]. 0, or the negative (already reported) failure.
typedef int (*ExprOperation)(ExprEval* eval, struct ExprValue* args);

struct ExprFunction {
  int16_t group;          // rows that are variants of one name share it; -1 ends the table
  uint16_t name_length;
  char name[12];          // upper case, zero-padded
  ExprOperation operation;
  int16_t priority;
  int16_t result_type;
  int16_t param_count;
  int16_t param_types[3];
};

enum : int16_t {
  EXPR_ROW_CHAR_FIELD = 0,
  EXPR_ROW_LOGICAL_FIELD = 1,
  EXPR_ROW_DATE_DAY_FIELD = 2,
  EXPR_ROW_DATE_TEXT_FIELD = 3,
  EXPR_ROW_NUMBER_FIELD = 4,
  EXPR_ROW_NUMBER_TEXT_FIELD = 5,
  EXPR_ROW_STRING = 6,
  EXPR_ROW_NUMBER = 7,
  EXPR_ROW_FIRST_NAMED = 8,
  EXPR_ROW_NOT = 12,
  EXPR_ROW_FIRST_OPERATOR = 13,
  EXPR_ROW_LAST_OPERATOR = 48,
  EXPR_ROW_FIRST_FUNCTION = 49,
  EXPR_ROW_STR = 70,
  EXPR_ROW_SUBSTR = 71,
  EXPR_ROW_END = 75,
  EXPR_END_WORD = -1,
};

extern const ExprFunction expr_functions[EXPR_ROW_END + 1];

// The value stack entry of an evaluation: where the value begins in the work buffer,
// where its slot began (before alignment), its internal type letter and its length.
struct ExprValue {
  uint16_t offset;
  uint16_t base;
  int16_t type;
  uint16_t length;
};

// Compiles text into buffer (from its start), ending with the end word, and resolves its
// types. Returns 0 with the code length and the internal result type, or a negative
// value: the reported code, or -1 when the field lookup failed (it reports as it does).
int expr_compile(const ExprDialect* dialect, void* env, ExprBuffer* buffer, const char* text,
                 uint16_t* code_length, char* result_type);

// A compiled expression kept by an engine: its own record, then the code, then the
// source text with its zero, in one allocation. The bytes that allocation takes (the
// record's included), or 0 when they pass 64 KB.
uint32_t expr_stored_size(uint32_t record_size, uint16_t code_length, const char* text);
// Copies code and text to after (the byte after the engine's record); *stored_code and
// *stored_text point at the copies.
void expr_store(void* after, const void* code, uint16_t code_length, const char* text, unsigned char** stored_code,
                char** stored_text);
// The value of a logical result (the 16-bit word evaluation leaves): 0 or 1. "<>" leaves
// its order value, possibly negative, as the logical.
int expr_logical(const char* result);

// The type-resolution pass over code that ends with the end word: chooses each row's
// variant and the readings of field items, in place. Returns the internal result type
// letter, or a negative reported code. text is context for the reports.
int expr_type_check(const ExprDialect* dialect, void* env, unsigned char* code, uint32_t code_length,
                    const char* text);

// Runs code (ended by the end word; it must not lie in the buffer) against env's current
// record. The result begins at the start of the buffer and is followed by a zero byte.
// Returns its length with its internal type in *type, or -1.
int expr_evaluate(const ExprDialect* dialect, void* env, ExprBuffer* buffer, const unsigned char* code,
                  char* type);

// After expr_evaluate: converts the result in place to the form packed-decimal index
// tags store. F and n become the 12-byte packed key (type N), d and D an 8-byte
// little-endian day number (type D). Returns the key length (or length unchanged for
// other types), or -1.
int expr_key_form(const ExprDialect* dialect, void* env, ExprBuffer* buffer, int length, char* type);

// After expr_evaluate: a numeric field's text (n) becomes its double (type F) and a day
// number (D) its CCYYMMDD text (type d). Returns the new length.
int expr_value_form(const ExprDialect* dialect, void* env, ExprBuffer* buffer, int length, char* type);

// The type letter an engine shows for an internal one.
char expr_public_type(const ExprDialect* dialect, char internal_type);
