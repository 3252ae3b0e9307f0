#include "expr/bcd.h"

#include <cmath>
#include <cstdint>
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

// ---- Double to packed key ----
//
// The key holds the double's 15 correctly rounded significant digits (ties to even on
// the exact binary value, as the C library's "%.14e" gives them) and its decimal
// exponent. The digits come from integer arithmetic on the exact value m x 2^e2:
// scaled = value x 10^(14 - k), with k the decimal exponent, so that 10^14 <= scaled
// < 10^15, is divided out exactly and rounded. Values from 2^-26 to 2^64 (every money
// amount, count and day number) fit in 128 bits; the rest goes through a small big
// integer, which is slower but equally exact.

// The exact floor and rounding of `scaled` for one trial exponent k.
struct Scaled {
  uint64_t floor;  // floor(scaled), meaningful below 2^60
  int half;        // remainder against one half: -1 below, 0 equal, 1 above
};

const uint64_t kPow10[20] = {1ULL,
                             10ULL,
                             100ULL,
                             1000ULL,
                             10000ULL,
                             100000ULL,
                             1000000ULL,
                             10000000ULL,
                             100000000ULL,
                             1000000000ULL,
                             10000000000ULL,
                             100000000000ULL,
                             1000000000000ULL,
                             10000000000000ULL,
                             100000000000000ULL,
                             1000000000000000ULL,
                             10000000000000000ULL,
                             100000000000000000ULL,
                             1000000000000000000ULL,
                             10000000000000000000ULL};
const uint64_t kLow15 = 100000000000000ULL;    // 10^14: the smallest 15-digit value
const uint64_t kHigh15 = 1000000000000000ULL;  // 10^15

int compare_u64(uint64_t a, uint64_t b) { return (a > b) - (a < b); }

// floor(log10(2^e)) for |e| below 1650, without a division of a negative number.
int floor_log10_pow2(int e) {
  int product = e * 78913;
  return product >= 0 ? product >> 18 : -((-product + (1 << 18) - 1) >> 18);
}

__extension__ typedef unsigned __int128 U128;

// The 128-bit case: m < 2^53, 2^-26 <= value < 2^64. False when the trial exponent
// leaves the range this case is exact for (the caller then takes the big integer).
bool scale_small(uint64_t m, int e2, int s, Scaled* out) {
  if (e2 >= 0) {  // an integer below 2^64
    uint64_t u = m << e2;
    if (s >= 0) {
      if (s > 4 || u >= kPow10[15]) return false;  // keeps u x 10^s below 2^64
      out->floor = u * kPow10[s];
      out->half = -1;
      return true;
    }
    if (-s > 19) return false;
    uint64_t d = kPow10[-s];
    out->floor = u / d;
    uint64_t r = u % d;
    out->half = compare_u64(r, d - r);
    return true;
  }
  int q = -e2;
  if (s >= 0) {
    if (s > 22 || q > 120) return false;
    U128 n = static_cast<U128>(m) * kPow10[s > 19 ? 19 : s];
    if (s > 19) n *= kPow10[s - 19];
    U128 f = n >> q;
    if (f >> 60) return false;
    out->floor = static_cast<uint64_t>(f);
    U128 r = n - (f << q);
    U128 h = static_cast<U128>(1) << (q - 1);
    out->half = (r > h) - (r < h);
    return true;
  }
  if (-s > 18 || q > 3) return false;
  uint64_t d = kPow10[-s] << q;
  out->floor = m / d;
  uint64_t r = m % d;
  out->half = compare_u64(r, d - r);
  return true;
}

// Unsigned integers of up to kLimbs x 32 bits, least significant limb first: enough for
// 2^1024 x 2^60 and for 2^-190's denominator with its 10^70 numerator.
const int kLimbs = 40;
struct Big {
  int n;  // limbs in use; limb n-1 is not zero (n = 0 for zero)
  uint32_t w[kLimbs];
};

void big_set(Big* b, uint64_t v) {
  b->n = 0;
  for (; v != 0; v >>= 32) b->w[b->n++] = static_cast<uint32_t>(v);
}

