/*
 * Turns a parsed stream description into the RealMedia file header, writes packet and index
 * objects, and reads the frames a Real server interleaves. BuildRealHeader evaluates each present
 * stream's rule book, builds the subscription text, picks type data through SelectTypeData and
 * combines per-stream figures into the PROP values. It serializes the header once to learn its
 * length and set dataOffset. Once the packet data's length is known, PlaceRealData updates offsets
 * and sizes; the header is then serialized again and RealIndexObjects follow the data. Every
 * integer is written big-endian.
 */
#include "streaming/real_media.h"

#include <algorithm>

namespace kestrix {

namespace {

void PutU8(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
}
void PutU16(std::string& out, uint32_t v) {
  PutU8(out, v >> 8);
  PutU8(out, v);
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v);
}
// Every object starts with the same 10 bytes: the four-character id, a 32-bit size that counts
// these bytes, and a 16-bit version 0.
void PutId(std::string& out, const char* id, uint32_t size) {
  out.append(id, 4);
  PutU32(out, size);
  PutU16(out, 0);
}
// No bounds check here; callers first confirm that at + 2 bytes exist (at + 4 for GetU32).
uint32_t GetU16(std::string_view s, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 8) |
         static_cast<unsigned char>(s[at + 1]);
}
uint32_t GetU32(std::string_view s, std::size_t at) {
  return (GetU16(s, at) << 16) | GetU16(s, at + 2);
}
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
// Texts of the header objects carry 8- or 16-bit lengths.
std::string Cut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, max));
}

}  // namespace

// An MLTI value holds "MLTI", a 16-bit rule count, one 16-bit block index per rule, a 16-bit block
// count, then blocks each led by a 32-bit length. Only the first chosen rule counts: with rules
// {1} and indices [0, 1], block 0 is skipped by its length and block 1 returned. Any short or
// inconsistent field gives empty data.
std::string SelectTypeData(std::string_view opaque, const std::vector<uint32_t>& rules) {
  if (!StartsWith(opaque, "MLTI")) return std::string(opaque);
  if (rules.empty() || opaque.size() < 6) return {};
  const uint32_t ruleCount = GetU16(opaque, 4);
  const uint32_t rule = rules.front();
  // The size check covers the index table and the block count read just after it.
  if (rule >= ruleCount || opaque.size() < 6 + 2 * static_cast<std::size_t>(ruleCount) + 2) {
    return {};
  }
  const uint32_t block = GetU16(opaque, 6 + 2 * rule);
  std::size_t at = 6 + 2 * static_cast<std::size_t>(ruleCount);
  const uint32_t blockCount = GetU16(opaque, at);
  at += 2;
  if (block >= blockCount) return {};
  for (uint32_t i = 0;; ++i) {
    if (at + 4 > opaque.size()) return {};
    const uint32_t length = GetU32(opaque, at);
    at += 4;
    // Comparing with the remaining size rather than computing at + length keeps the check from
    // wrapping.
    if (length > opaque.size() - at) return {};
    if (i == block) return std::string(opaque.substr(at, length));
    at += length;
  }
}

