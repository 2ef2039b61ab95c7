#include "streaming/real_description.h"

#include <gtest/gtest.h>

#include <string>

#include "streaming/real_media.h"

namespace kestrix {
namespace {

TEST(RuleBook, Cases) {
  struct Case {
    const char* book;
    int64_t bandwidth;
    std::vector<uint32_t> rules;
  } cases[] = {
      {"#$Bandwidth < 50000,priority=5;#$Bandwidth >= 50000,priority=9;", 125000000LL * 8, {1}},
      {"#$Bandwidth < 50000,priority=5;#$Bandwidth >= 50000,priority=9;", 8000, {0}},
      {"marker=0;marker=1,name=\"x\";", 8000, {0, 1}},
      {"#($Bandwidth >= 10) && ($OldPNMPlayer == 0);#$OldPNMPlayer;", 20, {0}},
      // && and || share one level, left to right: (1 || 0) && 0 is 0.
      {"#1 || 0 && 0;#0 && 0 || 1;", 0, {1}},
      {"#$Bandwidth>=5&1<=2,a=b;", 5, {0}},
      {"\\#$Bandwidth > 1;", 5, {0}},
      {"#$Unknown > 1;x=1;", 5, {}},
      {"#$Bandwidth > ;", 5, {}},
      {"#($Bandwidth > 1;", 5, {}},
      {"a=1", 5, {}},
      {"", 5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(EvaluateRuleBook(c.book, c.bandwidth), c.rules) << c.book;
  std::string many;
  for (int i = 0; i < 20; ++i) many += "x=1;";
  EXPECT_EQ(EvaluateRuleBook(many, 0).size(), kMaxRules);
}

const char* const kTwoStreams =
    "v=0\r\n"
    "s=\"Demo\"\r\n"
    "a=Title:buffer;\"VGl0bGU=\"\r\n"
    "a=Author:buffer;\"QXV0aG9y\"\r\n"
    "a=StreamCount:integer;2\r\n"
    "a=LiveStream:integer;0\r\n"
    "m=audio 0 RTP/AVP 101\r\n"
    "a=control:streamid=0\r\n"
    "a=MaxPacketSize:integer;640\r\n"
    "a=MaxBitRate:integer;64000\r\n"
    "a=Preroll:integer;2000\r\n"
    "a=length:npt=12.5\r\n"
    "a=StreamName:string;\"Audio Stream\"\r\n"
    "a=mimetype:string;\"audio/x-pn-realaudio\"\r\n"
    "a=OpaqueData:buffer;\"LnJh/QAF\"\r\n"
    "a=ASMRuleBook:string;\"#$Bandwidth < 67959,TimestampDelivery=T;#$Bandwidth >= 67959,"
    "AverageBandwidth=\\\"67959\\\";\"\r\n"
    "m=video 0 RTP/AVP 101\r\n"
    "a=control:streamid=1\r\n"
    "a=AvgPacketSize:integer;500\r\n"
    "a=MaxPacketSize:integer;1000\r\n"
    "a=AvgBitRate:integer;100000\r\n"
    "a=MaxBitRate:integer;200000\r\n"
    "a=Preroll:integer;4000\r\n"
    "a=length:npt=10.0\r\n"
    "a=StreamName:string;\"Video Stream\"\r\n"
    "a=mimetype:string;\"video/x-pn-realvideo\"\r\n"
    "a=ASMRuleBook:string;\"marker=0;marker=1;\"\r\n";

TEST(Description, ParsesSessionAndStreams) {
  const std::optional<StreamDescription> d = ParseDescription(kTwoStreams);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sessionName, "Demo");
  EXPECT_EQ(d->title, "Title");
  EXPECT_EQ(d->author, "Author");
  ASSERT_EQ(d->streams.size(), 2u);
  const StreamInfo& a = d->streams[0];
  EXPECT_EQ(a.maxPacketSize, 640u);
  EXPECT_EQ(a.avgPacketSize, 640u);  // the maximum stands in for a missing average
  EXPECT_EQ(a.avgBitRate, 64000u);
  EXPECT_EQ(a.duration, 12500u);
  EXPECT_EQ(a.streamName, "Audio Stream");
  EXPECT_EQ(a.opaqueData, std::string(".ra\xfd\x00\x05", 6));
  EXPECT_EQ(a.ruleBook,
            "#$Bandwidth < 67959,TimestampDelivery=T;#$Bandwidth >= 67959,"
            "AverageBandwidth=\"67959\";");
  const StreamInfo& v = d->streams[1];
  EXPECT_EQ(v.avgPacketSize, 500u);
  EXPECT_EQ(v.avgBitRate, 100000u);
  EXPECT_EQ(v.preroll, 4000u);
  EXPECT_FALSE(ParseDescription("v=0\r\nm=audio 0\r\na=control:streamid=0\r\n"));
  // A stream id outside the table is not stored.
  const auto outside =
      ParseDescription("a=StreamCount:integer;1\r\nm=a\r\na=control:streamid=3\r\n");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->streams[0].present);
}

TEST(RealHeader, TwoStreamsGiveOneSubscriptionAndSums) {
  const auto d = ParseDescription(kTwoStreams);
  ASSERT_TRUE(d);
  const auto build = BuildRealHeader(*d, 50000);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->subscription, "Subscribe: stream=0;rule=1,stream=1;rule=0,stream=1;rule=1");
  const RealMediaHeader& h = build->header;
  EXPECT_EQ(h.maxBitRate, 264000u);
  EXPECT_EQ(h.avgBitRate, 164000u);
  EXPECT_EQ(h.maxPacketSize, 1000u);
  EXPECT_EQ(h.avgPacketSize, (640u + 500u) / 2);
  EXPECT_EQ(h.duration, 12500u);
  EXPECT_EQ(h.preroll, 4000u);
  EXPECT_EQ(h.headerCount, 6u);
  const std::string bytes = SerializeRealHeader(h);
  EXPECT_EQ(bytes.substr(0, 4), ".RMF");
  EXPECT_EQ(bytes.substr(bytes.size() - 18, 4), "DATA");
  EXPECT_EQ(h.dataOffset, bytes.size() - 18);
  // PROP's size field is 50, big-endian.
  EXPECT_EQ(bytes.substr(18, 8), std::string("PROP\0\0\0\x32", 8));
}

TEST(RealHeader, LiveDefaultsAndUnusableDescriptions) {
  const char* live =
      "a=StreamCount:integer;2\r\na=LiveStream:integer;1\r\n"
      "m=audio\r\na=control:streamid=0\r\na=StreamName:string;\"Audio Stream 1\"\r\n"
      "a=mimetype:string;\"audio/"
      "x-pn-multirate-realaudio-live\"\r\na=ASMRuleBook:string;\"x=1;\"\r\n"
      "m=video\r\na=control:streamid=1\r\na=StreamName:string;\"Video Stream 1\"\r\n"
      "a=ASMRuleBook:string;\"#$Bandwidth < 400000;#$Bandwidth >= 400000;\"\r\n";
  const auto build = BuildRealHeader(*ParseDescription(live), 20000);
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->live);
  EXPECT_EQ(build->header.duration, kLiveDefaultDuration);
  for (const RealMediaStream& m : build->header.streams) EXPECT_EQ(m.duration, 180000u);
  EXPECT_EQ(build->header.streams[0].mimeType, "audio/x-pn-realaudio");
  EXPECT_EQ(build->header.streams[1].mimeType, "video/x-pn-realvideo");
  // Live streams are evaluated at the band limit: 20000 * 8 < 400000.
  EXPECT_EQ(build->subscription, "Subscribe: stream=0;rule=0,stream=1;rule=0");
  EXPECT_FALSE(
      BuildRealHeader(*ParseDescription("a=StreamCount:integer;1\r\nm=x\r\na=control:streamid=0\r\n"
                                        "a=mimetype:string;\"application/x-pn-imagemap\"\r\n"),
                      0));
}

