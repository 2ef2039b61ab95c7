/*
 * Tests ASF header handling: GUID table lookup, the walk over header objects, and InterpretHeader.
 * InterpretHeader fills AsfHeaderInfo, appends log lines by kind and, for MMS over TCP, rewrites
 * size and count fields in place. The tests also cover the content length rules, finalising a live
 * header and the 62-byte simple index trailer. HeaderBuilder makes synthetic headers object by
 * object, and Build wraps them in a header object head and a data object head. Find and Texts read
 * results back out of a header and a log.
 */
#include "streaming/asf_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "net/transfer_client.h"
#include "streaming/asf_guid.h"
#include "streaming/le_bytes.h"
#include "support/asf_media.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A header made object by object: header object head, the objects, the data object's head.
class HeaderBuilder {
 public:
  // Each object is a 16-byte GUID, a little-endian 64-bit size counting the 24-byte head plus the
  // data, then the data itself; e.g. the 80-byte file properties body gives a size of 104.
  HeaderBuilder& Object(int guid, const Bytes& data) {
    Bytes o(24);
    const auto g = AsfGuidBytes(guid);
    std::copy(g.begin(), g.end(), o.begin());
    StoreLe64(o.data() + 16, 24 + data.size());
    o.insert(o.end(), data.begin(), data.end());
    objects_.insert(objects_.end(), o.begin(), o.end());
    ++count_;
    return *this;
  }
  // Fills an 80-byte body with the packet count at 32, the durations at 40 and 48, the preroll at
  // 56, flags 1 at 64, the packet length at 68 and 72 and the bitrate at 76. The file size field
  // at 16 is left zero.
  HeaderBuilder& FileProperties(uint32_t packetLength, uint32_t packets, uint64_t duration,
                                uint64_t preroll = 3000, uint32_t bitrate = 100000) {
    Bytes d(80);
    StoreLe64(d.data() + 32, packets);
    StoreLe64(d.data() + 40, duration);
    StoreLe64(d.data() + 48, duration);
    StoreLe64(d.data() + 56, preroll);
    StoreLe32(d.data() + 64, 1);
    StoreLe32(d.data() + 68, packetLength);
    StoreLe32(d.data() + 72, packetLength);
    StoreLe32(d.data() + 76, bitrate);
    return Object(kAsfFileProperties, d);
  }
  // Only the stream type GUID at the start of the 54-byte body is filled in; the rest stays zero.
  HeaderBuilder& Stream(int type) {
    Bytes d(54);
    const auto g = AsfGuidBytes(type);
    std::copy(g.begin(), g.end(), d.begin());
    return Object(kAsfStreamHeader, d);
  }
  // A 16-bit record count is followed by 6-byte records, each holding a 16-bit stream number i+1
  // and a 32-bit rate 1000*(i+1), so the first record reads stream 1 at 1000.
  HeaderBuilder& Bitrates(int records) {
    Bytes d(2 + 6 * static_cast<std::size_t>(records));
    StoreLe16(d.data(), static_cast<uint16_t>(records));
    for (int i = 0; i < records; ++i) {
      StoreLe16(d.data() + 2 + 6 * i, static_cast<uint16_t>(i + 1));
      StoreLe32(d.data() + 4 + 6 * i, static_cast<uint32_t>(1000 * (i + 1)));
    }
    return Object(kAsfStreamBitrateProperties, d);
  }
  // The header object's size counts its own 30-byte head and the objects but not the data object.
  // The 50-byte data object head carries dataObjectSize at offset 16, which a live header sets to
  // 0.
  Bytes Build(uint64_t dataObjectSize = 50) const {
    Bytes h(30);
    const auto g = AsfGuidBytes(kAsfHeader);
    std::copy(g.begin(), g.end(), h.begin());
    StoreLe64(h.data() + 16, 30 + objects_.size());
    StoreLe32(h.data() + 24, static_cast<uint32_t>(count_));
    h[28] = 1;
    h[29] = 2;
    h.insert(h.end(), objects_.begin(), objects_.end());
    Bytes data(50);
    const auto dg = AsfGuidBytes(kAsfData);
    std::copy(dg.begin(), dg.end(), data.begin());
    StoreLe64(data.data() + 16, dataObjectSize);
    data[48] = 1;
    data[49] = 1;
    h.insert(h.end(), data.begin(), data.end());
    return h;
  }

