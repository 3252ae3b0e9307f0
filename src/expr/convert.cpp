#include "expr/convert.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "base/bytes.h"

namespace {

// Blank, or one of \t \n \v \f \r (9-13).
bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The "C" locale, so that a locale chosen by the host program never changes how a
// decimal point is read.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

struct FixedDigits {
  int exponent;     // digits before the point; <= 0: -(zeros after the point)
  int count;        // significant digits in `digits`
  char digits[400];
};

// The decimal number at the start of at most `length` characters (at most 255).
double read_decimal(const char* text, int length) {
  if (text == nullptr || length <= 0) return 0.0;
  if (length > 255) length = 255;
  // Copy only the part that forms a number (no hex, "inf" or "nan" forms), so the
  // library conversion below can neither read past `length` nor accept more.
  char work[264];
  int n = 0;
  int i = 0;
  while (i < length && text[i] != '\0' && is_space(text[i])) i++;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    work[n++] = text[i++];
  }
  // The digits as an integer too, while it stays exact in a double (at most 2^53).
  constexpr uint64_t kExact = uint64_t(1) << 53;
  uint64_t mantissa = 0;
  int mantissa_digits = 0, fraction_digits = 0;
  while (i < length && is_digit(text[i])) {
    if (mantissa <= kExact) mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    work[n++] = text[i++];
    mantissa_digits++;
  }
  if (i < length && text[i] == '.') {
    work[n++] = text[i++];
    while (i < length && is_digit(text[i])) {
      if (mantissa <= kExact) mantissa = mantissa * 10 + uint64_t(text[i] - '0');
      work[n++] = text[i++];
      mantissa_digits++;
      fraction_digits++;
    }
  }
  if (mantissa_digits == 0) return 0.0;
  // An exact integer divided by an exact power of ten is one correctly rounded
  // operation: the value the library conversion gives, without it.
  static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool exponent_follows = i < length && (text[i] == 'e' || text[i] == 'E');
  if (!exponent_follows && mantissa <= kExact && fraction_digits <= 22) {
    double value = static_cast<double>(mantissa) / kPowers[fraction_digits];
    return negative ? -value : value;
  }
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    int j = i + 1;
    if (j < length && (text[j] == '+' || text[j] == '-')) j++;
    if (j < length && is_digit(text[j])) {
      while (i < j) work[n++] = text[i++];
      while (i < length && is_digit(text[i])) work[n++] = text[i++];
    }
  }
  work[n] = '\0';
  locale_t loc = c_locale();
  // Out-of-range values come back as +-HUGE_VAL or 0, as the standard rules say.
  return loc ? strtod_l(work, nullptr, loc) : strtod(work, nullptr);
}

}  // namespace

double text_to_double(const char* text, int length) { return read_decimal(text, length > 49 ? 49 : length); }

double decimal_text_to_double(const char* text) {
  return text == nullptr ? 0.0 : read_decimal(text, static_cast<int>(strnlen(text, 255)));
}

