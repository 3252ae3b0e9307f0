// Fields of the dBASE III engine by field reference: the data file's pool number in the
// high 16 bits, the field's 0-based position in the low 16 bits; -1 is no field.
#pragma once
#include <cstdint>

struct Engine3Context;
struct Field3;

int32_t f4ref(Engine3Context* cx, const char* name);
int32_t f4by_number(Engine3Context* cx, int n);
// The field a reference names in an open data file, or null.
Field3* f4field(Engine3Context* cx, int32_t ref);
char* f4pointer(Engine3Context* cx, int32_t ref);
int f4type(Engine3Context* cx, int32_t ref);
int f4width(Engine3Context* cx, int32_t ref);
int f4decimals(Engine3Context* cx, int32_t ref);
// The 11 name bytes, which need not end in a zero byte; null when invalid.
const char* f4name(Engine3Context* cx, int32_t ref);
int f4count(Engine3Context* cx);
int f4is_true(Engine3Context* cx, int32_t ref);
