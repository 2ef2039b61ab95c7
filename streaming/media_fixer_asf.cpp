#include "streaming/media_fixer_asf.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "streaming/asf_guid.h"
#include "streaming/asf_header.h"
#include "streaming/asf_packet.h"
#include "streaming/media_fixer_io.h"

namespace kestrix {

namespace {

// Error correction flags 0x82 with its two bytes of zero: how every stored packet begins.
bool PacketStart(std::span<const uint8_t> p) {
  return p.size() >= 3 && p[0] == 0x82 && p[1] == 0 && p[2] == 0;
}

// Makes `packet` (exactly the packet length) a clean copy: its padding zeroed and its times
// rebased by `firstSend` (when known; the first good packet sets it). False when it is no
// packet: a wrong start, a head or payloads that do not parse, a length or padding past its end.
bool CleanPacket(std::span<uint8_t> packet, int64_t& firstSend, uint32_t& sendTime) {
  if (!PacketStart(packet)) return false;
  AsfPacketHead head;
  if (ParseAsfPacketHead(packet, head) != AsfParse::Ok) return false;
  std::size_t end = packet.size();
  if (head.packetLengthSize > 0) {
    end = head.packetLength;
  } else if (head.paddingSize > 0) {
    end = head.padding <= packet.size() ? packet.size() - head.padding : 0;
  }
  // A packet with neither field is full: it has no padding to cut off.
  if (end < head.payloadsOffset || end > packet.size()) return false;
  uint32_t delta = firstSend < 0 ? head.sendTime : static_cast<uint32_t>(firstSend);
  if (!RebaseAsfPacketTimes(packet, delta, sendTime)) return false;
  if (firstSend < 0) firstSend = delta;
  std::fill(packet.begin() + static_cast<std::ptrdiff_t>(end), packet.end(), 0);
  return true;
}

class AsfPacketWalk {
 public:
  AsfPacketWalk(FixSource& src, uint32_t packetLength) : src_(src), length_(packetLength) {}

  // The index object that ends the data of a complete file.
  bool IndexAt(int64_t pos) {
    uint8_t guid[kAsfGuidSize];
    return src_.Read(pos, guid) == kAsfGuidSize && LookupAsfGuid(guid, 0) == kAsfSimpleIndex;
  }
  bool Whole(int64_t pos) { return src_.Size() - pos >= length_; }

  // The next position from `from` where a packet parses and is followed by the start of
  // another, by the index or by the end of the file: damaged bytes of any length (not only
  // whole packets) are passed over and the packets behind them kept. A packet whose successor
  // is damaged as well is taken when no better-founded packet begins inside it.
  int64_t FindNext(int64_t from, int64_t firstSend) {
    std::vector<uint8_t> candidate(length_);
    uint8_t start[3];
    int64_t single = -1;
    for (int64_t p = from; Whole(p); ++p) {
      if (src_.Read(p, start) < 3 || !PacketStart(start)) continue;
      src_.Read(p, candidate);
      int64_t first = firstSend;
      uint32_t send = 0;
      if (!CleanPacket(candidate, first, send)) continue;
      int64_t next = p + length_;
      if (!Whole(next) || IndexAt(next) || (src_.Read(next, start) == 3 && PacketStart(start))) {
        return single >= 0 && single + length_ <= p ? single : p;
      }
      if (single < 0) single = p;
    }
    return single;
  }