// Table places with no stream section are skipped. Live streams are evaluated at the caller's
// limit and on-demand ones at kOnDemandBandwidthBytes; both are bytes per second and are turned
// into the bits per second rule books use, e.g. 125000000 * 8 = 1000000000.
std::optional<RealHeaderBuild> BuildRealHeader(const StreamDescription& d, int64_t bandLimitWidth) {
  std::vector<const StreamInfo*> streams;
  for (const StreamInfo& s : d.streams) {
    if (s.present) streams.push_back(&s);
  }
  if (streams.empty()) return std::nullopt;
  if (streams.size() == 1 && StartsWith(streams.front()->mimeType, "application")) {
    return std::nullopt;
  }
  RealHeaderBuild out;
  out.live = d.live != 0;
  const int64_t bandwidth = (out.live ? bandLimitWidth : kOnDemandBandwidthBytes) * 8;
  RealMediaHeader& h = out.header;
  std::string rulesText;
  bool firstPacketSize = true;
  for (const StreamInfo* s : streams) {
    const std::vector<uint32_t> rules = EvaluateRuleBook(s->ruleBook, bandwidth);
    for (uint32_t r : rules) {
      // Each chosen rule adds "stream=N;rule=R,"; the last comma is removed below, giving for
      // example "Subscribe: stream=0;rule=0,stream=1;rule=2".
      rulesText += "stream=" + std::to_string(s->streamId) + ";rule=" + std::to_string(r) + ",";
    }
    RealMediaStream m;
    m.number = static_cast<uint16_t>(s->streamId);
    m.maxBitRate = s->maxBitRate;
    m.avgBitRate = s->avgBitRate;
    m.maxPacketSize = s->maxPacketSize;
    m.avgPacketSize = s->avgPacketSize;
    m.startTime = s->startTime;
    m.preroll = s->preroll;
    m.duration = s->duration;
    // Names and MIME types are cut to 255 bytes because MDPR stores their lengths in one byte; the
    // CONT texts below use two.
    m.name = Cut(s->streamName, 255);
    m.mimeType = Cut(s->mimeType, 255);
    m.typeData = SelectTypeData(s->opaqueData, rules);
    if (out.live) {
      if (m.duration == 0) {
        m.startTime = 0;
        m.duration = kLiveDefaultDuration;
      }
      if (StartsWith(m.name, "Audio Stream")) m.mimeType = "audio/x-pn-realaudio";
      if (StartsWith(m.name, "Video Stream")) m.mimeType = "video/x-pn-realvideo";
    }
    h.maxBitRate += m.maxBitRate;
    h.avgBitRate += m.avgBitRate;
    h.maxPacketSize = std::max(h.maxPacketSize, m.maxPacketSize);
    // A running pairwise mean rather than a true mean: 100, 200 and 400 give 100, then 150, then
    // 275.
    h.avgPacketSize = firstPacketSize ? m.avgPacketSize : (h.avgPacketSize + m.avgPacketSize) / 2;
    firstPacketSize = false;
    h.duration = std::max(h.duration, m.duration);
    h.preroll = std::max(h.preroll, m.preroll);
    h.streams.push_back(std::move(m));
  }
  if (out.live && h.duration == 0) h.duration = kLiveDefaultDuration;
  if (!rulesText.empty()) rulesText.pop_back();
  out.subscription = "Subscribe: " + rulesText;
  h.title = Cut(d.title, 65535);
  h.author = Cut(d.author, 65535);
  h.copyright = Cut(d.copyright, 65535);
  h.comment = Cut(d.abstract, 65535);
  for (RealMediaStream& m : h.streams) {
    // Streams still without a duration, which can only happen on demand, take the longest one.
    if (m.duration == 0) m.duration = h.duration;
  }
  h.streamCount = static_cast<uint16_t>(h.streams.size());
  // .RMF, PROP, CONT, the MDPRs and DATA.
  h.headerCount = static_cast<uint32_t>(h.streams.size()) + 4;
  // DATA forms the last 18 bytes of the serialized header, so its length minus 18 is where DATA
  // starts.
  h.dataOffset = static_cast<uint32_t>(SerializeRealHeader(h).size()) - 18;
  return out;
}

std::string SerializeRealHeader(const RealMediaHeader& h) {
  std::string out;
  // Object sizes: .RMF 18, PROP 50 (10 + nine u32 + two u16), CONT 18 plus its texts, MDPR 46 plus
  // name, MIME type and type data. DATA is 18 until PlaceRealData adds the packet bytes.
  PutId(out, ".RMF", 18);
  PutU32(out, 0);
  PutU32(out, h.headerCount);
  PutId(out, "PROP", 50);
  for (uint32_t v : {h.maxBitRate, h.avgBitRate, h.maxPacketSize, h.avgPacketSize, h.packetCount,
                     h.duration, h.preroll, h.indexOffset, h.dataOffset}) {
    PutU32(out, v);
  }
  PutU16(out, h.streamCount);
  PutU16(out, h.flags);
  PutId(out, "CONT",
        static_cast<uint32_t>(18 + h.title.size() + h.author.size() + h.copyright.size() +
                              h.comment.size()));
  for (const std::string* text : {&h.title, &h.author, &h.copyright, &h.comment}) {
    PutU16(out, static_cast<uint32_t>(text->size()));
    out += *text;
  }
  for (const RealMediaStream& m : h.streams) {
    PutId(out, "MDPR",
          static_cast<uint32_t>(46 + m.name.size() + m.mimeType.size() + m.typeData.size()));
    PutU16(out, m.number);
    for (uint32_t v : {m.maxBitRate, m.avgBitRate, m.maxPacketSize, m.avgPacketSize, m.startTime,
                       m.preroll, m.duration}) {
      PutU32(out, v);
    }
    PutU8(out, static_cast<uint32_t>(m.name.size()));
    out += m.name;
    PutU8(out, static_cast<uint32_t>(m.mimeType.size()));
    out += m.mimeType;
    PutU32(out, static_cast<uint32_t>(m.typeData.size()));
    out += m.typeData;
  }
  PutId(out, "DATA", h.dataSize);
  PutU32(out, h.dataPacketCount);
  PutU32(out, 0);
  return out;
}

