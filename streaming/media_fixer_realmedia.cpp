#include "streaming/media_fixer_realmedia.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "streaming/media_fixer_io.h"

namespace kestrix {

namespace {

constexpr std::size_t kRmfSize = 18;
constexpr std::size_t kObjectHeadSize = 10;  // id, size, version
constexpr std::size_t kPropSize = 50;
constexpr std::size_t kDataHeadSize = 18;
constexpr std::size_t kIndexHeadSize = 20;
constexpr uint32_t kIndexInterval = 1000;  // milliseconds between index entries
// Header objects larger than this are taken as damage, not read into memory.
constexpr uint32_t kMaxHeaderObject = 4 * 1024 * 1024;

uint32_t FourCc(const char (&id)[5]) {
  return LoadBe32(reinterpret_cast<const uint8_t*>(id));
}

// A bounded reader over one header object's bytes.
class ObjectReader {
 public:
  explicit ObjectReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  uint16_t U16() { return Take(2) ? LoadBe16(bytes_.data() + at_ - 2) : 0; }
  uint32_t U32() { return Take(4) ? LoadBe32(bytes_.data() + at_ - 4) : 0; }
  uint8_t U8() { return Take(1) ? bytes_[at_ - 1] : 0; }
  std::vector<uint8_t> Bytes(std::size_t n) {
    if (!Take(n)) return {};
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(at_ - n),
            bytes_.begin() + static_cast<std::ptrdiff_t>(at_)};
  }
  std::string Text(std::size_t n) {
    std::vector<uint8_t> b = Bytes(n);
    return {b.begin(), b.end()};
  }

 private:
  bool Take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }
  std::span<const uint8_t> bytes_;
  std::size_t at_ = kObjectHeadSize;
  bool ok_ = true;
};

class ObjectWriter {
 public:
  explicit ObjectWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    uint8_t b[2];
    StoreBe16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    StoreBe32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void Head(uint32_t id, uint32_t size) {
    U32(id);
    U32(size);
    U16(0);
  }

 private:
  std::vector<uint8_t>& out_;
};

bool ParseProps(std::span<const uint8_t> object, RmFixHeader& h) {
  ObjectReader r(object);
  h.maxBitRate = r.U32();
  h.avgBitRate = r.U32();
  h.maxPacketSize = r.U32();
  h.avgPacketSize = r.U32();
  h.packetCount = r.U32();
  h.duration = r.U32();
  h.preroll = r.U32();
  h.indexOffset = r.U32();
  h.dataOffset = r.U32();
  h.streamCount = r.U16();
  h.flags = r.U16();
  return h.hasProps = r.ok();
}

void ParseContent(std::span<const uint8_t> object, RmFixHeader& h) {
  ObjectReader r(object);
  std::string title = r.Text(r.U16());
  std::string author = r.Text(r.U16());
  std::string copyright = r.Text(r.U16());
  std::string comment = r.Text(r.U16());
  if (!r.ok()) return;  // a damaged description is left out rather than guessed at
  h.title = title;
  h.author = author;
  h.copyright = copyright;
  h.comment = comment;
}

bool ParseStream(std::span<const uint8_t> object, RmStreamProps& s) {
  ObjectReader r(object);
  s.streamNumber = r.U16();
  s.maxBitRate = r.U32();
  s.avgBitRate = r.U32();
  s.maxPacketSize = r.U32();
  s.avgPacketSize = r.U32();
  s.startTime = r.U32();
  s.preroll = r.U32();
  s.duration = r.U32();
  s.name = r.Text(r.U8());
  s.mimeType = r.Text(r.U8());
  s.typeData = r.Bytes(r.U32());
  return r.ok();
}

