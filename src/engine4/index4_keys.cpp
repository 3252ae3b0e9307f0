// Key forms of the tags: the exported comparators, search keys from text and numbers,
// and the key and filter result of the data file's record buffer.
//
//   C  the key expression's bytes, key length of them
//   D  the day number as an 8-byte little-endian double
//   N  the 12-byte packed decimal key (expr/bcd.h)
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "engine4/expr4.h"
#include "engine4/index4_internal.h"
#include "expr/bcd.h"

extern "C" {

int16_t U4MEMCMP(const void* a, const void* b, int16_t length) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  // Eight bytes at a time, read as little-endian words, so that the lowest set bit of
  // their difference is the first byte that differs.
  int i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t differ = le64(x + i) ^ le64(y + i);
    if (differ != 0) {
      i += __builtin_ctzll(differ) / 8;
      return static_cast<int16_t>(x[i] - y[i]);
    }
  }
  for (; i < length; ++i)
    if (x[i] != y[i]) return static_cast<int16_t>(x[i] - y[i]);
  return 0;
}

int16_t T4DESC_MEMCMP(const void* a, const void* b, int16_t length) {
  return static_cast<int16_t>(-U4MEMCMP(a, b, length));
}

int16_t C4BCD_CMP(const void* a, const void* b, int16_t) {
  return static_cast<int16_t>(
      bcd_compare(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b)));
}

int16_t T4DESC_BCD_CMP(const void* a, const void* b, int16_t length) {
  return static_cast<int16_t>(-C4BCD_CMP(a, b, length));
}

// A NaN (only in damaged keys) orders after every number and equal to another NaN, so
// that the order stays a total one.
int16_t T4CMP_DOUB(const void* a, const void* b, int16_t) {
  double x = le_double(static_cast<const unsigned char*>(a)), y = le_double(static_cast<const unsigned char*>(b));
  bool a_nan = std::isnan(x), b_nan = std::isnan(y);
  if (a_nan || b_nan) return static_cast<int16_t>(a_nan == b_nan ? 0 : (a_nan ? 2 : -1));
  return static_cast<int16_t>(key_compare_values(x, y));
}

int16_t T4DESC_CMP_DOUB(const void* a, const void* b, int16_t length) {
  return static_cast<int16_t>(-T4CMP_DOUB(a, b, length));
}

}  // extern "C"

int t4text_key(Tag* t, unsigned char* key, const char* text, int length) {
  if (t == nullptr || length < 0) return -1;
  switch (t->key_type) {
    case 'C': {
      // No more than the key holds; the compare length never exceeds it either.
      int n = length < t->key_length ? length : t->key_length;
      std::memcpy(key, text, static_cast<size_t>(n));
      std::memset(key + n, ' ', static_cast<size_t>(t->key_length - n));
      break;
    }
    case 'D':
      key_from_date_text(key, text, length);
      break;
    default:
      bcd_from_text(key, text, length);
      break;
  }
  return t->key_length;
}

int t4number_key(Tag* t, unsigned char* key, double value) {
  if (t == nullptr) return -1;
  switch (t->key_type) {
    case 'D':
      key_from_double(key, value);
      return t->key_length;
    case 'N':
      bcd_from_double(key, value);
      return t->key_length;
    default:  // a character tag has no number form
      return u4report_error(t->context, E4_INDEX, t->index_file->file.name, nullptr);
  }
}

// Always exactly the key length: a longer result is cut, a shorter character result
// (an IIF() of two lengths) padded with blanks, so the same record gives the same key.
int t4record_key(Tag* t, unsigned char* key) {
  char* result = nullptr;
  int length = e4to_key(t->key_expression, &result);
  if (length < 0) return -1;
  if (length >= t->key_length) {
    std::memcpy(key, result, t->key_length);
  } else {
    std::memcpy(key, result, static_cast<size_t>(length));
    std::memset(key + length, t->key_type == 'C' ? ' ' : 0, static_cast<size_t>(t->key_length - length));
  }
  return t->key_length;
}

int t4record_admitted(Tag* t) {
  if (t->filter == nullptr) return 1;
  int r = e4true(t->filter);
  if (r < 0) return -1;
  return r != 0 ? 1 : 0;
}
