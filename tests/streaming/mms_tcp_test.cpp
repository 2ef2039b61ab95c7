// mms:// and mmst:// recordings through the whole engine (and one client alone, where the disk
// fills up) against the own MMS-over-TCP server, which serves ASF files made by ffmpeg. Every
// recording is compared packet by packet with the source, and the engine's checked by ffprobe
// and ffmpeg.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <csignal>
#include <cstring>

#include "net/loopback_peer.h"
#include "streaming/le_bytes.h"
#include "streaming/mms_command.h"
#include "streaming/mms_tcp_session.h"
#include "streaming_test_support.h"
#include "support/connection_start.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

TEST(MmsCommand, FramingPadsTheBodyAndCountsEightByteUnits) {
  const struct {
    uint32_t code;
    std::size_t body;
    std::size_t sent;
    uint32_t announced;
    uint32_t units;
    uint32_t timestamp;
  } cases[] = {
      {0x05, 27, 80, 64, 8, 0},
      {0x02, 8, 56, 40, 5, 0x3FE00000},
      {0x15, 40, 88, 72, 9, 0x3FE00000},
      {0x1B, 0, 48, 32, 4, 0},
  };
  uint32_t sequence = 41;
  for (const auto& c : cases) {
    std::vector<uint8_t> body(c.body, 0x5A);
    const auto bytes = BuildMmsCommand(c.code, 0x11223344, 0x55667788, body, sequence);
    ASSERT_EQ(bytes.size(), c.sent) << c.code;
    const uint8_t* p = bytes.data();
    EXPECT_EQ(LoadLe32(p), 1u);
    EXPECT_EQ(LoadLe32(p + 4), 0xB00BFACEu);
    EXPECT_EQ(LoadLe32(p + 8), c.announced);
    EXPECT_EQ(std::memcmp(p + 12, "MMS ", 4), 0);
    EXPECT_EQ(LoadLe32(p + 16), c.units);
    EXPECT_EQ(LoadLe32(p + 20), sequence);
    EXPECT_EQ(LoadLe32(p + 28), c.timestamp);
    EXPECT_EQ(LoadLe32(p + 32), c.units - 2);
    EXPECT_EQ(LoadLe32(p + 36), 0x00030000u | c.code);
    EXPECT_EQ(LoadLe32(p + 40), 0x11223344u);
    EXPECT_EQ(LoadLe32(p + 44), 0x55667788u);
    for (std::size_t i = 48 + c.body; i < c.sent; ++i) EXPECT_EQ(p[i], 0) << "padding";
    ++sequence;
  }
}

TEST(MmsCommand, BodiesOfTheOpeningCommands) {
  const auto connect = MmsConnectBody("0123", "h");
  const std::string text = "NSPlayer/9.0.0.2980; {0123}; Host: h";
  ASSERT_EQ(connect.size(), 2 * text.size() + 2);
  EXPECT_EQ(connect[0], 0x1C);
  EXPECT_EQ(connect[1], 0x03);
  EXPECT_EQ(connect[2], 'N');
  EXPECT_EQ(connect[3], 0);

  const auto funnel = MmsFunnelBody("127.0.0.1", 4567);
  const std::string funnelText = "\\\\127.0.0.1\\TCP\\4567";
  ASSERT_EQ(funnel.size(), 2 * funnelText.size() + 14);
  EXPECT_EQ(funnel[6], 0xA0);
  EXPECT_EQ(funnel[8], 2);
  EXPECT_EQ(funnel[12], '\\');

  // The path keeps non-ASCII characters as UTF-16 units.
  const auto open = MmsOpenFileBody("v\xC3\xA9.asf");
  ASSERT_EQ(open.size(), 2 * 6 + 10);
  EXPECT_EQ(LoadLe16(open.data() + 10), 0xE9);
  EXPECT_EQ(Utf16Le("\xF0\x9F\x8E\xB5"), (std::vector<uint8_t>{0x3C, 0xD8, 0xB5, 0xDF}));
  EXPECT_EQ(Utf16Le("\xFF"
                    "a"),
            (std::vector<uint8_t>{0xFF, 0, 'a', 0}));

  // From the start: time 0 and no packet; by packet: the time marked unused.
  const auto fromStart = MmsStartPlayingBody(0);
  ASSERT_EQ(fromStart.size(), 24u);
  EXPECT_EQ(LoadLe64(fromStart.data()), 0u);
  EXPECT_EQ(LoadLe32(fromStart.data() + 12), 0xFFFFFFFFu);
  EXPECT_EQ(fromStart[20], 4);
  const auto fromPacket = MmsStartPlayingBody(12);
  double position = 0;
  const uint64_t bits = LoadLe64(fromPacket.data());
  std::memcpy(&position, &bits, sizeof position);
  EXPECT_EQ(position, DBL_MAX);
  EXPECT_EQ(LoadLe32(fromPacket.data() + 12), 12u);

  const std::vector<uint8_t> message(40, 0x77);
  const auto negotiate = MmsSecurityBody(message, true);
  ASSERT_EQ(negotiate.size(), 72u);
  EXPECT_EQ(LoadLe32(negotiate.data()), 64u);
  EXPECT_EQ(negotiate[8], 1);
  EXPECT_EQ(LoadLe32(negotiate.data() + 16), 40u);
  EXPECT_EQ(negotiate[20], 2);
  EXPECT_EQ(negotiate[28], 0x77);
  EXPECT_EQ(negotiate[68], 0x30);
  EXPECT_EQ(negotiate[70], 0x2E);
  EXPECT_EQ(MmsSecurityBody(message, false).size(), 68u);

  const std::string guid = MmsRandomGuid();
  ASSERT_EQ(guid.size(), 36u);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(guid[i], '-');
    } else {
      EXPECT_NE(std::string("0123456789ABCDEF").find(guid[i]), std::string::npos) << guid;
    }
  }
}