TEST(RealHeader, MultiRuleTypeDataSelection) {
  // Two rules pointing at blocks 1 and 0 of two blocks "AB" and "CDE".
  const std::string mlti = std::string("MLTI\0\x02\0\x01\0\0\0\x02", 12) +
                           std::string(
                               "\0\0\0\x02"
                               "AB",
                               6) +
                           std::string(
                               "\0\0\0\x03"
                               "CDE",
                               7);
  EXPECT_EQ(SelectTypeData(mlti, {0}), "CDE");
  EXPECT_EQ(SelectTypeData(mlti, {1}), "AB");
  EXPECT_EQ(SelectTypeData(mlti, {2}), "");
  EXPECT_EQ(SelectTypeData(mlti.substr(0, 20), {0}), "");
  EXPECT_EQ(SelectTypeData("VIDORV10", {}), "VIDORV10");
}

TEST(RealPackets, FramesOfARealServer) {
  // flags 0x42 (stream 1), sequence, rule flags 1 (no key frame), time 0x01020304, rule.
  const std::string media = std::string("\x42\0\x07\x01\x01\x02\x03\x04\0\0", 10) + "payload";
  RealFrame f = ParseRealFrame(media, 7);
  ASSERT_EQ(f.kind, RealFrame::Kind::Media);
  EXPECT_EQ(f.stream, 1);
  EXPECT_FALSE(f.keyFrame);
  EXPECT_EQ(f.timestamp, 0x01020304u);
  EXPECT_EQ(media.substr(f.payloadOffset, f.payloadLength), "payload");
  // The largest packet the description announces passes; one byte more does not.
  EXPECT_EQ(ParseRealFrame(media, 6).kind, RealFrame::Kind::Bad);
  EXPECT_EQ(ParseRealFrame(std::string("\x82\xFF\x06\0\0\0\0", 7), 7).kind,
            RealFrame::Kind::EndOfStream);
  // A long head: nine bytes skipped, then the packet's own flags (stream 0, key frame).
  const std::string longHead = std::string("\x50") + std::string(8, 'h') +
                               std::string("\x40\0\x01\0\0\0\0\x09\0\0", 10) + "xy";
  f = ParseRealFrame(longHead, 100);
  ASSERT_EQ(f.kind, RealFrame::Kind::Media);
  EXPECT_EQ(f.stream, 0);
  EXPECT_TRUE(f.keyFrame);
  EXPECT_EQ(f.timestamp, 9u);
  EXPECT_EQ(longHead.substr(f.payloadOffset, f.payloadLength), "xy");
  EXPECT_EQ(ParseRealFrame("\x40\0", 100).kind, RealFrame::Kind::Bad);
  EXPECT_EQ(RealPacketHeader(5, 1, 258, true),
            std::string("\0\0\0\x11\0\x01\0\0\x01\x02\0\x02", 12));
}

}  // namespace
}  // namespace kestrix
