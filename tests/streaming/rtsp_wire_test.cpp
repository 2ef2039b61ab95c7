/*
 * Checks the RTSP wire helpers against fixed cases: URL escaping, header lookup, session
 * time-outs, resume ranges, RN5 authorization, and the scanner that separates $-framed packets
 * from RTSP messages. ScanAll feeds a stream to one scanner whole or in random 1 to 7 byte pieces,
 * so the item list must not depend on where the stream splits.
 */
#include "streaming/rtsp_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrix {
namespace {

// A space becomes %20 and byte 0xE9 becomes %E9; ports 554 and 0 are left out while 8554 follows
// the host; an existing %41 and a tilde pass unchanged.
TEST(RtspWire, RequestUrlEscapesSpacesAndHighBytesAndKeepsPort) {
  struct Case {
    const char* host;
    int32_t port;
    std::string path;
    const char* url;
  } cases[] = {
      {"media.example", 554, "/a b.rm", "rtsp://media.example/a%20b.rm"},
      {"media.example", 0, "/caf\xE9.rm", "rtsp://media.example/caf%E9.rm"},
      {"127.0.0.1", 8554, "/x.rm", "rtsp://127.0.0.1:8554/x.rm"},
      {"h", 554, "/%41~", "rtsp://h/%41~"},
  };
  for (const Case& c : cases) EXPECT_EQ(RtspRequestUrl(c.host, c.port, c.path), c.url) << c.url;
}

TEST(RtspWire, HeaderNamesMatchOnlyAtLineStart) {
  // The X-Note line holds Session: mid-line and must not match, while lower-case session must, so
  // a name counts only at a line start, in any case.
  const std::string response =
      "RTSP/1.0 200 OK\r\nX-Note: the Session: fake\r\nsession: 42;timeout=30\r\n"
      "Content-length: 17\r\n\r\n";
  EXPECT_EQ(RtspHeaderValue(response, "Session"), "42;timeout=30");
  EXPECT_EQ(RtspHeaderValue(response, "Server"), "");
  EXPECT_EQ(RtspContentLength(response), 17);
  EXPECT_EQ(RtspStatusCode(response), 200);
  // A status needs three digits after RTSP/1.0, so 4x1 and an HTTP reply give 0; a missing
  // Content-Length gives -1.
  EXPECT_EQ(RtspStatusCode("RTSP/1.0 4x1 Bad\r\n"), 0);
  EXPECT_EQ(RtspStatusCode("HTTP/1.0 200 OK\r\n"), 0);
  EXPECT_EQ(RtspContentLength("RTSP/1.0 200 OK\r\n\r\n"), -1);
}

TEST(RtspWire, SessionTimeoutAndKeepAlive) {
  struct Case {
    const char* value;
    const char* id;
    int64_t timeoutMs;
  } cases[] = {
      {"1234567;timeout=60", "1234567", 60000},
      {"abc", "abc", 0},
      {"abc;timeout=x", "abc", 0},
      {"abc;other=5", "abc", 0},
      // A server may name any number: the time-out is kept to 2^31 - 1 s, so that the keep-alive
      // arithmetic in milliseconds (and in the clock's nanoseconds) cannot overflow.
      {"abc;timeout=99999999999999999999", "abc", int64_t{INT32_MAX} * 1000},
  };
  for (const Case& c : cases) {
    const RtspSessionValue v = ParseRtspSession(c.value);
    EXPECT_EQ(v.id, c.id);
    EXPECT_EQ(v.timeoutMs, c.timeoutMs) << c.value;
  }
  // A 60 s time-out makes the keep-alive due after 48000 ms, four fifths of 60000.
  EXPECT_EQ(WmKeepAliveDueMs(ParseRtspSession("1234567;timeout=60").timeoutMs), 48000);
}

TEST(RtspWire, PlayRangeOfAResumedWindowsMediaBlock) {
  // The third argument counts 100 ns units (600000000 is 60 s), so 59000 + 5000 = 64000 is clamped
  // to 60000.
  EXPECT_EQ(NptRange(WmPlayStartMs(90000, 5000, 3000000000)), "npt=95.000-");
  EXPECT_EQ(NptRange(WmPlayStartMs(0, 5000, 3000000000)), "npt=0.000-");
  // Never beyond the play duration (here 60 s).
  EXPECT_EQ(WmPlayStartMs(59000, 5000, 600000000), 60000);
  EXPECT_EQ(NptRange(1234), "npt=1.234-");
}

TEST(RtspWire, Rn5AuthorizationHashesUserRealmNonceAndClient) {
  const std::string challenge = "RN5 realm=\"RealServer\",nonce=\"0123abcd\"";
  // The expected response is the MD5 hex of user:realm:password, followed by nonce, client GUID
  // and client text, hashed again.
  const std::string line = Rn5AuthorizationLine(challenge, "alice", "secret");
  const std::string a1 = Md5Hex("alice:RealServer:secret");
  const std::string response = Md5Hex(a1 + "0123abcd" + kRn5ClientGuid + kRn5ClientText);
  EXPECT_EQ(line, "Authorization: RN5 username=\"alice\",GUID=\"" + std::string(kRn5ClientGuid) +
                      "\",realm=\"RealServer\",nonce=\"0123abcd\",response=\"" + response +
                      "\"\r\n");
  EXPECT_EQ(std::string(kRn5ClientText).size(), 47u);
  EXPECT_EQ(std::string(kRn5ClientGuid).size(), 36u);
  // Pins Md5Hex to a fixed digest, so the expected line does not rest only on Md5Hex agreeing with
  // itself.
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// What a scanner makes of a byte stream fed in pieces of the given sizes.
std::vector<std::string> ScanAll(const std::string& stream, std::mt19937* random) {
  // A 2001-byte payload fails in the Bounds test.
  InterleavedScanner scanner(2000);
  std::vector<std::string> items;
  std::string buffered;
  std::size_t fed = 0;
  while (fed < stream.size() || !buffered.empty()) {
    const std::size_t piece =
        random ? std::uniform_int_distribution<std::size_t>(1, 7)(*random) : stream.size();
    buffered += stream.substr(fed, piece);
    fed = std::min(stream.size(), fed + piece);
    // Drains every complete item before the next piece is fed; NeedMore means the rest is a
    // partial item.
    for (;;) {
      const InterleavedScanner::Item item = scanner.Scan(buffered);
      if (item.kind == InterleavedScanner::Kind::NeedMore) break;
      if (item.kind == InterleavedScanner::Kind::Failed) {
        items.push_back("failed");
        return items;
      }
      if (item.kind == InterleavedScanner::Kind::Frame) {
        // The payload starts after '$', the channel byte and two length bytes.
        items.push_back("frame" + std::to_string(item.channel) + ":" +
                        buffered.substr(4, item.payloadLength));
      } else if (item.kind == InterleavedScanner::Kind::Message) {
        items.push_back("message:" + buffered.substr(0, item.consumed));
      }
      // Consumed bytes are erased whatever the kind, so other kinds add no item yet still advance
      // the buffer.
      buffered.erase(0, item.consumed);
    }
    if (fed == stream.size() && !buffered.empty()) {
      items.push_back("incomplete");
      break;
    }
  }
  return items;
}

// The length goes big-endian in two bytes: a 300-byte payload gives 0x01 then 0x2C.
std::string Frame(int channel, const std::string& payload) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  return f + payload;
}

TEST(InterleavedScanner, FramesMessagesAndStrayBytesInAnySplit) {
  const std::string set = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nbody";
  // The \r\n after the first frame yields no item, and the empty channel 2 frame still yields
  // frame2:.
  const std::string stream = Frame(0, "abc") + "\r\n" + set + Frame(1, std::string(300, 'x')) +
                             "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n" + Frame(2, "");
  const std::vector<std::string> expected = {
      "frame0:abc", "message:" + set, "frame1:" + std::string(300, 'x'),
      "message:RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", "frame2:"};
  EXPECT_EQ(ScanAll(stream, nullptr), expected);
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) EXPECT_EQ(ScanAll(stream, &random), expected);
}

TEST(InterleavedScanner, Bounds) {
  // Channel 9, a frame above the bound, 102 stray bytes and an endless message head fail;
  // 101 stray bytes are skipped.
  EXPECT_EQ(ScanAll(Frame(9, "a"), nullptr).back(), "failed");
  EXPECT_EQ(ScanAll(Frame(0, std::string(2001, 'a')), nullptr).back(), "failed");
  EXPECT_EQ(ScanAll(std::string(102, 'z') + Frame(0, "a"), nullptr).back(), "failed");
  EXPECT_EQ(ScanAll(std::string(101, 'z') + Frame(0, "a"), nullptr).back(), "frame0:a");
  EXPECT_EQ(ScanAll("SET_" + std::string(9000, 'a'), nullptr).back(), "failed");
  EXPECT_EQ(ScanAll("RTSP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n", nullptr).back(), "failed");
}

}  // namespace
}  // namespace kestrix
