#pragma once

#include <ctime>
#include <string>

namespace kestrix {

// Local time as "%04d-%02d-%02d %02d:%02d:%02d" (19 characters), the format of log lines and
// of the task record's time fields.
std::string LocalTimeText();
std::string LocalTimeText(std::time_t when);

}  // namespace kestrix
