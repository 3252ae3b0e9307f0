// Date forms shared by both engines: CCYYMMDD text, day numbers (Julian Day Number),
// and date pictures with the letters C, Y, M and D.
#pragma once
#include <cstdint>

int c4day_of_year(int year, int month, int day);
int32_t c4days_before_year(int year);
// Month and day of a day of the year; 0 and 0 with result -1 when none fits.
int c4month_and_day(int year, int day_of_year, int* month, int* day);
// Day number; 0 for a blank date, -1 for an invalid one.
int32_t c4date_to_day(const char* text);
// 8 characters; day 0 gives 8 blanks. Returns -1 (and writes month and day 00) when no
// month fits the day number, else 0.
int c4day_to_date(int32_t day, char* target);
void c4picture_map(char* target, const char* source, const char* target_picture, const char* source_picture);
void c4date_format(const char* date, char* target, const char* picture);
void c4date_parse(char* target, const char* text, const char* picture);
void c4today_text(char* target);  // CCYYMMDD
void c4time_text(char* target);   // HH:MM:SS
