#pragma once

// The ASF object GUIDs the streaming clients recognise, and their look-up.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrix {

// Indexes into the GUID table. Entry 0 stands for any GUID not in the table.
enum AsfGuidIndex : int {
  kAsfError = 0,
  kAsfHeader = 1,
  kAsfData = 2,
  kAsfSimpleIndex = 3,
  kAsfFileProperties = 4,
  kAsfStreamHeader = 5,
  kAsfStreamBitrateProperties = 6,
  kAsfContentDescription = 7,
  kAsfExtendedContentEncryption = 8,
  kAsfScriptCommand = 9,
  kAsfMarker = 10,
  kAsfHeaderExtension = 11,
  kAsfBitrateMutualExclusion = 12,
  kAsfCodecList = 13,
  kAsfExtendedContentDescription = 14,
  kAsfErrorCorrection = 15,
  kAsfPadding = 16,
  kAsfAudioMedia = 17,
  kAsfVideoMedia = 18,
  kAsfCommandMedia = 19,
  kAsfNoErrorCorrection = 20,
  kAsfAudioSpread = 21,
  kAsfMutexBitrate = 22,
  kAsfMutexUnknown = 23,
  kAsfReserved1 = 24,
  kAsfReservedScriptCommand = 25,
  kAsfReservedMarker = 26,
  kAsfAudioConcealNone = 27,
  kAsfCodecComment1Header = 28,
  kAsfAsf2Header = 29,
};

inline constexpr int kAsfGuidCount = 30;
inline constexpr std::size_t kAsfGuidSize = 16;

// The table entry's name ("error" for 0 and for indexes outside the table).
std::string_view AsfGuidName(int index);

// The 16 bytes of entry `index` as they stand in a file (entry 0 and indexes outside the
// table: all zero).
std::span<const uint8_t, kAsfGuidSize> AsfGuidBytes(int index);

// The index of the GUID at `offset` of `buffer`, comparing entries 1 to 29 in order; 0 when
// none is equal or fewer than 16 bytes are left at the offset.
int LookupAsfGuid(std::span<const uint8_t> buffer, std::size_t offset);

}  // namespace kestrix
