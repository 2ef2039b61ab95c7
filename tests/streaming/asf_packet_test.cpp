#include "streaming/asf_packet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "streaming/le_bytes.h"
#include "support/asf_media.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// What a server that strips padding sends for a stored packet: the padding bytes cut off and
// the padding length field set to 0.
Bytes StripPadding(const Bytes& packet) {
  AsfPacketHead head;
  EXPECT_EQ(ParseAsfPacketHead(packet, head), AsfParse::Ok);
  Bytes sent(packet.begin(), packet.end() - head.padding);
  StoreLeSized(sent.data() + head.paddingOffset, head.paddingSize, 0);
  return sent;
}

class AsfPacketFileTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_TRUE(test::MakeAsfFile(Path("a.asf"), {4, 1200, true}));
    ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(Path("a.asf")), parts_));
    ASSERT_GT(parts_.packets.size(), 20u);
  }
  test::AsfParts parts_;
};

// Every payload of every packet ffmpeg wrote is found: the payloads that start a media object
// are as many as ffprobe counts packets in each stream.
TEST_F(AsfPacketFileTest, WalkerFindsEveryMediaObjectFfprobeCounts) {
  const test::ProbeSummary probe = test::Probe(Path("a.asf"));
  ASSERT_TRUE(probe.ok) << probe.errors;
  ASSERT_EQ(probe.packets.size(), 2u);
  std::map<int, int> objectStarts;
  uint32_t lastSend = 0;
  for (const std::string& p : parts_.packets) {
    const Bytes packet = ToBytes(p);
    AsfPacketHead head;
    ASSERT_EQ(ParseAsfPacketHead(packet, head), AsfParse::Ok);
    EXPECT_GE(head.sendTime, lastSend);
    lastSend = head.sendTime;
    AsfPayloadWalker walker(packet, head);
    AsfPayload payload;
    int payloads = 0;
    AsfParse step;
    while ((step = walker.Next(payload)) == AsfParse::Ok) {
      ++payloads;
      EXPECT_LE(payload.dataOffset + payload.dataLength, packet.size());
      if (payload.offsetValue == 0 && !payload.Compressed()) {
        ++objectStarts[payload.streamNumber & 0x7F];
      }
    }
    EXPECT_EQ(step, AsfParse::End);
    EXPECT_EQ(payloads, head.payloadCount);
  }
  EXPECT_EQ(objectStarts[1], probe.packets[0]);
  EXPECT_EQ(objectStarts[2], probe.packets[1]);
}

// A head cut short asks for more bytes, however short it is; fed whole it parses.
TEST_F(AsfPacketFileTest, HeadParserIsIncremental) {
  const Bytes packet = ToBytes(parts_.packets[3]);
  AsfPacketHead whole;
  ASSERT_EQ(ParseAsfPacketHead(packet, whole), AsfParse::Ok);
  for (std::size_t n = 0; n < whole.payloadsOffset; ++n) {
    AsfPacketHead head;
    EXPECT_EQ(ParseAsfPacketHead(std::span(packet.data(), n), head), AsfParse::NeedMore) << n;
  }
  AsfPacketHead head;
  EXPECT_EQ(ParseAsfPacketHead(std::span(packet.data(), whole.payloadsOffset), head), AsfParse::Ok);
}

// Stripped of its padding as a server sends it, every packet comes back byte for byte.
TEST_F(AsfPacketFileTest, StrippedPacketsAreRestoredToTheSameBytes) {
  int stripped = 0;
  for (const std::string& p : parts_.packets) {
    const Bytes packet = ToBytes(p);
    const Bytes sent = StripPadding(packet);
    stripped += sent.size() < packet.size() ? 1 : 0;
    Bytes out(parts_.packetLength + 7, 0xAA);
    ASSERT_EQ(RestoreAsfPacket(sent, parts_.packetLength, out),
              static_cast<int>(parts_.packetLength));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin()));
    EXPECT_EQ(out[parts_.packetLength], 0xAA) << "written past the packet";
  }
  EXPECT_GT(stripped, 0);
}

