/*
 * Converts between CCYYMMDD text, day numbers and text laid out by a picture, and supplies the
 * current date and time as text. Text becomes a day number by way of the day of the year plus the
 * days before that year. The way back estimates the year from the average year length, corrects it
 * and then looks up the month. Formatting and parsing work on the characters alone, so a parsed
 * date is checked only when it is turned into a day number. The functions share constant tables
 * and keep no state between calls.
 */
#include "expr/date.h"

#include <cmath>
#include <cstring>

#include "expr/convert.h"
#include "platform/platform.h"

namespace {

// Days before each month of a common year; index 13 is the year's length.
const int kDaysBefore[14] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Blank-padded to 9 characters; entry 0 is the blank month.
const char kMonthNames[13][10] = {"         ", "January  ", "February ", "March    ", "April    ",
                                  "May      ", "June     ", "July     ", "August   ", "September",
                                  "October  ", "November ", "December "};

// Day numbers are the day of the year plus days_before_year plus this, so 1 January of year 1 is 1
// + 0 + 1721425 = 1721426.
const int32_t kDayOfYearZero = 1721425;  // day number of 31 December of year 0

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Rounds toward minus infinity, so that the leap days of year 0 (a leap year) and
// before are counted like those after it.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// Year 0 shows why the divisions must round down: a is -1, and -365 - 1 + 1 - 1 = -366, the length
// of a leap year. Plain division would give -365.
int64_t days_before_year64(int64_t year) {
  int64_t a = year - 1;
  return a * 365 + floor_div(a, 4) - floor_div(a, 100) + floor_div(a, 400);
}

bool is_date_letter(char c) { return c == 'C' || c == 'Y' || c == 'M' || c == 'D'; }

// Fills from the right and keeps the lowest count digits, padding with zeros. The value must not
// be negative, as the remainders would then give characters below '0'.
void write_digits(char* target, int value, int count) {
  for (int i = count - 1; i >= 0; i--) {
    target[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The date of a day number, without the blank rules of either form.
int date_of_day(int64_t j, char* target) {
  int64_t d = j - kDayOfYearZero;
  // The average year length gives a first guess that can be one year off in either direction; the
  // two corrections below settle it.
  int64_t b = static_cast<int64_t>(static_cast<double>(d) / 365.2425);
  int64_t year = b + 1;
  int64_t e = d - days_before_year64(year);
  // Guess one year too high: 31 December of year 4 has d = 1461, so b = 4, year = 5 and e = 0.
  // Stepping back gives year 4 and e = 1461 - 1095 = 366.
  if (e <= 0) {
    year = b;
    e = d - days_before_year64(b);
  }
  int64_t year_length = is_leap(year) ? 366 : 365;
  // Guess one year too low: 1 January 1904 has d = 695056, so b = 1902, year = 1903 and e = 366.
  // Taking off 365 gives day 1 of 1904.
  if (e > year_length) {
    e -= year_length;
    year++;
  }
  if (year < 0 || year > 9999) {
    memset(target, '0', 8);
    return -1;
  }
  int month = 0, day = 0;
  int result = 0;
  if (e < 1 || e > 366) result = -1;  // month and day stay 0
  else result = month_and_day(static_cast<int>(year), static_cast<int>(e), &month, &day);
  write_digits(target, static_cast<int>(year), 4);
  write_digits(target + 4, month, 2);
  write_digits(target + 6, day, 2);
  return result;
}

}  // namespace

// Index month + 1 must exist for December, hence the table's last entry. In 2000, 29 February
// gives 29 + 31 = 60 and 1 March gives 1 + 59 + 1 = 61.
int day_of_year(int year, int month, int day) {
  if (year < 0 || month < 1 || month > 12 || day < 1) return -1;
  int c = kDaysBefore[month];
  int days_in_month = kDaysBefore[month + 1] - c;
  bool leap = is_leap(year);
  if (month == 2 && leap) days_in_month++;
  if (day > days_in_month) return -1;
  return day + c + (leap && month > 2 ? 1 : 0);
}

int32_t days_before_year(int year) { return static_cast<int32_t>(static_cast<uint32_t>(days_before_year64(year))); }

int month_and_day(int year, int day_of_year, int* month, int* day) {
  // The leap day shifts month ends only from day 60 on, so earlier days use the common-year table
  // unchanged.
  int leap = is_leap(year) && day_of_year >= 60 ? 1 : 0;
  for (int m = 1; m <= 12; m++) {
    // The first month whose end reaches the day wins. In a leap year day 60 stops at February with
    // 60 - 31 = 29, and day 61 at March with 61 - 59 - 1 = 1.
    if (kDaysBefore[m + 1] + leap >= day_of_year) {
      int dd = day_of_year - kDaysBefore[m] - (m > 2 ? leap : 0);
      if (dd < 1) break;  // day of the year 0 or below fits no month
      *month = m;
      *day = dd;
      return 0;
    }
  }
  *month = 0;
  *day = 0;
  // Also reached by day 366 of a common year.
  return -1;
}

int32_t date_to_day(const char* text) {
  int year = text_to_long(text, 4);
  // Blank text reads as year 0, so the blank test is needed only here. A real date in year 0 goes
  // on to the normal checks.
  if (year == 0) {
    bool blank = true;
    for (int i = 0; i < 8; i++) blank = blank && text[i] == ' ';
    if (blank) return 0;
  }
  int month = text_to_long(text + 4, 2);
  int day = text_to_long(text + 6, 2);
  int e = day_of_year(year, month, day);
  if (e <= 0) return -1;
  // 20000101 gives 1 + 730119 + 1721425 = 2451545. The earliest valid date, 1 January of year 0,
  // gives 1721060, so no real date collides with 0 or -1.
  return e + days_before_year(year) + kDayOfYearZero;
}

int date_to_day_double(const char* text, double* day) {
  int32_t j = date_to_day(text);
  if (j == 0) {
    *day = DATE_BLANK_DOUBLE;
    return -2;
  }
  *day = j;
  return j < 0 ? -1 : 0;
}

int day_to_date(int32_t day, char* target) {
  if (day == 0) {
    memset(target, ' ', 8);
    return 0;
  }
  return date_of_day(day, target);
}

int day_to_date_double(double day, char* target) {
  if (day == DATE_BLANK_DOUBLE) {
    memset(target, ' ', 8);
    return 0;
  }
  if (!(day > -2147483649.0 && day < 2147483648.0)) {  // NaN or beyond int32: no cast UB
    memset(target, '0', 8);
    return -1;
  }
  // Only the exact blank value gives blanks: 0.5 truncates to 0 here and comes out as eight zeros
  // with -1.
  return date_of_day(static_cast<int32_t>(day), target);
}

void date_picture_map(char* target, const char* source, const char* target_picture, const char* source_picture) {
  size_t target_length = strlen(target_picture);
  // Separators come from this copy. Picture letters that receive no source characters stay in the
  // target as letters.
  memcpy(target, target_picture, target_length + 1);
  size_t s = 0;
  while (source_picture[s] != '\0') {
    char c = source_picture[s];
    size_t run = 1;
    while (source_picture[s + run] == c) run++;
    if (is_date_letter(c)) {
      // Only the first run of a letter in the target picture is filled. 20240315 into MM/DD/YY
      // gives 03/15/24, the century being dropped as the picture has no C.
      const char* found = strchr(target_picture, c);
      if (found != nullptr) {
        size_t t = static_cast<size_t>(found - target_picture);
        target[t] = source[s];
        for (size_t k = 1; k < run && target_picture[t + k] == c; k++) target[t + k] = source[s + k];
      }
    }
    s += run;
  }
}

void date_format_flags(const char* date, char* target, const char* picture, int flags) {
  date_picture_map(target, date, picture, "CCYYMMDD");
  const char* first_m = strchr(picture, 'M');
  if (first_m == nullptr) return;
  size_t at = static_cast<size_t>(first_m - picture);
  size_t run = 0;
  while (picture[at + run] == 'M') run++;
  // One or two M keep the digits already mapped; longer runs are overwritten with the name, so
  // DD-MMM-YY gives 15-Mar-24.
  if (run < 3) return;
  int month = text_to_long(date + 4, 2);
  // The clamp keeps the index inside kMonthNames even when the month characters are not a valid
  // number.
  if ((flags & DATE_FORMAT_MONTH_ZERO_BLANK) ? month < 0 : month < 1) month = 1;
  if (month > 12) month = 12;
  for (size_t i = 0; i < run; i++) target[at + i] = i < 9 ? kMonthNames[month][i] : ' ';
}

void date_format(const char* date, char* target, const char* picture) {
  date_format_flags(date, target, picture, DATE_FORMAT_DEFAULT);
}

void date_parse(char* target, const char* text, const char* picture) {
  memset(target, ' ', 8);
  int filled[4] = {0, 0, 0, 0};  // C, Y, M, D
  const int base[4] = {0, 2, 4, 6};
  int m_count = 0;
  for (size_t i = 0; picture[i] != '\0'; i++)
    if (picture[i] == 'M') m_count++;
  for (size_t i = 0; picture[i] != '\0' && text[i] != '\0'; i++) {
    int k = -1;
    switch (picture[i]) {
      case 'C': k = 0; break;
      case 'Y': k = 1; break;
      case 'M': k = 2; break;
      case 'D': k = 3; break;
      default: break;
    }
    // Each part takes at most two characters; separators and surplus letters are skipped along
    // with their text.
    if (k < 0 || filled[k] >= 2) continue;
    target[base[k] + filled[k]++] = text[i];
  }
  bool blank = true;
  for (int i = 0; i < 8; i++) blank = blank && target[i] == ' ';
  if (blank) return;
  // Defaults apply only to parts that got no character. 03/15/24 read by MM/DD/YY has no century
  // and gives 19240315.
  if (filled[0] == 0) memcpy(target, "19", 2);
  if (filled[1] == 0) memcpy(target + 2, "01", 2);
  if (filled[2] == 0) memcpy(target + 4, "01", 2);
  if (filled[3] == 0) memcpy(target + 6, "01", 2);
  if (m_count >= 3) {
    // The first two letters of a month name landed here as if they were digits, so they are
    // cleared before the lookup.
    target[4] = target[5] = ' ';
    size_t at = static_cast<size_t>(strchr(picture, 'M') - picture);
    size_t text_length = strlen(text);
    char name[3];
    int n = 0;
    for (size_t i = at; i < text_length && n < 3; i++) name[n++] = text[i];
    while (n > 0 && name[n - 1] == ' ') n--;
    // Brings the name to the table's spelling, first letter upper and the rest lower case, so
    // "mar" and "MAR" both match March. A shortened name takes the first month that fits: "Ju"
    // gives June.
    for (int i = 0; i < n; i++) {
      char c = name[i];
      if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name[i] = c;
    }
    // An empty name matches no month (rather than every month).
    for (int m = 1; n > 0 && m <= 12; m++) {
      if (memcmp(name, kMonthNames[m], static_cast<size_t>(n)) == 0) {
        write_digits(target + 4, m, 2);
        break;
      }
    }
  }
  // An unmatched month name ends as month 00, which date_to_day rejects.
  for (int i = 0; i < 8; i++)
    if (target[i] == ' ') target[i] = '0';
}

void today_text(char* target) {
  PlatLocalTime now;
  plat_local_time(&now);
  // Keeps the year within the four digits written below.
  int year = now.year < 0 ? 0 : now.year > 9999 ? 9999 : now.year;
  write_digits(target, year, 4);
  write_digits(target + 4, now.month, 2);
  write_digits(target + 6, now.day, 2);
}

void today_header_date(unsigned char* date) {
  char today[8];
  today_text(today);
  // The year 2024 is stored as 124.
  date[0] = static_cast<unsigned char>(text_to_long(today, 4) - 1900);
  date[1] = static_cast<unsigned char>(text_to_long(today + 4, 2));
  date[2] = static_cast<unsigned char>(text_to_long(today + 6, 2));
}

void time_text(char* target) {
  PlatLocalTime now;
  plat_local_time(&now);
  write_digits(target, now.hour, 2);
  target[2] = ':';
  write_digits(target + 3, now.minute, 2);
  target[5] = ':';
  write_digits(target + 6, now.second, 2);
}
