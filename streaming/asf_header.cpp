/*
 * Walks an ASF header buffer object by object, reads the file properties into AsfHeaderInfo and
 * patches fields in place so that a saved stream is announced as a sized, seekable file, with
 * rules chosen by AsfVariant. InterpretHeader does this when the header arrives and appends log
 * lines. For a live recording, FinalizeLiveHeader later rewrites the same fields from the bytes
 * actually written. Both locate objects through WalkAsfHeader, and each write goes through
 * FilePropertiesData or DataObjectHead, which refuse objects cut short by the buffer's end.
 */
#include "streaming/asf_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "net/transfer_client.h"
#include "platform/write_all.h"
#include "streaming/asf_guid.h"
#include "streaming/le_bytes.h"

namespace kestrix {

namespace {

// Offsets inside the file properties object's data (after its 24-byte head).
constexpr std::size_t kFpFileSize = 16;
constexpr std::size_t kFpPacketCount = 32;
constexpr std::size_t kFpPlayDuration = 40;
constexpr std::size_t kFpSendDuration = 48;
constexpr std::size_t kFpPreroll = 56;
constexpr std::size_t kFpFlags = 64;
constexpr std::size_t kFpMinPacketSize = 68;
constexpr std::size_t kFpMaxPacketSize = 72;
constexpr std::size_t kFpMaxBitrate = 76;
// kFpDataSize is how many data bytes must be present: the last field read, the maximum bitrate at
// 76, ends at 80.
constexpr std::size_t kFpDataSize = 80;

// Offsets inside the data object's head.
constexpr std::size_t kDataObjectSize = 16;
constexpr std::size_t kDataTotalPackets = 40;

constexpr uint32_t kFlagsSeekable = 2;
constexpr uint64_t kOneHour = 36000000000ULL;  // 100-nanosecond units
constexpr int kBitrateRecordLimit = 22;
constexpr int kBitrateRecordsWhenOver = 21;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// playDuration is in 100-nanosecond units: 36,610,000,000 is 3661 seconds, shown as "Media Time:
// 01:01:01".
std::string MediaClockText(uint64_t playDuration) {
  const uint64_t seconds = playDuration / 10000000ULL;
  return Format("Media Time: %.2d:%.2d:%.2d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

// The data area of a file properties object when all of it lies inside the header.
uint8_t* FilePropertiesData(std::span<uint8_t> header, const AsfObjectRef& object) {
  // Returns null unless every field through the maximum bitrate is inside the buffer, so callers
  // may read and write those offsets.
  if (object.available < kAsfObjectHeadSize + kFpDataSize) return nullptr;
  return header.data() + object.offset + kAsfObjectHeadSize;
}

uint8_t* DataObjectHead(std::span<uint8_t> header, const AsfObjectRef& object) {
  // object.offset always lies inside header, because WalkAsfHeader records only such offsets, so
  // the subtraction cannot wrap.
  if (header.size() - object.offset < kAsfDataObjectHeadSize) return nullptr;
  return header.data() + object.offset;
}

// Files over 4 GiB keep their whole size: the field is 64 bits wide.
uint64_t AnnouncedFileSize(int64_t contentLength, int32_t videoStreams) {
  // Example: with 2 video streams, twice kSimpleIndexTrailerSize is added to the content length.
  return static_cast<uint64_t>(contentLength) +
         static_cast<uint64_t>(kSimpleIndexTrailerSize) * static_cast<uint64_t>(videoStreams);
}

// A live MMS-over-TCP stream is saved as a one-hour recording until it is finalised.
void RecomputeLive(uint8_t* fp, AsfHeaderInfo& info, std::size_t headerLength) {
  // preroll is in milliseconds, scaled to 100-ns units and added to an hour. With preroll 5000,
  // maxBitrate 800,000 and packetLength 8000, the duration is 36,050,000,000. Dividing by
  // 80,000,000 gives seconds divided by 8, which is 450 with the fraction dropped, times 800,000
  // gives 360,000,000 bytes, and that is 45,000 packets.
  const uint64_t duration = info.preroll * 10000ULL + kOneHour;
  const uint64_t bytes = (duration / 80000000ULL) * info.maxBitrate;
  // A zero packet length gives zero packets instead of a division by zero.
  const uint64_t packets = info.packetLength == 0 ? 0 : bytes / info.packetLength;
  info.totalPackets = static_cast<uint32_t>(packets);
  info.playDuration = duration;
  info.contentLength = static_cast<int64_t>(
      static_cast<uint64_t>(info.totalPackets) * info.packetLength + headerLength);
  StoreLe64(fp + kFpPlayDuration, duration);
  StoreLe64(fp + kFpSendDuration, duration);
  StoreLe32(fp + kFpPacketCount, info.totalPackets);
  StoreLe64(fp + kFpFileSize, AnnouncedFileSize(info.contentLength, info.videoStreamCount));
}

void OnFileProperties(AsfVariant variant, uint8_t* fp, AsfHeaderInfo& info,
                      std::size_t headerLength, std::vector<AsfLogLine>& log) {
  info.packetLength = LoadLe32(fp + kFpMinPacketSize);
  info.totalPackets = LoadLe32(fp + kFpPacketCount);
  info.playDuration = LoadLe64(fp + kFpPlayDuration);
  info.preroll = LoadLe64(fp + kFpPreroll);
  info.maxBitrate = LoadLe32(fp + kFpMaxBitrate);
  info.contentLength = AsfContentLength(variant, info, headerLength);

  switch (variant) {
    case AsfVariant::MmsTcp: {
      // The flags field is overwritten with only the seekable bit. The file size written here is
      // written again by RecomputeLive for live streams.
      StoreLe32(fp + kFpFlags, kFlagsSeekable);
      StoreLe64(fp + kFpFileSize, AnnouncedFileSize(info.contentLength, info.videoStreamCount));
      if (info.live) RecomputeLive(fp, info, headerLength);
      log.push_back({kReportReply, Format("Total Packets:%" PRId64 " Packet Length:%d",
                                          static_cast<int64_t>(info.totalPackets),
                                          static_cast<int>(info.packetLength))});
      log.push_back({kReportReply, Format("Media Content Length:%" PRId64, info.contentLength)});
      log.push_back({kReportReply, Format("Media Time:%.3f", info.playDuration / 1e7)});
      break;
    }
    case AsfVariant::MmsHttp: {
      info.fileSize = LoadLe64(fp + kFpFileSize);
      info.maxPacketSize = LoadLe32(fp + kFpMaxPacketSize);
      // Over HTTP, a zero play duration marks live media, and nothing is written back into the
      // header.
      if (info.playDuration != 0) {
        log.push_back({kReportState, MediaClockText(info.playDuration)});
      } else {
        info.live = true;
        log.push_back({kReportState, "Real time live media!"});
      }
      log.push_back(
          {kReportState, Format("header length:%4d, packet length:%4d, total packet "
                                "count:%4d",
                                static_cast<int>(headerLength), static_cast<int>(info.packetLength),
                                static_cast<int>(info.totalPackets))});
      break;
    }
    case AsfVariant::RtspWm: {
      StoreLe64(fp + kFpFileSize, AnnouncedFileSize(info.contentLength, info.videoStreamCount));
      log.push_back({kReportState, Format("Total Packets:%d Packet Length:%d",
                                          static_cast<int>(info.totalPackets),
                                          static_cast<int>(info.packetLength))});
      log.push_back({kReportState, Format("Media Content Length:%" PRId64, info.contentLength)});
      // The duration is read as signed, so one with the top bit set also counts as live.
      if (static_cast<int64_t>(info.playDuration) <= 0) {
        info.averageRate = 8000;
        info.live = true;
        log.push_back({kReportState, "Real time live media!"});
      } else {
        // Example: 1,000,000 bytes past the header over 10 seconds give 800,000 bits per second.
        const double seconds = static_cast<double>(info.playDuration) / 1e7;
        const double bits =
            static_cast<double>(info.contentLength - static_cast<int64_t>(headerLength)) * 8.0;
        // A header may announce any size and duration: the rate is kept to what the field holds.
        info.averageRate = seconds > 0 ? static_cast<uint32_t>(std::clamp(
                                             bits / seconds, 0.0, static_cast<double>(UINT32_MAX)))
                                       : 8000;
        log.push_back({kReportState, MediaClockText(info.playDuration)});
      }
      break;
    }
  }
}

void OnStreamBitrates(std::span<uint8_t> header, const AsfObjectRef& object,
                      std::vector<AsfLogLine>& log) {
  // Needs at least the two-byte record count. Each record is 6 bytes: a stream number in the low 7
  // bits of its first 2, then a 4-byte bitrate.
  if (object.available < kAsfObjectHeadSize + 2) return;
  const uint8_t* data = header.data() + object.offset + kAsfObjectHeadSize;
  int count = LoadLe16(data);
  if (count > kBitrateRecordLimit) count = kBitrateRecordsWhenOver;
  const std::size_t room = object.available - kAsfObjectHeadSize - 2;
  // Stops at the bytes present: with 13 bytes of room, only 2 records are logged even when the
  // count says more.
  for (int i = 0; i < count && static_cast<std::size_t>(i + 1) * 6 <= room; ++i) {
    const uint8_t* record = data + 2 + static_cast<std::size_t>(i) * 6;
    log.push_back({kReportReply, Format("Stream %d bitrate:%d", LoadLe16(record) & 0x7F,
                                        static_cast<int>(LoadLe32(record + 2)))});
  }
}

}  // namespace

// Starts after the header object's own head and records each object's index, offset, announced
// size and the part actually in the buffer. A size at or below one object head still moves the
// walk on by one head, so a size of 0 cannot loop forever.
std::vector<AsfObjectRef> WalkAsfHeader(std::span<const uint8_t> header) {
  std::vector<AsfObjectRef> objects;
  std::size_t position = kAsfHeaderObjectHeadSize;
  while (position < header.size() && header.size() - position >= kAsfObjectHeadSize) {
    AsfObjectRef object;
    object.index = LookupAsfGuid(header, position);
    object.offset = position;
    object.size = LoadLe64(header.data() + position + 16);
    const std::size_t left = header.size() - position;
    object.available = object.size < left ? static_cast<std::size_t>(object.size) : left;
    objects.push_back(object);
    // The data object's head closes the header; what follows it is not an object (a live
    // header announces a data object of size 0).
    if (object.index == kAsfData) break;
    if (object.size <= kAsfObjectHeadSize) {
      position += kAsfObjectHeadSize;
    } else if (object.size >= left) {
      break;  // the object runs to (or past) the header's end
    } else {
      position += static_cast<std::size_t>(object.size);
    }
  }
  return objects;
}

// Non-HTTP variants read totalPackets as int32, so a count of 0, or one at or above 2^31, gives
// one packet plus the header. Example: packet 8000, 100 packets and header 5000 give 805,000.
int64_t AsfContentLength(AsfVariant variant, const AsfHeaderInfo& info, std::size_t headerLength) {
  const int64_t header = static_cast<int64_t>(headerLength);
  const int64_t packet = info.packetLength;
  if (variant == AsfVariant::MmsHttp) {
    // Two 32-bit counts from the server: their product can pass the signed 64-bit range.
    const __int128 length = static_cast<__int128>(packet) * info.totalPackets + header;
    return length > INT64_MAX ? INT64_MAX : static_cast<int64_t>(length);
  }
  const int32_t total = static_cast<int32_t>(info.totalPackets);
  return total > 0 ? packet * total + header : packet + header;
}

void InterpretHeader(AsfVariant variant, std::span<uint8_t> header, AsfHeaderInfo& info,
                     std::vector<AsfLogLine>& log) {
  const std::size_t length = header.size();
  for (const AsfObjectRef& object : WalkAsfHeader(header)) {
    switch (object.index) {
      case kAsfFileProperties:
        if (uint8_t* fp = FilePropertiesData(header, object)) {
          OnFileProperties(variant, fp, info, length, log);
        }
        break;
      case kAsfStreamHeader: {
        if (variant == AsfVariant::MmsHttp) break;
        if (object.available < kAsfObjectHeadSize + kAsfGuidSize) break;
        // The stream type GUID starts the object's data; the subspan keeps the lookup inside the
        // object's available bytes.
        const int type = LookupAsfGuid(header.subspan(0, object.offset + object.available),
                                       object.offset + kAsfObjectHeadSize);
        if (type == kAsfVideoMedia) ++info.videoStreamCount;
        if (variant == AsfVariant::RtspWm) ++info.streamCount;
        break;
      }
      case kAsfStreamBitrateProperties:
        if (variant == AsfVariant::MmsTcp) OnStreamBitrates(header, object, log);
        break;
      case kAsfData:
        if (variant != AsfVariant::MmsTcp) break;
        if (uint8_t* data = DataObjectHead(header, object)) {
          // Over TCP, the data object's size becomes all packets plus its own head, and its packet
          // count is set to match.
          StoreLe64(data + kDataObjectSize,
                    static_cast<uint64_t>(info.packetLength) * info.totalPackets +
                        kAsfDataObjectHeadSize);
          StoreLe64(data + kDataTotalPackets, info.totalPackets);
        }
        break;
      default:
        break;
    }
  }
}

void FinalizeLiveHeader(std::span<uint8_t> header, const AsfHeaderInfo& info, int64_t bytesWritten,
                        uint32_t lastSendTime) {
  const int64_t headerLength = static_cast<int64_t>(header.size());
  uint64_t packets = 0;
  // Only whole packets after the header count: 1,005,000 bytes written, a 5000-byte header and a
  // packet length of 1000 give 1000.
  if (info.packetLength != 0 && bytesWritten > headerLength) {
    packets = static_cast<uint64_t>(bytesWritten - headerLength) / info.packetLength;
  }
  // lastSendTime is in milliseconds: 60,000 gives 600,000,000 units, and with a preroll of 5000
  // the send duration is 550,000,000.
  const uint64_t play = static_cast<uint64_t>(lastSendTime) * 10000ULL;
  const uint64_t prerollUnits = info.preroll * 10000ULL;
  for (const AsfObjectRef& object : WalkAsfHeader(header)) {
    if (object.index == kAsfFileProperties) {
      if (uint8_t* fp = FilePropertiesData(header, object)) {
        // A negative byte count is announced as 0 plus the trailers.
        StoreLe64(fp + kFpFileSize,
                  AnnouncedFileSize(bytesWritten > 0 ? bytesWritten : 0, info.videoStreamCount));
        StoreLe64(fp + kFpPacketCount, packets);
        StoreLe64(fp + kFpPlayDuration, play);
        // A recording shorter than the preroll would otherwise announce a negative length.
        StoreLe64(fp + kFpSendDuration, play > prerollUnits ? play - prerollUnits : 0);
        StoreLe32(fp + kFpFlags, kFlagsSeekable);
      }
    } else if (object.index == kAsfData) {
      if (uint8_t* data = DataObjectHead(header, object)) {
        StoreLe64(data + kDataObjectSize, info.packetLength * packets + kAsfDataObjectHeadSize);
        StoreLe64(data + kDataTotalPackets, packets);
      }
    }
  }
}

std::size_t AsfAnnouncedHeaderLength(std::span<const uint8_t> header) {
  // Reads the low 32 bits of the header object's size at offset 16 and adds the data object head.
  // Fewer bytes than one object head give 0.
  if (header.size() < kAsfObjectHeadSize) return 0;
  return static_cast<std::size_t>(LoadLe32(header.data() + 16)) + kAsfDataObjectHeadSize;
}

std::array<uint8_t, kSimpleIndexTrailerSize> SimpleIndexTrailer() {
  // Zero-initialised, so the file ID at 24 and the other unset bytes stay zero.
  std::array<uint8_t, kSimpleIndexTrailerSize> t{};
  const auto guid = AsfGuidBytes(kAsfSimpleIndex);
  std::copy(guid.begin(), guid.end(), t.begin());
  // The object's size field holds the trailer's own length.
  StoreLe64(t.data() + 16, kSimpleIndexTrailerSize);
  // File ID (16 zero bytes) at 24.
  StoreLe64(t.data() + 40, 10000000ULL);  // index entry time interval
  StoreLe32(t.data() + 48, 1);            // maximum packet count
  StoreLe32(t.data() + 52, 1);            // index entries count
  StoreLe32(t.data() + 56, 0);            // entry: packet number
  StoreLe16(t.data() + 60, 1);            // entry: packet count
  return t;
}

// Writes count copies back to back, starting at offset. A count of 0 or less writes nothing and
// succeeds, and the first failure stops the loop with errno set by WriteAllAt.
bool WriteIndexTrailer(int fd, int64_t offset, int count) {
  const auto trailer = SimpleIndexTrailer();
  for (int i = 0; i < count; ++i) {
    if (!WriteAllAt(fd, trailer.data(), trailer.size(), offset)) return false;
    offset += static_cast<int64_t>(trailer.size());
  }
  return true;
}

}  // namespace kestrix
