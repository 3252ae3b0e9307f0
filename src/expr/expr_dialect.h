// The seam between the expression language and the engine that uses it.
//
// The parser, the function table and the evaluator (expr_*.cpp) are written once and know
// neither engine. An engine hands them an ExprDialect: a constant struct of settings and
// function pointers, plus an opaque `env` pointer (the engine's data file) that is passed
// back to every callback. Through it an engine chooses:
//   - how a name (optionally with an alias) becomes a field: `find_field` reports its own
//     errors (unknown alias, unknown field) and gives a type letter, length, decimals and
//     an 8-byte opaque handle that is stored in the compiled code;
//   - how the current record is read: `field_bytes` for a handle, `record_byte` (the
//     deletion flag), `record_count`, `record_number`;
//   - the conversions whose rules differ per engine: text to number, CCYYMMDD text to day
//     number and back (blank 0 or 1e100), the CTOD/DTOC picture, and the code reported
//     when STOD/CTOD meet an invalid date (0: none);
//   - "DELETED" true for any non-blank flag or only for "*";
//   - the type letters shown to callers: internally the evaluator always uses
//     C L F D d n N (number F, day number D, date text d); `letter_number`,
//     `letter_day` and `letter_date_text` rename F, D and d on the way out;
//   - the error codes of every parse and evaluation failure (`codes`) and the routine that
//     records them (`report`, texts ended by a null pointer) and the error gate (`gate`);
//   - the work buffer policy: the core asks `grow` for a capacity (the parser in steps of
//     256 bytes, the evaluator exactly what a step needs); an engine may grow its buffer
//     or refuse with its own code (a fixed work area);
//   - the evaluator's stack depth and whether numbers and logicals are aligned to 8 bytes.
// Key forms (expr_key_form for index tags of packed keys, expr_value_form for keys of
// doubles and date texts) are both provided; an engine calls the one it needs.
#pragma once
#include <cstdint>

// The shared work buffer: parse output and every evaluation live in it.
struct ExprBuffer {
  void* data;
  uint16_t capacity;
};

struct ExprFieldInfo {
  int16_t type;       // field type letter: C M L D N F
  uint16_t length;
  int16_t decimals;
  uint64_t handle;    // opaque; stored in the compiled code, given back to field_bytes
};

// Every failure the core can report, by situation.
struct ExprCodes {
  int16_t argument_separator;  // an argument followed by neither "," nor ")"
  int16_t operators_left;      // operator stack not empty after the parse
  int16_t argument_count;      // wrong number of arguments
  int16_t too_many_values;     // more values pending than the stack holds
  int16_t no_variant;          // no variant accepts the argument types
  int16_t unknown_function;
  int16_t unknown_operator;
  int16_t no_operand;          // also a field name longer than 10 characters
  int16_t open_string;         // string constant without its closing quote
  int16_t missing_paren;
  int16_t operator_stack_full;
  int16_t not_logical;         // a logical result was expected
  int16_t inconsistent;        // the evaluator or type pass finds too few values
};

enum ExprGrowPurpose { EXPR_GROW_PARSE = 0, EXPR_GROW_EVALUATE = 1 };

struct ExprDialect {
  char letter_number;      // F in koltdb4
  char letter_day;         // D in koltdb4
  char letter_date_text;   // d in koltdb4
  bool deleted_star_only;  // DELETED true only for "*"
  bool align_values;       // numbers and logicals at multiples of 8
  int16_t max_values;      // evaluator value stack depth (type resolution always 18)
  int16_t bad_date_code;   // reported by STOD/CTOD on an invalid date, and when a day number
                           // has no date (DTOS of a huge sum); 0 for none
  ExprCodes codes;

  // Nonzero when an earlier error is pending: every step then fails at once.
  int (*gate)(void* env);
  // Records the code with its texts (ended by a null pointer) and returns it.
  int (*report)(void* env, int code, const char* const* texts);
  // Makes the buffer hold at least new_capacity bytes, keeping its contents. 0 or the
  // (reported) failure code.
  int (*grow)(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose purpose);
  // alias is null when none was written. 0, or negative after the engine's own report
  // (or none, as its field lookup does).
  int (*find_field)(void* env, const char* alias, const char* name, ExprFieldInfo* info);
  // The field's bytes in its data file's current record and their length; null after the
  // engine's own report when the field can no longer be read (its file was closed).
  const char* (*field_bytes)(void* env, uint64_t handle, uint16_t* length, int16_t* decimals);
  char (*record_byte)(void* env);  // first byte of the record buffer
  double (*record_count)(void* env);
  double (*record_number)(void* env);
  const char* (*date_picture)(void* env);
  double (*text_to_number)(const char* text, int length);
  // Day number of 8 characters CCYYMMDD; *invalid set when the date is not valid.
  double (*text_to_day)(const char* text, int* invalid);
  // 8 characters; nonzero when the day has no date of four-digit year (the core then
  // reports bad_date_code, or goes on with the text written when that is 0).
  int (*day_to_text)(double day, char* target);
};