using MmsTcpTest = test::AsfSourceEngineTest;

struct OnDemandCase {
  const char* name;
  int connections;
  std::vector<std::string> server;
  const char* login;  // user:password in the address
  const char* expectLog;
};

class MmsTcpOnDemandTest : public MmsTcpTest, public ::testing::WithParamInterface<OnDemandCase> {};

TEST_P(MmsTcpOnDemandTest, RecordsThePacketsOfTheSource) {
  const OnDemandCase& c = GetParam();
  test::MmsTestServer server("mms_tcp_server.py");
  ASSERT_TRUE(server.Start(source_, c.server)) << server.Error();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, c.connections);
  Make();
  std::string url = server.Url("mms", "/clip");
  if (*c.login) url = "mms://" + std::string(c.login) + "@" + url.substr(6);
  auto task = Add(url);
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << Logs(*task) << server.LogTail();
  ExpectSamePackets(downloads_ / "clip.asf");
  EXPECT_EQ(server.Events({"\"error\""}), std::vector<std::string>{});
  EXPECT_EQ(server.Events({"\"start\""}).size() >= static_cast<std::size_t>(c.connections), true);
  if (*c.expectLog) {
    EXPECT_NE(Logs(*task).find(c.expectLog), std::string::npos) << Logs(*task);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmsTcpOnDemandTest,
    ::testing::Values(
        OnDemandCase{"one", 1, {}, "", "Total Packets:"}, OnDemandCase{"five", 5, {}, "", ""},
        OnDemandCase{"pieces", 1, {"--header-piece", "97", "--packet-pair"}, "", ""},
        OnDemandCase{"cut0101", 1, {"--cut-after-0101"}, "", ""},
        OnDemandCase{"ntlm", 1, {"--ntlm", "alice"}, "alice:secret", "Authentication is succeed!"},
        OnDemandCase{"drop", 1, {"--drop-after", "9"}, "", "Breaked the receive loop!"},
        OnDemandCase{"newstream", 1, {"--new-stream-at", "10"}, "", "Receive a new stream!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MmsTcpTest, ResumesAfterADropAtThePacketItStoppedIn) {
  test::MmsTestServer server("mms_tcp_server.py");
  ASSERT_TRUE(server.Start(source_, {"--drop-after", "9"})) << server.Error();
  Make();
  auto task = Add(server.Url("mmst", "/clip.asf"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << Logs(*task);
  ExpectSamePackets(downloads_ / "clip.asf");
  const auto starts = server.Events({"\"start\""});
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].find("\"packet\": 9"), std::string::npos) << starts[1];
}

TEST_F(MmsTcpTest, AWrongLoginFailsTheTask) {
  test::MmsTestServer server("mms_tcp_server.py");
  ASSERT_TRUE(server.Start(source_, {"--ntlm", "alice"})) << server.Error();
  settings_.SetOptionString(Option::kMaxRetries, "0");
  settings_.SetOptionNumber(Option::kStopRetry99, 1);
  Make();
  auto task = Add("mms://bob:x@" + server.Url("mms", "/clip").substr(6));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  EXPECT_FALSE(Finished(*task));
  EXPECT_NE(Logs(*task).find("login fail!"), std::string::npos) << Logs(*task);
}

// A server that cannot be reached within the connect time-out is an error, as for the other
// protocols: as a failure it would be tried a hundred times, one time-out each. (A listener
// whose accept queue is full lets a connect wait: the nearest thing to an unreachable host
// on 127.0.0.1. A refusal is a failure: mms_wrong_peer_test.)
TEST(MmsTcpConnect, AServerThatCannotBeReachedIsAnError) {
  test::LoopbackListener full(0);
  const int filler = test::ConnectTo(full.Port());
  ASSERT_GE(filler, 0);
  auto task = std::make_shared<Task>();
  task->id = 7;
  task->saveDir = "/nonexistent";
  task->fileName = "clip.asf";
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = task;
  connection->taskId = task->id;
  connection->infoPending = 1;
  connection->running = 1;
  connection->SetAddress("mms://127.0.0.1:" + std::to_string(full.Port()) + "/clip.asf");
  task->connections[0] = connection;
  {
    MmsTcpSession client;
    client.SetTimeouts(1500, 1500, 1500);
    EXPECT_EQ(test::StartDownload(client, connection), ClientResult::kError);
  }
  close(filler);
  const auto lines = connection->log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("Timed out connecting to the server.");
  })) << testing::PrintToString(lines);
  task->connections[0].reset();
}

