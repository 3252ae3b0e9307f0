// Index key forms: the 12-byte packed decimal key of numeric tags and the 8-byte
// little-endian double key of date tags, with their compare logic.
//
// Packed decimal key:
//   byte 0      decimal exponent: 52 + p, where the value is 0.d1 d2 d3 ... x 10^p
//   byte 1      bit 7 sign (1 negative); bits 6-2 significant digits (0-20); bits 1-0 = 01
//   bytes 2-11  up to 20 digits, two per byte, first digit in the high half of byte 2
// Zero is always exponent 52, byte 1 = 0x01 and no digits. Exponents are clamped to the
// byte: a value whose exponent would be below 0 becomes zero, one above 255 keeps 255.
#pragma once
#include <cstdint>

// Packed key of a numeric text (leading blanks, sign, digits, one point); returns the
// number of significant digits. Integer digits beyond the 20 kept still count in the
// exponent, so large values keep their order.
int bcd_from_text(unsigned char key[12], const char* text, int length);
// Packed key of a double, from its 15 correctly rounded significant digits (ties to even
// on the exact value, whatever rounding mode the host set). NaN gives the zero key;
// +-infinity gives exponent 255 with 20 nines (beyond every finite key).
void bcd_from_double(unsigned char key[12], double value);
// Orders two packed keys by value: negative, 0 or positive.
int bcd_compare(const unsigned char* a, const unsigned char* b);

// Double keys (date tags): 8 bytes, little-endian IEEE 754, at any alignment.
void key_from_double(unsigned char key[8], double value);
double key_to_double(const unsigned char* key);
// Key of a CCYYMMDD text (shorter texts are padded with blanks): its day number,
// 0 for a blank date and -1 for an invalid one.
void key_from_date_text(unsigned char key[8], const char* text, int length);
// 2 when a - b > 1e-13, 0 when within +-1e-13 (inclusive), else -1 (NaN included).
int key_compare_doubles(const void* a, const void* b);
// The same for the two values the keys hold.
inline int key_compare_values(double a, double b) {
  double d = a - b;
  if (d > 1e-13) return 2;
  if (d >= -1e-13) return 0;
  return -1;
}