// Reads ".RMF" and the header objects up to "DATA". The walk ends at "DATA" whatever the
// header count says: a count of zero (an interrupted recording) or one too large must neither
// refuse the file nor read packets as header objects.
FixMessage ReadHeader(FixSource& src, RmFixHeader& h) {
  std::array<uint8_t, kRmfSize> rmf{};
  if (src.Read(0, rmf) < kRmfSize || LoadBe32(rmf.data()) != FourCc(".RMF")) {
    return FixMessage::kNotRealMedia;
  }
  h.fileVersion = LoadBe32(rmf.data() + 10);
  uint32_t rmfSize = LoadBe32(rmf.data() + 4);
  int64_t pos = rmfSize >= kRmfSize && rmfSize <= 64 ? rmfSize : kRmfSize;
  std::vector<uint8_t> object;
  while (true) {
    std::array<uint8_t, kDataHeadSize> head{};
    std::size_t got = src.Read(pos, head);
    if (got < kObjectHeadSize) break;
    uint32_t id = LoadBe32(head.data());
    uint32_t size = LoadBe32(head.data() + 4);
    if (id == FourCc("DATA")) {
      if (got < kDataHeadSize) break;
      h.hasData = true;
      h.dataPosition = pos;
      h.dataSize = size;
      h.dataPacketCount = LoadBe32(head.data() + 10);
      h.nextDataHeader = LoadBe32(head.data() + 14);
      break;
    }
    if (size < kObjectHeadSize || size > src.Size() - pos) break;
    bool wanted = id == FourCc("PROP") || id == FourCc("CONT") || id == FourCc("MDPR");
    if (wanted) {
      if (size > kMaxHeaderObject) return FixMessage::kHeaderError;
      object.resize(size);
      src.Read(pos, object);
      if (id == FourCc("PROP")) {
        if (!ParseProps(object, h)) return FixMessage::kHeaderError;
      } else if (id == FourCc("CONT")) {
        ParseContent(object, h);
      } else if (h.streams.size() < kMaxRmStreams) {
        RmStreamProps s;
        if (!ParseStream(object, s)) return FixMessage::kHeaderError;
        h.streams.push_back(std::move(s));
      }
    }
    pos += size;
  }
  if (!h.hasProps || h.streamCount >= 9 || !h.hasData) return FixMessage::kHeaderError;
  return FixMessage::kNone;
}

struct PacketHead {
  uint16_t version = 0, length = 0, stream = 0;
  uint32_t timeStamp = 0;
  uint8_t flags = 0;
};

PacketHead ParsePacketHead(const uint8_t* p) {
  return {LoadBe16(p), LoadBe16(p + 2), LoadBe16(p + 4), LoadBe32(p + 6), p[11]};
}

struct StreamState {
  uint32_t lastTime = 0;
  int64_t firstTime = -1;
  uint32_t packets = 0;
  bool indexed = false;
  uint32_t lastIndexTime = 0;
  std::vector<uint8_t> index;
};

// The packet walk over the source's data: which packet to take next, and where the search for
// the next one resumes after damage.
class RmPacketWalk {
  static constexpr int kLookAhead = 256;

 public:
  RmPacketWalk(FixSource& src, std::size_t streamCount, const std::array<StreamState, 8>& streams)
      : src_(src), streamCount_(streamCount), streams_(streams) {}

  bool Head(int64_t pos, PacketHead& head) {
    uint8_t b[kRmPacketHeaderSize];
    if (src_.Read(pos, b) < kRmPacketHeaderSize) return false;
    head = ParsePacketHead(b);
    return true;
  }
  // The shape of a packet header: version 0, a length that holds the header and fits the file,
  // a known stream, and flags of at most 7.
  bool Shaped(int64_t pos, const PacketHead& h) const {
    return Formed(h) && h.length <= src_.Size() - pos;
  }
  bool Formed(const PacketHead& h) const {
    return h.version == 0 && h.length >= kRmPacketHeaderSize && h.stream < streamCount_ &&
           h.flags <= 7;
  }
  bool InOrder(const PacketHead& h) const { return h.timeStamp >= streams_[h.stream].lastTime; }
  bool IndexAt(int64_t pos) {
    uint8_t b[4];
    return src_.Read(pos, b) == 4 && LoadBe32(b) == FourCc("INDX");
  }
  bool EndAt(int64_t pos) { return src_.Size() - pos < 12 || IndexAt(pos); }

  // The time of the next packet of `stream` at `after` or later, following the packets from
  // `pos`; `after` + 2 when none follows soon.
  uint32_t NextTimeOf(uint16_t stream, int64_t pos, uint32_t after) {
    for (int i = 0; i < kLookAhead; ++i) {
      PacketHead h;
      if (!Head(pos, h) || !Shaped(pos, h)) break;
      if (h.stream == stream && h.timeStamp >= after) return h.timeStamp;
      pos += h.length;
    }
    return after + 2;
  }

  // The first position from `from` that holds a packet in time order whose successor begins
  // as a packet too (or is the end of the data): a run of damaged bytes of any length is passed
  // over and every packet behind it is kept. A packet whose successor is damaged as well is
  // taken when no better-founded packet begins inside it.
  int64_t FindNext(int64_t from) {
    int64_t single = -1, singleEnd = 0;
    for (int64_t p = from; src_.Size() - p >= 12; ++p) {
      PacketHead h;
      if (!Head(p, h) || !Shaped(p, h) || !InOrder(h)) continue;
      int64_t next = p + h.length;
      PacketHead n;
      // The successor may be cut off by the end of the file.
      if (EndAt(next) || (Head(next, n) && Formed(n))) {
        return single >= 0 && singleEnd <= p ? single : p;
      }
      if (single < 0) {
        single = p;
        singleEnd = next;
      }
    }
    return single;
  }