struct WriteFailureCase {
  const char* name;
  int limitPacket;  // the file may not grow past the middle of this packet
  ClientResult result;
};

class MmsTcpWriteFailureTest : public MmsTcpTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

// A disk that fills up while a recording runs: the write that crosses the limit stops there,
// and the slot's positions name only packets that are on disk, so that the next attempt
// resumes without a hole. The data buffer (64 KB) holds 46 packets of the source, so the
// limit falls on a write in the middle of the stream or on the last one.
TEST_P(MmsTcpWriteFailureTest, KeepsOnlyThePacketsOnDisk) {
  const WriteFailureCase& c = GetParam();
  const fs::path longSource = Dir() / "long.asf";
  ASSERT_TRUE(test::MakeAsfFile(longSource, {12, 1400, true}));
  test::AsfParts parts;
  ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(longSource), parts));
  test::MmsTestServer server("mms_tcp_server.py");
  ASSERT_TRUE(server.Start(longSource)) << server.Error();
  std::string source = parts.header;
  for (const std::string& packet : parts.packets) source += packet;
  const auto headerLength = static_cast<int64_t>(parts.header.size());
  const int64_t packetLength = parts.packetLength;
  const auto all = static_cast<int64_t>(source.size());
  ASSERT_GT(parts.packets.size(), 150u);

  // A resumed recording that holds the header and the first 5 packets.
  const int64_t resumeAt = headerLength + 5 * packetLength;
  const fs::path dataFile = downloads_ / "clip.asf.ks!";
  test::WriteFile(dataFile, source.substr(0, static_cast<std::size_t>(resumeAt)));
  auto task = std::make_shared<Task>();
  task->id = 7;
  task->saveDir = downloads_.string();
  task->fileName = "clip.asf";
  task->totalSize = all;
  task->segments.SetCount(1);
  task->segments.SetSlot(0, resumeAt, all, resumeAt);
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = task;
  connection->taskId = task->id;
  connection->index = 0;
  connection->infoPending = 0;
  connection->running = 1;
  connection->SetAddress(server.Url("mms", "/clip.asf"));
  task->connections[0] = connection;
  const auto logText = [&] {
    std::string text;
    for (const std::string& line : connection->log.Lines()) text += line + "\n";
    return text;
  };

  const int64_t limit = headerLength + c.limitPacket * packetLength + packetLength / 2;
  {
    MmsTcpSession client;
    client.SetTimeouts(20000, 20000, 20000);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ClientResult r = test::StartDownload(client, connection);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r, c.result) << logText();
  }
  // Said once: what stayed buffered behind the failed write is not tried again.
  const std::string log = logText();
  std::size_t writeErrors = 0;
  for (std::size_t at = log.find("Cannot write the file."); at != std::string::npos;
       at = log.find("Cannot write the file.", at + 1)) {
    ++writeErrors;
  }
  EXPECT_EQ(writeErrors, 1u) << log;
  const std::string disk = test::ReadFile(dataFile);
  EXPECT_EQ(static_cast<int64_t>(disk.size()), limit);
  const int64_t start = task->segments.Start(0);
  EXPECT_GT(start, resumeAt);
  EXPECT_LE(start, static_cast<int64_t>(disk.size()));
  EXPECT_EQ((start - headerLength) % packetLength, 0);
  EXPECT_EQ(task->segments.Live(0), start);
  EXPECT_TRUE(disk.substr(0, static_cast<std::size_t>(start)) ==
              source.substr(0, static_cast<std::size_t>(start)));

  // With room again, the next attempt continues from there into the whole stream.
  {
    MmsTcpSession client;
    client.SetTimeouts(20000, 20000, 20000);
    EXPECT_EQ(test::StartDownload(client, connection), ClientResult::kComplete) << logText();
  }
  const auto starts = server.Events({"\"start\""});
  ASSERT_EQ(starts.size(), 2u);
  const int64_t resumedPacket = (start - headerLength) / packetLength;
  EXPECT_NE(starts[1].find("\"packet\": " + std::to_string(resumedPacket)), std::string::npos)
      << starts[1];
  EXPECT_TRUE(test::ReadFile(dataFile).substr(0, source.size()) == source);
  task->connections[0].reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, MmsTcpWriteFailureTest,
                         ::testing::Values(WriteFailureCase{"midway", 120, ClientResult::kError},
                                           WriteFailureCase{"last", 150, ClientResult::kFailed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MmsTcpTest, ALiveBroadcastStoppedByTheUserIsFinalisedIntoAPlayableFile) {
  RecordLiveAndStop("mms_tcp_server.py", "mms", "Live Media!");
}

}  // namespace
}  // namespace kestrix
