// The expression language over an in-memory record: parsing, types, every operation,
// key forms and the failure paths, for both dialects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "expr/bcd.h"
#include "expr_test_dialect.h"

using namespace exprtest;

namespace {

// Each test gets a new pair of in-memory files, so it may change a field, the deletion mark, the
// picture or the pending error without touching its neighbours.
class ExprCore : public ::testing::Test {
 protected:
  void SetUp() override { standard_file(&file, &other); }
  // Runs the text under the dBASE IV dialect; `key` asks for the index key form instead of the
  // plain value.
  Outcome run4(const std::string& text, bool key = false) { return run(&dialect4, &file, text, key); }
  TestFile file;
  TestFile other;
};

// Returns the compiled byte code, or an empty string after a recorded failure. Tests compare these
// strings or read single words from them.
std::string code_of(TestFile* f, const std::string& text) {
  std::string code;
  EXPECT_EQ(compile(&dialect4, f, text, &code), 0) << text;
  return code;
}

// Words in the code are stored low byte first. Going through uint8_t keeps a byte above 0x7F from
// being sign-extended into the high half. The caller must make sure that offset + 1 lies inside
// the code.
int16_t word_at(const std::string& code, size_t offset) {
  return static_cast<int16_t>(static_cast<uint8_t>(code[offset]) | (static_cast<uint8_t>(code[offset + 1]) << 8));
}

// Each left operand waits on the value stack until the innermost parenthesis closes. nested_sum(3)
// is "1+(1+(1))": three values pending at the deepest point, and a result of 3. `values` must be
// at least 1.
std::string nested_sum(int values) {  // 1+(1+(1+ ... 1)) with `values` pending values
  std::string text;
  for (int i = 1; i < values; i++) text += "1+(";
  text += "1";
  text += std::string(values - 1, ')');
  return text;
}

// `result` is the complete expected text, trailing blanks included.
struct TextCase {
  const char* text;
  const char* result;
};

// Rules worth knowing here: "-" moves the trailing blanks of its left side to the end, so 'ABC  '
// - 'DEF' is "ABCDEF  ". A SUBSTR start of 0 counts as 1 and a length of -1 runs to the end. STR
// fills its width with stars when the number does not fit or is not finite. In the last row an
// unmatched ")" ends the expression and the rest is ignored.
const TextCase kTextCases[] = {
    {"NAME", "SMITH     "},
    {"NOTE", "17        "},
    {"'ABC  ' - 'DEF'", "ABCDEF  "},
    {"'ABC  ' + 'DEF'", "ABC  DEF"},
    {"NAME - 'X'", "SMITHX     "},
    {"SUBSTR('ABCDEF', 0, 2)", "AB"},
    {"SUBSTR('ABCDEF', 5, 10)", "EF"},
    {"SUBSTR('ABCDEF', 9, 2)", ""},
    {"SUBSTR('ABCDEF', 2, -1)", "BCDEF"},
    {"SUBSTR(NAME,3)", "ITH     "},
    {"SUBS(NAME,1,3)", "SMI"},
    {"STR(3.14159, 6, 2)", "  3.14"},
    {"STR(123456, 3)", "***"},
    {"STR(QTY)", "        42"},
    {"STR(-5.5, 6, 1)", "  -5.5"},
    {"STR(1, 0)", ""},
    {"STR(1, -3)", ""},
    {"STR(1/0, 5)", "*****"},
    {"STR((-1)^0.5, 4)", "****"},
    {"STR(10^400, 6)", "******"},
    {"IIF(.T., 'YES', 'NO')", "YES"},
    {"IIF(.F., 'YES', 'NO')", "NO"},
    {"IIF(.NOT. FLAG, 'A', 'B')", "B"},
    {"UPPER('abc1z{')", "ABC1Z{"},
    {"DTOS(BIRTH)", "19911224"},
    {"DTOC(BIRTH)", "12/24/91"},
    {"NAME + DTOC(BIRTH)", "SMITH     12/24/91"},
    {"DTOS(STOD('20000228') + 1)", "20000229"},
    {"DTOS(1 + STOD('19991231'))", "20000101"},
    {"DTOS(STOD('00001231'))", "00001231"},
    {"DTOS(STOD('00001231') + 1)", "00010101"},
    {"DTOS(CTOD('12/24/91'))", "19911224"},
    {"DTOS(IIF(FLAG, BIRTH, STOD('20000101')))", "19911224"},
    {"DEL()", " "},
    {"OTHER->CODE", "AB12"},
    {"other->code + name", "AB12SMITH     "},
    {"'A' + \"B'C\"", "AB'C"},
    {"NAME + NAME) + 'X'", "SMITH     SMITH     "},
};

// `type` separates plain numbers ('F') from day numbers ('D'), which are both delivered as
// doubles.
struct NumberCase {
  const char* text;
  char type;
  double value;
};

// Operators of equal rank group from the left, powers included: 2^3^2 is (2^3)^2 = 64, not 2^9 =
// 512. Adding a number to a date or subtracting one keeps a date, while date minus date gives a
// number: 24 December less 20 December is 4.
const NumberCase kNumberCases[] = {
    {"2^3^2", 'F', 64},
    {"2**3**2", 'F', 64},
    {"10-4-3", 'F', 3},
    {"2+3*4", 'F', 14},
    {"(2+3)*4", 'F', 20},
    {"2*3^2", 'F', 18},
    {"12/4/3", 'F', 1},
    {"PRICE*2", 'F', 25},
    {"QTY + PRICE", 'F', 54.5},
    {"-5 + 2", 'F', -3},
    {".5 * 4", 'F', 2},
    {"VAL('12.5abc')", 'F', 12.5},
    {"VAL(NAME)", 'F', 0},
    {"DAY(BIRTH)", 'F', 24},
    {"MONTH(BIRTH)", 'F', 12},
    {"YEAR(BIRTH)", 'F', 1991},
    {"YEAR(STOD('20240105'))", 'F', 2024},
    {"RECNO()", 'F', 1},
    {"RECC()", 'F', 3},
    {"STOD('19700101')", 'D', 2440588},
    {"BIRTH - STOD('19911220')", 'F', 4},
    {"BIRTH - 4", 'D', 2448611},
    {"1 + BIRTH", 'D', 2448616},
    {"BIRTH + 1", 'D', 2448616},
    {"DATE() - DATE()", 'F', 0},
    {"IIF(QTY > 40, QTY, 0)", 'F', 42},
};

struct LogicalCase {
  const char* text;
  bool value;
};

// Text equality looks only as far as the right operand reaches: 'ABCD' = 'AB' holds, 'AB' = 'ABCD'
// does not, and a blank on the right must be matched. In the .NOT. rows, .T. .AND. .NOT. .T. .OR.
// .T. is false because .NOT. first takes in the whole .T. .OR. .T. after it.
const LogicalCase kLogicalCases[] = {
    {"'ABCD' = 'AB'", true},
    {"'AB' = 'ABCD'", false},
    {"'AB' < 'ABCD'", true},
    {"'AB ' = 'AB'", true},
    {"'AB' = 'AB '", false},
    {"'B' > 'ABC'", true},
    {"'A' <> 'B'", true},
    {"'abc' # 'abc'", false},
    {"'\xC4' > 'Z'", true},  // bytes compare unsigned
    {"'AB' $ 'XXABYY'", true},
    {"'' $ 'ABC'", true},
    {"'ABC' $ 'AB'", false},
    {"'YX' $ 'XXABYY'", false},
    {"name = 'SMITH'", true},
    {"NAME='SMITH'", true},
    {"NAME = 'SMITHX'", false},
    {"FLAG", true},
    {"FLAG = .T.", true},
    {"FLAG <> .F.", true},
    {"FLAG # .TRUE.", false},
    {".NOT. FLAG", false},
    {"QTY > 41 .and. QTY < 43", true},
    {"PRICE >= 12.5", true},
    {"PRICE <= 12.49", false},
    {"2 <> 2", false},
    {"BIRTH = STOD('19911224')", true},
    {"BIRTH > DATE()", false},
    {"BIRTH <= DATE() .AND. BIRTH >= STOD('19911224')", true},
    {"DELETED()", false},
    {"DELE()", false},
    // .NOT. negates everything to the end of its level.
    {".NOT. .T. .AND. .F.", true},
    {"(.NOT. .T.) .AND. .F.", false},
    {".T. .AND. .NOT. .T. .OR. .T.", false},
    {".F. .OR. .T. .AND. .F.", false},  // .AND. binds tighter
    {".T. .OR. .F. .AND. .F.", true},
    {"(1 < 2).AND.(2 < 3)", true},
    // A number stops before .AND. whatever the case of its letters.
    {"1.5=1.5.and..T.", true},
    {"1 < 2 .OR. 1/0 > 1", true},
    {"1/0 > 10^300", true},
};

}  // namespace