 private:
  // Objects in call order, concatenated; count_ is their number and is written as the header's
  // object count.
  Bytes objects_;
  int count_ = 0;
};

// Offset of the first object of the given kind.
std::size_t Find(const Bytes& header, int guid) {
  // On a miss this records a test failure and returns 0, so the caller goes on reading at offset
  // 0.
  for (const AsfObjectRef& o : WalkAsfHeader(header)) {
    if (o.index == guid) return o.offset;
  }
  ADD_FAILURE() << "no object " << guid;
  return 0;
}

// Keeps log order, so tests can index the first or second line of one kind.
std::vector<std::string> Texts(const std::vector<AsfLogLine>& log, int32_t kind) {
  std::vector<std::string> texts;
  for (const auto& line : log) {
    if (line.kind == kind) texts.push_back(line.text);
  }
  return texts;
}

TEST(AsfGuid, EveryEntryIsFoundAtItsOwnIndexAndUnknownBytesAreEntryZero) {
  // Entry 0 is skipped: it is the value returned for unknown bytes, not a GUID to look up.
  for (int i = 1; i < kAsfGuidCount; ++i) {
    const auto g = AsfGuidBytes(i);
    // Each GUID sits at offset 3 among 0xEE bytes, so a match one byte later would mean the lookup
    // ignores its offset.
    Bytes buffer(3 + kAsfGuidSize, 0xEE);
    std::copy(g.begin(), g.end(), buffer.begin() + 3);
    EXPECT_EQ(LookupAsfGuid(buffer, 3), i) << AsfGuidName(i);
    EXPECT_EQ(LookupAsfGuid(buffer, 4), kAsfError) << "a shifted GUID is no GUID";
  }
  const uint8_t simpleIndex[] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
  EXPECT_EQ(LookupAsfGuid(simpleIndex, 0), kAsfSimpleIndex);
  // The same bytes cut to 15 are too short for a GUID and give kAsfError.
  EXPECT_EQ(LookupAsfGuid(std::span<const uint8_t>(simpleIndex, 15), 0), kAsfError);
  EXPECT_EQ(AsfGuidName(kAsfVideoMedia), "video media");
  EXPECT_EQ(AsfGuidName(kAsfAsf2Header), "asf 2.0 header");
  EXPECT_EQ(AsfGuidName(99), "error");
}

class AsfFileTest : public test::Sandbox {};

// A header made by ffmpeg: every object of it is one the table knows, and the interpretation
// for MMS over TCP gives what the file itself holds.
TEST_F(AsfFileTest, FfmpegHeaderIsWalkedAndInterpretedForEachClient) {
  ASSERT_TRUE(test::MakeAsfFile(Path("a.asf"), {3, 1600, true}));
  test::AsfParts parts;
  ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(Path("a.asf")), parts));
  const Bytes original = ToBytes(parts.header);

  // The walk must end at the data object and meet no object whose GUID is outside the table.
  const auto objects = WalkAsfHeader(original);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back().index, kAsfData);
  for (const auto& o : objects) EXPECT_NE(o.index, kAsfError) << "at " << o.offset;

  // InterpretHeader rewrites fields for MMS over TCP, so each variant gets its own copy of the
  // original bytes.
  Bytes header = original;
  AsfHeaderInfo info;
  std::vector<AsfLogLine> log;
  InterpretHeader(AsfVariant::MmsTcp, header, info, log);
  EXPECT_EQ(info.packetLength, 1600u);
  EXPECT_EQ(info.totalPackets, parts.packets.size());
  EXPECT_EQ(info.videoStreamCount, 1);
  EXPECT_EQ(info.contentLength, parts.dataEnd);
  EXPECT_GT(info.playDuration, 30000000u);
  EXPECT_EQ(Texts(log, kReportReply).at(0),
            "Total Packets:" + std::to_string(parts.packets.size()) + " Packet Length:1600");
  EXPECT_EQ(Texts(log, kReportReply).at(1),
            "Media Content Length:" + std::to_string(parts.dataEnd));
  // The saved header announces seekable content of the expected size (ffmpeg puts its streams
  // after the file properties, so no trailer is counted in).
  const std::size_t fp = Find(header, kAsfFileProperties) + 24;
  // After the rewrite the flags read 2 and the file size equals the data end, with no index
  // trailer added because the stream objects follow the file properties.
  EXPECT_EQ(LoadLe32(header.data() + fp + 64), 2u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 16), static_cast<uint64_t>(parts.dataEnd));
  const std::size_t data = Find(header, kAsfData);
  // The data object size is the packet bytes plus its 50-byte head; e.g. 10 packets of 1600 bytes
  // would give 16050.
  EXPECT_EQ(LoadLe64(header.data() + data + 16), 1600u * parts.packets.size() + 50);

  // The other clients leave the bytes alone (HTTP) or only announce the size (RTSP).
  Bytes httpHeader = original;
  AsfHeaderInfo httpInfo;
  log.clear();
  InterpretHeader(AsfVariant::MmsHttp, httpHeader, httpInfo, log);
  EXPECT_EQ(httpHeader, original);
  EXPECT_FALSE(httpInfo.live);
  EXPECT_EQ(httpInfo.contentLength, parts.dataEnd);
  // The play duration includes the preroll.
  const int seconds = static_cast<int>(httpInfo.playDuration / 10000000);
  EXPECT_EQ(Texts(log, kReportState).at(0), "Media Time: 00:00:0" + std::to_string(seconds));
  EXPECT_EQ(seconds, static_cast<int>((httpInfo.preroll + 3000) / 1000));
  char expected[128];
  // Built with the same %4d widths as the log line, so small counts come out space-padded.
  std::snprintf(expected, sizeof expected,
                "header length:%4d, packet length:1600, total packet count:%4d",
                static_cast<int>(original.size()), static_cast<int>(parts.packets.size()));
  EXPECT_EQ(Texts(log, kReportState).at(1), expected);

  Bytes rtspHeader = original;
  AsfHeaderInfo rtspInfo;
  log.clear();
  InterpretHeader(AsfVariant::RtspWm, rtspHeader, rtspInfo, log);
  // For RTSP only info is checked: two streams, not live, and an average rate above 8000.
  EXPECT_EQ(rtspInfo.streamCount, 2);
  EXPECT_FALSE(rtspInfo.live);
  EXPECT_GT(rtspInfo.averageRate, 8000u);
}