 private:
  FixSource& src_;
  std::size_t streamCount_;
  const std::array<StreamState, 8>& streams_;
};

void AddIndexEntry(StreamState& s, uint32_t time, int64_t offset) {
  if (s.index.size() / kRmIndexEntrySize >= kMaxRmIndexEntries) return;  // the buffer is full
  uint8_t e[kRmIndexEntrySize];
  StoreBe16(e, 0);
  StoreBe32(e + 2, time);
  StoreBe32(e + 6, static_cast<uint32_t>(offset));
  StoreBe32(e + 10, s.packets);
  s.index.insert(s.index.end(), e, e + kRmIndexEntrySize);
  s.indexed = true;
  s.lastIndexTime = time;
}

struct RmCopy {
  std::array<StreamState, 8> streams;
  uint32_t total = 0;
  int64_t packetBytes = 0;
};

bool CopyPackets(FixSource& src, FixDestination& dst, int64_t pos, std::size_t streamCount,
                 RmCopy& copy, FixControl& control, FixOutcome& outcome) {
  RmPacketWalk walk(src, streamCount, copy.streams);
  std::vector<uint8_t> packet;
  while (!control.cancel.load() && src.Size() - pos >= 12 && !walk.IndexAt(pos)) {
    control.progress = static_cast<int>(pos * 100 / src.Size());
    PacketHead h;
    walk.Head(pos, h);
    if (!walk.Shaped(pos, h)) {
      int64_t next = walk.FindNext(pos + 1);
      int64_t end = next < 0 ? src.Size() : next;
      outcome.bytesSkipped += end - pos;
      ++outcome.packetsDropped;
      if (next < 0) break;
      pos = next;
      continue;
    }
    packet.resize(h.length);
    src.Read(pos, packet);
    StreamState& s = copy.streams[h.stream];
    int64_t at = dst.Position();
    if (walk.InOrder(h)) {
      if (s.firstTime < 0) s.firstTime = h.timeStamp;
      s.lastTime = h.timeStamp;
      if (!s.indexed || h.timeStamp > s.lastIndexTime + kIndexInterval) {
        AddIndexEntry(s, h.timeStamp, at);
      }
    } else {
      // A packet out of time order keeps its bytes but is given the time halfway between the
      // stream's last one and its next in-order one: players refuse a stream whose times go
      // backwards, and halfway restores a lost frame time between two intact neighbours (or
      // the shared time of a frame's parts). It does not enter the index.
      uint32_t next = walk.NextTimeOf(h.stream, pos + h.length, s.lastTime);
      s.lastTime += (next - s.lastTime) / 2;
      StoreBe32(packet.data() + 6, s.lastTime);
    }
    ++s.packets;
    ++copy.total;
    copy.packetBytes += h.length;
    if (!dst.Append(packet)) return false;
    ++outcome.packetsWritten;
    pos += h.length;
  }
  if (src.Size() - pos > 0 && !control.cancel.load() && !walk.IndexAt(pos)) {
    outcome.bytesSkipped += src.Size() - pos;  // a packet cut off by the end of the file
  }
  return true;
}

bool WriteIndexes(FixDestination& dst, const RmFixHeader& h, const RmCopy& copy) {
  for (std::size_t i = 0; i < h.streams.size(); ++i) {
    uint16_t number = h.streams[i].streamNumber;
    static const std::vector<uint8_t> kNone;
    const std::vector<uint8_t>& entries = number < 8 ? copy.streams[number].index : kNone;
    uint32_t count = static_cast<uint32_t>(entries.size() / kRmIndexEntrySize);
    // The object's size covers its entries, so that readers that step over objects by their
    // size land on the next one.
    uint32_t size = static_cast<uint32_t>(kIndexHeadSize + entries.size());
    uint32_t next = i + 1 == h.streams.size() ? 0 : static_cast<uint32_t>(dst.Position() + size);
    std::vector<uint8_t> out;
    ObjectWriter w(out);
    w.Head(FourCc("INDX"), size);
    w.U32(count);
    w.U16(number);
    w.U32(next);
    w.Bytes(entries);
    if (!dst.Append(out)) return false;
  }
  return true;
}

