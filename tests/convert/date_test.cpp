// Dates: CCYYMMDD text, day numbers and pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expr/date.h"

namespace {

// Takes exactly eight characters from the buffer, so the helper does not depend on whether the
// conversion adds a zero byte.
std::string date_of(int32_t day, int* result = nullptr) {
  char text[9] = "########";
  int r = day_to_date(day, text);
  if (result) *result = r;
  return std::string(text, 8);
}

TEST(DayNumber, KnownDatesAndInvalidTexts) {
  struct {
    const char* text;
    // A blank date is 0 and an invalid one is -1. All eight characters must be digits: a sign, a
    // dash or some blanks among them make the text invalid, and 1900 is refused for 29 February
    // because it is no leap year.
    int32_t day;
  } cases[] = {
      {"19700101", 2440588}, {"19911224", 2448615}, {"00010101", 1721426}, {"20000229", 2451604},
      {"99991231", 5373484}, {"        ", 0},       {"00000000", -1},      {"19000229", -1},
      {"19910231", -1},      {"19911301", -1},      {"19911200", -1},      {"1991-224", -1},
      {"   1    ", -1},      {"abcdefgh", -1},      {"-0010101", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(date_to_day(c.text), c.day) << c.text;
}

TEST(DayNumber, EveryDayOfYearsZeroTo9999RoundTrips) {
  // Day numbers of consecutive days are consecutive, and text and number convert back
  // and forth without loss over the whole 4-digit range, from 1 January of the leap
  // year 0 (day 1,721,060) on.
  std::string previous;
  // This covers 3,652,425 days, exactly 10,000 years of 365.2425 days on average.
  for (int32_t j = 1721060; j <= 5373484; j++) {
    int result = 1;
    std::string text = date_of(j, &result);
    ASSERT_EQ(result, 0) << j;
    ASSERT_EQ(date_to_day(text.c_str()), j) << text;
    // Year, month and day stand in that order at fixed width, so later dates must also be greater
    // as plain text.
    ASSERT_LT(previous, text);
    previous = text;
  }
}

TEST(DayNumber, BlankAndOutOfRangeNumbers) {
  int result = 1;
  // Day 0 is the blank date and counts as success, the reverse of reading a blank text.
  EXPECT_EQ(date_of(0, &result), "        ");
  EXPECT_EQ(result, 0);
  // Years that do not fit 4 digits: an invalid date, which reads back as invalid.
  for (int32_t j : {int32_t{-1}, int32_t{1}, int32_t{1721424 - 366}, int32_t{5373485}, INT32_MAX, INT32_MIN}) {
    std::string text = date_of(j, &result);
    EXPECT_EQ(result, -1) << j;
    // The text written for a bad number must read back as -1, not as 0, or an invalid day would
    // turn into a blank date.
    EXPECT_EQ(date_to_day(text.c_str()), -1) << j << " " << text;
  }
}

TEST(DayNumber, CalendarPieces) {
  // Day 60 of a leap year is 31 + 29. The same date in 1900 is refused, as that year has no 29
  // February.
  EXPECT_EQ(day_of_year(2000, 2, 29), 60);
  EXPECT_EQ(day_of_year(1900, 2, 29), -1);
  EXPECT_EQ(day_of_year(1996, 12, 31), 366);
  EXPECT_EQ(day_of_year(1995, 12, 31), 365);
  EXPECT_EQ(day_of_year(-1, 1, 1), -1);
  EXPECT_EQ(day_of_year(1995, 0, 1), -1);
  EXPECT_EQ(day_of_year(1995, 4, 31), -1);
  EXPECT_EQ(days_before_year(1), 0);
  // Year 0 counts as a leap year, so its first day lies 366 days before 1 January of year 1. Its
  // 29 February is therefore day 1,721,060 + 59 = 1,721,119.
  EXPECT_EQ(days_before_year(0), -366);
  EXPECT_EQ(date_to_day("00001231"), 1721425);
  EXPECT_EQ(date_to_day("00010101"), 1721426);
  EXPECT_EQ(date_to_day("00000229"), 1721119);
  // Day numbers are the days before the year plus 1,721,426, the number of 1 January of year 1.
  // For 1970 that makes 719,162 days.
  EXPECT_EQ(days_before_year(1970), 2440588 - 1721426);
  int m = -1, d = -1;
  EXPECT_EQ(month_and_day(2000, 60, &m, &d), 0);
  // Folds month and day into one number: 229 is 29 February, 301 is 1 March.
  EXPECT_EQ(m * 100 + d, 229);
  EXPECT_EQ(month_and_day(1999, 60, &m, &d), 0);
  EXPECT_EQ(m * 100 + d, 301);
  EXPECT_EQ(month_and_day(1999, 366, &m, &d), -1);
  // A failed call must set both values to 0, not leave those of the call before, which were 3 and
  // 1.
  EXPECT_EQ(m + d, 0);
  EXPECT_EQ(month_and_day(2000, 0, &m, &d), -1);
  EXPECT_EQ(m + d, 0);
}

TEST(DayNumber, DoubleForm) {
  double day = 0;
  EXPECT_EQ(date_to_day_double("19700101", &day), 0);
  EXPECT_EQ(day, 2440588.0);
  // In this form a blank date has its own result, -2, and the day 1e100. That sorts blank dates
  // after every real one, and the same number converts back to a blank text.
  EXPECT_EQ(date_to_day_double("        ", &day), -2);
  EXPECT_EQ(day, 1e100);
  EXPECT_EQ(date_to_day_double("19000229", &day), -1);

  char text[10] = "#########";
  EXPECT_EQ(day_to_date_double(1e100, text), 0);
  EXPECT_EQ(std::string(text, 8), "        ");
  EXPECT_EQ(day_to_date_double(2448615.75, text), 0);  // truncated
  EXPECT_EQ(std::string(text, 8), "19911224");
  // 0 is an ordinary number in this form, far before year 0.
  EXPECT_EQ(day_to_date_double(0.0, text), -1);
  // None of these fits a 32-bit day number, and converting such a double to an integer is
  // undefined in C++, so they have to be refused before that step.
  for (double bad : {std::nan(""), 1e20, -1e20, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(day_to_date_double(bad, text), -1) << bad;
  EXPECT_EQ(text[8], '#');
}

// The output is as long as the picture plus its zero byte. The three '#' behind that must survive,
// which shows that a long month name is cut to its run.
std::string format(const char* date, const char* picture, int flags = DATE_FORMAT_DEFAULT) {
  std::string out(strlen(picture) + 4, '#');
  date_format_flags(date, &out[0], picture, flags);
  size_t n = strlen(picture);
  EXPECT_EQ(out[n], '\0');
  EXPECT_EQ(out.substr(n + 1), "###") << "wrote past the picture";
  return out.substr(0, n);
}

TEST(DateFormat, Pictures) {
  struct {
    const char* date;
    const char* picture;
    // Decides what month 00 becomes: "Jan" by default, blanks with the flag. A month above 12
    // gives "Dec" either way.
    int flags;
    const char* expected;
  } cases[] = {
      {"19911224", "MM/DD/YY", 0, "12/24/91"},
      {"19911224", "CCYY.MM.DD", 0, "1991.12.24"},
      {"19911224", "DD.MM.CCYY", 0, "24.12.1991"},
      {"19911224", "YYYY", 0, "91YY"},
      {"19911224", "DD MMM CCYY", 0, "24 Dec 1991"},
      {"19911224", "MMMMMMMMMMMM", 0, "December    "},
      {"19910501", "MMMMMMMMM", 0, "May      "},
      {"19910924", "MMMMMMMMM", 0, "September"},
      {"19910024", "MMM", 0, "Jan"},
      {"19910024", "MMM", DATE_FORMAT_MONTH_ZERO_BLANK, "   "},
      {"19911424", "MMM", DATE_FORMAT_MONTH_ZERO_BLANK, "Dec"},
      {"19911224", "MM", 0, "12"},
      {"19911224", "", 0, ""},
      {"19911224", "on DD of MMMM, CCYY (week x)", 0, "on 24 of Dece, 1991 (week x)"},
      {"19911224", "Day DD", 0, "2ay DD"},  // the first D takes the day, cut to its run
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.date, c.picture, c.flags), std::string(c.expected)) << c.picture;
  // A picture longer than any date picture: only the first D run and the name change.
  std::string dd;
  // Twelve "DD/" groups followed by twenty M: the first group becomes 24, the other eleven stay as
  // they are, and "December" is padded with twelve blanks to fill its run.
  for (int i = 0; i < 12; i++) dd += "DD/";
  EXPECT_EQ(format("19911224", (dd + std::string(20, 'M')).c_str()),
            "24/" + dd.substr(3) + "December" + std::string(12, ' '));
  char out[16];
  date_format("19911224", out, "MM/DD/YY");
  EXPECT_STREQ(out, "12/24/91");
}

TEST(DateFormat, PictureMapBetweenPictures) {
  char out[16];
  // The target picture comes before the source picture. The text is read as 19911224 with the last
  // argument and written again with the one before it.
  date_picture_map(out, "12/24/91", "DD.MM.YY", "MM/DD/YY");
  EXPECT_STREQ(out, "24.12.91");
  date_picture_map(out, "1991", "YY", "CCYY");  // the Y run longer than the target is cut
  EXPECT_STREQ(out, "91");
}

std::string parse(const char* text, const char* picture) {
  char out[12];
  memset(out, '#', sizeof out);
  date_parse(out, text, picture);
  // Exactly eight characters are written and no zero byte, so the ninth must keep its filler.
  EXPECT_EQ(out[8], '#');
  return std::string(out, 8);
}

TEST(DateParse, Pictures) {
  struct {
    const char* text;
    const char* picture;
    // Without CC the century is 19, so year 05 becomes 1905. A month or day that the picture lacks
    // becomes 01. Blanks in front of a digit count as 0, so " 1/ 2/ 3" gives 19030102, while the
    // cut-off "2" in "12/2" fills up to day 20. If nothing at all is read, the date is blank.
    const char* expected;
  } cases[] = {
      {"12/24/91", "MM/DD/YY", "19911224"},
      {"12/24/05", "MM/DD/YY", "19051224"},
      {"31.02.91", "DD.MM.YY", "19910231"},  // not validated here
      {"24.12.1991", "DD.MM.CCYY", "19911224"},
      {"1991", "YYYY", "19190101"},            // four Y read two digits
      {"1991", "CCYY", "19910101"},
      {"DEC 24 1991", "MMM DD CCYY", "19911224"},
      {"dec 24 1991", "MMM DD CCYY", "19911224"},
      {"xyz 24 1991", "MMM DD CCYY", "19910024"},
      {"    24 1991", "MMM DD CCYY", "19910024"},  // no name is no month, not January
      {"Ma  24 1991", "MMM DD CCYY", "19910324"},  // "Ma" -> first month starting so
      {"12/2", "MM/DD/YY", "19011220"},            // text shorter than the picture
      {" 1/ 2/ 3", "MM/DD/YY", "19030102"},
      {"", "MM/DD/YY", "        "},
      {"  /  /  ", "MM/DD/YY", "        "},
      {"12/24/91", "", "        "},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.picture), std::string(c.expected)) << c.text;
}

TEST(Clock, TodayAndTimeAreWellFormed) {
  // Both buffers have filler beyond the eighth character, and the last checks show that neither
  // function writes there, not even a zero byte.
  char today[10] = "#########";
  char now[10] = "#########";
  today_text(today);
  time_text(now);
  EXPECT_GT(date_to_day(today), 2440588);
  ASSERT_EQ(now[2], ':');
  ASSERT_EQ(now[5], ':');
  int h = (now[0] - '0') * 10 + now[1] - '0';
  int m = (now[3] - '0') * 10 + now[4] - '0';
  int s = (now[6] - '0') * 10 + now[7] - '0';
  // Second 60 is allowed because a clock may report a leap second.
  EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s <= 60) << std::string(now, 8);
  EXPECT_EQ(today[8], '#');
  EXPECT_EQ(now[8], '#');
}

}  // namespace