// Packets without a padding field, with an explicit length field, arriving whole, too long.
TEST(AsfPacket, RestoreAddsPaddingFieldsAndDropsLengthFields) {
  // 0x82 00 00: error correction; flags; property flags 0x5D; then send time and duration.
  auto make = [](uint8_t lengthFlags, std::size_t total, std::size_t lengthField) {
    Bytes p = {0x82, 0x00, 0x00, lengthFlags, 0x5D};
    if (lengthField == 2) {
      p.push_back(static_cast<uint8_t>(total));
      p.push_back(static_cast<uint8_t>(total >> 8));
    }
    if ((lengthFlags & 0x18) == 0x08) p.push_back(0);      // a 1-byte padding length of 0
    const uint8_t timing[] = {0x10, 0x27, 0, 0, 0x64, 0};  // send time 10000, duration 100
    p.insert(p.end(), timing, timing + 6);
    while (p.size() < total) p.push_back(static_cast<uint8_t>(p.size()));
    return p;
  };
  struct Case {
    const char* what;
    Bytes sent;
    int result;
    uint8_t flags;        // stored length type flags
    std::size_t padSize;  // padding field size
    uint32_t padding;
  } cases[] = {
      {"500 of 1000, no field: 2-byte field of 498", make(0x00, 500, 0), 1000, 0x10, 2, 498},
      {"900 of 1000: 1-byte field of 99", make(0x00, 900, 0), 1000, 0x08, 1, 99},
      {"2-byte length field dropped", make(0x40, 600, 2), 1000, 0x10, 2, 400},
      {"1-byte padding field widened", make(0x08, 400, 0), 1000, 0x10, 2, 599},
      {"whole packet kept", make(0x00, 1000, 0), 1000, 0x00, 0, 0},
      {"longer than a packet", make(0x00, 1001, 0), -1, 0, 0, 0},
      {"no head", Bytes{0x82, 0, 0, 0}, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes out(1000, 0xAA);
    ASSERT_EQ(RestoreAsfPacket(c.sent, 1000, out), c.result) << c.what;
    if (c.result < 0) continue;
    AsfPacketHead head;
    ASSERT_EQ(ParseAsfPacketHead(out, head), AsfParse::Ok) << c.what;
    EXPECT_EQ(head.lengthTypeFlags, c.flags) << c.what;
    EXPECT_EQ(head.paddingSize, static_cast<int>(c.padSize)) << c.what;
    EXPECT_EQ(head.padding, c.padding) << c.what;
    EXPECT_EQ(head.sendTime, 10000u) << c.what;
    AsfPayloadWalker walker(out, head);
    AsfPayload payload;
    ASSERT_EQ(walker.Next(payload), AsfParse::Ok) << c.what;
    // The payload ends where the zeros named by the padding field begin.
    EXPECT_EQ(payload.dataOffset + payload.dataLength + c.padding, 1000u) << c.what;
    for (std::size_t i = 1000 - c.padding; i < 1000; ++i) ASSERT_EQ(out[i], 0) << c.what;
  }
  Bytes small(999);
  EXPECT_EQ(RestoreAsfPacket(make(0x00, 500, 0), 1000, small), -1);
}

// A packet the recording cannot restore is kept as it came and padded with zeros; an empty one
// (a server's packet of no bytes, which has no data pointer) gives a packet of zeros.
TEST(AsfPacket, StoreKeepsAnUnparsablePacketPaddedWithZeros) {
  const struct {
    const char* what;
    Bytes sent;
    Bytes expected;
  } cases[] = {
      {"no head", Bytes{0x82, 0, 0, 0}, Bytes{0x82, 0, 0, 0, 0, 0, 0, 0}},
      {"empty", Bytes{}, Bytes(8, 0)},
      {"longer than a packet", Bytes(9, 0x11), Bytes(8, 0x11)},
  };
  for (const auto& c : cases) {
    Bytes out(8, 0xAA);
    StoreAsfPacket(c.sent, 8, out);
    EXPECT_EQ(out, c.expected) << c.what;
  }
  // A packet that parses is restored.
  Bytes whole = {0x82, 0x00, 0x00, 0x00, 0x5D, 0x10, 0x27, 0, 0, 0x64, 0};
  Bytes out(11, 0xAA);
  StoreAsfPacket(whole, 11, out);
  EXPECT_EQ(out, whole);
}

TEST_F(AsfPacketFileTest, RebasingMovesSendAndPresentationTimes) {
  Bytes packet = ToBytes(parts_.packets[10]);
  const Bytes before = packet;
  AsfPacketHead head;
  ASSERT_EQ(ParseAsfPacketHead(before, head), AsfParse::Ok);
  ASSERT_GT(head.sendTime, 100u);
  uint32_t rebased = 0;
  ASSERT_TRUE(RebaseAsfPacketTimes(packet, 100, rebased));
  EXPECT_EQ(rebased, head.sendTime - 100);
  AsfPacketHead after;
  ASSERT_EQ(ParseAsfPacketHead(packet, after), AsfParse::Ok);
  EXPECT_EQ(after.sendTime, head.sendTime - 100);
  AsfPayloadWalker oldWalk(before, head);
  AsfPayloadWalker newWalk(packet, after);
  AsfPayload a;
  AsfPayload b;
  int checked = 0;
  while (oldWalk.Next(a) == AsfParse::Ok) {
    ASSERT_EQ(newWalk.Next(b), AsfParse::Ok);
    ASSERT_GE(a.replicatedLength, 8u);
    EXPECT_EQ(LoadLe32(&packet[b.replicatedOffset + 4]),
              LoadLe32(&before[a.replicatedOffset + 4]) - 100);
    EXPECT_TRUE(
        std::equal(before.begin() + static_cast<std::ptrdiff_t>(a.dataOffset),
                   before.begin() + static_cast<std::ptrdiff_t>(a.dataOffset + a.dataLength),
                   packet.begin() + static_cast<std::ptrdiff_t>(b.dataOffset)));
    ++checked;
  }
  EXPECT_GT(checked, 0);
  // Times never go below zero.
  ASSERT_TRUE(RebaseAsfPacketTimes(packet, 0xFFFFFFF0u, rebased));
  EXPECT_EQ(rebased, 0u);
}

TEST(AsfPacket, PayloadsThatRunPastThePacketAreRefused) {
  // Multiple payloads (flags 0x01), 2 payloads with 1-byte lengths (payload flags 0x42),
  // property flags 0x5D: 1-byte replicated length, 4-byte offset, 1-byte object number.
  Bytes p = {0x82, 0, 0, 0x01, 0x5D, 0x10, 0x27, 0, 0, 0x64, 0, 0x42};
  const Bytes payload = {0x81, 0x01, 0,    0, 0, 0,    0x08, 0, 0, 0,
                         0,    0x20, 0x4E, 0, 0, 0x04, 1,    2, 3, 4};
  p.insert(p.end(), payload.begin(), payload.end());
  Bytes second = payload;
  second[15] = 0x50;  // 80 bytes of data that are not there
  p.insert(p.end(), second.begin(), second.end());
  AsfPacketHead head;
  ASSERT_EQ(ParseAsfPacketHead(p, head), AsfParse::Ok);
  EXPECT_EQ(head.payloadCount, 2);
  AsfPayloadWalker walker(p, head);
  AsfPayload out;
  ASSERT_EQ(walker.Next(out), AsfParse::Ok);
  EXPECT_EQ(out.dataLength, 4u);
  EXPECT_EQ(LoadLe32(&p[out.replicatedOffset + 4]), 20000u);
  EXPECT_EQ(walker.Next(out), AsfParse::Bad);
  uint32_t rebased = 0;
  EXPECT_FALSE(RebaseAsfPacketTimes(p, 1000, rebased));
}

}  // namespace
}  // namespace kestrix
