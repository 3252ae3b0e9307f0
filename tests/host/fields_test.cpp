// Field functions: names, field values as host text, field facts, and seek.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

using Fields = HostTest;

TEST_F(Fields, FieldNumberTrimsAndIgnoresCaseOfTheNameAndOfTheStoredName) {
  fixture::DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 5, 0}, {"low", 'C', 5, 0}}, {{"A", "B"}});
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), spec));
  int f = db.open(dir.file("T.DBF"));
  ASSERT_EQ(f, 1);
  EXPECT_EQ(db.field_number(f, "NAME"), KOLTDB_PACKED_FIELD(1, 1));
  EXPECT_EQ(db.field_number(f, "name   "), KOLTDB_PACKED_FIELD(1, 1));
  EXPECT_EQ(db.field_number(f, "Name"), KOLTDB_PACKED_FIELD(1, 1));
  EXPECT_EQ(db.field_number(f, "low"), KOLTDB_PACKED_FIELD(1, 2));
  EXPECT_EQ(db.field_number(f, "LOW"), KOLTDB_PACKED_FIELD(1, 2));
  EXPECT_EQ(db.field_number(f, "lo"), 0);
  expect_error(HE_FIELD_NAME, "Field name not found");
  HostString ten = HostString::blanks(10);
  EXPECT_EQ(db.call(HF_ERROR_TEXT, ten.ref()), -1);
  EXPECT_EQ(ten.text(), "Field name");
  EXPECT_EQ(db.field_number(f, ""), 0);
  EXPECT_EQ(db.error(), HE_FIELD_NAME);

  // The packed number carries the slot.
  ASSERT_EQ(db.open(dir.file("T.DBF")), 2);
  EXPECT_EQ(db.field_number(2, "NAME"), KOLTDB_PACKED_FIELD(2, 1));
}

TEST_F(Fields, CharacterValuesAreClippedOrPaddedBothWays) {
  int f = db.open(people());
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "NAME", 5), "ALICE");
  EXPECT_EQ(db.get(f, "NAME", 30), "ALICE" + std::string(25, ' '));
  EXPECT_EQ(db.get(f, "AGE", 5), " 31  ");  // numbers as stored, no conversion

  EXPECT_EQ(db.put(f, "NAME", "A name much longer than twenty"), -1);
  EXPECT_EQ(db.get(f, "NAME", 20), "A name much longer t");
  EXPECT_EQ(db.put(f, "NAME", "Al"), -1);
  EXPECT_EQ(db.get(f, "NAME", 22), "Al" + std::string(20, ' '));
  EXPECT_EQ(db.put(f, "OK", "xyz"), -1);  // no check of a logical value
  EXPECT_EQ(db.get(f, "OK", 1), "x");
  // A null reference writes an empty value and reads nothing back.
  int32_t name = db.field_number(f, "NAME");
  EXPECT_EQ(db.call(HF_PUT_FIELD, name, int(HT_STRING), nullptr), -1);
  EXPECT_EQ(db.call(HF_GET_FIELD, name, int(HT_STRING), nullptr), -1);
  EXPECT_EQ(db.get(f, "NAME", 20), std::string(20, ' '));
}

struct NumberCase {
  int width;
  int decimals;
  const char* input;
  const char* stored;
};

