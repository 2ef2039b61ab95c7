#pragma once

// The ASF header as the streaming clients receive and save it: the walk over its objects,
// the values taken out of it, the changes written into it before it is saved, and the small
// index object appended after the data. All ASF values are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrix {

// The header as received: from the header object's first byte up to and including the data
// object's 50-byte head.
inline constexpr std::size_t kAsfHeaderCapacity = 8192;
inline constexpr std::size_t kAsfHeaderObjectHeadSize = 30;
inline constexpr std::size_t kAsfObjectHeadSize = 24;
inline constexpr std::size_t kAsfDataObjectHeadSize = 50;
inline constexpr std::size_t kSimpleIndexTrailerSize = 62;

// Which client interprets the header: each takes different values and rewrites different
// fields.
enum class AsfVariant { MmsTcp, MmsHttp, RtspWm };

// What the clients keep from the header.
struct AsfHeaderInfo {
  uint32_t packetLength = 0;   // minimum data packet size; every packet is stored at it
  uint32_t totalPackets = 0;   // low 32 bits of the data packets count
  uint64_t playDuration = 0;   // 100-nanosecond units
  uint64_t preroll = 0;        // milliseconds
  uint32_t maxBitrate = 0;     // bits per second
  uint64_t fileSize = 0;       // as announced (MMS over HTTP)
  uint32_t maxPacketSize = 0;  // (MMS over HTTP)
  int32_t videoStreamCount = 0;
  int32_t streamCount = 0;    // every stream properties object (RTSP)
  int64_t contentLength = 0;  // expected file size without the index trailers
  uint32_t averageRate = 0;   // bits per second (RTSP)
  bool live = false;          // set by the client before the walk (MMS over TCP) or by it
};

// One log line of the interpretation; kind is a ReportKind (server reply or state line).
struct AsfLogLine {
  int32_t kind = 0;
  std::string text;
};

// One object met by the header walk. `available` is how many of its bytes lie inside the
// header (never more than its size).
struct AsfObjectRef {
  int index = 0;
  std::size_t offset = 0;
  uint64_t size = 0;
  std::size_t available = 0;
};

// The objects after the header object's 30-byte head, in order. An object whose size is 24
// or less is stepped over by 24 bytes. The walk ends with the data object or at the header's
// end and reads no byte past it (an object whose 24-byte head does not fit is not listed).
std::vector<AsfObjectRef> WalkAsfHeader(std::span<const uint8_t> header);

// Expected size of the saved file without index trailers, for the variant: packets × packet
// length + header length; MMS over TCP and RTSP take one packet when the count is 0 (or
// negative as a signed 32-bit value).
int64_t AsfContentLength(AsfVariant variant, const AsfHeaderInfo& info, std::size_t headerLength);

// Fills `info` from the header (whose length is header.size()) and, for MMS over TCP and
// RTSP, rewrites fields of it in place; appends the log lines to `log`.
void InterpretHeader(AsfVariant variant, std::span<uint8_t> header, AsfHeaderInfo& info,
                     std::vector<AsfLogLine>& log);

// After a live MMS-over-TCP recording: the header announces what was written (bytesWritten,
// header included) and lasted (lastSendTime, the last rebased send time in milliseconds; the
// play duration adds the preroll to it, as the presentation times do).
void FinalizeLiveHeader(std::span<uint8_t> header, const AsfHeaderInfo& info, int64_t bytesWritten,
                        uint32_t lastSendTime);

// The header length an MMS-over-HTTP header announces: the header object's size (low 32 bits)
// plus the data object's head; 0 when fewer than 24 bytes are there.
std::size_t AsfAnnouncedHeaderLength(std::span<const uint8_t> header);

// The 62-byte simple index object written after the last data packet.
std::array<uint8_t, kSimpleIndexTrailerSize> SimpleIndexTrailer();

// Writes `count` trailers one after another from `offset` of the open file `fd`. False when a
// write fails.
bool WriteIndexTrailer(int fd, int64_t offset, int count);

}  // namespace kestrix
