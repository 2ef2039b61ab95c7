/*
 * Formats a time_t as local calendar time through localtime_r into fixed 19-character text; the
 * overload without an argument formats the current time.
 */
#include "platform/local_time.h"

#include <cstdio>

namespace kestrix {

std::string LocalTimeText(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string LocalTimeText() { return LocalTimeText(std::time(nullptr)); }

}  // namespace kestrix