void CorrectHeader(RmFixHeader& h, const RmCopy& copy, uint32_t indexOffset) {
  uint32_t longest = 0;
  for (RmStreamProps& s : h.streams) {
    if (s.streamNumber >= 8 || copy.streams[s.streamNumber].firstTime < 0) continue;
    const StreamState& st = copy.streams[s.streamNumber];
    s.startTime = static_cast<uint32_t>(st.firstTime);
    s.duration = st.lastTime - static_cast<uint32_t>(st.firstTime);
    longest = std::max(longest, s.duration);
  }
  h.duration = longest;
  h.packetCount = copy.total;
  h.indexOffset = indexOffset;
  h.dataPacketCount = copy.total;
  h.dataSize = static_cast<uint32_t>(kDataHeadSize + copy.packetBytes);
  h.nextDataHeader = 0;
}

}  // namespace

std::vector<uint8_t> SerializeRmHeader(RmFixHeader& h) {
  // Every stream without a duration gets the file's.
  for (RmStreamProps& s : h.streams) {
    if (s.duration == 0) s.duration = h.duration;
  }
  h.streamCount = static_cast<uint16_t>(h.streams.size());
  std::vector<uint8_t> out;
  ObjectWriter w(out);
  w.Head(FourCc(".RMF"), kRmfSize);
  w.U32(h.fileVersion);
  w.U32(static_cast<uint32_t>(h.streams.size() + 4));  // "PROP", "CONT", each "MDPR", + 2
  std::size_t propAt = out.size();
  w.Head(FourCc("PROP"), kPropSize);
  out.resize(propAt + kPropSize);  // filled below, once the data offset is known
  w.Head(FourCc("CONT"), static_cast<uint32_t>(18 + h.title.size() + h.author.size() +
                                               h.copyright.size() + h.comment.size()));
  for (const std::string* t : {&h.title, &h.author, &h.copyright, &h.comment}) {
    w.U16(static_cast<uint16_t>(t->size()));
    w.Text(*t);
  }
  for (const RmStreamProps& s : h.streams) {
    w.Head(FourCc("MDPR"),
           static_cast<uint32_t>(46 + s.name.size() + s.mimeType.size() + s.typeData.size()));
    w.U16(s.streamNumber);
    for (uint32_t v : {s.maxBitRate, s.avgBitRate, s.maxPacketSize, s.avgPacketSize, s.startTime,
                       s.preroll, s.duration}) {
      w.U32(v);
    }
    w.U8(static_cast<uint8_t>(s.name.size()));
    w.Text(s.name);
    w.U8(static_cast<uint8_t>(s.mimeType.size()));
    w.Text(s.mimeType);
    w.U32(static_cast<uint32_t>(s.typeData.size()));
    w.Bytes(s.typeData);
  }
  h.dataOffset = static_cast<uint32_t>(out.size());
  w.Head(FourCc("DATA"), h.dataSize);
  w.U32(h.dataPacketCount);
  w.U32(h.nextDataHeader);

  std::vector<uint8_t> prop;
  ObjectWriter p(prop);
  p.Head(FourCc("PROP"), kPropSize);
  for (uint32_t v : {h.maxBitRate, h.avgBitRate, h.maxPacketSize, h.avgPacketSize, h.packetCount,
                     h.duration, h.preroll, h.indexOffset, h.dataOffset}) {
    p.U32(v);
  }
  p.U16(h.streamCount);
  p.U16(h.flags);
  std::copy(prop.begin(), prop.end(), out.begin() + static_cast<std::ptrdiff_t>(propAt));
  return out;
}

FixOutcome RepairRealMedia(const std::string& source, const std::string& destination,
                           FixControl& control) {
  FixOutcome outcome;
  FixSource src;
  if (!src.Open(source)) {
    outcome.message = FixMessage::kCannotOpenRead;
    return outcome;
  }
  RmFixHeader header;
  if (FixMessage m = ReadHeader(src, header); m != FixMessage::kNone) {
    outcome.message = m;
    return outcome;
  }
  FixDestination dst;
  if (!dst.Create(destination)) {
    outcome.message = FixMessage::kCannotCreateSave;
    return outcome;
  }
  int64_t packetsStart = header.dataPosition + static_cast<int64_t>(kDataHeadSize);
  std::vector<uint8_t> bytes = SerializeRmHeader(header);
  RmCopy copy;
  bool written = dst.Append(bytes) &&
                 CopyPackets(src, dst, packetsStart, header.streams.size(), copy, control, outcome);
  uint32_t indexOffset = static_cast<uint32_t>(dst.Position());
  written = written && WriteIndexes(dst, header, copy);
  if (written) {
    CorrectHeader(header, copy, indexOffset);
    written = dst.WriteAt(0, SerializeRmHeader(header));
  }
  EndFix(dst, written, control, outcome);
  return outcome;
}

}  // namespace kestrix