TEST(AsfHeader, ContentLengthRules) {
  // AsfContentLength is fed a packet length of 1000 and 500 header bytes. TCP and RTSP count at
  // least one packet when the count is 0 or negative as an int32, while HTTP gives the header
  // alone; e.g. 10 packets give 10*1000+500 = 10500.
  struct Case {
    AsfVariant variant;
    uint32_t packets;
    int64_t expected;
  } cases[] = {
      {AsfVariant::MmsTcp, 10, 10 * 1000 + 500},
      {AsfVariant::MmsTcp, 0, 1000 + 500},
      {AsfVariant::RtspWm, 0, 1000 + 500},
      {AsfVariant::MmsTcp, 0x80000000u, 1000 + 500},  // negative as a signed count
      {AsfVariant::MmsHttp, 0, 500},
      // Beyond 4 GiB the length is not cut to 32 bits.
      {AsfVariant::MmsHttp, 5000000, 5000000LL * 1000 + 500},
      {AsfVariant::MmsTcp, 5000000, 5000000LL * 1000 + 500},
  };
  for (const Case& c : cases) {
    AsfHeaderInfo info;
    info.packetLength = 1000;
    info.totalPackets = c.packets;
    EXPECT_EQ(AsfContentLength(c.variant, info, 500), c.expected) << c.packets;
  }
}

// Headers announcing more than any file holds: the length and the rate saturate instead of
// overflowing (undefined behaviour in the arithmetic, and a random rate for the recording).
TEST(AsfHeader, AbsurdSizesSaturateTheLengthAndTheRate) {
  AsfHeaderInfo info;
  // 0xFFFFFFFF times 0xFFFFFFFF exceeds the int64 range, so the product must clamp to INT64_MAX.
  info.packetLength = 0xFFFFFFFFu;
  info.totalPackets = 0xFFFFFFFFu;
  EXPECT_EQ(AsfContentLength(AsfVariant::MmsHttp, info, 500), INT64_MAX);

  // 2^31 - 1 packets of 4 GiB played in 100 ns.
  Bytes header = HeaderBuilder().FileProperties(0xFFFFFFFFu, 0x7FFFFFFFu, 1).Build();
  AsfHeaderInfo rtsp;
  std::vector<AsfLogLine> log;
  InterpretHeader(AsfVariant::RtspWm, header, rtsp, log);
  // Bytes this large divided by a duration of 1 clamp to the 32-bit maximum.
  EXPECT_EQ(rtsp.averageRate, UINT32_MAX);
}

