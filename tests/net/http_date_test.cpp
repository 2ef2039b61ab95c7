#include "net/http_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrix {
namespace {

struct Case {
  const char* text;
  std::optional<std::int64_t> seconds;
};

// Expected values are seconds since 1970 UTC of the written date and time.
const Case kCases[] = {
    // The preferred form.
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sat, 15 Jun 2024 12:00:00 GMT", 1718452800},  // June is month 6
    {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},  // past 32-bit time
    {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},
    {"Sun, 06 NOV 1994 08:49:37 GMT", 784111777},     // month in any case
    {"Sun,06 Nov 1994 08:49:37 GMT", 784111777},      // no blank after the comma
    {"Sun,  \t06 Nov 1994 08:49:37 GMT", 784111777},  // several blanks
    {"Sun, 06 Nov 1994\t08:49:37 GMT", 784111777},    // tab before the time
    {"Sun, 06 Nov 1994 08:49:37", 784111777},         // zone left out
    {"Sun, 06 Nov 1994 08:49:37 +0900", 784111777},   // the zone is not read
    {"Sun, 06 Nov 1994 08:49:60 GMT", 784111800},     // leap second
    {"Sun, 06 Xyz 1994 08:49:37 GMT", 757846177},     // unknown month counts as January
    // RFC 850.
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Thursday, 06-Nov-69 08:49:37 GMT", 3150953377},
    {"Friday, 06-Nov-70 08:49:37 GMT", 26729377},
    // asctime.
    {"Sun Nov  6 08:49:37 1994", 784111777},
    {"Sun Nov 06 08:49:37 1994", 784111777},
    // Nothing usable.
    {"", std::nullopt},
    {"Sun 06 Nov 1994", std::nullopt},  // no comma, not asctime
    {"Sun, ", std::nullopt},
    {"Sun, xx Nov 1994 08:49:37 GMT", std::nullopt},  // no day
    {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Fri, 29 Feb 2023 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994", std::nullopt},  // no time
    {"Sun, 06 Nov 1994 ", std::nullopt},
    {"Sun, 06 Nov  GMT", std::nullopt},  // no year
    {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 8h49 GMT", std::nullopt},
    {"Sun Xyz  6 08:49:37 1994", std::nullopt},
    {"Sun Nov  6 08:49:37 94", std::nullopt},
};

TEST(ParseHttpDateTest, ReadsTheDate) {
  for (const Case& c : kCases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

// Restores the time zone of the process when a test changed it.
class TimeZoneGuard {
 public:
  TimeZoneGuard() {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
  }
  ~TimeZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ParseHttpDateTest, DoesNotDependOnLocalTimeZone) {
  TimeZoneGuard guard;
  for (const char* zone :
       {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777) << zone;
    EXPECT_EQ(ParseHttpDate("Sat, 15 Jun 2024 12:00:00 GMT"), 1718452800) << zone;
  }
}

}  // namespace
}  // namespace kestrix
