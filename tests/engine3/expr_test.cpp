// The dBASE III dialect of the expression language: its type letters, day numbers with a
// blank date after every real one, the fixed MM/DD/YY form, its error codes and its work
// area, aliases among the open data files, and the value form NDX keys are built from.
#include <cstring>

#include "engine3/expr3.h"
#include "engine3_fixture.h"

namespace {

class Expr3 : public Engine3Test {
 protected:
  void SetUp() override {
    Engine3Test::SetUp();
    fixture::DbfSpec spec = fixture::make_dbf(
        0x03, {{"NAME", 'C', 8, 0}, {"QTY", 'N', 6, 2}, {"BORN", 'D', 8, 0}},
        {{"smith", "12.50", "19911224"}, {"jones", "-1", ""}});
    people = d4open_file(cx, write(spec, "PEOPLE.DBF").c_str());
    ASSERT_NE(people, nullptr);
    ASSERT_EQ(d4goto_record(cx, 1), 0);
  }

  DataFile3* people = nullptr;

  // The result as text (numbers and day numbers as %g), with its type letter in front.
  std::string eval(const char* text, bool value_form = false) {
    cx->engine_error = 0;
    Expression3* e = e4compile(cx, text);
    if (e == nullptr) return "compile error " + std::to_string(cx->engine_error);
    char* result = nullptr;
    int length = value_form ? e4value(e, &result) : e4vary(e, &result);
    std::string out;
    if (length < 0) {
      out = "error " + std::to_string(cx->engine_error);
    } else if (e4type(cx) == 'N' || e4type(cx) == 'd') {
      double v;
      memcpy(&v, result, sizeof v);
      char buf[40];
      snprintf(buf, sizeof buf, "%.10g", v);
      out = std::string(1, e4type(cx)) + ":" + buf;
    } else if (e4type(cx) == 'L') {
      int16_t v;
      memcpy(&v, result, sizeof v);
      out = std::string("L:") + (v ? "T" : "F");
    } else {
      out = std::string(1, e4type(cx)) + ":" + std::string(result, static_cast<size_t>(length));
    }
    e4free(e);
    return out;
  }
};

TEST_F(Expr3, TypesAndValuesInTheDialectsLetters) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"UPPER(NAME)", "C:SMITH   "},
      {"QTY * 2", "N:25"},
      {"BORN", "D:19911224"},
      {"BORN + 1", "d:2448616"},
      {"DTOS(BORN)", "C:19911224"},
      {"DTOC(BORN)", "C:12/24/91"},
      {"CTOD('12/24/91')", "d:2448615"},
      {"NAME = 'smi'", "L:T"},
      {"DELETED()", "L:F"},
      {"PEOPLE->QTY > 12", "L:T"},
      {"RECNO() + RECCOUNT()", "N:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

TEST_F(Expr3, TheValueFormTurnsFieldTextIntoKeys) {
  EXPECT_EQ(eval("QTY", true), "N:12.5");
  EXPECT_EQ(eval("BORN", true), "D:19911224");
  EXPECT_EQ(eval("BORN + 1", true), "D:19911225");
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  // A blank date is the day number 1e100: after every real date, and blank as text.
  EXPECT_EQ(eval("BORN > STOD('99991231')"), "L:T");
  EXPECT_EQ(eval("BORN", true), "D:        ");
}

TEST_F(Expr3, DeletedMeansOnlyTheStar) {
  d4selected(cx)->record[0] = 'x';
  EXPECT_EQ(eval("DELETED()"), "L:F");
  d4selected(cx)->record[0] = '*';
  EXPECT_EQ(eval("DELETED()"), "L:T");
}

TEST_F(Expr3, ErrorsCarryTheDialectsCodes) {
  EXPECT_EQ(eval("NOSUCH"), "compile error 580");
  EXPECT_EQ(eval("OTHER->NAME"), "compile error 500");
  EXPECT_EQ(eval("UPPER(NAME"), "compile error 520");
  EXPECT_EQ(eval("'open"), "compile error 590");
  EXPECT_EQ(eval("NAME + 1"), "compile error 550");
  EXPECT_EQ(eval("STOD('19910230')"), "error 515");
  // The parser's output must fit in the work area less its operator stack.
  std::string long_text = "NAME";
  for (int i = 0; i < 100; ++i) long_text += " + 'abcdefgh'";
  EXPECT_EQ(eval(long_text.c_str()), "compile error 540");
}

TEST_F(Expr3, AnExpressionReadsTheDataFileItWasCompiledFor) {
  Expression3* e = e4compile(cx, "NAME");
  ASSERT_NE(e, nullptr);
  fixture::DbfSpec other = fixture::make_dbf(0x03, {{"CODE", 'C', 3, 0}}, {{"abc"}});
  ASSERT_NE(d4open_file(cx, write(other, "OTHER.DBF").c_str()), nullptr);
  char* result = nullptr;
  ASSERT_EQ(e4vary(e, &result), 8);
  EXPECT_EQ(std::string(result, 8), "smith   ");
  // Once its data file is closed, the expression reads nothing (and nothing freed).
  d4choose(cx, people);
  ASSERT_EQ(d4close_file(cx), 0);
  EXPECT_EQ(e4vary(e, &result), -1);
  e4free(e);
}

}  // namespace