TEST(AsfHeader, BitrateRecordsAreLoggedUpToTheLimit) {
  const struct {
    int records;
    std::size_t lines;
  } cases[] = {{1, 1}, {22, 22}, {23, 21}, {40, 21}};
  for (const auto& c : cases) {
    Bytes header = HeaderBuilder().FileProperties(1000, 5, 0).Bitrates(c.records).Build();
    AsfHeaderInfo info;
    std::vector<AsfLogLine> log;
    InterpretHeader(AsfVariant::MmsTcp, header, info, log);
    const auto reply = Texts(log, kReportReply);
    std::size_t lines = 0;
    // rfind with position 0 only matches at the start, so this counts lines beginning with "Stream
    // ".
    for (const auto& t : reply) lines += t.rfind("Stream ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(lines, c.lines) << c.records;
    EXPECT_NE(std::find(reply.begin(), reply.end(), "Stream 1 bitrate:1000"), reply.end());
  }
  // A count larger than the object holds logs only the records that are there.
  Bytes header = HeaderBuilder().Bitrates(3).Build();
  // The record count sits right after the 24-byte object head and is raised to 20 while only 3
  // records follow.
  StoreLe16(header.data() + Find(header, kAsfStreamBitrateProperties) + 24, 20);
  AsfHeaderInfo info;
  std::vector<AsfLogLine> log;
  InterpretHeader(AsfVariant::MmsTcp, header, info, log);
  // With no file properties object, the log holds exactly the three record lines.
  EXPECT_EQ(log.size(), 3u);
}

TEST(AsfHeader, OnlyVideoStreamsBeforeTheFilePropertiesGrowTheAnnouncedSize) {
  Bytes before = HeaderBuilder()
                     .Stream(kAsfVideoMedia)
                     .Stream(kAsfAudioMedia)
                     .FileProperties(1000, 10, 50000000)
                     .Build();
  Bytes after = HeaderBuilder().FileProperties(1000, 10, 50000000).Stream(kAsfVideoMedia).Build();
  for (Bytes* header : {&before, &after}) {
    AsfHeaderInfo info;
    std::vector<AsfLogLine> log;
    InterpretHeader(AsfVariant::MmsTcp, *header, info, log);
    EXPECT_EQ(info.videoStreamCount, 1);  // the trailer is written for it either way
    // Offset 40 from the object start is the file size field: 24 bytes of head plus 16 into the
    // body.
    const uint64_t announced = LoadLe64(header->data() + Find(*header, kAsfFileProperties) + 40);
    // The announced size is 10 packets of 1000 plus the header, plus the 62-byte index trailer
    // only when the video stream precedes the file properties.
    const uint64_t expected = 10 * 1000 + header->size() + (header == &before ? 62 : 0);
    EXPECT_EQ(announced, expected);
  }
}

TEST(AsfHeader, LiveTcpHeaderAnnouncesOneHourUntilFinalised) {
  Bytes header = HeaderBuilder()
                     .Stream(kAsfVideoMedia)
                     .FileProperties(1000, 0, 0, 5000, 100000)
                     .Build(/*dataObjectSize=*/0);
  AsfHeaderInfo info;
  info.live = true;
  std::vector<AsfLogLine> log;
  InterpretHeader(AsfVariant::MmsTcp, header, info, log);
  const std::size_t fp = Find(header, kAsfFileProperties) + 24;
  const std::size_t data = Find(header, kAsfData);
  // With live set and zero counts, TCP assumes one hour: (3600000 + 5000 preroll) ms * 10000 =
  // 36050000000. At 100000 bit/s that hour is 45000000 bytes, or 45000 packets of 1000.
  EXPECT_EQ(info.playDuration, 36050000000u);
  EXPECT_EQ(info.totalPackets, 45000u);
  EXPECT_EQ(info.contentLength, static_cast<int64_t>(45000 * 1000 + header.size()));
  EXPECT_EQ(LoadLe64(header.data() + fp + 40), 36050000000u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 48), 36050000000u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 32), 45000u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 16), 45000 * 1000 + header.size() + 62);
  EXPECT_EQ(LoadLe64(header.data() + data + 16), 45000u * 1000 + 50);
  EXPECT_EQ(LoadLe64(header.data() + data + 40), 45000u);

  // Seven packets written after the header; finalising with 12345 ms gives a play duration of
  // 123450000 and a send duration less the 5000 ms preroll (50000000).
  const int64_t written = static_cast<int64_t>(header.size()) + 7 * 1000;
  FinalizeLiveHeader(header, info, written, 12345);
  EXPECT_EQ(LoadLe64(header.data() + fp + 16), static_cast<uint64_t>(written + 62));
  EXPECT_EQ(LoadLe64(header.data() + fp + 32), 7u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 40), 123450000u);
  EXPECT_EQ(LoadLe64(header.data() + fp + 48), 123450000u - 50000000u);
  // Finalising also sets the flags to 2, as the TCP rewrite does.
  EXPECT_EQ(LoadLe32(header.data() + fp + 64), 2u);
  EXPECT_EQ(LoadLe64(header.data() + data + 16), 7u * 1000 + 50);
  EXPECT_EQ(LoadLe64(header.data() + data + 40), 7u);

  // A recording shorter than the preroll announces no negative send duration.
  FinalizeLiveHeader(header, info, written, 10);
  EXPECT_EQ(LoadLe64(header.data() + fp + 48), 0u);
}

