#pragma once

// Dates in HTTP headers (Last-Modified and the like).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

// Seconds since 1970-01-01 00:00:00 UTC of an HTTP date, or nothing when the text holds no
// usable date. HTTP dates are always GMT, so the result does not depend on the local time
// zone; the zone name in the text is not read.
//
// The preferred form "Sun, 06 Nov 1994 08:49:37 GMT" is read by position: the day is the
// first two characters after the comma and its blanks, the month the three letters from
// index 3 (any case; an unknown name counts as January), then the year up to the next blank
// and "hh:mm:ss" after it. Two forms older servers still send are accepted too: the RFC 850
// form "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year below 70 is 20xx, else 19xx) and
// the asctime form "Sun Nov  6 08:49:37 1994". Fields out of range (day 0, 31 November, hour
// 24, no time at all) give nothing rather than a wrong date.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The preferred form of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since 1970
// UTC, as If-Range and If-Modified-Since carry it; empty for a time before 1970.
std::string FormatHttpDate(std::int64_t seconds);

}  // namespace kestrix
