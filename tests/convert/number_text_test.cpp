// Number <-> text conversions used for numeric fields and expression constants.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "expr/convert.h"

namespace {

// The conversion fills exactly length characters and adds no zero byte, so the four '#' behind
// them must survive.
std::string double_text(double value, int length, int decimals) {
  std::string out(static_cast<size_t>(length) + 4, '#');  // guard bytes show overruns
  double_to_text(value, &out[0], length, decimals);
  EXPECT_EQ(out.substr(static_cast<size_t>(length)), "####") << "wrote past the length";
  return out.substr(0, static_cast<size_t>(length));
}

// A negative width asks for leading zeros, and its absolute value is the number of characters
// written.
std::string long_text(int32_t value, int width) {
  size_t n = static_cast<size_t>(width < 0 ? -width : width);
  std::string out(n + 4, '#');
  long_to_text(value, &out[0], width);
  EXPECT_EQ(out.substr(n), "####") << "wrote past the width";
  return out.substr(0, n);
}

struct DoubleCase {
  double value;
  int length;
  int decimals;
  const char* expected;
};

// When space is short the zero before the point goes first: -0.5 with two decimals is "-0.50" in
// five places and "-.50" in four, and in three it becomes asterisks. Infinity, NaN and numbers
// that are too wide also fill the field with asterisks. Rounding works on the exact binary value,
// and negative zero shows no sign.
TEST(DoubleToText, FixedPointLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const DoubleCase cases[] = {
      {123.456, 8, 2, "  123.46"},
      {0.5, 5, 2, " 0.50"},
      {-0.5, 5, 2, "-0.50"},
      {-0.5, 4, 2, "-.50"},
      {-0.5, 3, 2, "***"},
      {0.5, 3, 2, ".50"},
      {123, 2, 0, "**"},
      {-123, 4, 0, "-123"},
      {0.05, 5, 2, " 0.05"},
      {0, 4, 0, "   0"},
      {-0.0, 4, 0, "   0"},
      {0, 6, 2, "  0.00"},
      {42, 5, 2, "42.00"},
      {99.999, 6, 2, "100.00"},   // the carry adds an integer digit
      {99.999, 5, 2, "*****"},    // ... which then no longer fits
      {-12.5, 6, 0, "   -12"},    // tie to even
      {-13.5, 6, 0, "   -14"},
      {0.125, 5, 2, " 0.12"},     // exact binary tie: even digit
      {2.675, 5, 2, " 2.67"},     // 2.675 is stored just below the tie
      {0.001, 5, 2, " 0.00"},
      {1.0 / 3, 20, 18, "   0.333333333333333"},  // decimals capped at 15 ...
      {1.0 / 3, 4, 9, ".333"},                   // ... and at length - 1
      {7, 1, 0, "7"},
      {123456789012345678901.0, 21, 0, "123456789012345684000"},  // 18 significant digits
      {1e300, 20, 2, "********************"},
      {inf, 6, 2, "******"},
      {-inf, 6, 2, "******"},
      {std::nan(""), 6, 2, "******"},
      {std::numeric_limits<double>::max(), 10, 15, "**********"},
      {5e-324, 8, 15, ".0000000"},
  };
  for (const DoubleCase& c : cases)
    EXPECT_EQ(double_text(c.value, c.length, c.decimals), std::string(c.expected))
        << c.value << " length " << c.length << " decimals " << c.decimals;
}

// With a length of 0 there is no room even for an asterisk, so the buffer must stay untouched.
TEST(DoubleToText, ZeroLengthWritesNothing) {
  char b[2] = {'#', '#'};
  double_to_text(1.5, b, 0, 2);
  long_to_text(15, b, 0);
  EXPECT_EQ(b[0], '#');
}

// Zero filling leaves no place for a sign: 7 in width -2 is "07", but -7 in width -3 gives
// asterisks. INT32_MIN needs 11 characters, and its absolute value does not fit in 32 bits, which
// makes it the hardest value to print.
TEST(LongToText, WidthSignAndLeadingZeros) {
  struct {
    int32_t value;
    int width;
    const char* expected;
  } cases[] = {
      {920, 6, "   920"},  {-920, 6, "  -920"}, {0, 6, "     0"},   {123, 2, "**"},
      {7, -2, "07"},       {-100, 3, "***"},    {-99, 3, "-99"},     {-7, -3, "***"},
      {42, 5, "   42"},    {5, 1, "5"},         {-5, 1, "*"},        {-5, 2, "-5"},
      {INT32_MAX, 10, "2147483647"},            {INT32_MIN, 11, "-2147483648"},
      {INT32_MIN, 10, "**********"},            {INT32_MIN, -12, "*" "***********"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(long_text(c.value, c.width), std::string(c.expected)) << c.value << " width " << c.width;
}

TEST(TextToNumber, StandardRulesWithinLength) {
  struct {
    const char* text;
    double as_double;
    int32_t as_long;
  } cases[] = {
      {"12.50", 12.5, 12},      {"  -3.25", -3.25, -3},  {"     ", 0, 0},         {"", 0, 0},
      {"1e3", 1000, 1},         {"1E+2x", 100, 1},       {"2.5e-1", 0.25, 2},     {"1e", 1, 1},
      {"+7", 7, 7},             {".5", 0.5, 0},          {"5.", 5, 5},            {"-", 0, 0},
      {"abc", 0, 0},            {"0x1A", 0, 0},          {"inf", 0, 0},           {"nan", 0, 0},
      {"\t\n 8", 8, 8},         {"1 2", 1, 1},           {"12.9", 12.9, 12},
      {"2147483648", 2147483648.0, INT32_MAX},            {"-2147483648", -2147483648.0, INT32_MIN},
      {"99999999999999999999", 1e20, INT32_MAX},          {"-99999999999999999999", -1e20, INT32_MIN},
      // Right-aligned fields: blank runs shorter and longer than eight, and digits past nine.
      {"         1", 1, 1},     {"        -12", -12, -12}, {"       7", 7, 7},     {"        \t5", 5, 5},
      {"                2147483648", 2147483648.0, INT32_MAX}, {"1000000000", 1e9, 1000000000},
      {"0000000000012", 12, 12}, {"        ", 0, 0},      {"                ", 0, 0},
  };
  for (const auto& c : cases) {
    int n = static_cast<int>(strlen(c.text));
    EXPECT_DOUBLE_EQ(text_to_double(c.text, n), c.as_double) << c.text;
    EXPECT_EQ(text_to_long(c.text, n), c.as_long) << c.text;
  }
  EXPECT_EQ(text_to_double("0.1", 3), 0.1);  // correctly rounded, not approximately
  EXPECT_TRUE(std::isinf(text_to_double("1e999", 5)));
  EXPECT_EQ(text_to_double("1e-999", 6), 0.0);
}

// Every decimal text reads as the C library reads it, bit for bit: short ones (an exact
// integer and a power of ten) as well as those past the exact range (more digits than a
// double holds, long fractions, exponents), near ties and negative zero included.
TEST(TextToNumber, BitForBitTheLibraryConversion) {
  std::vector<std::string> texts = {
      "0.1", "-0", "-0.000", "+0.5", "9007199254740992", "9007199254740993", "-9007199254740991.5",
      "123456789012345.6", "0.0000000000000000000001", "0.00000000000000000000001", "1.7976931348623157",
      "4503599627370495.5", "4503599627370497.5", "0.3", "2.675", "1e22", "12.5e-3", "00000000000000000000000012",
      "  -45.10", "8.", ".000000000000000000009", "99999999999999999999.99",
  };
  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (int i = 0; i < 20000; ++i) {
    std::string digits = std::to_string(next() >> (next() % 64));
    size_t point = next() % (digits.size() + 1);
    std::string text = (next() % 3 == 0 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point);
    if (next() % 5 == 0) text = "0.000" + digits;
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = std::strtod(text.c_str(), nullptr), got = decimal_text_to_double(text.c_str());
    uint64_t a, b;
    memcpy(&a, &expected, 8);
    memcpy(&b, &got, 8);
    ASSERT_EQ(a, b) << text;
    got = text_to_double(text.c_str(), static_cast<int>(text.size()));
    memcpy(&b, &got, 8);
    if (text.size() <= 49) {
      ASSERT_EQ(a, b) << text;
    }
  }
}

TEST(TextToNumber, StopsAtLengthAndCaps) {
  // A field is not zero-terminated: an exact-size heap block lets the sanitizer catch
  // any read beyond it.
  std::unique_ptr<char[]> digits(new char[5]);
  memset(digits.get(), '9', 5);
  EXPECT_EQ(text_to_double(digits.get(), 5), 99999.0);
  EXPECT_EQ(text_to_long(digits.get(), 5), 99999);
  EXPECT_EQ(text_to_long("123456", 3), 123);
  // Four characters are "12.5", so the exponent behind them must not be applied.
  EXPECT_EQ(text_to_double("12.5e3", 4), 12.5);

  std::string wide = std::string(48, ' ') + "12";  // only 49 characters are read
  // The 48 blanks count towards the limit, which leaves room for the "1" only. For integers, 126
  // blanks leave room for the "3".
  EXPECT_EQ(text_to_double(wide.data(), static_cast<int>(wide.size())), 1.0);
  std::string longer = std::string(126, ' ') + "34";  // 127 for integers
  EXPECT_EQ(text_to_long(longer.data(), static_cast<int>(longer.size())), 3);
}

// A host program may switch to a locale whose decimal point is a comma; fields keep '.'.
// When no such locale is installed, one is compiled into a temporary directory.
const char* comma_locale(std::string* made_dir) {
  // A successful call has already switched the numeric locale of the whole process, so the caller
  // has to set it back.
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return "de_DE.UTF-8";
  char dir[] = "/tmp/koltdb_locale_XXXXXX";
  // mkdtemp replaces the X characters in place, so dir holds the real path afterwards. The caller
  // gets that path before the later steps can fail and can remove the directory in either case.
  if (mkdtemp(dir) == nullptr) return nullptr;
  *made_dir = dir;
  std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return nullptr;
  // LOCPATH tells the C library to look for compiled locales in this directory, so it must be set
  // before the next setlocale call.
  setenv("LOCPATH", dir, 1);
  return setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ? "de_DE.UTF-8" : nullptr;
}

TEST(TextToNumber, IndependentOfHostLocale) {
  std::string made_dir;
  const char* locale = comma_locale(&made_dir);
  if (locale == nullptr) {
    if (!made_dir.empty()) std::filesystem::remove_all(made_dir);
    GTEST_SKIP() << "no locale with a decimal comma available";
  }
  char probe[8];
  // Shows that the comma is really in force. If printf still wrote "1.5", the two conversions
  // below would prove nothing.
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  double read = text_to_double("1.5", 3);
  std::string written = double_text(1.5, 5, 2);
  // The results were taken under the comma locale. It is switched back before they are checked, so
  // the tests that follow run with the usual "C" rules.
  setlocale(LC_NUMERIC, "C");
  if (!made_dir.empty()) {
    unsetenv("LOCPATH");
    std::filesystem::remove_all(made_dir);
  }
  EXPECT_STREQ(probe, "1,5") << "the locale should use a decimal comma";
  EXPECT_EQ(read, 1.5);
  EXPECT_EQ(written, " 1.50");
}

TEST(CaseConversion, OnlyAsciiLetters) {
  // 0xE4 and 0xC4 are the two cases of one letter in Latin-1 and differ by 0x20, just like ASCII
  // pairs. Both must pass through unchanged in either direction.
  char text[] = "abc XYZ 09 \xe4\xc4 _z";
  EXPECT_STREQ(ascii_upper(text), "ABC XYZ 09 \xe4\xc4 _Z");
  EXPECT_STREQ(ascii_lower(text), "abc xyz 09 \xe4\xc4 _z");
}

}  // namespace
