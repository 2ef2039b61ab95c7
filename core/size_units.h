#pragma once

// Byte counts and rates as people read them: binary units with three significant digits.

#include <cstdint>
#include <string>

namespace kestrix {

// "0 B", "1023 B", "1.00 KiB", "15.3 MiB", "100 MiB" (binary units, three significant
// digits from KiB on, rounded down). Negative counts show as "0 B".
std::string FormatSize(int64_t bytes);
// FormatSize + "/s".
std::string FormatSpeed(int64_t bytesPerSecond);
// The exact count with thousands groups and its unit: "1 byte", "209,715,200 bytes".
std::string ExactBytesText(int64_t bytes);

}  // namespace kestrix
