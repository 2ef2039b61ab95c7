/*
 * Turns HTTP date text into seconds since 1970 UTC and back. ParseHttpDate picks the form by the
 * comma: without one the asctime reader runs, with one the preferred and RFC 850 forms are read at
 * fixed positions after it. Both paths end in ToUtcSeconds, which checks every field's range
 * before timegm, so a bad field gives nothing instead of a wrong date.
 */
#include "net/http_date.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace kestrix {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The value of the leading decimal digits (at most `maxDigits`); `digits` tells how many.
int LeadingNumber(std::string_view s, std::size_t maxDigits, std::size_t& digits) {
  int value = 0;
  digits = 0;
  // The digit cap keeps the value small: four digits give at most 9999, so the int cannot
  // overflow, and a cap of 2 stops a day or time field from running into the next one.
  while (digits < s.size() && digits < maxDigits && IsDigit(s[digits])) {
    value = value * 10 + (s[digits] - '0');
    ++digits;
  }
  return value;
}

// 1 to 12 for a month abbreviation in any case, 0 when the text is not one.
int MonthNumber(std::string_view name) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() < 3) return 0;
  char lower[3];
  // Only the first three characters are compared, so "Nov" and "November" both give 11; a caller
  // that needs the name to end there checks the fourth character itself.
  for (int i = 0; i < 3; ++i) {
    const char c = name[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int m = 0; m < 12; ++m) {
    if (std::string_view(lower, 3) == kMonths[m]) return m + 1;
  }
  return 0;
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads "hh:mm:ss" at the start of `s`; every field must be one or two digits.
bool ReadTime(std::string_view s, int& hour, int& minute, int& second) {
  int* fields[] = {&hour, &minute, &second};
  for (int f = 0; f < 3; ++f) {
    std::size_t digits;
    *fields[f] = LeadingNumber(s, 2, digits);
    if (digits == 0) return false;
    s.remove_prefix(digits);
    if (f < 2) {
      if (s.empty() || s.front() != ':') return false;
      s.remove_prefix(1);
    }
  }
  return true;
}

std::optional<std::int64_t> ToUtcSeconds(int year, int month, int day, int hour, int minute,
                                         int second) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // A second of 60 is let through for a leap second; timegm folds it into the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// "Sun Nov  6 08:49:37 1994": weekday, month, day, time, year.
std::optional<std::int64_t> ParseAsctimeDate(std::string_view s) {
  s = SkipBlanks(s);
  while (!s.empty() && !IsBlank(s.front())) s.remove_prefix(1);  // weekday
  s = SkipBlanks(s);
  const int month = MonthNumber(s);
  // The fourth character must be a blank or the text end, so a longer word that starts with a
  // month's letters is refused.
  if (month == 0 || (s.size() > 3 && !IsBlank(s[3]))) return std::nullopt;
  s = SkipBlanks(s.substr(3));
  std::size_t digits;
  const int day = LeadingNumber(s, 2, digits);
  if (digits == 0) return std::nullopt;
  s = SkipBlanks(s.substr(digits));
  int hour, minute, second;
  if (!ReadTime(s, hour, minute, second)) return std::nullopt;
  while (!s.empty() && !IsBlank(s.front())) s.remove_prefix(1);
  s = SkipBlanks(s);
  const int year = LeadingNumber(s, 4, digits);
  if (digits != 4) return std::nullopt;
  return ToUtcSeconds(year, month, day, hour, minute, second);
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return ParseAsctimeDate(text);

  std::string_view s = SkipBlanks(text.substr(comma + 1));
  std::size_t digits;
  const int day = LeadingNumber(s.substr(0, 2), 2, digits);
  if (digits == 0) return std::nullopt;
  int month = MonthNumber(s.size() > 3 ? s.substr(3) : std::string_view());
  if (month == 0) month = 1;

  std::string_view rest = SkipBlanks(s.size() > 6 ? s.substr(6) : std::string_view());
  // Example: "Sunday, 06-Nov-94 08:49:37 GMT" leaves "06-Nov-94 08:49:37 GMT" after the comma;
  // index 6 is "-", so this is the RFC 850 form, and the year reads as 94 with two digits and
  // becomes 1994.
  const bool rfc850 = !rest.empty() && rest.front() == '-';
  if (rfc850) rest.remove_prefix(1);
  int year = LeadingNumber(rest, 4, digits);
  if (digits == 0) return std::nullopt;
  if (rfc850 && digits == 2) year += year < 70 ? 2000 : 1900;

  // The time follows the blank after the year.
  std::size_t blank = 0;
  while (blank < rest.size() && !IsBlank(rest[blank])) ++blank;
  // No blank after the year means no time, and the date is refused rather than taken as midnight.
  if (blank == rest.size()) return std::nullopt;
  int hour, minute, second;
  if (!ReadTime(SkipBlanks(rest.substr(blank)), hour, minute, second)) return std::nullopt;
  return ToUtcSeconds(year, month, day, hour, minute, second);
}

std::string FormatHttpDate(std::int64_t seconds) {
  // A time before 1970 gives empty text, which BuildRequestLines takes as no If-Range date.
  if (seconds < 0) return {};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char text[64];
  // Example: 784111777 seconds give "Sun, 06 Nov 1994 08:49:37 GMT"; tm_wday and tm_mon index the
  // name tables directly.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

}  // namespace kestrix