TEST(AsfHeader, WalkNeverStallsNorReadsPastTheHeader) {
  Bytes good = HeaderBuilder().FileProperties(1000, 3, 10).Stream(kAsfVideoMedia).Build(0);
  // Sizes that would stall or jump backwards, a size past the end, a header cut anywhere.
  for (uint64_t size : {0ULL, 1ULL, 24ULL, 25ULL, 0xFFFFFFFFFFFFFFFFULL, 100000ULL}) {
    Bytes header = good;
    // Overwrites the size of the first object after the 30-byte header object head.
    StoreLe64(header.data() + 30 + 16, size);
    const auto objects = WalkAsfHeader(header);
    ASSERT_FALSE(objects.empty());
    // Every object needs at least a 24-byte head, which bounds how many a header of this size can
    // yield.
    EXPECT_LE(objects.size(), header.size() / 24);
    for (const auto& o : objects) EXPECT_LE(o.offset + o.available, header.size());
    AsfHeaderInfo info;
    std::vector<AsfLogLine> log;
    InterpretHeader(AsfVariant::MmsTcp, header, info, log);
  }
  // Every prefix of the header, empty included, is interpreted and finalised, and any object the
  // walk returns must have its whole head inside the cut.
  for (std::size_t cut = 0; cut <= good.size(); ++cut) {
    // Copied to a buffer of exactly that length so that a read past it is caught by ASan.
    Bytes header(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    AsfHeaderInfo info;
    info.live = true;
    std::vector<AsfLogLine> log;
    InterpretHeader(AsfVariant::MmsTcp, header, info, log);
    FinalizeLiveHeader(header, info, 5000, 100);
    for (const auto& o : WalkAsfHeader(header)) EXPECT_LE(o.offset + 24, cut);
  }
  // The data object closes the walk, whatever follows it (a live one announces size 0).
  const auto objects = WalkAsfHeader(good);
  // File properties, the stream and the data object; the walk stops at the data object although it
  // announces size 0.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[2].index, kAsfData);
  // The announced length is the header object's size plus the 50-byte data object head, which here
  // is the whole buffer.
  EXPECT_EQ(AsfAnnouncedHeaderLength(good), good.size());
}

TEST_F(AsfFileTest, IndexTrailerBytesAndCopies) {
  const auto t = SimpleIndexTrailer();
  const uint8_t expected[62] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00,
                                0xA0, 0xC9, 0x03, 0x49, 0xCB, 62,   0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0x80, 0x96, 0x98, 0x00,
                                0,    0,    0,    0,    1,    0,    0,    0,    1,    0,    0,
                                0,    0,    0,    0,    0,    1,    0};
  // The trailer must equal this fixed 62-byte table byte for byte.
  EXPECT_TRUE(std::equal(t.begin(), t.end(), expected));

  const auto file = Path("t.bin");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Writes three copies starting at offset 10 of an empty file, so the file grows to 10 + 3*62 =
  // 196 bytes.
  ASSERT_TRUE(WriteIndexTrailer(fd, 10, 3));
  ::close(fd);
  const std::string bytes = test::ReadFile(file);
  ASSERT_EQ(bytes.size(), 10u + 3 * 62);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bytes.substr(10 + 62 * i, 62), std::string(t.begin(), t.end()));
  }
}

}  // namespace
}  // namespace kestrix
