// Expressions bound to dBASE IV data files: field lookup, aliases, the current record,
// the record functions, key forms and the engine's error reporting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "expr/bcd.h"
#include "support/dbf_builder.h"

namespace {

// Each test starts with its own engine context and a freshly written PEOPLE.DBF, already open in
// `people` but with no current record yet. CODES.DBF is written too, but a test that needs the
// alias opens it itself. The three records cover a plain row, a deleted row with a negative price,
// and a row whose price, date and flag hold no usable value.
class Expr4 : public ::testing::Test {
 protected:
  void SetUp() override {
    u4engine_init(&ctx);
    fixture::DbfSpec people_file = fixture::make_dbf(
        0x03, {{"NAME", 'C', 10, 0}, {"PRICE", 'N', 8, 2}, {"BIRTH", 'D', 8, 0}, {"FLAG", 'L', 1, 0}},
        {{"SMITH", "12.50", "19911224", "T"}, {"JONES", "-3.25", "20000229", "F"}, {"BROWN", "", "", "?"}});
    // `records` counts from 0 while d4goto_record counts from 1, so this marks JONES, record 2, as
    // deleted.
    people_file.records[1].deleted = true;
    ASSERT_TRUE(fixture::write_dbf(dir.file("PEOPLE.DBF"), people_file));
    // Stored in lower case and padded with a blank, as some other tools write names.
    fixture::DbfSpec other = fixture::make_dbf(0x03, {{"code ", 'C', 4, 0}}, {{"AB12"}});
    ASSERT_TRUE(fixture::write_dbf(dir.file("CODES.DBF"), other));
    people = d4open_dbf(&ctx, dir.file("PEOPLE.DBF").c_str());
    ASSERT_NE(people, nullptr);
  }
  void TearDown() override { u4engine_shutdown(&ctx); }

  // The returned length decides success, since a negative one means the evaluation failed. The
  // bytes are copied out by length, so trailing blanks are kept and the text no longer depends on
  // the engine's result area.
  std::string vary(Expression* e) {
    char* result = nullptr;
    int n = e4vary(e, &result);
    return n < 0 ? std::string("<failed>") : std::string(result, n);
  }

  EngineContext ctx;
  fixture::TempDir dir;
  DataFile* people = nullptr;
};

// One compiled expression is evaluated on three records in turn, which shows that the compile
// binds to the fields and not to the values of one record.
TEST_F(Expr4, EvaluatesOnTheCurrentRecord) {
  Expression* e = e4compile(people, "UPPER(NAME) + DTOC(BIRTH) + STR(PRICE * 2, 7, 1) + STR(RECNO(), 2)");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->source, "UPPER(NAME) + DTOC(BIRTH) + STR(PRICE * 2, 7, 1) + STR(RECNO(), 2)");
  EXPECT_EQ(e4result_type(e), 'C');
  ASSERT_EQ(d4goto_record(people, 1), 0);
  // Record 1 adds up as ten characters of NAME, eight of date, 12.50 * 2 as "   25.0" in seven
  // columns, and record number 1 in two.
  EXPECT_EQ(vary(e), "SMITH     12/24/91   25.0 1");
  ASSERT_EQ(d4goto_record(people, 2), 0);
  EXPECT_EQ(vary(e), "JONES     02/29/00   -6.5 2");
  ASSERT_EQ(d4goto_record(people, 3), 0);
  // A blank price counts as 0 and a blank date keeps its separators, so the columns after them
  // stay in place.
  EXPECT_EQ(vary(e), "BROWN       /  /      0.0 3");
  e4free(e);

  Expression* flags = e4compile(people, "IIF(DELETED(), 'D', ' ') + DEL() + IIF(FLAG, 'T', 'F') + STR(RECC(), 3)");
  ASSERT_NE(flags, nullptr);
  // The five-part texts read as deletion test, raw mark, flag, then the record count in three
  // columns. Record 2 gives "D", "*", "F" and "  3". The "?" in the flag of record 3 counts as
  // false.
  const char* want[] = {"  T  3", "D*F  3", "  F  3"};
  for (int n = 1; n <= 3; n++) {
    ASSERT_EQ(d4goto_record(people, n), 0);
    EXPECT_EQ(vary(flags), want[n - 1]) << n;
  }
  e4free(flags);
}

