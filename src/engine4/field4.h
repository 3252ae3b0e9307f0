// Field values of the current record as text, numbers and logical values.
#pragma once
#include <cstdint>

struct Field;

char* f4data(Field* field);
char* f4data_changing(Field* field);
const char* f4field_name(const Field* field);
int f4field_length(const Field* field);
int f4field_decimals(const Field* field);
int f4field_type(const Field* field);
const char* f4get_text(Field* field);
const char* f4get_any_text(Field* field);
double f4get_double(Field* field);
int32_t f4get_long(Field* field);
int f4get_logical(Field* field);
void f4set_double(Field* field, double value);
void f4set_long(Field* field, int32_t value);