TEST_F(Fields, NumbersArePlacedIntoTheFieldWidth) {
  const NumberCase cases[] = {
      {8, 2, "123.456", "  123.45"},  // surplus fraction digits dropped, not rounded
      {8, 2, "7", "    7.00"},
      {8, 2, "  7.5  ", "    7.50"},
      {8, 2, ".5", "     .50"},
      {5, 1, "-1.5", " -1.5"},
      {4, 1, "99", "99.0"},
      {6, 2, "", "   .00"},
      {6, 2, "      ", "   .00"},
      {4, 0, "", "    "},
      {5, 0, "12.9", "   12"},      // no decimals: the fraction is dropped
      {5, 0, "1,5", "  1,5"},       // characters are not checked
      {5, 0, "12 34", "   12"},     // the number ends at a blank
      // The integer part does not fit: asterisks, never a number with digits lost.
      {4, 1, "123", "****"},
      {2, 0, "123", "**"},
      {5, 1, "-123", "*****"},
      {4, 1, "12345.6", "****"},
      // Leading zeros that do not fit carry no value and are dropped.
      {3, 2, "0.5", ".50"},
      {4, 1, "0012", "12.0"},
      {2, 0, "007", "07"},
      {4, 1, "-012", "****"},
  };
  std::vector<fixture::FieldSpec> fields;
  std::vector<std::string> blanks;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    fields.push_back({"N" + std::to_string(i), i % 2 ? 'F' : 'N', cases[i].width, cases[i].decimals});
    blanks.push_back("");
  }
  ASSERT_TRUE(fixture::write_dbf(dir.file("N.DBF"), fixture::make_dbf(0x03, fields, {blanks})));
  int f = db.open(dir.file("N.DBF"));
  ASSERT_EQ(db.top(f), -1);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const NumberCase& c = cases[i];
    std::string name = "N" + std::to_string(i);
    EXPECT_EQ(db.put(f, name, c.input), -1) << c.input;
    EXPECT_EQ(db.get(f, name, c.width), c.stored) << "'" << c.input << "' into " << c.width << "," << c.decimals;
  }
  // The values reach the file as placed.
  ASSERT_EQ(db.close(f), -1);
  f = db.open(dir.file("N.DBF"));
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "N12", 4), "****");
  EXPECT_EQ(db.get(f, "N0", 8), "  123.45");
}

TEST_F(Fields, DatesCrossAsDayMonthYear) {
  std::string path = people();
  int f = db.open(path);
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "BORN", 10), "24.12.1991");
  EXPECT_EQ(db.get(f, "BORN", 12), "24.12.1991  ");
  EXPECT_EQ(db.get(f, "BORN", 5), "24.12");

  EXPECT_EQ(db.put(f, "BORN", "01/02-2003"), -1);  // separators are not looked at
  EXPECT_EQ(db.get(f, "BORN", 10), "01.02.2003");
  for (const char* bad : {"24.12.91", "", "24.12.19911", " 4.12.1991 "}) {
    EXPECT_EQ(db.put(f, "BORN", bad), 0) << bad;
    expect_error(HE_DATE_FORMAT, "Bad date format");
    EXPECT_EQ(db.get(f, "BORN", 10), "01.02.2003");
  }
  EXPECT_EQ(db.put(f, "BORN", "31.02.1991"), -1);  // not a real date; stored as given
  ASSERT_EQ(db.go(f, 3), -1);
  EXPECT_EQ(db.get(f, "BORN", 10), "  .  .    ");  // a blank date
  ASSERT_EQ(db.close(f), -1);

  std::string bytes = fixture::read_file(path);
  fixture::DbfSpec layout = fixture::make_dbf(
      0x03, {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}});
  EXPECT_EQ(bytes.substr(fixture::record_offset(layout, 1) + 24, 8), "19910231");
}

TEST_F(Fields, FieldsDeclaredShorterThanTheirValueStayWithinTheirBytes) {
  // A damaged header: a date field of 3 bytes before NAME, an empty character field,
  // and a date field of 2 bytes at the very end of the record.
  fixture::DbfSpec spec = fixture::make_dbf(
      0x03, {{"SHORT", 'D', 3, 0}, {"EMPTY", 'C', 0, 0}, {"NAME", 'C', 5, 0}, {"LAST", 'D', 2, 0}},
      {{"199", "", "ALICE", "20"}});
  std::string path = dir.file("S.DBF");
  ASSERT_TRUE(fixture::write_dbf(path, spec));
  int f = db.open(path);
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "EMPTY", 5), "     ");
  EXPECT_EQ(db.get(f, "SHORT", 10), "  .  .199 ");
  EXPECT_EQ(db.get(f, "LAST", 10), "  .  .20  ");

  EXPECT_EQ(db.put(f, "SHORT", "24.12.2991"), -1);
  EXPECT_EQ(db.put(f, "LAST", "01.02.1803"), -1);
  EXPECT_EQ(db.get(f, "NAME", 5), "ALICE");
  EXPECT_EQ(db.get(f, "SHORT", 10), "  .  .299 ");
  ASSERT_EQ(db.close(f), -1);

  std::string bytes = fixture::read_file(path);
  size_t at = fixture::record_offset(spec, 1);
  EXPECT_EQ(bytes.substr(at, 12), " 299ALICE18\x1a");
}

