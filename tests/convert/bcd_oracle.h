// The packed key of a double made the slow way: the C library writes 15 rounded digits
// as text ("%.14e") and the text goes through the text rule. Keys in existing index
// files were made so; the direct conversion must give the same bytes. Shared by the
// tests and the key benchmark.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expr/bcd.h"

inline void bcd_from_double_by_text(unsigned char key[12], double value) {
  if (!std::isfinite(value)) {  // NaN and infinities never went through text
    bcd_from_double(key, value);
    return;
  }
  char e_text[64];
  snprintf(e_text, sizeof e_text, "%.14e", std::fabs(value));
  char digits[15];
  int n = 0;
  const char* p = e_text;
  for (; *p && *p != 'e' && *p != 'E'; p++)
    if (*p >= '0' && *p <= '9' && n < 15) digits[n++] = *p;
  while (n < 15) digits[n++] = '0';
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
