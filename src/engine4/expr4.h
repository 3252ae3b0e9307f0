// Expressions of the dBASE IV engine: index keys and filters compiled against one data
// file and evaluated on its current record. The language itself is in src/expr/.
#pragma once
#include <cstdint>

struct DataFile;
struct EngineContext;

// One allocated block: these fields, then the compiled code, then the text with its zero.
struct Expression {
  char* source;          // the copy of the text at the end of the block
  DataFile* data_file;   // whose fields and record the expression reads
  unsigned char* code;   // the copy of the compiled code inside the block
  int16_t result_type;   // written by every evaluation (set by the compile as well)
  uint16_t code_length;  // bytes of code including the end word
};

// A new Expression, or null with the error in the context (an unknown field is
// recorded only as the field lookup does). Release it with e4free.
Expression* e4compile(DataFile* data_file, const char* text);
void e4free(Expression* expression);
// Resolves the types of compiled code in place; the result type letter or negative.
int e4type_check(DataFile* data_file, unsigned char* code, int code_length, const char* text);
// Evaluates on the current record. *result points at the start of the shared work buffer,
// valid until the next compile or evaluation. The result length, or -1.
int e4vary(Expression* expression, char** result);
// The logical value (0 or nonzero), -950 for a result that is not logical, -1 on failure.
int e4true(Expression* expression);
// The result in the form a tag stores: numbers a 12-byte packed key (N), dates an
// 8-byte little-endian day number (D), characters as they are. The key length, or -1.
int e4to_key(Expression* expression, char** result);
int e4result_type(const Expression* expression);
// Releases the shared work buffer (engine shutdown).
void e4release_work(EngineContext* context);
