// Expressions of the dBASE III engine (index keys): compiled against the selected data
// file, evaluated on the current record of the data file they were compiled for. The
// language itself is in src/expr/; this is its dBASE III dialect: numbers are type N,
// day numbers d, date texts D; positive error codes; a fixed work area.
#pragma once
#include <cstdint>

struct DataFile3;
struct Engine3Context;

struct Expression3 {
  Engine3Context* context;
  DataFile3* data_file;  // the data file whose record is read
  uint16_t code_length;  // bytes of code including the end word
  unsigned char* code;   // inside this block
  char* source;          // the text, inside this block, zero-terminated
};

// A new expression, or null with the error recorded. Release it with e4free.
Expression3* e4compile(Engine3Context* cx, const char* text);
void e4free(Expression3* expression);
// Evaluates on the current record: the result's length, with *result at the start of
// the work area (valid until the next compile or evaluation); -1 on failure.
int e4vary(Expression3* expression, char** result);
// e4vary, then a numeric field's text becomes its double (type N) and a day number its
// CCYYMMDD text (type D): the form NDX keys are built from.
int e4value(Expression3* expression, char** result);
// 1 or 0 for a logical result; -1 on failure (950 for a result that is not logical).
int e4true(Expression3* expression);
// Type letter (C N D d L) and length of the last result in the context.
char e4type(const Engine3Context* cx);
int e4length(const Engine3Context* cx);
