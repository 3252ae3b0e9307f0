// The six comparators the library exports by name, called as another program calls them:
// looked up in the built library, and the only names it shows beside _KOLTDBASE.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

#include "check/index_check.h"

namespace {

using Compare = int16_t (*)(const void*, const void*, int16_t);

class Comparators : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(KOLTDB4_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }
  Compare get(const char* name) {
    Compare f = reinterpret_cast<Compare>(dlsym(handle, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  void* handle = nullptr;
};

}  // namespace

TEST_F(Comparators, CharacterKeys) {
  Compare asc = get("U4MEMCMP"), desc = get("T4DESC_MEMCMP");
  ASSERT_TRUE(asc && desc);
  EXPECT_EQ(asc("SMITH", "SM", 2), 0);
  EXPECT_EQ(asc("SMITH", "SMYTHE", 0), 0);
  EXPECT_EQ(asc("SMITH", "SMYTHE", 6), 'I' - 'Y');
  EXPECT_GT(asc("\xE9", "z", 1), 0);  // bytes above 127 after ASCII
  EXPECT_EQ(desc("SMITH", "SMYTHE", 6), 'Y' - 'I');
  // Keys longer than a word: the first differing byte decides wherever it lies, and
  // nothing past the length counts.
  const struct {
    const char* a;
    const char* b;
    int16_t length;
    int expected;
  } longer[] = {
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST", 20, 0},
      {"ABCDEFGH\xE9JKLMNOPQ", "ABCDEFGHzJKLMNOPQ", 17, 0xE9 - 'z'},
      {"ABCDEFGHIJKLMNOPQRSt", "ABCDEFGHIJKLMNOPQRST", 20, 't' - 'T'},
      {"ABCDEFGHIJKLMNOPxxx", "ABCDEFGHIJKLMNOPyyy", 16, 0},
      {"ABCDEFGhIJKLMNOP", "ABCDEFGHIJKLMNOp", 16, 'h' - 'H'},
  };
  for (const auto& c : longer) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(asc(c.a, c.b, c.length), c.expected);
    EXPECT_EQ(desc(c.a, c.b, c.length), -c.expected);
  }
}

TEST_F(Comparators, PackedDecimalKeysOrderByValue) {
  Compare asc = get("C4BCD_CMP"), desc = get("T4DESC_BCD_CMP");
  ASSERT_TRUE(asc && desc);
  const char* ordered[] = {"-5", "-2", "0", "0.05", "1", "100", "123.45", "500000000000000000000",
                           "1000000000000000000000"};
  for (size_t i = 0; i + 1 < sizeof ordered / sizeof *ordered; ++i) {
    SCOPED_TRACE(ordered[i]);
    std::string a = koltcheck::numeric_key(ordered[i]);
    std::string b = koltcheck::numeric_key(ordered[i + 1]);
    EXPECT_LT(asc(a.data(), b.data(), 12), 0);
    EXPECT_GT(asc(b.data(), a.data(), 12), 0);
    EXPECT_GT(desc(a.data(), b.data(), 12), 0);
  }
  std::string hundred = koltcheck::numeric_key("100"), again = koltcheck::numeric_key("100.00");
  EXPECT_EQ(asc(hundred.data(), again.data(), 12), 0);
  // A damaged digit count (31) reads no further than the key's twelve bytes (the
  // sanitizer build would see it): the digits there are equal.
  std::string bad = hundred;
  bad[1] = static_cast<char>(0x7D);
  EXPECT_EQ(asc(bad.data(), hundred.data(), 12), 0);
}

TEST_F(Comparators, DateKeys) {
  Compare asc = get("T4CMP_DOUB"), desc = get("T4DESC_CMP_DOUB");
  ASSERT_TRUE(asc && desc);
  auto key = [](double d) { return koltcheck::date_key(d); };
  std::string a = key(2451545.0), b = key(2451546.0), near = key(2451545.0 + 1e-14);
  EXPECT_EQ(asc(b.data(), a.data(), 8), 2);
  EXPECT_EQ(asc(a.data(), b.data(), 8), -1);
  EXPECT_EQ(asc(a.data(), near.data(), 8), 0);
  EXPECT_EQ(desc(b.data(), a.data(), 8), -2);
  EXPECT_EQ(desc(a.data(), b.data(), 8), 1);
  // A NaN (a damaged key) orders after every day and equal to itself: still an order.
  std::string nan = key(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(asc(nan.data(), nan.data(), 8), 0);
  EXPECT_GT(asc(nan.data(), b.data(), 8), 0);
  EXPECT_LT(asc(b.data(), nan.data(), 8), 0);
}

TEST_F(Comparators, OnlyTheEntryAndTheComparatorsAreExported) {
  std::string command = std::string("nm -D --defined-only ") + KOLTDB4_LIBRARY;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char type = 0;
    char name[400];
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
      names.insert(name);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"_KOLTDBASE", "U4MEMCMP", "T4DESC_MEMCMP", "C4BCD_CMP", "T4DESC_BCD_CMP",
                                          "T4CMP_DOUB", "T4DESC_CMP_DOUB"}));
}