TEST_F(Fields, GetAndPutRefuseBadFieldsAndTypeCodes) {
  int f = db.open(people());
  ASSERT_EQ(db.top(f), -1);
  HostString s("keep");
  for (int index : {0, 5, -1}) {
    for (int function : {HF_GET_FIELD, HF_PUT_FIELD}) {
      EXPECT_EQ(db.call(function, KOLTDB_PACKED_FIELD(f, index), int(HT_STRING), s.ref()), 0);
      expect_error(HE_FIELD_INDEX, "Bad field index");
    }
  }
  for (int type : {0, 5, 7}) {
    for (int function : {HF_GET_FIELD, HF_PUT_FIELD}) {
      EXPECT_EQ(db.call(function, KOLTDB_PACKED_FIELD(f, 1), type, s.ref()), 0);
      expect_error(HE_DATA_TYPE, "Bad data type");
    }
  }
  EXPECT_EQ(s.text(), "keep");
  EXPECT_EQ(db.get(f, "NAME", 5), "ALICE");
}

// A refused put still marks the record changed, so moving away writes the buffer back:
// bytes changed on disk meanwhile (here by a write that ignores the locks) are replaced.
TEST_F(Fields, RefusedPutsOfErrorsNineAndTenMarkTheRecordChanged) {
  fixture::DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 5, 0}, {"BORN", 'D', 8, 0}, {"ODD", 'X', 2, 0}},
                                            {{"ALICE", "19911224", "xy"}, {"BOB", "", ""}});
  const std::string path = dir.file("T.DBF");
  struct Case {
    const char* field;
    const char* value;
    int error;
    const char* name_on_disk;
  } cases[] = {
      {nullptr, nullptr, 0, "EVE  "},  // nothing put: nothing written back
      {"ODD", "zz", HE_DATA_TYPE, "ALICE"},
      {"BORN", "24.12.91", HE_DATE_FORMAT, "ALICE"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fixture::write_dbf(path, spec));
    int f = db.open(path);
    ASSERT_EQ(f, 1);
    ASSERT_EQ(db.go(f, 1), -1);
    std::string bytes = fixture::read_file(path);
    bytes.replace(fixture::record_offset(spec, 1) + 1, 5, "EVE  ");
    ASSERT_TRUE(fixture::write_file(path, bytes));
    if (c.field != nullptr) {
      EXPECT_EQ(db.put(f, c.field, c.value), 0) << c.field;
      EXPECT_EQ(db.error(), c.error) << c.field;
    }
    ASSERT_EQ(db.skip(f, 1), -1);
    ASSERT_EQ(db.close(f), -1);
    bytes = fixture::read_file(path);
    EXPECT_EQ(bytes.substr(fixture::record_offset(spec, 1), 16), std::string(" ") + c.name_on_disk + "19911224xy")
        << (c.field != nullptr ? c.field : "no put");
  }
}

TEST_F(Fields, FieldFacts) {
  int f = db.open(people());
  EXPECT_EQ(db.call(HF_FIELD_COUNT, f), 4);
  const struct {
    int index;
    const char* name;
    const char* type;
    int length;
  } facts[] = {{1, "NAME", "C", 20}, {2, "AGE", "N", 3}, {3, "BORN", "D", 8}, {4, "OK", "L", 1}};
  for (const auto& fact : facts) {
    HostString name("##########@@");
    HostString type("##");
    EXPECT_EQ(db.call(HF_FIELD_NAME, f, fact.index, name.ref()), -1);
    EXPECT_EQ(name.trimmed(), fact.name);
    EXPECT_EQ(name.length(), 12);
    EXPECT_EQ(db.call(HF_FIELD_TYPE, f, fact.index, type.ref()), -1);
    EXPECT_EQ(type.text(), std::string(fact.type) + " ");
    EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, fact.index), fact.length);
    EXPECT_EQ(db.call(HF_FIELD_DECIMALS, f, fact.index), 0);
  }
  HostString clipped = HostString::blanks(2);
  EXPECT_EQ(db.call(HF_FIELD_NAME, f, 1, clipped.ref()), -1);
  EXPECT_EQ(clipped.text(), "NA");

  // A bad index answers 0 and sets no error.
  HostString s("keep");
  for (int index : {0, 5, -3}) {
    EXPECT_EQ(db.call(HF_FIELD_NAME, f, index, s.ref()), 0);
    EXPECT_EQ(db.call(HF_FIELD_TYPE, f, index, s.ref()), 0);
    EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, index), 0);
    EXPECT_EQ(db.call(HF_FIELD_DECIMALS, f, index), 0);
    EXPECT_EQ(db.error(), 0);
  }
  EXPECT_EQ(s.text(), "keep");
}