// With no d4goto_record call before it, the current record number is -1 and the evaluation still
// succeeds with an eight-byte double.
TEST_F(Expr4, RecnoBeforeTheFirstMovement) {
  Expression* e = e4compile(people, "RECNO()");
  ASSERT_NE(e, nullptr);
  char* result = nullptr;
  ASSERT_EQ(e4vary(e, &result), 8);
  double v;
  // The result comes back as a char pointer, so the double is copied out instead of being read
  // through a cast that would assume its alignment.
  memcpy(&v, result, 8);
  EXPECT_EQ(v, -1);
  e4free(e);
}

// The same expression has two forms: the plain value of e4vary and the index key of e4to_key.
// Numbers become 12-byte keys and dates 8-byte keys, while character and logical results keep
// their type letter.
TEST_F(Expr4, KeyFormsAndResultTypes) {
  ASSERT_EQ(d4goto_record(people, 1), 0);
  struct Case {
    const char* text;
    char vary_type;
    char key_type;
    int key_length;
  } cases[] = {
      {"PRICE", 'n', 'N', 12},
      {"PRICE + 1", 'F', 'N', 12},
      {"BIRTH", 'd', 'D', 8},
      {"BIRTH + 1", 'D', 'D', 8},
      {"NAME", 'C', 'C', 10},
      {"FLAG", 'L', 'L', 2},
  };
  for (const auto& c : cases) {
    Expression* e = e4compile(people, c.text);
    ASSERT_NE(e, nullptr) << c.text;
    char* result = nullptr;
    ASSERT_GE(e4vary(e, &result), 0);
    // The reported type follows the latest conversion. For PRICE it is 'n' after e4vary and 'N'
    // after e4to_key, so the two checks must stay on either side of the key call.
    EXPECT_EQ(e4result_type(e), c.vary_type) << c.text;
    EXPECT_EQ(e4to_key(e, &result), c.key_length) << c.text;
    EXPECT_EQ(e4result_type(e), c.key_type) << c.text;
    e4free(e);
  }
  Expression* price = e4compile(people, "PRICE");
  char* key = nullptr;
  ASSERT_EQ(e4to_key(price, &key), 12);
  unsigned char want[12];
  bcd_from_double(want, 12.5);
  EXPECT_EQ(memcmp(key, want, 12), 0);
  // A negative field value orders below a positive one.
  std::string first(key, 12);
  // `first` owns its copy of the key for 12.50, so it can still be compared after e4to_key has run
  // again for -3.25.
  ASSERT_EQ(d4goto_record(people, 2), 0);
  ASSERT_EQ(e4to_key(price, &key), 12);
  EXPECT_GT(bcd_compare(reinterpret_cast<const unsigned char*>(first.data()), reinterpret_cast<unsigned char*>(key)),
            0);
  e4free(price);

  Expression* birth = e4compile(people, "BIRTH");
  ASSERT_EQ(d4goto_record(people, 1), 0);
  ASSERT_EQ(e4to_key(birth, &key), 8);
  // 2448615 is the Julian day number of 24 December 1991, the date in record 1.
  EXPECT_EQ(key_to_double(reinterpret_cast<unsigned char*>(key)), 2448615);
  e4free(birth);
}

// e4true accepts a logical result and turns it into 1, even when the comparison behind it yields a
// negative value.
TEST_F(Expr4, LogicalResultsForFilters) {
  ASSERT_EQ(d4goto_record(people, 1), 0);
  Expression* all = e4compile(people, ".T.");
  Expression* differs = e4compile(people, "NAME <> 'ZZ'");  // order value below zero
  Expression* name = e4compile(people, "NAME");
  ASSERT_NE(all, nullptr);
  ASSERT_NE(differs, nullptr);
  ASSERT_NE(name, nullptr);
  for (int n = 1; n <= 3; n++) {
    ASSERT_EQ(d4goto_record(people, n), 0);
    EXPECT_EQ(e4true(all), 1);
    EXPECT_EQ(e4true(differs), 1);
  }
  // NAME gives a character result, which e4true refuses. This check comes after the loop because
  // the code it leaves in the context blocks whatever follows.
  EXPECT_EQ(e4true(name), E4_RESULT);
  EXPECT_EQ(ctx.error_code, E4_RESULT);
  // The pending error stops every further evaluation and compile.
  EXPECT_EQ(e4true(all), -1);
  EXPECT_EQ(e4compile(people, "NAME"), nullptr);
  EXPECT_EQ(ctx.error_code, E4_RESULT);
  e4free(all);
  e4free(differs);
  e4free(name);
}

