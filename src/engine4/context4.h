// The one engine context of the dBASE IV engine: the error status (base layer), open
// data files, behaviour switches, pools, the expression work buffer; its engine codes.
#pragma once
#include <cstdint>

#include "base/error.h"
#include "base/file.h"
#include "base/memory.h"
#include "base/status.h"
#include "expr/expr_dialect.h"

struct DataFile;

// Results. 0 is success, a positive R4_* value a plain outcome that is not an error, a
// negative value a failure. A failure is recorded in error_code before it is returned
// (by the routine that found it, with u4report_error) or was already recorded when the
// operation began (the error gate); the result is then the engine code or -1. Outside
// that rule stand only the refusals the interface names, returned as -1 with error_code
// untouched so that the caller decides: a 21st record lock, releasing a record that is
// not locked, a switch set to return a condition instead of reporting it (unknown field
// or tag name), and a null object, which has no context to report into.
//
// Engine error codes; those the base layer reports keep its numbers.
enum : int16_t {
  E4_CLOSE = BASE_E_CLOSE,
  E4_LENGTH = BASE_E_LENGTH,
  E4_LENGTH_SET = BASE_E_LENGTH_SET,
  E4_LOCK = BASE_E_LOCK,
  E4_OPEN = BASE_E_OPEN,
  E4_READ = BASE_E_READ,
  E4_UNLOCK = BASE_E_UNLOCK,
  E4_WRITE = BASE_E_WRITE,
  E4_READ_ONLY = BASE_E_READ_ONLY,  // a table, index or memo file the system lets us only read
  E4_DATA = -200,
  E4_FIELD_NAME = -210,
  E4_ENTRY = -300,
  E4_INDEX = -310,
  E4_TAG_NAME = -330,
  E4_UNIQUE = -340,
  // Expression errors.
  E4_ARGUMENT_SEPARATOR = -400,  // an argument followed by neither "," nor ")"
  E4_OPERATORS_LEFT = -410,      // operators left over after the parse
  E4_ALIAS = -420,               // ALIAS-> names no open data file
  E4_ARGUMENT_COUNT = -430,
  E4_VALUES_FULL = -440,         // more values than the evaluator's stack holds
  E4_MISSING_PAREN = -450,
  E4_NO_VARIANT = -460,          // no variant of the function takes these types
  E4_UNKNOWN_FUNCTION = -470,
  E4_UNKNOWN_OPERATOR = -480,
  E4_NO_OPERAND = -490,          // also an unknown field or a name too long
  E4_OPEN_STRING = -500,         // a string constant without its closing quote
  E4_INFO = BASE_E_DAMAGED,
  E4_MEMORY = BASE_E_MEMORY,
  E4_PARM = -940,
  E4_RESULT = BASE_E_RESULT,
};

// Plain results that are not errors.
enum : int16_t {
  R4_FOUND = 0,
  R4_AFTER = 2,
  R4_EOF = 3,
  R4_BOF = 4,
  R4_ENTRY = 5,
  R4_UNIQUE = 20,
  R4_UNIQUE_CONTINUE = 25,
  R4_LOCKED = BASE_R_LOCKED,
  R4_NO_OPEN = BASE_R_NO_OPEN,
  R4_NO_TAG = 80,
};

// The status (error code, open error, lock wait) comes first, as the base layer's file
// and memory routines take it: they record their failures in the engine context.
struct EngineContext : BaseStatus {
  ListHeader data_files;
  int16_t duplicate_action;
  char date_picture[19];
  int16_t block_growth;
  int16_t data_file_growth;
  int16_t index_file_growth;
  int16_t tag_growth;
  int16_t data_file_first;
  int16_t block_first;
  int16_t index_file_first;
  int16_t tag_first;
  int16_t field_name_error;
  int16_t go_error;
  int16_t read_lock;
  int16_t skip_error;
  int16_t tag_name_error;
  int16_t auto_open;
  MemoryPool* index_file_pool;
  MemoryPool* data_file_pool;
  MemoryPool* tag_pool;
  ExprBuffer expr_work;        // the expression work buffer, grown on demand
  char field_text[257];        // the copy f4get_text returns; each call overwrites it
};

void u4engine_init(EngineContext* context);
// The lock wait rule: lock_wait seconds, -1 without limit; 0 (and any other negative
// value) one attempt.
inline LockWait e4lock_wait(const EngineContext* c) { return {c->lock_wait == -1 || c->lock_wait > 0, c->lock_wait}; }
// Both close every data file; dropped, when given, receives the number of files whose
// pending change could not be written (after a last try with lock wait 1).
int u4engine_shutdown(EngineContext* context, int* dropped = nullptr);
int d4close_every(EngineContext* context, int* dropped = nullptr);
DataFile* d4alias_lookup(EngineContext* context, const char* name);
