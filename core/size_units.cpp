/*
 * Turns byte counts into text for display. FormatSize divides by 1024 until the value is below
 * 1024 or the largest unit is reached, and shows fewer decimals as the value grows. FormatSpeed
 * adds "/s" to that result, and ExactBytesText prints the full count with thousands separators.
 */
#include "core/size_units.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace kestrix {

namespace {

std::string Printf(const char* format, auto... args) {
  char buffer[64];
  // snprintf cuts off output longer than the 63 characters that fit, and an encoding error gives
  // an empty string.
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return n < 0 ? std::string() : std::string(buffer);
}

}  // namespace

std::string FormatSize(int64_t bytes) {
  // Negative sizes print as "0 B".
  if (bytes < 1024) return Printf("%" PRId64 " B", bytes < 0 ? int64_t{0} : bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Division stops at EiB, the largest unit, so very large values stay in that unit.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // Rounded down, so that a size one byte short of a unit never reads as that unit.
  if (value < 10.0)
    return Printf("%.2f %s", static_cast<int64_t>(value * 100) / 100.0, kUnits[unit]);
  if (value < 100.0)
    return Printf("%.1f %s", static_cast<int64_t>(value * 10) / 10.0, kUnits[unit]);
  return Printf("%" PRId64 " %s", static_cast<int64_t>(value), kUnits[unit]);
}

std::string FormatSpeed(int64_t bytesPerSecond) {
  return FormatSize(bytesPerSecond) + "/s";
}

std::string ExactBytesText(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  std::string digits = std::to_string(bytes);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Example: 1234567 becomes "1,234,567"; a comma goes before each digit that has a multiple of
    // three digits after it.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  // Only a count of exactly 1 takes the singular, so 0 prints as "0 bytes".
  return grouped + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace kestrix