int32_t text_to_long(const char* text, int length) {
  if (text == nullptr || length <= 0) return 0;
  if (length > 127) length = 127;
  int i = 0;
  // Blanks first (a right-aligned field is mostly blanks), eight at a time up to the
  // first other byte, then any other white space; a zero is no space and stops both.
  while (i + 8 <= length) {
    uint64_t other = le64(reinterpret_cast<const unsigned char*>(text) + i) ^ 0x2020202020202020ULL;
    if (other != 0) {
      i += __builtin_ctzll(other) >> 3;
      break;
    }
    i += 8;
  }
  while (i < length && text[i] == ' ') i++;
  while (i < length && is_space(text[i])) i++;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so INT32_MIN is reachable; saturate on overflow.
  // Nine digits stay below the limit, so only those after them are checked.
  int64_t value = 0;
  const int unchecked_end = length - i > 9 ? i + 9 : length;
  while (i < unchecked_end && is_digit(text[i])) value = value * 10 + (text[i++] - '0');
  while (i < length && is_digit(text[i])) {
    value = value * 10 + (text[i++] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
      while (i < length && is_digit(text[i])) i++;  // saturated: the rest changes nothing
    }
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

void long_to_text(int32_t value, char* buffer, int width) {
  int n = width < 0 ? -width : width;
  if (n <= 0 || buffer == nullptr) return;
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  int64_t rest = magnitude;
  for (int pos = n - 1; pos >= 0; pos--) {
    buffer[pos] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  if (rest != 0) {
    memset(buffer, '*', static_cast<size_t>(n));
    return;
  }
  if (width > 0) {
    for (int pos = 0; pos < n - 1 && buffer[pos] == '0'; pos++) buffer[pos] = ' ';
  }
  if (value < 0) {
    if (buffer[0] != ' ') {
      memset(buffer, '*', static_cast<size_t>(n));
      return;
    }
    int pos = 0;
    while (pos + 1 < n && buffer[pos + 1] == ' ') pos++;
    buffer[pos] = '-';
  }
}

// Correctly rounded digits of |value| with `decimals` fraction digits, from the
// library's "%.*f" (tie to even on the binary value), cut to 18 significant digits.
// Returns false for values that cannot be written (infinity, NaN).
static bool fixed_digits(double value, int decimals, FixedDigits* out) {
  if (!std::isfinite(value)) return false;
  double magnitude = std::fabs(value);
  char text[400];  // 309 integer digits, a point and at most 15 fraction digits
  int written = snprintf(text, sizeof text, "%.*f", decimals, magnitude);
  if (written <= 0 || written >= static_cast<int>(sizeof text)) return false;
  // Collect the digits only: the locale's decimal point may be any text.
  char digits[400];
  int count = 0;
  for (int i = 0; i < written; i++)
    if (is_digit(text[i])) digits[count++] = text[i];
  int integer_digits = count - decimals;
  if (integer_digits < 0) return false;
  // Drop leading zeros of the integer part; E counts the integer digits.
  int first = 0;
  while (first < integer_digits && digits[first] == '0') first++;
  out->exponent = integer_digits - first;
  out->count = 0;
  if (out->exponent > 0) {
    for (int i = first; i < count; i++) out->digits[out->count++] = digits[i];
  } else {
    // Below 1: E = -(zeros after the point); keep the digits after those zeros.
    int zeros = 0;
    int i = integer_digits;
    while (i < count && digits[i] == '0') { i++; zeros++; }
    if (i == count) {
      out->exponent = 0;  // rounds to zero: no fraction digits needed
    } else {
      out->exponent = -zeros;
      for (; i < count; i++) out->digits[out->count++] = digits[i];
    }
  }
  if (out->count > 18) {
    // More than 18 significant digits: the rounding at the 18th digit is the only one
    // that applies, so take it from "%.17e" and fill the rest with zeros.
    char e_text[64];
    snprintf(e_text, sizeof e_text, "%.17e", magnitude);
    char mantissa[20];
    int m = 0;
    const char* p = e_text;
    for (; *p && *p != 'e' && *p != 'E'; p++)
      if (is_digit(*p) && m < 18) mantissa[m++] = *p;
    int exp10 = *p ? atoi(p + 1) : 0;
    out->exponent = exp10 + 1;
    // More than 18 digits means E > 0 and E + decimals digits in all.
    int total = out->exponent + decimals;
    if (total > static_cast<int>(sizeof out->digits)) total = static_cast<int>(sizeof out->digits);
    for (int i = 0; i < total; i++) out->digits[i] = i < m ? mantissa[i] : '0';
    out->count = total;
  }
  return true;
}

void double_to_text(double value, char* buffer, int length, int decimals) {
  if (buffer == nullptr || length <= 0) return;
  const int L = length;
  int d = decimals;
  memset(buffer, '0', static_cast<size_t>(L));
  int P;
  if (d > 0) {
    if (d > 15) d = 15;
    if (d > L - 1) d = L - 1;
    P = L - d - 1;
    buffer[P] = '.';
  } else {
    P = L;
    d = 0;
  }
  FixedDigits fixed;
  if (!fixed_digits(value, d, &fixed)) {
    memset(buffer, '*', static_cast<size_t>(L));
    return;
  }
  const int E = fixed.exponent;
  const bool negative = value < 0;
  int S;
  if (E > 0) S = P - E - 1;
  else S = P == 1 ? 0 : P - 2;
  if (E > P || (negative && S < 0)) {
    memset(buffer, '*', static_cast<size_t>(L));
    return;
  }
  int next = 0;  // next digit of `fixed` to place
  if (E > 0) {
    for (int pos = 0; pos < P - E; pos++) buffer[pos] = ' ';
    for (int pos = P - E; pos < P; pos++) buffer[pos] = next < fixed.count ? fixed.digits[next++] : '0';
  } else if (P > 0) {
    for (int pos = 0; pos < P - 1; pos++) buffer[pos] = ' ';
  }
  if (negative) buffer[S] = '-';
  int pos = P + 1 + (E < 0 ? -E : 0);
  for (int placed = (E < 0 ? -E : 0); placed < d && next < fixed.count && pos < L; placed++)
    buffer[pos++] = fixed.digits[next++];
}