// headerLength includes DATA's 18-byte head, so the index follows the header plus the packets. For
// example, headerLength 500 and dataLength 10000 give dataOffset 482, indexOffset 10500 and
// dataSize 10018.
void PlaceRealData(RealMediaHeader& h, uint32_t headerLength, uint32_t dataLength,
                   uint32_t packetCount) {
  h.dataOffset = headerLength - 18;
  h.flags = 3;
  h.indexOffset = headerLength + dataLength;
  h.dataSize = dataLength + 18;
  h.packetCount = packetCount;
  h.dataPacketCount = packetCount;
}

// Each INDX object is 20 bytes with zero entries, and its last field points at the next one. With
// offset 1000 and two streams the fields are 1020, then 0 for the last.
std::string RealIndexObjects(const RealMediaHeader& h, uint32_t offset) {
  std::string out;
  for (std::size_t i = 0; i < h.streams.size(); ++i) {
    const bool last = i + 1 == h.streams.size();
    PutId(out, "INDX", 20);
    PutU32(out, 0);
    PutU16(out, h.streams[i].number);
    PutU32(out, last ? 0 : offset + static_cast<uint32_t>(20 * (i + 1)));
  }
  return out;
}

std::string RealPacketHeader(uint16_t payloadLength, uint16_t stream, uint32_t timestamp,
                             bool keyFrame) {
  std::string out;
  PutU16(out, 0);
  // The length counts the 12-byte header too; payloadLength must stay at or below 0xFFFF - 12,
  // which ParseRealFrame enforces.
  PutU16(out, static_cast<uint32_t>(payloadLength) + kRealPacketHeaderSize);
  PutU16(out, stream);
  PutU32(out, timestamp);
  PutU8(out, 0);
  PutU8(out, keyFrame ? 2 : 0);
  return out;
}

// A frame that is too short or too large comes back as Kind::Bad. The four-byte minimum covers
// bytes 1 and 2 read for the end-of-stream test.
RealFrame ParseRealFrame(std::string_view f, uint32_t maxPacketSize) {
  RealFrame out;
  if (f.size() < 4) return out;
  std::size_t at = 0;
  const auto flags = static_cast<unsigned char>(f[0]);
  if (flags != 0x40 && flags != 0x42) {
    const uint32_t type = GetU16(f, 1);
    if ((flags == 0x86 || flags == 0x82) && type == 0xFF06) {
      out.kind = RealFrame::Kind::EndOfStream;
      out.stream = flags == 0x86 ? 1 : 0;
      return out;
    }
    // A longer head: its first nine bytes are skipped and the packet's own flags follow.
    at = 9;
  }
  constexpr std::size_t kHead = 10;  // flags, sequence u16, rule flags, time stamp u32, rule u16
  if (f.size() < at + kHead) return out;
  const auto packetFlags = static_cast<unsigned char>(f[at]);
  const std::size_t payload = f.size() - at - kHead;
  // The description's MaxPacketSize is its largest payload; only a bigger one is refused.
  if (payload > maxPacketSize || payload > 0xFFFF - kRealPacketHeaderSize) return out;
  out.kind = RealFrame::Kind::Media;
  // Bit 1 of the packet flags selects stream 0 or 1, and a clear bit 0 in the rule-flags byte
  // marks a key frame. A 30-byte frame starting with 0x40 has its payload at offset 10 with length
  // 20.
  out.stream = static_cast<uint16_t>((packetFlags >> 1) & 1);
  out.keyFrame = (static_cast<unsigned char>(f[at + 3]) & 1) == 0;
  out.timestamp = GetU32(f, at + 4);
  out.payloadOffset = at + kHead;
  out.payloadLength = payload;
  return out;
}

}  // namespace kestrix
