#pragma once

// The RealMedia file this client writes from a Real server's stream: the header objects built
// from the stream description (big-endian, four-character ids), the index objects after the
// data, the 12-byte header of every stored packet, and the reading of the packets a Real
// server interleaves on the RTSP connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streaming/real_description.h"

namespace kestrix {

struct RealMediaStream {
  uint16_t number = 0;
  uint32_t maxBitRate = 0;
  uint32_t avgBitRate = 0;
  uint32_t maxPacketSize = 0;
  uint32_t avgPacketSize = 0;
  uint32_t startTime = 0;
  uint32_t preroll = 0;
  uint32_t duration = 0;
  std::string name;
  std::string mimeType;
  std::string typeData;
};

struct RealMediaHeader {
  uint32_t headerCount = 0;  // ".RMF"
  // "PROP"
  uint32_t maxBitRate = 0;
  uint32_t avgBitRate = 0;
  uint32_t maxPacketSize = 0;
  uint32_t avgPacketSize = 0;
  uint32_t packetCount = 0;
  uint32_t duration = 0;
  uint32_t preroll = 0;
  uint32_t indexOffset = 0;
  uint32_t dataOffset = 0;
  uint16_t streamCount = 0;
  uint16_t flags = 0;
  // "CONT"
  std::string title;
  std::string author;
  std::string copyright;
  std::string comment;
  std::vector<RealMediaStream> streams;  // one "MDPR" each
  // "DATA"
  uint32_t dataSize = 18;
  uint32_t dataPacketCount = 0;
};

struct RealHeaderBuild {
  RealMediaHeader header;
  std::string subscription;  // "Subscribe: stream=0;rule=0,..."
  bool live = false;
};

// Non-live presentations are evaluated at this bandwidth (bytes per second) times 8.
inline constexpr int64_t kOnDemandBandwidthBytes = 125000000;
inline constexpr uint32_t kLiveDefaultDuration = 180000;

// Builds the header and the subscription from a description. `bandLimitWidth` is the option
// "Band Limit Width" (bytes per second, used for live streams). None when the description has
// no stream, or only one whose MIME type begins with "application".
std::optional<RealHeaderBuild> BuildRealHeader(const StreamDescription& description,
                                               int64_t bandLimitWidth);

// The type-specific data of a stream for its first chosen rule: a multi-rule "MLTI" block
// list selects one block, any other data is used whole.
std::string SelectTypeData(std::string_view opaque, const std::vector<uint32_t>& rules);

// ".RMF", "PROP", "CONT", each "MDPR", "DATA" in file order.
std::string SerializeRealHeader(const RealMediaHeader& header);

// What the header says once the file's layout is known: data offset, flags 3, index offset
// after `dataLength` bytes of packets, and the data object's size.
void PlaceRealData(RealMediaHeader& header, uint32_t headerLength, uint32_t dataLength,
                   uint32_t packetCount);

// One empty "INDX" object per stream, the first at `offset`.
std::string RealIndexObjects(const RealMediaHeader& header, uint32_t offset);

inline constexpr std::size_t kRealPacketHeaderSize = 12;
// version 0, length (payload + 12), stream number, time stamp, reserved 0, flags (2 key frame).
std::string RealPacketHeader(uint16_t payloadLength, uint16_t stream, uint32_t timestamp,
                             bool keyFrame);

// One interleaved frame of a Real server (its bytes after "$", channel and length).
struct RealFrame {
  enum class Kind { Media, EndOfStream, Bad } kind = Kind::Bad;
  uint16_t stream = 0;
  uint32_t timestamp = 0;
  bool keyFrame = false;
  std::size_t payloadOffset = 0;  // within the frame bytes
  std::size_t payloadLength = 0;
};
// `maxPacketSize` is the description's largest packet payload; a bigger one is refused.
RealFrame ParseRealFrame(std::string_view frame, uint32_t maxPacketSize);

}  // namespace kestrix
