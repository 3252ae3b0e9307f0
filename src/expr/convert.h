// Number-text conversions shared by both engines and the expression language: numbers
// are stored in records as right-aligned text with a fixed point, asterisks when they do
// not fit.
#pragma once
#include <cstdint>

// Reads at most min(length, 49) characters (stopping at a zero byte): white space, a
// sign, digits with one point, an optional exponent. No digits gives 0; hex, "inf" and
// "nan" forms are not numbers here. Out-of-range values give +-HUGE_VAL or 0. The
// decimal point is always '.', whatever locale the host program chose.
double text_to_double(const char* text, int length);
// The same reading of a zero-terminated text of at most 255 characters (a host seek key).
double decimal_text_to_double(const char* text);
// Reads at most min(length, 127) characters: white space, a sign, decimal digits.
// Values beyond 32 bits saturate at INT32_MIN / INT32_MAX.
int32_t text_to_long(const char* text, int length);
// Exactly `length` characters, no zero byte. Decimals are cut to 15 and to length - 1;
// the digits are correctly rounded (at most 18 significant, then zeros). Values that do
// not fit, infinity and NaN give asterisks.
void double_to_text(double value, char* buffer, int length, int decimals);
// Exactly |width| characters, no zero byte; a negative width keeps leading zeros.
void long_to_text(int32_t value, char* buffer, int width);
// Upper- and lower-casing live in the base layer, beside the file-name helpers.
#include "base/names.h"
