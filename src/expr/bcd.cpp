/*
 * Builds index keys from numbers and dates and orders them. A finite double is first written out
 * as plain decimal text and then packed by the same parser that handles numeric text, so 0.1 gives
 * identical bytes from either source. Packed keys compare by sign, then exponent, then digit
 * bytes, which works because packing skips leading zeros and leaves unused digit positions zero.
 * Dates become a day number held as a double and are compared by difference with a small
 * tolerance.
 */
#include "expr/bcd.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "expr/date.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void zero_key(unsigned char key[12]) {
  memset(key, 0, 12);
  key[0] = 52;
  key[1] = 0x01;
}

}  // namespace

int bcd_from_text(unsigned char key[12], const char* text, int length) {
  memset(key, 0, 12);
  int i = 0;
  while (i < length && text[i] == ' ') i++;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  while (i < length && (text[i] == ' ' || text[i] == '0')) i++;
  // Starts at 52 for p = 0; each integer digit raises it and each zero directly after the point
  // lowers it, so ".05" ends at 51 (0.5 x 10^-1).
  int exponent = 52;
  bool point = false;
  if (i < length && text[i] == '.') {
    point = true;
    i++;
    while (i < length && text[i] == '0') {
      exponent--;
      i++;
    }
  }
  int stored = 0;
  int trailing_zeros = 0;
  for (; i < length; i++) {
    char c = text[i];
    if (c == '.') {
      if (point) break;
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (stored == 20) {
      if (point) break;
      exponent++;  // not kept, but still part of the magnitude
      continue;
    }
    int v = c - '0';
    key[2 + stored / 2] |= static_cast<unsigned char>(stored % 2 == 0 ? v << 4 : v);
    stored++;
    if (!point) exponent++;
    trailing_zeros = v == 0 ? trailing_zeros + 1 : 0;
  }
  // Trailing zeros are left out of the count so that equal values get equal keys: "12.50" and
  // "12.5" both give exponent 54, three digits and byte 1 = 0x0D.
  int significant = stored - trailing_zeros;
  if (significant == 0 || exponent < 0) {
    zero_key(key);
    return 0;
  }
  key[0] = static_cast<unsigned char>(exponent > 255 ? 255 : exponent);
  key[1] = static_cast<unsigned char>((negative ? 0x80 : 0) | ((significant & 0x1f) << 2) | 0x01);
  return significant;
}

void bcd_from_double(unsigned char key[12], double value) {
  if (std::isnan(value)) {
    zero_key(key);
    return;
  }
  if (std::isinf(value)) {
    key[0] = 255;
    key[1] = static_cast<unsigned char>((value < 0 ? 0x80 : 0) | (20 << 2) | 0x01);
    memset(key + 2, 0x99, 10);
    return;
  }
  char e_text[64];
  // One digit before the point and 14 after it make the 15 significant digits.
  snprintf(e_text, sizeof e_text, "%.14e", std::fabs(value));
  // Digits and exponent only: the locale's decimal point may be any text.
  char digits[15];
  int n = 0;
  const char* p = e_text;
  for (; *p && *p != 'e' && *p != 'E'; p++)
    if (is_digit(*p) && n < 15) digits[n++] = *p;
  while (n < 15) digits[n++] = '0';
  // The scientific exponent plus one is the number of integer digits; 0.05 prints as 5.0...e-02,
  // giving -1, hence one zero after the point below.
  int before_point = (*p ? atoi(p + 1) : 0) + 1;
  char text[400];  // a sign, a point, at most 324 zeros and 15 digits
  int t = 0;
  if (value < 0) text[t++] = '-';
  if (before_point < 0) {
    text[t++] = '.';
    for (int z = 0; z < -before_point; z++) text[t++] = '0';
    for (int k = 0; k < 15; k++) text[t++] = digits[k];
  } else if (before_point < 15) {
    for (int k = 0; k < before_point; k++) text[t++] = digits[k];
    text[t++] = '.';
    for (int k = before_point; k < 15; k++) text[t++] = digits[k];
  } else {
    for (int k = 0; k < 15; k++) text[t++] = digits[k];
    for (int z = 15; z < before_point; z++) text[t++] = '0';
  }
  bcd_from_text(key, text, t);
}

int bcd_compare(const unsigned char* a, const unsigned char* b) {
  int s = (a[1] & 0x80) ? -1 : 1;
  if (((b[1] & 0x80) ? -1 : 1) != s) return s;
  int digits_a = (a[1] >> 2) & 0x1f;
  int digits_b = (b[1] >> 2) & 0x1f;
  // Zero is stored with exponent 52 but must sort below small positives such as 0.05 (exponent
  // 51), so a key without digits counts as exponent 0 here.
  int exp_a = digits_a ? a[0] : 0;
  int exp_b = digits_b ? b[0] : 0;
  if (exp_a != exp_b) return exp_a < exp_b ? -s : s;
  int d = 0;
  if (digits_a == 0 && digits_b == 0) {
    d = a[1] - b[1];
  } else {
    // The longer count, rounded up to whole bytes, suffices: the shorter key holds zeros there.
    int bytes = ((digits_a > digits_b ? digits_a : digits_b) + 1) / 2;
    if (bytes > 10) bytes = 10;  // a damaged count must not read past the key
    for (int i = 0; i < bytes && d == 0; i++) d = a[2 + i] - b[2 + i];
  }
  // For two negative keys the larger magnitude is the smaller value, so the result is reversed.
  return s > 0 ? d : -d;
}

void key_from_double(unsigned char key[8], double value) { put_le_double(key, value); }

double key_to_double(const unsigned char* key) { return le_double(key); }

void key_from_date_text(unsigned char key[8], const char* text, int length) {
  char date[8];
  memset(date, ' ', 8);
  if (length > 8) length = 8;
  if (length > 0) memcpy(date, text, static_cast<size_t>(length));
  key_from_double(key, date_to_day(date));
}

int key_compare_doubles(const void* a, const void* b) {
  double d = key_to_double(static_cast<const unsigned char*>(a)) - key_to_double(static_cast<const unsigned char*>(b));
  if (d > 1e-13) return 2;
  if (d >= -1e-13) return 0;
  return -1;
}