TEST_F(Fields, DecimalsAndMemoLength) {
  fixture::DbfSpec spec =
      fixture::make_dbf(0x8B, {{"PRICE", 'N', 8, 2}, {"RATE", 'F', 10, 4}, {"NOTES", 'M', 10, 0}}, {{"1.5", "2", ""}});
  ASSERT_TRUE(fixture::write_dbf(dir.file("M.DBF"), spec));
  // An empty memo file of 512-byte blocks: next free block 1, block size 512.
  std::string dbt(512, '\0');
  fixture::put_u32(dbt, 0, 1);
  fixture::put_u16(dbt, 20, 512);
  ASSERT_TRUE(fixture::write_file(dir.file("M.DBT"), dbt));
  int f = db.open(dir.file("M.DBF"));
  ASSERT_EQ(f, 1) << db.error_text();
  EXPECT_EQ(db.call(HF_FIELD_DECIMALS, f, 1), 2);
  EXPECT_EQ(db.call(HF_FIELD_DECIMALS, f, 2), 4);
  EXPECT_EQ(db.call(HF_FIELD_DECIMALS, f, 3), 0);
  EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, 3), 4000);

  // Memo texts go in whole and come out clipped to the host string.
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "NOTES", 8), std::string(8, ' '));
  EXPECT_EQ(db.put(f, "NOTES", "Hello memo"), -1);
  EXPECT_EQ(db.get(f, "NOTES", 5), "Hello");
  EXPECT_EQ(db.get(f, "NOTES", 14), "Hello memo    ");
  EXPECT_EQ(db.put(f, "NOTES", ""), -1);
  EXPECT_EQ(db.get(f, "NOTES", 3), "   ");
  std::string long_text(3000, 'x');
  long_text += "end";
  EXPECT_EQ(db.put(f, "NOTES", long_text), -1);
  ASSERT_EQ(db.close(f), -1);
  f = db.open(dir.file("M.DBF"));
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "NOTES", 4000), long_text + std::string(4000 - long_text.size(), ' '));
}

TEST_F(Fields, SeekNeedsAStringKeyAndASelectedTag) {
  int f = db.open(people());
  ASSERT_EQ(db.top(f), -1);
  HostString key("ALICE");
  EXPECT_EQ(db.call(HF_SEEK, f, 5, key.ref()), 0);
  expect_error(HE_DATA_TYPE, "Bad data type");
  EXPECT_EQ(db.seek(f, "ALICE"), 0);
  expect_error(HE_INDEX, "Index not found");
  EXPECT_EQ(db.recno(f), 1);
}

}  // namespace

namespace {

TEST_F(Fields, MemoFailuresAreReported) {
  // NOTES of record 1 points past the end of the memo file.
  fixture::DbfSpec spec = fixture::make_dbf(0x8B, {{"NOTES", 'M', 10, 0}}, {{"99"}, {""}});
  ASSERT_TRUE(fixture::write_dbf(dir.file("M.DBF"), spec));
  std::string dbt(512, '\0');
  fixture::put_u32(dbt, 0, 1);
  fixture::put_u16(dbt, 20, 512);
  ASSERT_TRUE(fixture::write_file(dir.file("M.DBT"), dbt));
  int f = db.open(dir.file("M.DBF"));
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.go(f, 1), -1);
  HostString s("keep");
  EXPECT_EQ(db.call(HF_GET_FIELD, db.field_number(f, "NOTES"), int(HT_STRING), s.ref()), 0);
  expect_error(HE_ENGINE, "Vantrel error");
  EXPECT_EQ(s.text(), "keep");

  // The longest host string is more than a memo text can hold: refused, not cut.
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.put(f, "NOTES", std::string(65535, 'x')), 0);
  expect_error(HE_MEMORY, "Out of memory");
  EXPECT_EQ(db.get(f, "NOTES", 3), "   ");
}

}  // namespace
