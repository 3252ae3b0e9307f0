// Index key forms: packed decimal keys and double (day number) keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expr/bcd.h"

namespace {

using Key = std::vector<unsigned char>;

// The 0xEE filler makes a byte that the conversion leaves unwritten show up as a mismatch, since
// unused digit bytes of a key must be zero.
Key text_key(const char* text, int* digits = nullptr) {
  Key k(12, 0xEE);
  int n = bcd_from_text(k.data(), text, static_cast<int>(strlen(text)));
  if (digits) *digits = n;
  return k;
}

Key double_key(double v) {
  Key k(12, 0xEE);
  bcd_from_double(k.data(), v);
  return k;
}

// Pads the listed bytes with zeros to the 12 of a key, so a case spells out only its leading
// bytes.
Key bytes(std::initializer_list<int> head) {
  Key k(12, 0);
  int i = 0;
  for (int b : head) k[i++] = static_cast<unsigned char>(b);
  return k;
}

// Reduces a comparison result to -1, 0 or 1, because the tests rely on its sign and not on its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

// Byte 0 is 52 plus the decimal exponent: 100 has three integer digits and gives 55, 0.05 gives
// 51. Byte 1 holds the sign in its top bit, then the digit count times 4, plus 1: five digits give
// 0x15, and -7 gives 0x85. The digits follow two to a byte, high half first.
TEST(PackedKey, ByteForms) {
  struct {
    const char* text;
    Key expected;
    // The count leaves out leading and trailing zeros, so "100" has one digit and zero has none.
    int digits;
  } cases[] = {
      {"100", bytes({55, 0x05, 0x10}), 1},
      {"100.00", bytes({55, 0x05, 0x10}), 1},
      {"  +100.", bytes({55, 0x05, 0x10}), 1},
      {"123.45", bytes({55, 0x15, 0x12, 0x34, 0x50}), 5},
      {"0.05", bytes({51, 0x05, 0x50}), 1},
      {"  .05", bytes({51, 0x05, 0x50}), 1},
      {"-7", bytes({53, 0x85, 0x70}), 1},
      {"-0.5", bytes({52, 0x85, 0x50}), 1},
      {"12.3.4", bytes({54, 0x0D, 0x12, 0x30}), 3},  // a second point ends the number
      {"42abc", bytes({54, 0x09, 0x42}), 2},
      // Zero in every spelling is one key, never negative.
      {"0", bytes({52, 0x01}), 0},
      {"", bytes({52, 0x01}), 0},
      {"   -  000", bytes({52, 0x01}), 0},
      {"-0.000", bytes({52, 0x01}), 0},
      {"abc", bytes({52, 0x01}), 0},
      // 20 digits are kept; integer digits past them still count in the exponent.
      {"123456789012345678912345", bytes({76, 0x51, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x91}), 20},
      {"1.234567890123456789123", bytes({53, 0x51, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x91}), 20},
  };
  for (const auto& c : cases) {
    int digits = -1;
    EXPECT_EQ(text_key(c.text, &digits), c.expected) << c.text;
    EXPECT_EQ(digits, c.digits) << c.text;
  }
  // Only `length` characters are read.
  Key k(12);
  // The digits 345 lie beyond the given length, so neither the exponent nor the digit count may
  // include them.
  EXPECT_EQ(bcd_from_text(k.data(), "12345", 2), 2);
  EXPECT_EQ(k, bytes({54, 0x09, 0x12}));
}

// Digits past the 15th are rounded, not cut: 2/3 ends in 7, and 123456789012345678 keeps
// 123456789012346 with the exponent byte 52 + 18 = 70. For 1e300 that byte would be 353, so it is
// held at 255. Infinity adds twenty nines to the 255, which sorts it above every capped finite
// value.
TEST(PackedKey, FromDoubleUsesFifteenRoundedDigits) {
  struct {
    double value;
    Key expected;
  } cases[] = {
      {100.0, bytes({55, 0x05, 0x10})},
      {123.45, bytes({55, 0x15, 0x12, 0x34, 0x50})},
      {0.05, bytes({51, 0x05, 0x50})},
      {-7.0, bytes({53, 0x85, 0x70})},
      {0.1, bytes({52, 0x05, 0x10})},  // 0.1000000000000000055... rounds to one digit
      {1.0 / 3, bytes({52, 0x3D, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x30})},
      {2.0 / 3, bytes({52, 0x3D, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x70})},
      {1e25, bytes({78, 0x05, 0x10})},
      {-1e-5, bytes({48, 0x85, 0x10})},
      {123456789012345678.0, bytes({70, 0x3D, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x60})},
      {0.0, bytes({52, 0x01})},
      {-0.0, bytes({52, 0x01})},
      // Outside the exponent byte: tiny values become zero, huge ones keep 255.
      {1e-300, bytes({52, 0x01})},
      {1e300, bytes({255, 0x05, 0x10})},
      {std::nan(""), bytes({52, 0x01})},
      {std::numeric_limits<double>::infinity(),
       bytes({255, 0x51, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99})},
  };
  for (const auto& c : cases) EXPECT_EQ(double_key(c.value), c.expected) << c.value;
}

TEST(PackedKey, CompareOrdersByValue) {
  // Ascending; equal neighbours share a rank.
  struct {
    // Neighbours are picked to catch shortcuts. -0.05 and -0.049 share an exponent byte, so the
    // digits decide from the left: 5 beats 49 although it has fewer digits, and the minus sign
    // then turns the result round.
    const char* text;
    int rank;
  } order[] = {
      {"-123456789012345678901234", 0}, {"-123.45", 1}, {"-100", 2}, {"-5", 3},  {"-2", 4},
      {"-0.05", 5},  {"-0.049", 6}, {"0", 7},    {"-0", 7},  {"0.000", 7}, {"0.049", 8},
      {"0.05", 9},   {"1", 10},   {"1.5", 11},  {"2", 12},   {"100", 13},  {"100.00", 13},
      {"123.45", 14}, {"999", 15}, {"1000", 16}, {"123456789012345678901234", 17},
  };
  // Each pair is compared in both orders, and each entry with itself, so a result that is right in
  // one direction only is caught.
  for (const auto& a : order)
    for (const auto& b : order) {
      Key ka = text_key(a.text), kb = text_key(b.text);
      EXPECT_EQ(sign(bcd_compare(ka.data(), kb.data())), sign(a.rank - b.rank)) << a.text << " vs " << b.text;
    }
}

TEST(PackedKey, CompareAgreesWithDoublesOverMagnitudes) {
  // Values with at most 12 significant digits survive the 15-digit form exactly, so the
  // key order must be the numeric order.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int64_t> mantissa(-999999999999LL, 999999999999LL);
  // With up to 12 digits in the mantissa, the exponent byte stays between 13 and 104. Nothing is
  // capped or turned into zero, which would make unequal values compare equal.
  std::uniform_int_distribution<int> exponent(-40, 40);
  // Zero and both infinities are added by hand, since the random values do not reach the ends of
  // the order.
  std::vector<double> values = {0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 400; i++) values.push_back(static_cast<double>(mantissa(rng)) * std::pow(10.0, exponent(rng)));
  std::vector<Key> keys;
  for (double v : values) keys.push_back(double_key(v));
  for (size_t i = 0; i < values.size(); i++)
    for (size_t j = 0; j < values.size(); j++) {
      int expected = values[i] < values[j] ? -1 : values[i] > values[j] ? 1 : 0;
      ASSERT_EQ(sign(bcd_compare(keys[i].data(), keys[j].data())), expected) << values[i] << " vs " << values[j];
    }
}

TEST(PackedKey, DamagedDigitCountStaysInsideKey) {
  // A digit count of 31 (from a damaged file) must not read beyond the 12 bytes; the
  // exact-size heap blocks let the sanitizer see it.
  std::unique_ptr<unsigned char[]> a(new unsigned char[12]), b(new unsigned char[12]);
  memset(a.get(), 0x7C, 12);
  memset(b.get(), 0x7C, 12);
  // 0x7D is 31 times 4 plus 1, a count of 31 digits, while the ten digit bytes have room for only
  // 20.
  a[1] = b[1] = 0x7D;
  EXPECT_EQ(bcd_compare(a.get(), b.get()), 0);
  // Now the keys differ only in the very last byte. The comparison must still reach it, so
  // stopping early is as wrong as reading on.
  b[11] = 0x7D;
  EXPECT_LT(bcd_compare(a.get(), b.get()), 0);
}

TEST(DoubleKey, LittleEndianAndTolerance) {
  unsigned char key[9];
  // The key starts at an odd address, so the conversion may not assume that it is aligned for a
  // double.
  key_from_double(key + 1, 1.0);  // odd address on purpose
  const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  EXPECT_EQ(memcmp(key + 1, one, 8), 0);
  EXPECT_EQ(key_to_double(key + 1), 1.0);

  struct {
    double a, b;
    // The result is 2 for greater, -1 for less and 0 for equal. A difference of 1e-13 still counts
    // as equal and 2e-13 does not. A NaN on the left gives -1.
    int expected;
  } cases[] = {
      {1.0, 1.0, 0},     {2.0, 1.0, 2},     {1.0, 2.0, -1},  {1e-13, 0.0, 0},
      {-1e-13, 0.0, 0},  {2e-13, 0.0, 2},   {-2e-13, 0.0, -1}, {2448615.0, 2440588.0, 2},
      {std::nan(""), 1.0, -1},
  };
  for (const auto& c : cases) {
    unsigned char ka[9], kb[9];
    key_from_double(ka + 1, c.a);
    key_from_double(kb, c.b);
    EXPECT_EQ(key_compare_doubles(ka + 1, kb), c.expected) << c.a << " vs " << c.b;
  }
}

// Text of eight or more characters uses the first eight. Blank or empty text becomes day 0, while
// a short text such as "1991" or an impossible date becomes -1, so a missing date and a bad one
// stay apart.
TEST(DoubleKey, FromDateText) {
  struct {
    const char* text;
    int length;
    double day;
  } cases[] = {
      {"19700101", 8, 2440588.0}, {"19911224xyz", 11, 2448615.0}, {"        ", 8, 0.0},
      {"", 0, 0.0},               {"1991", 4, -1.0},              {"19000229", 8, -1.0},
  };
  for (const auto& c : cases) {
    unsigned char key[8];
    key_from_date_text(key, c.text, c.length);
    EXPECT_EQ(key_to_double(key), c.day) << c.text;
  }
}

}  // namespace
