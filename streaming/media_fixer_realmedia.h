#pragma once

// RealMedia repair: the header objects as the fixer reads and rewrites them, and the repair.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "streaming/media_fixer.h"

namespace kestrix {

struct RmStreamProps {  // "MDPR"
  uint16_t streamNumber = 0;
  uint32_t maxBitRate = 0, avgBitRate = 0, maxPacketSize = 0, avgPacketSize = 0;
  uint32_t startTime = 0, preroll = 0, duration = 0;
  std::string name, mimeType;
  std::vector<uint8_t> typeData;
};

struct RmFixHeader {
  uint32_t fileVersion = 0;
  // "PROP"
  bool hasProps = false;
  uint32_t maxBitRate = 0, avgBitRate = 0, maxPacketSize = 0, avgPacketSize = 0;
  uint32_t packetCount = 0, duration = 0, preroll = 0, indexOffset = 0, dataOffset = 0;
  uint16_t streamCount = 0, flags = 0;
  // "CONT"
  std::string title, author, copyright, comment;
  std::vector<RmStreamProps> streams;  // at most kMaxRmStreams
  // "DATA"
  bool hasData = false;
  int64_t dataPosition = 0;  // where the source's "DATA" object begins
  uint32_t dataSize = 18, dataPacketCount = 0, nextDataHeader = 0;
};

inline constexpr std::size_t kMaxRmStreams = 8;
inline constexpr std::size_t kRmPacketHeaderSize = 12;
inline constexpr std::size_t kRmIndexEntrySize = 14;
// 1024000 bytes of index entries per stream.
inline constexpr std::size_t kMaxRmIndexEntries = 1024000 / kRmIndexEntrySize;

// The serialised header: ".RMF", "PROP", "CONT", every "MDPR", "DATA". Also sets the object
// counts and offsets that follow from the layout (stream count, header count, data offset).
std::vector<uint8_t> SerializeRmHeader(RmFixHeader& header);

FixOutcome RepairRealMedia(const std::string& source, const std::string& destination,
                           FixControl& control);

}  // namespace kestrix