void big_mul(Big* b, uint64_t factor) {
  U128 carry = 0;
  for (int i = 0; i < b->n; i++) {
    U128 t = static_cast<U128>(b->w[i]) * factor + carry;
    b->w[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  for (; carry != 0 && b->n < kLimbs; carry >>= 32) b->w[b->n++] = static_cast<uint32_t>(carry);
}

void big_mul_pow10(Big* b, int s) {
  for (; s >= 19; s -= 19) big_mul(b, kPow10[19]);
  if (s > 0) big_mul(b, kPow10[s]);
}

void big_shift_left(Big* b, int bits) {
  if (b->n == 0) return;
  int limbs = bits / 32;
  int rest = bits % 32;
  int n = b->n + limbs + 1;
  if (n > kLimbs) n = kLimbs;
  for (int i = n - 1; i >= 0; i--) {
    int from = i - limbs;
    uint64_t hi = from >= 0 && from < b->n ? b->w[from] : 0;
    uint64_t lo = from >= 1 && from - 1 < b->n ? b->w[from - 1] : 0;
    b->w[i] = static_cast<uint32_t>(rest == 0 ? hi : (hi << rest) | (lo >> (32 - rest)));
  }
  while (n > 0 && b->w[n - 1] == 0) n--;
  b->n = n;
}

int big_bits(const Big* b) { return b->n == 0 ? 0 : 32 * b->n - __builtin_clz(b->w[b->n - 1]); }

// b >> bits, for a result below 2^128.
U128 big_shift_right(const Big* b, int bits) {
  U128 r = 0;
  int first = bits / 32;
  for (int i = first; i < b->n; i++) {
    int at = 32 * (i - first) - bits % 32;
    if (at >= 128) break;
    r |= at < 0 ? static_cast<U128>(b->w[i] >> -at) : static_cast<U128>(b->w[i]) << at;
  }
  return r;
}

int big_compare(const Big* a, const Big* b) {
  if (a->n != b->n) return a->n < b->n ? -1 : 1;
  for (int i = a->n - 1; i >= 0; i--)
    if (a->w[i] != b->w[i]) return a->w[i] < b->w[i] ? -1 : 1;
  return 0;
}

// a -= b, for a >= b.
void big_subtract(Big* a, const Big* b) {
  int64_t borrow = 0;
  for (int i = 0; i < a->n; i++) {
    int64_t t = static_cast<int64_t>(a->w[i]) - (i < b->n ? b->w[i] : 0) - borrow;
    borrow = t < 0;
    a->w[i] = static_cast<uint32_t>(t + (borrow << 32));
  }
  while (a->n > 0 && a->w[a->n - 1] == 0) a->n--;
}

// Any finite value, exactly: scaled = num / den. The quotient (below 10^16 for a trial
// exponent) is first taken from the top 64 bits of den, which gives it or a little less,
// then made exact on the remainder.
void scale_big(uint64_t m, int e2, int s, Scaled* out) {
  Big num, den, t;
  big_set(&num, m);
  big_set(&den, 1);
  if (e2 >= 0) big_shift_left(&num, e2);
  else big_shift_left(&den, -e2);
  if (s >= 0) big_mul_pow10(&num, s);
  else big_mul_pow10(&den, -s);
  int drop = big_bits(&den) - 64;
  if (drop < 0) drop = 0;
  U128 den_top = big_shift_right(&den, drop) + (drop > 0 ? 1 : 0);  // den / 2^drop, rounded up
  uint64_t quotient = static_cast<uint64_t>(big_shift_right(&num, drop) / den_top);
  t = den;
  big_mul(&t, quotient);
  big_subtract(&num, &t);  // now the remainder, less than a few den
  for (int i = 0; i < 8 && big_compare(&num, &den) >= 0; i++) {
    big_subtract(&num, &den);
    quotient++;
  }
  out->floor = quotient;
  big_shift_left(&num, 1);
  out->half = big_compare(&num, &den);
}

// Two decimal digits (0-99) as two halves of a byte.
unsigned packed_pair(unsigned v) { return (v / 10) << 4 | v % 10; }

// Four decimal digits (0-9999) as 16 bits, first digit highest.
uint64_t packed_four(uint64_t v) { return packed_pair(static_cast<unsigned>(v / 100)) << 8 | packed_pair(v % 100); }

void put_digits(unsigned char key[12], uint64_t digits, bool negative, int before_point) {
  int exponent = 52 + before_point;
  if (exponent < 0) {
    zero_key(key);
    return;
  }
  // The 15 digits and a zero fill bytes 2-9 exactly: 16 halves, first digit highest.
  uint64_t sixteen = digits * 10;
  uint64_t packed = packed_four(sixteen / 1000000000000ULL) << 48 | packed_four(sixteen / 100000000 % 10000) << 32 |
                    packed_four(sixteen / 10000 % 10000) << 16 | packed_four(sixteen % 10000);
  // Trailing zero halves are not significant; the first digit is never zero.
  int significant = 16 - __builtin_ctzll(packed) / 4;
  key[0] = static_cast<unsigned char>(exponent > 255 ? 255 : exponent);
  key[1] = static_cast<unsigned char>((negative ? 0x80 : 0) | (significant << 2) | 0x01);
  for (int i = 0; i < 8; i++) key[2 + i] = static_cast<unsigned char>(packed >> (56 - 8 * i));
  key[10] = key[11] = 0;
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
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((1ULL << 52) - 1);
  if (biased == 0 && m == 0) {  // +0 and -0
    zero_key(key);
    return;
  }
  int e2 = -1074;  // value = m x 2^e2
  if (biased != 0) {
    m |= 1ULL << 52;
    e2 = biased - 1075;
  }
  const int top_bit = e2 + 63 - __builtin_clzll(m);  // 2^top_bit <= value < 2^(top_bit+1)
  // k starts at floor(log10(2^top_bit)), at most one below the decimal exponent.
  int k = floor_log10_pow2(top_bit);
  // The digits start at most k + 3 places before the point (k one low, then a carry of
  // the rounding); below exponent 0 the key is zero whatever the digits.
  if (52 + k + 3 < 0) {
    zero_key(key);
    return;
  }
  const bool fits_128 = top_bit >= -26 && top_bit <= 63;
  for (int trial = 0; trial < 3; trial++) {
    Scaled scaled;
    if (!fits_128 || !scale_small(m, e2, 14 - k, &scaled)) scale_big(m, e2, 14 - k, &scaled);
    if (scaled.floor < kLow15) {
      k--;
      continue;
    }
    if (scaled.floor >= kHigh15) {
      k++;
      continue;
    }
    uint64_t digits = scaled.floor;
    if (scaled.half > 0 || (scaled.half == 0 && (digits & 1) != 0)) digits++;
    if (digits == kHigh15) {  // 999...9.5 and up carry into one more integer digit
      digits = kLow15;
      k++;
    }
    put_digits(key, digits, negative, k + 1);
    return;
  }
  zero_key(key);  // not reached: the first or second trial exponent is the right one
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
  return key_compare_values(key_to_double(static_cast<const unsigned char*>(a)),
                            key_to_double(static_cast<const unsigned char*>(b)));
}
