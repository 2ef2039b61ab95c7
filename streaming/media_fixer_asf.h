#pragma once

// ASF repair: every data packet that begins as one is copied at the file's packet length with
// its padding zeroed and its times rebased; the header's counts and durations are rebuilt and a
// simple index follows each video stream's data.

#include <string>

#include "streaming/media_fixer.h"

namespace kestrix {

// Header objects, header and packets above this size are taken as damage.
inline constexpr uint32_t kMaxAsfFixHeader = 40960;
inline constexpr uint32_t kMaxAsfFixPacket = 40960;

FixOutcome RepairAsf(const std::string& source, const std::string& destination,
                     FixControl& control);

}  // namespace kestrix
