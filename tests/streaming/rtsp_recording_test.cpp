// Recording RTSP streams through the engine, the worker and the RTSP client against the test
// server, which serves a RealMedia file that ffmpeg makes here; every recording is checked by
// ffprobe and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "streaming/rtsp_session.h"
#include "streaming/rtsp_wire.h"
#include "support/connection_start.h"
#include "support/engine_fixture.h"
#include "support/media_tools.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stream, time stamp, size and data hash of every packet, as ffprobe reads the file, one line
// each (positions differ between a recording and its source, so they are left out).
std::string Packets(const fs::path& file) {
  std::string error;
  std::string out;
  for (const test::ProbedPacket& p : test::ProbePackets(file, &error)) {
    out +=
        std::to_string(p.stream) + "," + p.pts + "," + std::to_string(p.size) + "," + p.hash + "\n";
  }
  return error.empty() ? out : "ffprobe failed: " + error;
}

// The play length ffprobe reads from a file's header, in seconds.
double Duration(const fs::path& file) {
  std::string out;
  test::RunTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                 file.string()},
                &out);
  return std::atof(out.c_str());
}

// Makes a media file with ffmpeg from its test sources: `args` between the inputs and the file.
void MakeMedia(const fs::path& file, bool audio, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       "testsrc=size=176x144:rate=15"};
  if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  std::string out;
  ASSERT_EQ(test::RunTool(argv, &out), 0) << out;
}

// Empty when the two packet lists are equal; else the first line where they differ.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t line = 1;
  std::size_t i = 0;
  for (; i < got.size() && i < want.size() && got[i] == want[i]; ++i) line += got[i] == '\n';
  auto lineAt = [](const std::string& s, std::size_t at) {
    const std::size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return "line " + std::to_string(line) + ": got '" + lineAt(got, i) + "', want '" +
         lineAt(want, i) + "' (" + std::to_string(got.size()) + " vs " +
         std::to_string(want.size()) + " bytes)";
}

// Empty when ffmpeg decodes the whole file without a complaint.
std::string DecodeErrors(const fs::path& file) {
  std::string errors;
  return test::DecodesCleanly(file, &errors) ? std::string() : "decoding failed: " + errors;
}

class EngineObserverStub : public test::FinishObserver {
 public:
  void LogLine(const std::shared_ptr<Task>&,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    if (connection) seen.insert(connection);
  }
  // Every connection that logged, kept so that its log can be read after the task ended.
  std::set<std::shared_ptr<ConnectionRecord>> seen;
};

class RtspRecordingTest : public test::EngineFixture<EngineObserverStub> {
 protected:
  static void SetUpTestSuite() {
    mediaDir_ = new fs::path(test::MakeTempDir("kestrix-rtsp-media-"));
    MakeMedia(
        Source(), true,
        {"-t", "12", "-c:v", "rv10", "-b:v", "200k", "-g", "15", "-c:a", "ac3", "-b:a", "64k"});
    MakeMedia(
        AsfSource(), true,
        {"-t", "12", "-c:v", "wmv2", "-b:v", "200k", "-g", "15", "-c:a", "wmav2", "-b:a", "64k"});
    MakeMedia(VideoOnlySource(), false, {"-t", "6", "-an", "-c:v", "wmv2", "-b:v", "150k"});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*mediaDir_, ec);
    delete mediaDir_;
  }
  static fs::path Source() { return *mediaDir_ / "clip.rm"; }
  static fs::path AsfSource() { return *mediaDir_ / "clip.asf"; }
  static fs::path VideoOnlySource() { return *mediaDir_ / "video.asf"; }

  RtspRecordingTest() : EngineFixture(1, "0") {}

  void SetUp() override {
    EngineFixture::SetUp();
    settings_.SetOptionString(Option::kMaxRetries, "5");
    waitLimit_ = 90s;
  }
  void TearDown() override {
    engine_.reset();
    server.reset();
    EngineFixture::TearDown();
  }

  void StartServer(std::vector<std::string> extra = {}, const fs::path& media = Source()) {
    server = std::make_unique<test::PeerProcess>("rtsp");
    port = test::FreePort();
    std::vector<std::string> argv = {
        "python3", std::string(KESTRIX_TEST_SERVERS) + "/rtsp_server.py",
        "--port",  std::to_string(port),
        "--media", media.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server->Launch(argv, port)) << server->Error();
  }

  std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + path;
  }

  // Records `url` with `connections` connections; the finished file's path, or empty.
  fs::path Record(const std::string& url, int connections) {
    settings_.SetOptionNumber(Option::kDefaultSplitCount, connections);
    if (!Start(url)) return {};
    const int32_t id = task->id;
    RunUntil(
        [&] { return observer_.finished.count(id) != 0 || task->state.load() == kStateFailed; });
    if (observer_.finished.count(id) == 0) return {};
    return observer_.finished[id];
  }

  // A new engine and the task for `url`, which starts at once; false without a server.
  bool Start(const std::string& url) {
    if (!server || !server->Running()) {
      ADD_FAILURE() << "no test server";
      return false;
    }
    EXPECT_TRUE(Open(Config()));
    task = Add(url);
    return task != nullptr;
  }

  // The logs of every connection of the recordings so far.
  std::string ConnectionLog() {
    std::string text;
    for (const auto& c : observer_.seen) {
      for (const std::string& line : c->log.Lines()) text += line + "\n";
    }
    return text;
  }

  void ExpectSameMediaAsSource(const fs::path& file, const fs::path& source = Source()) {
    ASSERT_FALSE(file.empty()) << ConnectionLog() << server->LogTail();
    EXPECT_EQ(DecodeErrors(file), "");
    const std::string packets = Packets(file);
    EXPECT_GT(packets.size(), 1000u);
    EXPECT_EQ(FirstDifference(packets, Packets(source)), "");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }

  static fs::path* mediaDir_;
  std::unique_ptr<test::PeerProcess> server;
  int port = 0;
  std::shared_ptr<Task> task;
};

