// Fields of the dBASE III engine by field reference: the data file's reference number in
// the high 16 bits, the field's 0-based position in the low 16 bits; -1 is no field.
#pragma once
#include <cstdint>

struct Field3;

int32_t f4ref(const char* name);
int32_t f4by_number(int n);
// The field a reference names in an open data file, or null.
Field3* f4field(int32_t ref);
char* f4pointer(int32_t ref);
int f4type(int32_t ref);
int f4width(int32_t ref);
int f4decimals(int32_t ref);
// The 11 name bytes, which need not end in a zero byte; null when invalid.
const char* f4name(int32_t ref);
int f4count();
int f4is_true(int32_t ref);
