// Field values of the current record: text, numbers, dates and logicals.
#include <cstring>

#include "engine_fixture.h"
#include "expr/date.h"

// Each test opens its own one-record table, since the directory and context belong to the fixture.
// Expectations look either at converted values or, through raw, at the exact bytes in the record
// buffer.
class FieldValues : public EngineTest {
 protected:
  // One record: a C(300), N(5,2), N(5,0), N(3,0), D, L and a C(2).
  DataFile* open_sample() {
    // The values are picked for their edges: LONG changes from a to b after 256 characters so a
    // cut there shows, COUNT holds an exponent and SMALL is blank.
    fixture::DbfSpec spec = fixture::make_dbf(
        0x03, {{"LONG", 'C', 300, 0}, {"PRICE", 'N', 5, 2}, {"COUNT", 'N', 5, 0}, {"SMALL", 'N', 3, 0},
               {"WHEN", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"CODE", 'C', 2, 0}},
        {{std::string(256, 'a') + std::string(44, 'b'), "-3.25", "1e3", "", "20240229", "T", "XY"}});
    DataFile* d = open(write("f.dbf", spec));
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(d4goto_record(d, 1), 0);
    return d;
  }
  Field* field(DataFile* d, const char* name) { return d4field_at(d, d4field_index(d, name)); }
  // The length comes from the field because its bytes run straight into the next field; padding
  // blanks are kept.
  std::string raw(Field* f) { return std::string(f4data(f), f->length); }
};

TEST_F(FieldValues, Reading) {
  DataFile* d = open_sample();
  ASSERT_NE(d, nullptr);
  const char* first = f4get_text(field(d, "LONG"));
  // Only 256 of the 300 characters come back. They must be compared before the next f4get_text,
  // which reuses the buffer.
  EXPECT_EQ(std::string(first), std::string(256, 'a'));
  const char* second = f4get_text(field(d, "CODE"));
  EXPECT_EQ(first, second);  // one buffer, overwritten
  EXPECT_STREQ(second, "XY");
  EXPECT_EQ(f4get_double(field(d, "PRICE")), -3.25);
  EXPECT_EQ(f4get_double(field(d, "SMALL")), 0.0);
  // The stored text is 1e3: the integer reading ends at the e and gives 1, while the double
  // reading takes the exponent and gives 1000.
  EXPECT_EQ(f4get_long(field(d, "COUNT")), 1);
  EXPECT_EQ(f4get_double(field(d, "COUNT")), 1000.0);
  EXPECT_EQ(f4get_long(field(d, "WHEN")), date_to_day("20240229"));
  EXPECT_EQ(f4get_double(field(d, "WHEN")), static_cast<double>(date_to_day("20240229")));
  EXPECT_STREQ(f4get_any_text(field(d, "CODE")), "XY");
  EXPECT_EQ(f4field_length(field(d, "PRICE")), 5);
  EXPECT_EQ(f4field_decimals(field(d, "PRICE")), 2);
  EXPECT_EQ(f4field_type(field(d, "WHEN")), 'D');
  EXPECT_STREQ(f4field_name(field(d, "OK")), "OK");
  EXPECT_EQ(d->record_changed, 0);

  const struct {
    char c;
    int value;
  } logicals[] = {{'T', 1}, {'t', 1}, {'Y', 1}, {'y', 1}, {'F', 0}, {'N', 0}, {' ', 0}, {'?', 0}};
  for (const auto& l : logicals) {
    f4data(field(d, "OK"))[0] = l.c;
    EXPECT_EQ(f4get_logical(field(d, "OK")), l.value) << l.c;
  }
}

TEST_F(FieldValues, Writing) {
  DataFile* d = open_sample();
  ASSERT_NE(d, nullptr);
  const struct {
    const char* name;
    bool as_long;
    double value;
    // Expected bytes fill the whole field, right-aligned. In SMALL, three wide, -99 fits but -100
    // needs four characters and becomes stars. 1.005 gives 1.00 because its nearest double lies
    // just below 1.005.
    const char* stored;
  } cases[] = {
      {"PRICE", true, 42, "42.00"},
      {"COUNT", true, 42, "   42"},
      {"SMALL", true, -100, "***"},
      {"SMALL", true, -99, "-99"},
      {"PRICE", false, 1.005, " 1.00"},
      {"PRICE", false, -0.5, "-0.50"},
      {"COUNT", false, 123.6, "  124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
    // Cleared for each case, so the flag checked below can only come from this setter.
    d->record_changed = 0;
    Field* f = field(d, c.name);
    if (c.as_long) f4set_long(f, static_cast<int32_t>(c.value));
    else f4set_double(f, c.value);
    EXPECT_EQ(raw(f), c.stored);
    EXPECT_EQ(d->record_changed, 1);
  }
  char date[9] = {};
  Field* when = field(d, "WHEN");
  f4set_double(when, 2460000.7);  // truncated, not rounded
  day_to_date(2460000, date);
  EXPECT_EQ(raw(when), date);
  // Day 0 stands for no date and is stored as eight blanks.
  f4set_long(when, 0);
  EXPECT_EQ(raw(when), "        ");
  f4set_long(when, date_to_day("19991231"));
  EXPECT_EQ(raw(when), "19991231");
  // The values reach the file when the record is left.
  ASSERT_EQ(d4to_end(d), R4_EOF);
  // Moving to the end blanked the buffer, so these bytes come from the file. COUNT holds 124 from
  // the last case, 123.6 rounded.
  ASSERT_EQ(d4goto_record(d, 1), 0);
  EXPECT_EQ(raw(field(d, "WHEN")), "19991231");
  EXPECT_EQ(raw(field(d, "COUNT")), "  124");
}