fs::path* RtspRecordingTest::mediaDir_ = nullptr;

TEST_F(RtspRecordingTest, OneAndThreeConnectionsRecordTheSameFile) {
  StartServer();
  const fs::path one = Record(Url("/clip.rm"), 1);
  ExpectSameMediaAsSource(one);
  const std::string oneBytes = test::ReadFile(one);
  const std::string log = ConnectionLog();
  EXPECT_NE(log.find("Media stream count:2 Media time length:12016"), std::string::npos) << log;
  EXPECT_NE(log.find("Received the whole download."), std::string::npos);
  fs::rename(one, Dir() / "one.rm");

  const fs::path three = Record(Url("/clip.rm"), 3);
  EXPECT_EQ(task->splitCount.load(), 3);
  ExpectSameMediaAsSource(three);
  EXPECT_TRUE(test::ReadFile(three) == oneBytes) << "the merged blocks differ from one connection";
  // Each connection asked for its own block of time, and ended its session.
  const std::string requests = server->LogTail(400);
  EXPECT_NE(requests.find("range=npt=0.000-"), std::string::npos);
  EXPECT_NE(requests.find("range=npt=4.005-"), std::string::npos) << requests;
  EXPECT_NE(requests.find("TEARDOWN"), std::string::npos);
}

TEST_F(RtspRecordingTest, AStoppedTaskResumesEveryBlockWhereItStopped) {
  // Every connection's first PLAY stalls half-way through its block.
  StartServer({"--stall-after", "110", "--stall-times", "3"});
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 3);
  ASSERT_TRUE(Start(Url("/clip.rm")));
  const int32_t id = task->id;
  // Stop once a connection has part of its block on disk (the others are stalled too).
  ASSERT_TRUE(RunUntil([&] {
    const std::string log = server->ReadLog("rtsp.out");
    std::size_t stalled = 0;
    for (std::size_t at = 0; (at = log.find("STALL", at)) != std::string::npos; ++at) ++stalled;
    if (stalled < 3) return false;
    const int64_t block = task->blockSize;
    for (int i = 0; i < task->splitCount.load() && block > 0; ++i) {
      const int64_t start = task->segments.Start(i);
      if (task->splitCount.load() == 3 && start % block != 0 && start < task->segments.End(i)) {
        return true;
      }
    }
    return false;
  }));
  engine_->StopTask(id);
  EXPECT_EQ(observer_.finished.count(id), 0u);
  EXPECT_TRUE(fs::exists(downloads_ / "clip.rm.tmp"));
  EXPECT_EQ(engine_->StartTask(id), 1);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(id) > 0; }));
  ExpectSameMediaAsSource(observer_.finished[id]);
  // Three blocks started, three resumed.
  const std::string requests = server->LogTail(1000);
  std::size_t ranges = 0;
  for (std::size_t at = 0; (at = requests.find("PLAY ", at)) != std::string::npos; ++at) ++ranges;
  EXPECT_EQ(ranges, 6u) << requests;
}

TEST_F(RtspRecordingTest, ADroppedConnectionResumesItsBlock) {
  StartServer({"--drop-after", "150", "--drop-times", "2"});
  const fs::path file = Record(Url("/clip.rm"), 1);
  ExpectSameMediaAsSource(file);
  EXPECT_NE(ConnectionLog().find("Download failed."), std::string::npos);
  EXPECT_NE(server->LogTail(400).find("DROP after 150"), std::string::npos);
}

