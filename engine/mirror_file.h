#pragma once

// Mirror address sets: "MirrorUrl.dat" in the profile directory holds one 2048-byte record per
// set, an int32 count (little-endian) followed by 2044 bytes of NUL-terminated addresses one
// after the other. A task's `mirrorSet` names its record (1-based); a connection's retries
// switch to the address of its slot in that set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix {

inline constexpr char kMirrorFileName[] = "MirrorUrl.dat";
inline constexpr std::size_t kMirrorRecordSize = 2048;
inline constexpr std::size_t kMirrorTextSize = 2044;
inline constexpr int32_t kMaxMirrorSet = 2000;

std::filesystem::path MirrorFilePath(const std::filesystem::path& profileDir);

// The n-th address (from 1) of set `set` in `file`, or "" when there is none: set outside
// 1..2000, file missing or shorter than the set's record, a count below 1, n = 0 after the
// wrap (n above the count becomes n mod (count + 1)), or an address that runs past the
// record's text bytes.
std::string MirrorAddress(const std::filesystem::path& file, int32_t set, int32_t n);

// A record holding `addresses` (count = their number); false when they do not fit in the
// 2044 text bytes.
bool EncodeMirrorRecord(const std::vector<std::string>& addresses,
                        std::array<uint8_t, kMirrorRecordSize>* record);

}  // namespace kestrix