// The compile check is an ASSERT because the fields after it mean nothing once the text has failed
// to compile. Comparing `bytes` as a string also checks the length, so a lost trailing blank shows
// up.
TEST_F(ExprCore, TextResults) {
  for (const auto& c : kTextCases) {
    Outcome o = run4(c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_EQ(o.type, 'C') << c.text;
    EXPECT_EQ(o.bytes, std::string(c.result)) << c.text;
  }
}

// The check on a length of 8 comes before the value is read, since number() is meant for a result
// that holds a double.
TEST_F(ExprCore, NumberResults) {
  for (const auto& c : kNumberCases) {
    Outcome o = run4(c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_EQ(o.type, c.type) << c.text;
    EXPECT_EQ(o.length, 8) << c.text;
    EXPECT_DOUBLE_EQ(o.number(), c.value) << c.text;
  }
}

TEST_F(ExprCore, LogicalResults) {
  for (const auto& c : kLogicalCases) {
    Outcome o = run4(c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_EQ(o.type, 'L') << c.text;
    EXPECT_EQ(o.length, 2) << c.text;
    // Truth is any nonzero value; a comparison may leave something other than 1, so the result is
    // reduced to zero or nonzero first.
    EXPECT_EQ(o.logical() != 0, c.value) << c.text;
  }
}

TEST_F(ExprCore, SameResultsWithoutAlignment) {
  // The unaligned (dBASE III) layout computes the same values.
  for (const auto& c : kTextCases) {
    if (std::string(c.text).find("DTOC") != std::string::npos) continue;  // picture differs
    Outcome o = run(&dialect3, &file, c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_EQ(o.bytes, std::string(c.result)) << c.text;
  }
  for (const auto& c : kLogicalCases) {
    Outcome o = run(&dialect3, &file, c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_EQ(o.logical() != 0, c.value) << c.text;
  }
  for (const auto& c : kNumberCases) {
    Outcome o = run(&dialect3, &file, c.text);
    ASSERT_EQ(o.rc, 0) << c.text;
    EXPECT_DOUBLE_EQ(o.number(), c.value) << c.text;
  }
}

TEST_F(ExprCore, FieldReadingsAndTypeResolution) {
  // A single numeric field is its text with the point always a point; a date field its text.
  file.set("PRICE", "12x50");
  Outcome price = run4("PRICE");
  EXPECT_EQ(price.type, 'n');
  EXPECT_EQ(price.bytes, "   12.50");
  Outcome birth = run4("BIRTH");
  EXPECT_EQ(birth.type, 'd');
  EXPECT_EQ(birth.bytes, "19911224");

  // Field items change reading only where a number or a day number is needed.
  std::string code = code_of(&file, "PRICE*2");
  // The first word of an item selects how it is read. PRICE alone yields its text, but as an
  // operand of "*" the same field is compiled to be read as a number.
  EXPECT_EQ(word_at(code, 0), EXPR_ROW_NUMBER_FIELD);
  code = code_of(&file, "BIRTH = DATE()");
  EXPECT_EQ(word_at(code, 0), EXPR_ROW_DATE_DAY_FIELD);
  // A field item takes ten bytes, so the next item starts at offset 10. Operands come before their
  // operator: the field, then DATE, then "=".
  EXPECT_EQ(word_at(code, 10), 55);  // DATE
  EXPECT_EQ(word_at(code, 12), 39);  // "=" on dates
  code = code_of(&file, "DTOS(BIRTH)");
  EXPECT_EQ(word_at(code, 0), EXPR_ROW_DATE_TEXT_FIELD);
  EXPECT_EQ(word_at(code, 10), 51);
  // The code ends with an end word straight after the last operation, which is how the evaluator
  // knows where to stop.
  EXPECT_EQ(word_at(code, 12), EXPR_END_WORD);
  code = code_of(&file, "FLAG .AND. 'A' # NAME");
  EXPECT_EQ(word_at(code, 0), EXPR_ROW_LOGICAL_FIELD);

  // Resolved result types of the compile.
  char type = 0;
  ASSERT_EQ(compile(&dialect4, &file, "QTY", nullptr, &type), 0);
  EXPECT_EQ(type, 'n');
  ASSERT_EQ(compile(&dialect4, &file, "BIRTH - 1", nullptr, &type), 0);
  EXPECT_EQ(type, 'D');
  // A lone numeric field resolves to 'n', its text form. Both branches of IIF are read as numbers
  // instead, so the result is 'F' whichever field is chosen.
  ASSERT_EQ(compile(&dialect4, &file, "IIF(FLAG, QTY, PRICE)", nullptr, &type), 0);
  EXPECT_EQ(type, 'F');
}

// The pairs must give identical byte code, not just equal results. So case, abbreviation, the
// defaults of STR and SUBSTR and the file's own alias are all settled by the compile and cost
// nothing at evaluation.
TEST_F(ExprCore, NamesAbbreviationsAndDefaultsCompileAlike) {
  const std::pair<const char*, const char*> same[] = {
      {"name = 'SMITH'", "NAME='SMITH'"},
      {"RECC()", "RECCOUNT()"},
      {"recco()", "RECCOUNT()"},
      {"SUBS(NAME,1,3)", "SUBSTR(NAME,1,3)"},
      {"DELE()", "DELETED()"},
      {"STR(QTY)", "STR(QTY,10,0)"},
      {"STR(QTY,4)", "STR(QTY,4,0)"},
      {"SUBSTR(NAME,3)", "SUBSTR(NAME,3,32767)"},
      {"FLAG .and. FLAG", "FLAG .AND. FLAG"},
      {"upper (name)", "UPPER(NAME)"},
      {"MAIN->NAME", "NAME"},
  };
  for (const auto& p : same) EXPECT_EQ(code_of(&file, p.first), code_of(&file, p.second)) << p.first;
  // DEL is its own three-letter function, not an abbreviation of DELETED.
  std::string del = code_of(&file, "DEL()");
  EXPECT_EQ(word_at(del, 0), 63);
  EXPECT_EQ(run4("DEL()").bytes, " ");
}

struct ErrorCase {
  // Held as std::string because some rows are built at run time from nested_sum or repeated
  // parentheses.
  std::string text;
  int code4;  // dBASE IV code; -1: the field lookup failed and recorded nothing
  int code3;
};

// The two dialects reject the same texts but number the errors differently. The last two rows each
// go one step past a limit: 19 pending values, and 65 open parentheses.
TEST_F(ExprCore, CompileErrors) {
  const ErrorCase cases[] = {
      {"", -490, 580},
      {"   ", -490, 580},
      {"NAME +", -490, 580},
      {"NAME + 'abc", -500, 590},
      {"UPPER(NAME,NAME)", -430, 595},
      {"STR()", -430, 595},
      {"DA()", -470, 570},
      {"RECCOUNTS()", -470, 570},
      {"NAME ? 'X'", -480, 575},
      {"1e5", -480, 575},
      {"(NAME", -450, 560},
      {"UPPER(", -450, 560},
      {"UPPER(NAME", -400, 520},
      {"NAME = 1", -460, 550},
      {"BIRTH = 'X'", -460, 550},
      {"NAME + BIRTH", -460, 550},
      {"FLAG + 1", -460, 550},
      {"QTY .AND. FLAG", -460, 550},
      {"ABCDEFGHIJK", -490, 580},
      {"OTHER->ABCDEFGHIJK", -490, 580},
      {"NOPE->NAME", -420, 500},
      {"NOSUCH", -1, 580},
      {"A.AND.B", -1, 580},  // one name: the point is a name character
      {nested_sum(19), -440, 540},
      {std::string(65, '(') + "1" + std::string(65, ')'), -920, 540},
  };
  for (const auto& c : cases) {
    for (const ExprDialect* d : {&dialect4, &dialect3}) {
      // New files are needed for each run, because a negative code left in error_code would make
      // the gate refuse the next compile, and `reported` would carry over.
      TestFile f;
      TestFile o;
      standard_file(&f, &o);
      int rc = compile(d, &f, c.text);
      int want = d == &dialect4 ? c.code4 : c.code3;
      // The return value is negative in both dialects, although the dBASE III codes that get
      // recorded are positive.
      EXPECT_LT(rc, 0) << c.text;
      // For an unknown field under dBASE IV the lookup is silent, so the test expects that nobody
      // else reports a code in its place.
      if (want == -1) {
        EXPECT_TRUE(f.reported.empty()) << c.text;
      } else {
        EXPECT_EQ(f.error_code, want) << c.text;
      }
    }
  }
}

TEST_F(ExprCore, StackLimitsAreExact) {
  // 18 pending values compile and evaluate; 64 nested parentheses fit the operator stack.
  Outcome o = run4(nested_sum(18));
  ASSERT_EQ(o.rc, 0);
  EXPECT_DOUBLE_EQ(o.number(), 18);
  o = run4(std::string(64, '(') + "7" + std::string(64, ')'));
  ASSERT_EQ(o.rc, 0);
  EXPECT_DOUBLE_EQ(o.number(), 7);
  // The .NOT. also needs room on the operator stack, so 63 parentheses are used to leave it the
  // last place.
  o = run4(std::string(63, '(') + ".NOT. FLAG" + std::string(63, ')'));
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.logical(), 0);
}

TEST_F(ExprCore, ErrorGateStopsCompileAndEvaluation) {
  // The code is compiled before the error is set, so the evaluator is given good code and the
  // pending error is the only cause of its refusal.
  std::string code = code_of(&file, "QTY + 1");
  file.error_code = -5;
  uint16_t length = 0;
  char type = 0;
  EXPECT_LT(expr_compile(&dialect4, &file, &file.buffer, "QTY", &length, &type), 0);
  EXPECT_EQ(expr_evaluate(&dialect4, &file, &file.buffer, reinterpret_cast<const unsigned char*>(code.data()), &type),
            -1);
  // Neither call may report a code of its own: the first error has to stay visible to the program.
  EXPECT_TRUE(file.reported.empty());
  EXPECT_EQ(file.error_code, -5);
}

TEST_F(ExprCore, WorkBufferGrowth) {
  // The parser grows in steps of 256 bytes, the evaluator to exactly what it needs.
  std::string text = "'" + std::string(600, 'x') + "' + STR(1, 1000)";
  Outcome o = run4(text);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.length, 1600);
  ASSERT_FALSE(file.grow_requests.empty());
  bool exact_seen = false;
  // grow_requests and grow_purposes are filled side by side, so one index serves both. Parser
  // requests must be multiples of 256, while one of the evaluator's must be exactly 1601.
  for (size_t i = 0; i < file.grow_requests.size(); i++) {
    if (file.grow_purposes[i] == EXPR_GROW_PARSE) {
      EXPECT_EQ(file.grow_requests[i] % 256, 0u);
    } else {
      exact_seen |= file.grow_requests[i] == 1601;
    }
  }
  EXPECT_TRUE(exact_seen);

  // A result that cannot fit the largest buffer fails with -920, not an overrun.
  o = run4("STR(1, 70000)");
  EXPECT_EQ(o.length, -1);
  EXPECT_EQ(file.error_code, -920);

  // A string constant that does not fit the parse buffer (a fixed work area).
  TestFile small;
  TestFile small_other;
  // A second pair of files is used because `file` now carries the pending -920, which would stop
  // the compile before it needed any buffer.
  standard_file(&small, &small_other);
  // 512 bytes allow two parser steps of 256, too few for a constant of 600 characters, so a
  // further request is refused.
  small.buffer_limit = 512;
  EXPECT_LT(compile(&dialect3, &small, "'" + std::string(600, 'y') + "'"), 0);
  EXPECT_EQ(small.error_code, 540);
}

TEST_F(ExprCore, NumericKeysOrderByValue) {
  // The list must stay in ascending order, as the loop compares each key with its left neighbour.
  // It crosses the sign, zero, a value below 1 and different digit counts.
  const char* ordered[] = {"-5", "-2", "0", "0.05", "1", "100", "123.45"};
  std::vector<std::string> keys;
  for (const char* t : ordered) {
    Outcome o = run4(t, true);
    ASSERT_EQ(o.length, 12) << t;
    EXPECT_EQ(o.type, 'N');
    keys.push_back(o.bytes);
  }
  for (size_t i = 1; i < keys.size(); i++) {
    EXPECT_LT(bcd_compare(reinterpret_cast<const unsigned char*>(keys[i - 1].data()),
                            reinterpret_cast<const unsigned char*>(keys[i].data())),
              0)
        << ordered[i - 1] << " < " << ordered[i];
  }
  // keys[5] is the key of 100. Equal numbers must give the same bytes whether written with
  // decimals or computed, or a search would miss a stored key.
  EXPECT_EQ(run4("100.00", true).bytes, keys[5]);
  EXPECT_EQ(run4("10^2", true).bytes, keys[5]);
  // A numeric field's text becomes the key of that text.
  Outcome price = run4("PRICE", true);
  ASSERT_EQ(price.length, 12);
  EXPECT_EQ(price.type, 'N');
  unsigned char want[12];
  // The field's right-aligned text, blanks included, has to give the same key as the number 12.5;
  // the last check of this test closes that circle.
  bcd_from_text(want, "   12.50", 8);
  EXPECT_EQ(price.bytes, std::string(reinterpret_cast<char*>(want), 12));
  EXPECT_EQ(price.bytes, run4("12.5", true).bytes);
}

TEST_F(ExprCore, DateAndCharacterKeys) {
  // Three ways to the same day: the field's text, a converted constant and date arithmetic. All
  // must end in the same eight key bytes.
  for (const char* t : {"BIRTH", "STOD('19911224')", "BIRTH + 0"}) {
    Outcome o = run4(t, true);
    ASSERT_EQ(o.length, 8) << t;
    EXPECT_EQ(o.type, 'D') << t;
    unsigned char want[8];
    key_from_double(want, 2448615);
    EXPECT_EQ(o.bytes, std::string(reinterpret_cast<char*>(want), 8)) << t;
  }
  // A blank date field is day 0.
  file.set("BIRTH", "");
  // The Outcome is a temporary that lives until the end of the full expression, so its bytes are
  // still there while key_to_double reads them.
  EXPECT_EQ(key_to_double(reinterpret_cast<const unsigned char*>(run4("BIRTH", true).bytes.data())), 0);
  Outcome name = run4("NAME", true);
  EXPECT_EQ(name.type, 'C');
  EXPECT_EQ(name.bytes, "SMITH     ");
  EXPECT_EQ(run4("FLAG", true).type, 'L');
}

TEST_F(ExprCore, NonFiniteNumbersNeverOverrun) {
  // Covers both infinities, undefined results, overflow, underflow and a product that leaves the
  // range of a double. The key length and the STR width must hold for all of them.
  for (const char* t : {"1/0", "0-1/0", "0/0", "(-8)^(1/3)", "10^400", "10^-400", "VAL('1e308')*10"}) {
    Outcome key = run4(t, true);
    EXPECT_EQ(key.length, 12) << t;
    Outcome text = run4(std::string("STR(") + t + ", 8, 3)");
    EXPECT_EQ(text.length, 8) << t;
    // The result must fill its eight characters; a zero byte inside would mean that some of them
    // were never written.
    EXPECT_EQ(text.bytes.find('\0'), std::string::npos) << t;
  }
  EXPECT_TRUE(std::isinf(run4("1/0").number()));
  EXPECT_TRUE(std::isnan(run4("(-1)^0.5").number()));
  // Huge or invalid arguments of SUBSTR and day numbers are clamped, never used raw.
  EXPECT_EQ(run4("SUBSTR('ABC', 1/0, 0/0)").bytes, "");
  EXPECT_EQ(run4("SUBSTR('ABC', 0-1/0, 1/0)").bytes, "ABC");
  // Only the width is checked, as such a day has no meaningful date. The dialect's conversion
  // limits the day number to a billion either way before it becomes an integer.
  EXPECT_EQ(run4("DTOS(STOD('19911224') + 10^30)").length, 8);
  EXPECT_EQ(run4("DTOC(BIRTH - 1/0)").length, 8);
}

TEST_F(ExprCore, DatePictureAndDialectRules) {
  file.picture = "DD.MM.CCYY";
  EXPECT_EQ(run4("DTOC(BIRTH)").bytes, "24.12.1991");
  EXPECT_EQ(run4("DTOS(CTOD('24.12.1991'))").bytes, "19911224");
  // The result's width follows the picture: DTOC now takes ten characters instead of eight, and
  // the 'X' behind it shows that the space was reckoned correctly.
  EXPECT_EQ(run4("NAME + DTOC(BIRTH) + 'X'").bytes, "SMITH     24.12.1991X");
  // The dBASE III flavour keeps its fixed picture.
  EXPECT_EQ(run(&dialect3, &file, "DTOC(BIRTH)").bytes, "12/24/91");
  EXPECT_EQ(run(&dialect3, &file, "DTOS(CTOD('12/24/91'))").bytes, "19911224");

  // DELETED: any mark but a blank, or only "*".
  file.record[0] = 'X';
  EXPECT_EQ(run4("DELETED()").logical(), 1);
  EXPECT_EQ(run(&dialect3, &file, "DELETED()").logical(), 0);
  EXPECT_EQ(run4("DEL()").bytes, "X");
  file.record[0] = '*';
  EXPECT_EQ(run(&dialect3, &file, "DELETED()").logical(), 1);

  // An invalid date: day -1 in dBASE IV, error 515 in dBASE III.
  EXPECT_DOUBLE_EQ(run4("STOD('19000229')").number(), -1);
  Outcome bad = run(&dialect3, &file, "STOD('19000229')");
  // The text compiles, since the constant is not looked at until the evaluation; the error
  // therefore shows in the length and not in the return code of the compile.
  EXPECT_EQ(bad.length, -1);
  EXPECT_EQ(file.error_code, 515);
}

TEST_F(ExprCore, DialectTypeLettersAndValueForm) {
  // dBASE III has one letter for numbers, and its 'D' and 'd' are swapped against the internal
  // ones: an internal day number 'D' is shown as 'd', and date text 'd' as 'D'.
  EXPECT_EQ(expr_public_type(&dialect4, 'F'), 'F');
  EXPECT_EQ(expr_public_type(&dialect3, 'F'), 'N');
  EXPECT_EQ(expr_public_type(&dialect3, 'D'), 'd');
  EXPECT_EQ(expr_public_type(&dialect3, 'd'), 'D');
  EXPECT_EQ(expr_public_type(&dialect3, 'C'), 'C');

  // The dBASE III value form: numeric field text to a double, a day number to its text.
  std::string code;
  ASSERT_EQ(compile(&dialect3, &file, "QTY", &code), 0);
  char type = 0;
  // The code must be a copy, because the evaluator writes its result into the same buffer that the
  // compile used.
  int length = expr_evaluate(&dialect3, &file, &file.buffer, reinterpret_cast<const unsigned char*>(code.data()), &type);
  // Converts the result in place and updates `type` with it, so the public letter has to be asked
  // for afterwards. QTY arrives as the text of 42 and leaves as an eight-byte double.
  length = expr_value_form(&dialect3, &file, &file.buffer, length, &type);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(expr_public_type(&dialect3, type), 'N');
  double v;
  memcpy(&v, file.buffer.data, 8);
  EXPECT_DOUBLE_EQ(v, 42);

  ASSERT_EQ(compile(&dialect3, &file, "STOD('19911224') + 1", &code), 0);
  length = expr_evaluate(&dialect3, &file, &file.buffer, reinterpret_cast<const unsigned char*>(code.data()), &type);
  // Day 2448615 + 1 goes back to date text, so the public type is 'D' and the bytes are
  // "19911225".
  length = expr_value_form(&dialect3, &file, &file.buffer, length, &type);
  EXPECT_EQ(expr_public_type(&dialect3, type), 'D');
  EXPECT_EQ(std::string(static_cast<char*>(file.buffer.data), length), "19911225");
}

// Expression texts read from index files are outside input: whatever they hold, the
// compile and the evaluation end cleanly (run under the sanitizers).
TEST(ExprFuzz, RandomAndTruncatedTextsFailCleanly) {
  // The seeds are well-formed and between them use fields, an alias, nested calls, logic, powers
  // and a division by zero, so that small damage to them still reaches deep into the parser.
  const char* seeds[] = {
      "UPPER(NAME) + DTOS(BIRTH)",
      "IIF(.NOT. FLAG .AND. QTY > 3, STR(PRICE, 8, 2), SUBSTR(NAME, 2))",
      "DTOC(BIRTH - 30) + OTHER->CODE",
      "(('A' $ NAME) .OR. DELETED()) .AND. RECNO() < RECC()",
      "2^3^2 - 10/0 * VAL(\"1.5\")",
  };
  // Mostly letters of the field names, operators and the pieces of .AND. and .NOT., so that random
  // texts often form real tokens. The control character and the 0xFF byte add input outside the
  // language.
  const std::string alphabet = "NAME QTY PRICE BIRTH FLAG ()(),,'\"+-*/^$#<>=.ANDORTNOF.0123456789->_:\\ \t\x01\xff";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  TestFile file;
  TestFile other;
  standard_file(&file, &other);
  auto attempt = [&](const std::string& text) {
    // An exact-size copy so that any read past the end is caught.
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    for (const ExprDialect* d : {&dialect4, &dialect3}) {
      // Cleared for each dialect, because a negative code from the run before would close the gate
      // and nothing more would be exercised.
      file.error_code = 0;
      uint16_t length = 0;
      char type = 0;
      if (expr_compile(d, &file, &file.buffer, copy, &length, &type) == 0) {
        // The code is copied out before the evaluation, which reuses file.buffer for its results.
        std::string code(static_cast<char*>(file.buffer.data), length);
        int n = expr_evaluate(d, &file, &file.buffer, reinterpret_cast<const unsigned char*>(code.data()), &type);
        // The key form works on a finished result, so it is tried only when the evaluation
        // returned a length.
        if (n >= 0) expr_key_form(d, &file, &file.buffer, n, &type);
      }
    }
    free(copy);
  };
  for (const char* seed : seeds) {
    std::string s = seed;
    // The bounds take in both ends: the empty text at cut 0 and the whole seed at the last step.
    for (size_t cut = 0; cut <= s.size(); cut++) attempt(s.substr(0, cut));
    for (int i = 0; i < 200; i++) {
      std::string m = s;
      int edits = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < edits; k++) {
        // The position may equal the size. That is valid for an insertion at the end but not for a
        // replacement, so the test below also asks for at < m.size().
        size_t at = random() % (m.size() + 1);
        if (random() % 2 && !m.empty() && at < m.size()) {
          m[at] = alphabet[random() % alphabet.size()];
        } else {
          m.insert(at, 1, alphabet[random() % alphabet.size()]);
        }
      }
      attempt(m);
    }
  }
  for (int i = 0; i < 2000; i++) {
    std::string t;
    int n = static_cast<int>(random() % 60);
    for (int k = 0; k < n; k++) {
      // About one character in eight is an arbitrary byte from 1 to 255. Zero is left out because
      // it would end the text early.
      t += (random() % 8 == 0) ? static_cast<char>(1 + random() % 255) : alphabet[random() % alphabet.size()];
    }
    attempt(t);
  }
  // No value is checked here; the test passes when all the attempts return.
  SUCCEED();
}