TEST_F(Expr4, FieldAndAliasLookup) {
  // An unknown field is reported by the field lookup, as its switch says.
  EXPECT_EQ(e4compile(people, "NOSUCH"), nullptr);
  EXPECT_EQ(ctx.error_code, E4_FIELD_NAME);
  // The pending code is cleared by hand, as the next compile would otherwise be refused before it
  // looked at a field.
  ctx.error_code = 0;
  // With the switch at 0 the compile still fails on the unknown field but leaves no code in the
  // context.
  ctx.field_name_error = 0;
  EXPECT_EQ(e4compile(people, "NOSUCH + NAME"), nullptr);
  EXPECT_EQ(ctx.error_code, 0);

  DataFile* codes = d4open_dbf(&ctx, dir.file("CODES.DBF").c_str());
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(d4goto_record(codes, 1), 0);
  ASSERT_EQ(d4goto_record(people, 2), 0);
  // Aliases and field names match in either case, and the field stored as "code " is found without
  // its blank. Each file supplies its own current record, so record 1 of CODES is joined with
  // record 2 of PEOPLE.
  Expression* e = e4compile(people, "codes->code + name + CODES->CODE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vary(e), "AB12JONES     AB12");
  e4free(e);
  EXPECT_EQ(e4compile(people, "NOPE->CODE"), nullptr);
  EXPECT_EQ(ctx.error_code, -420);
  ctx.error_code = 0;
  EXPECT_EQ(e4compile(people, "NAME = 1"), nullptr);
  EXPECT_EQ(ctx.error_code, -460);
}

// A key or filter may name a field of another data file that the program closes while the
// expression lives on: the evaluation then fails with the unknown-alias code instead of
// reading the closed file's released memory.
TEST_F(Expr4, AliasFieldOfAClosedFileFailsCleanly) {
  DataFile* codes = d4open_dbf(&ctx, dir.file("CODES.DBF").c_str());
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(d4goto_record(codes, 1), 0);
  ASSERT_EQ(d4goto_record(people, 1), 0);
  Expression* e = e4compile(people, "NAME + CODES->CODE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vary(e), "SMITH     AB12");
  ASSERT_EQ(d4close_dbf(codes), 0);
  // Another open data file must not be mistaken for the closed one.
  DataFile* again = d4open_dbf(&ctx, dir.file("PEOPLE.DBF").c_str());
  ASSERT_NE(again, nullptr);
  // `e` was compiled while CODES was open and still refers to it. The evaluation has to notice
  // that the file is gone although the number of open files is the same as before.
  EXPECT_EQ(vary(e), "<failed>");
  EXPECT_EQ(ctx.error_code, -420);
  ctx.error_code = 0;
  // Fields of the expression's own file still read as before.
  Expression* own = e4compile(people, "NAME");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(vary(own), "SMITH     ");
  e4free(own);
  e4free(e);
}

TEST_F(Expr4, DatePictureOfTheContext) {
  ASSERT_EQ(d4goto_record(people, 1), 0);
  // The context's picture governs DTOC and CTOD alike, so '29 Feb 2000' is read by the same
  // picture that prints "24 Dec 1991". DTOS keeps its eight digits whatever the picture is.
  strcpy(ctx.date_picture, "DD MMM CCYY");
  Expression* e = e4compile(people, "DTOC(BIRTH) + '|' + DTOS(CTOD('29 Feb 2000'))");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vary(e), "24 Dec 1991|20000229");
  e4free(e);
}

TEST_F(Expr4, WorkBufferSurvivesShutdownAndRestart) {
  ASSERT_EQ(d4goto_record(people, 1), 0);
  // A width of 2000 makes the result far larger than the record's own fields, so the work buffer
  // has to hold a long text before the shutdown.
  Expression* e = e4compile(people, "STR(PRICE, 2000, 2)");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vary(e).size(), 2000u);
  e4free(e);
  u4engine_shutdown(&ctx);
  u4engine_init(&ctx);
  // The old `people` pointer belongs to the engine state that was shut down, so the file is opened
  // and positioned again before anything is compiled. The first expression was freed before the
  // shutdown for the same reason.
  people = d4open_dbf(&ctx, dir.file("PEOPLE.DBF").c_str());
  ASSERT_NE(people, nullptr);
  ASSERT_EQ(d4goto_record(people, 1), 0);
  e = e4compile(people, "NAME + 'X'");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vary(e), "SMITH     X");
  e4free(e);
}

}  // namespace