TEST_F(RtspRecordingTest, BlockDataBeyondItsSlotIsAnOverflowNotAWriteError) {
  // A third of the real bit rate announced: the one block of time brings about three times the
  // bytes its slot was sized for.
  StartServer({"--rate-divisor", "3"});
  EXPECT_TRUE(Record(Url("/clip.rm"), 1).empty());
  const std::string log = ConnectionLog();
  EXPECT_NE(log.find("Block data outgrows its slot!"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot write the file."), std::string::npos) << log;
}

// One client, attempt after attempt as a worker runs it: whichever way an attempt ends, its
// connection, its data file and its block file are closed behind it.
TEST_F(RtspRecordingTest, NoAttemptLeavesADescriptorOpen) {
  struct Case {
    std::vector<std::string> server;
    std::string url;
    std::vector<ClientResult> attempts;
  };
  const std::vector<Case> cases = {
      // Cut off in the block, then resumed to the end.
      {{"--drop-after", "150"}, "/clip.rm", {ClientResult::kFailed, ClientResult::kComplete}},
      {{"--flavour", "wm", "--drop-after", "40"},
       "/clip.asf",
       {ClientResult::kFailed, ClientResult::kComplete}},
      {{"--rate-divisor", "3"}, "/clip.rm", {ClientResult::kError}},
      {{"--auth", "basic", "--user", "alice", "--password", "other"},
       "/clip.rm",
       {ClientResult::kError}},
      {{"--live"}, "/live.rm", {ClientResult::kComplete}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url + " case " + std::to_string(i));
    const bool wm = std::find(c.server.begin(), c.server.end(), "wm") != c.server.end();
    StartServer(c.server, wm ? AsfSource() : Source());
    auto job = std::make_shared<Task>();
    job->id = static_cast<int32_t>(i + 1);
    job->saveDir = (downloads_ / std::to_string(i)).string();
    job->splitCount = 1;
    // Blocks of a tenth of the clip or so, each in a slot of twice that.
    job->blockSize = 40000;
    job->segments.SetCount(1);
    job->state = kStateDownloading;
    auto connection = std::make_shared<ConnectionRecord>();
    connection->task = job;
    connection->taskId = job->id;
    connection->index = 0;
    connection->infoPending = 1;
    connection->running = 1;
    connection->SetAddress("rtsp://alice:secret@127.0.0.1:" + std::to_string(port) + c.url);
    job->connections[0] = connection;
    RtspSession client;
    for (const ClientResult want : c.attempts) {
      const auto before = test::OpenDescriptorCount();
      EXPECT_EQ(test::StartDownload(client, connection), want)
          << testing::PrintToString(connection->log.Lines()) << server->LogTail();
      EXPECT_EQ(test::OpenDescriptorCount(), before);
    }
    job->connections[0].reset();
  }
}

TEST_F(RtspRecordingTest, WindowsMediaOneAndThreeConnectionsRecordTheSameFile) {
  StartServer({"--flavour", "wm"}, AsfSource());
  const fs::path one = Record(Url("/clip.asf"), 1);
  ExpectSameMediaAsSource(one, AsfSource());
  const std::string oneBytes = test::ReadFile(one);
  // Header, 126 packets of 3200 bytes each and one index object for the video stream.
  const std::string source = test::ReadFile(AsfSource());
  EXPECT_EQ(oneBytes.size(), 809u + 126u * 3200u + 62u);
  EXPECT_TRUE(oneBytes.substr(809, 126 * 3200) == source.substr(809, 126 * 3200))
      << "packets differ from the source";
  const std::string log = ConnectionLog();
  EXPECT_NE(log.find("Total Packets:126 Packet Length:3200"), std::string::npos) << log;
  fs::rename(one, Dir() / "one.asf");

  const fs::path three = Record(Url("/clip.asf"), 3);
  EXPECT_EQ(task->splitCount.load(), 3);
  ExpectSameMediaAsSource(three, AsfSource());
  EXPECT_TRUE(test::ReadFile(three) == oneBytes) << "the merged blocks differ from one connection";
  const std::string requests = server->LogTail(400);
  EXPECT_NE(requests.find("SETUP " + Url("/clip.asf/audio")), std::string::npos) << requests;
  EXPECT_NE(requests.find("SETUP " + Url("/clip.asf/video")), std::string::npos);
  EXPECT_NE(requests.find("x-playlist-seek-id=7"), std::string::npos);
  // The end-of-stream request was answered.
  EXPECT_NE(requests.find("RTSP/1.0 451 Parameter Not Understood"), std::string::npos);
}

TEST_F(RtspRecordingTest, WindowsMediaKeepsTheSessionAliveAtFourFifthsOfItsTimeOut) {
  // A one-second session time-out and 52 packets 40 ms apart (2 s at least): GET_PARAMETER
  // every 0.8 s.
  StartServer({"--flavour", "wm", "--session-timeout", "1", "--pace-ms", "40"}, VideoOnlySource());
  ExpectSameMediaAsSource(Record(Url("/video.asf"), 1), VideoOnlySource());
  const std::string requests = server->ReadLog("rtsp.out");
  EXPECT_NE(requests.find("GET_PARAMETER " + Url("/video.asf") + " RTSP/1.0 | cseq="),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("| session=1234567"), std::string::npos);
}

TEST_F(RtspRecordingTest, WindowsMediaWithOnlyVideoSetsUpTheVideoStream) {
  StartServer({"--flavour", "wm"}, VideoOnlySource());
  ExpectSameMediaAsSource(Record(Url("/video.asf"), 1), VideoOnlySource());
  const std::string requests = server->LogTail(400);
  EXPECT_NE(requests.find("SETUP " + Url("/video.asf/video")), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/audio"), std::string::npos);
}

TEST_F(RtspRecordingTest, WindowsMediaDropResumesAndLiveIsCorrected) {
  StartServer({"--flavour", "wm", "--drop-after", "40", "--drop-times", "2"}, AsfSource());
  ExpectSameMediaAsSource(Record(Url("/clip.asf"), 1), AsfSource());
  EXPECT_NE(ConnectionLog().find("Download failed."), std::string::npos);

  StartServer({"--flavour", "wm", "--live"}, AsfSource());
  const fs::path live = Record(Url("/live.asf"), 2);
  ASSERT_FALSE(live.empty()) << ConnectionLog();
  EXPECT_EQ(task->splitCount.load(), 1);
  EXPECT_EQ(DecodeErrors(live), "");
  EXPECT_EQ(FirstDifference(Packets(live), Packets(AsfSource())), "");
  EXPECT_NE(ConnectionLog().find("Real time live media!"), std::string::npos);
  // The corrected header announces the recorded length up to the last packet's send time, the
  // preroll included (without it ffprobe would see 3.1 s less).
  const double duration = Duration(live);
  const double sourceDuration = Duration(AsfSource());
  EXPECT_LE(duration, sourceDuration);
  EXPECT_GT(duration, sourceDuration - 0.5) << duration;
}

TEST_F(RtspRecordingTest, Authorization) {
  struct Case {
    const char* scheme;
    const char* password;
    bool records;
  } cases[] = {{"basic", "secret", true},
               {"ntlm", "secret", true},
               {"rn5", "secret", true},
               {"rn5", "wrong", false}};
  settings_.SetOptionNumber(Option::kErrorStop, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.password);
    StartServer({"--auth", c.scheme, "--user", "alice", "--password", "secret", "--rn5-client-text",
                 kRn5ClientText});
    // The login comes with the address, as a user types it.
    const fs::path file = Record("rtsp://alice:" + std::string(c.password) +
                                     "@127.0.0.1:" + std::to_string(port) + "/clip.rm",
                                 1);
    if (c.records) {
      ExpectSameMediaAsSource(file);
      fs::remove(file);
    } else {
      EXPECT_TRUE(file.empty());
      EXPECT_NE(ConnectionLog().find("401"), std::string::npos);
    }
  }
}

TEST_F(RtspRecordingTest, LocationRedirectAndSmilFallback) {
  StartServer();
  ExpectSameMediaAsSource(Record(Url("/moved.rm"), 1));
  EXPECT_NE(ConnectionLog().find("RTSP redirected to " + Url("/clip.rm")), std::string::npos);

  const fs::path viaSmil = Record(Url("/dir/index.smil"), 1);
  ASSERT_FALSE(viaSmil.empty()) << ConnectionLog();
  EXPECT_EQ(viaSmil.filename(), "clip.rm");
  EXPECT_NE(server->LogTail(400).find("DESCRIBE " + Url("/dir/clip.rm")), std::string::npos);
}

TEST_F(RtspRecordingTest, LiveStreamIsRebasedAndAnswersServerRequests) {
  StartServer({"--live", "--alert"});
  const fs::path file = Record(Url("/live.rm"), 3);
  ASSERT_FALSE(file.empty()) << ConnectionLog();
  EXPECT_EQ(task->splitCount.load(), 1);
  EXPECT_EQ(DecodeErrors(file), "");
  const std::string packets = Packets(file);
  // The same packets, time stamps from 0 (the server starts at 100 s).
  EXPECT_EQ(FirstDifference(packets, Packets(Source())), "");
  const std::string log = ConnectionLog();
  EXPECT_NE(log.find("Alert: 10 test alert"), std::string::npos) << log;
  EXPECT_NE(server->LogTail(400).find("RTSP/1.0 451 Parameter Not Understood"), std::string::npos);
  EXPECT_NE(log.find("Realtime live media"), std::string::npos);
}

}  // namespace
}  // namespace kestrix