 private:
  FixSource& src_;
  uint32_t length_;
};

struct AsfCopy {
  int64_t packets = 0;
  uint32_t lastSend = 0;
};

bool CopyPackets(FixSource& src, FixDestination& dst, int64_t pos, const AsfHeaderInfo& info,
                 AsfCopy& copy, FixControl& control, FixOutcome& outcome) {
  const uint32_t length = info.packetLength;
  const int64_t expected = std::max<int64_t>(1, src.Size() / length);
  AsfPacketWalk walk(src, length);
  std::vector<uint8_t> packet(length);
  int64_t firstSend = -1;
  int64_t done = 0;
  while (!control.cancel.load() && walk.Whole(pos) && !walk.IndexAt(pos)) {
    control.progress = static_cast<int>(std::min<int64_t>(100, done * 100 / expected));
    src.Read(pos, packet);
    uint32_t send = 0;
    if (!CleanPacket(packet, firstSend, send)) {
      int64_t next = walk.FindNext(pos + 1, firstSend);
      int64_t end = next < 0 ? src.Size() : next;
      outcome.bytesSkipped += end - pos;
      outcome.packetsDropped += std::max<int64_t>(1, (end - pos) / length);
      done += std::max<int64_t>(1, (end - pos) / length);
      if (next < 0) return true;
      pos = next;
      continue;
    }
    if (!dst.Append(packet)) return false;
    copy.lastSend = std::max(copy.lastSend, send);
    ++copy.packets;
    ++done;
    ++outcome.packetsWritten;
    pos += length;
  }
  if (!control.cancel.load() && !walk.Whole(pos) && src.Size() > pos && !walk.IndexAt(pos)) {
    outcome.bytesSkipped += src.Size() - pos;  // a packet cut off by the end of the file
    ++outcome.packetsDropped;
  }
  return true;
}

}  // namespace

FixOutcome RepairAsf(const std::string& source, const std::string& destination,
                     FixControl& control) {
  FixOutcome outcome;
  FixSource src;
  if (!src.Open(source)) {
    outcome.message = FixMessage::kCannotOpenRead;
    return outcome;
  }
  FixDestination dst;
  if (!dst.Create(destination)) {
    outcome.message = FixMessage::kCannotOpenWrite;
    return outcome;
  }
  std::vector<uint8_t> header(kAsfHeaderObjectHeadSize);
  uint64_t headerLength = 0;
  if (src.Read(0, header) == header.size() && LookupAsfGuid(header, 0) == kAsfHeader) {
    uint64_t objectSize = LoadLeN(header.data() + 16, 8);
    if (objectSize < kMaxAsfFixHeader) headerLength = objectSize + kAsfDataObjectHeadSize;
  }
  if (headerLength <= kAsfHeaderObjectHeadSize || headerLength >= kMaxAsfFixHeader) {
    outcome.message = FixMessage::kHeaderError;
    return outcome;
  }
  header.resize(headerLength);
  std::vector<uint8_t> interpreted(header.size());
  AsfHeaderInfo info;
  std::vector<AsfLogLine> log;
  if (src.Read(0, header) == header.size()) {
    interpreted = header;
    InterpretHeader(AsfVariant::MmsTcp, interpreted, info, log);
  }
  // Without a data object at the header's end the packets cannot be found; a packet length of
  // 0 would never advance.
  bool dataFollows = LookupAsfGuid(header, headerLength - kAsfDataObjectHeadSize) == kAsfData;
  if (!dataFollows || info.packetLength == 0 || info.packetLength >= kMaxAsfFixPacket) {
    outcome.message = FixMessage::kHeaderError;
    return outcome;
  }
  for (const AsfLogLine& line : log) {
    if (line.text.rfind("Stream ", 0) == 0) outcome.log.push_back(line.text);
  }

  AsfCopy copy;
  bool written = dst.Append(header) && CopyPackets(src, dst, static_cast<int64_t>(headerLength),
                                                   info, copy, control, outcome);
  const auto trailer = SimpleIndexTrailer();
  for (int i = 0; written && i < info.videoStreamCount; ++i) written = dst.Append(trailer);
  if (written) {
    // The header as the source has it, announcing what was written: its size, its packets,
    // and a play time from the last send time plus the preroll.
    int64_t bytes = static_cast<int64_t>(headerLength) + copy.packets * info.packetLength;
    FinalizeLiveHeader(header, info, bytes, copy.lastSend + static_cast<uint32_t>(info.preroll));
    written = dst.WriteAt(0, header);
  }
  EndFix(dst, written, control, outcome);
  return outcome;
}

}  // namespace kestrix
