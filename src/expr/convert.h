// Number-text conversions shared by both engines and the expression language: numbers
// are stored in records as right-aligned text with a fixed point, asterisks when they do
// not fit.
#pragma once
#include <cstdint>

double c4text_to_double(const char* text, int length);
int32_t c4text_to_long(const char* text, int length);
// Exactly `length` characters, no zero byte.
void c4double_to_text(double value, char* buffer, int length, int decimals);
// Exactly |width| characters, no zero byte; a negative width keeps leading zeros.
void c4long_to_text(int32_t value, char* buffer, int width);
// Only a-z / A-Z change; returns text.
char* c4to_upper(char* text);
char* c4to_lower(char* text);
