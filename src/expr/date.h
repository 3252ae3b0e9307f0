// Date forms shared by both engines: CCYYMMDD text, day numbers (Julian Day Number),
// and date pictures with the letters C, Y, M and D.
//
// Texts marked "8 characters" are exactly 8 bytes with no zero byte. The day-number
// functions without a suffix use the int32 form (0 blank, -1 invalid); the *_double
// variants use the double form in which 1e100 is the blank date.
#pragma once
#include <cstdint>

// The double day number that stands for a blank date (sorts after every real date).
constexpr double DATE_BLANK_DOUBLE = 1e100;

// Day of the year 1-366, or -1 when the date is invalid.
int day_of_year(int year, int month, int day);
// Days from 1 January of year 1 to 1 January of `year` (wraps like 32-bit arithmetic).
int32_t days_before_year(int year);
// Month and day of a day of the year; 0 and 0 with result -1 when none fits.
int month_and_day(int year, int day_of_year, int* month, int* day);
// Day number of an 8-character date; 0 for a blank date, -1 for an invalid one.
int32_t date_to_day(const char* text);
// Double form: result 0 with *day set, -2 for a blank date (*day = 1e100), -1 for an
// invalid one (*day = -1).
int date_to_day_double(const char* text, double* day);
// 8 characters; day 0 gives 8 blanks. Returns -1 (and writes month and day 00) when no
// month fits the day number, else 0. A day number whose year is outside 0-9999 also
// returns -1 and writes 00000000 (an invalid date, which reads back as -1).
int day_to_date(int32_t day, char* target);
// Double form: 1e100 gives 8 blanks; anything else is truncated to an integer (NaN and
// values beyond int32 count as invalid) and converted as above, 0 included. Returns -1
// when no month fits (the caller decides whether that is fatal), else 0.
int day_to_date_double(double day, char* target);

// Copies target_picture (with its zero byte) into target, then moves each run of C, Y,
// M or D in source_picture from `source` to the same letters of the target picture.
// `source` must hold strlen(source_picture) characters; target strlen(target_picture)+1.
void date_picture_map(char* target, const char* source, const char* target_picture, const char* source_picture);

enum DateFormatFlags {
  DATE_FORMAT_DEFAULT = 0,
  // Month 0 gives the blank month name instead of January (the dBASE III behaviour).
  DATE_FORMAT_MONTH_ZERO_BLANK = 1
};
// Formats an 8-character CCYYMMDD date by the picture. target receives
// strlen(picture) characters and a zero byte. Three or more M give the month name.
void date_format(const char* date, char* target, const char* picture);
void date_format_flags(const char* date, char* target, const char* picture, int flags);
// Reads a zero-terminated text by the picture into 8 characters CCYYMMDD (8 blanks when
// nothing was read). The result is not validated.
void date_parse(char* target, const char* text, const char* picture);
void today_text(char* target);  // 8 characters CCYYMMDD, local date
// Today in the data file header's form: year - 1900, month, day.
void today_header_date(unsigned char* date);
void time_text(char* target);   // 8 characters HH:MM:SS, local time
