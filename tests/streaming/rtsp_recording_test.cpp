// Recording RTSP streams through the engine, the worker and the RTSP client against the test
// server, which serves a RealMedia file that ffmpeg makes here; every recording is checked by
// ffprobe and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task_record.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "streaming/rtsp_wire.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Output and exit status of a shell command line.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  return {out, ::pclose(p)};
}

// stream index, time stamp, size and key flag of every packet, as ffprobe reads the file.
std::string Packets(const fs::path& file) {
  auto [out, rc] =
      Shell("ffprobe -v error -show_entries packet=stream_index,pts,size,flags -of csv=p=0 '" +
            file.string() + "'");
  return rc == 0 ? out : "ffprobe failed: " + out;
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
  auto [out, rc] = Shell("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null -");
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

class EngineObserverStub : public EngineObserver {
 public:
  void TaskFinished(const std::shared_ptr<TaskRecord>& task, const std::string& path) override {
    finished[task->id] = path;
  }
  void LogLine(const std::shared_ptr<TaskRecord>&,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    if (connection) seen.insert(connection);
  }
  std::map<int32_t, std::string> finished;
  // Every connection that logged, kept so that its log can be read after the task ended.
  std::set<std::shared_ptr<ConnectionRecord>> seen;
};

class RtspRecordingTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    mediaDir_ = new fs::path(test::MakeTempDir("kestrix-rtsp-media-"));
    auto [out, rc] = Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi "
        "-i sine=frequency=440:sample_rate=44100 -t 12 -c:v rv10 -b:v 200k -g 15 -c:a ac3 "
        "-b:a 64k '" +
        Source().string() + "'");
    ASSERT_EQ(rc, 0) << out;
    std::tie(out, rc) = Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi "
        "-i sine=frequency=440:sample_rate=44100 -t 12 -c:v wmv2 -b:v 200k -g 15 -c:a wmav2 "
        "-b:a 64k '" +
        AsfSource().string() + "'");
    ASSERT_EQ(rc, 0) << out;
    std::tie(out, rc) = Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -t 6 -an "
        "-c:v wmv2 -b:v 150k '" +
        VideoOnlySource().string() + "'");
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*mediaDir_, ec);
    delete mediaDir_;
  }
  static fs::path Source() { return *mediaDir_ / "clip.rm"; }
  static fs::path AsfSource() { return *mediaDir_ / "clip.asf"; }
  static fs::path VideoOnlySource() { return *mediaDir_ / "video.asf"; }

  void SetUp() override {
    Sandbox::SetUp();
    downloads = Dir() / "downloads";
    fs::create_directories(downloads);
    settings.SetOptionString(Option::kDefaultSavePath, downloads.string());
    settings.SetOptionNumber(Option::kDefaultSplitCount, 1);
    settings.SetOptionNumber(Option::kMinSegmentSize, 1);
    settings.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    settings.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
    settings.SetOptionString(Option::kRetryDelay, "0");
    settings.SetOptionString(Option::kMaxRetries, "5");
  }
  void TearDown() override {
    engine.reset();
    server.reset();
    SpeedLimiter::Global().SetMode(SpeedLimiter::kNoLimit);
    Sandbox::TearDown();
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
  fs::path Record(const std::string& url, int connections, const std::string& user = "",
                  const std::string& password = "") {
    if (!server || !server->Running()) {
      ADD_FAILURE() << "no test server";
      return {};
    }
    settings.SetOptionNumber(Option::kDefaultSplitCount, connections);
    EngineConfig config;
    config.profileDir = Dir() / "home";
    config.startTimer = false;
    config.tickMs = [this] { return clock.load(); };
    engine = std::make_unique<Engine>(loop, settings, std::move(config));
    engine->SetObserver(&observer);
    EXPECT_TRUE(engine->Open());
    NewTaskResult r = engine->AddTaskFromDefaults(url);
    EXPECT_TRUE(r.ok()) << r.message;
    task = engine->AddedTask();
    if (!user.empty()) {
      task->login = 1;
      task->userName = user;
      task->password = password;
    }
    const int32_t id = task->id;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (observer.finished.count(id) == 0 && task->state.load() != kStateFailed &&
           std::chrono::steady_clock::now() < end) {
      loop.processPending(5ms);
      clock += 1001;
      engine->Tick();
    }
    if (observer.finished.count(id) == 0) return {};
    return observer.finished[id];
  }

  // The logs of every connection of the recordings so far.
  std::string ConnectionLog() {
    std::string text;
    for (const auto& c : observer.seen) {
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
  PlainMainLoop loop;
  Settings settings;
  EngineObserverStub observer;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<TaskRecord> task;
  std::atomic<int64_t> clock{1000000};
  fs::path downloads;
};

fs::path* RtspRecordingTest::mediaDir_ = nullptr;

TEST_F(RtspRecordingTest, OneAndThreeConnectionsRecordTheSameFile) {
  StartServer();
  const fs::path one = Record(Url("/clip.rm"), 1);
  ExpectSameMediaAsSource(one);
  const std::string oneBytes = test::ReadFile(one);
  const std::string log = ConnectionLog();
  EXPECT_NE(log.find("Media stream count:2 Media time length:12016"), std::string::npos) << log;
  EXPECT_NE(log.find("Receive download complete package!"), std::string::npos);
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

TEST_F(RtspRecordingTest, ADroppedConnectionResumesItsBlock) {
  StartServer({"--drop-after", "150", "--drop-times", "2"});
  const fs::path file = Record(Url("/clip.rm"), 1);
  ExpectSameMediaAsSource(file);
  EXPECT_NE(ConnectionLog().find("Download failed."), std::string::npos);
  EXPECT_NE(server->LogTail(400).find("DROP after 150"), std::string::npos);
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
  auto [duration, rc] =
      Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + live.string() + "'");
  auto [sourceDuration, rc2] = Shell(
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + AsfSource().string() + "'");
  EXPECT_LE(std::stod(duration), std::stod(sourceDuration));
  EXPECT_GT(std::stod(duration), std::stod(sourceDuration) - 0.5) << duration;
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
  settings.SetOptionNumber(Option::kErrorStop, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.password);
    StartServer({"--auth", c.scheme, "--user", "alice", "--password", "secret", "--rn5-client-text",
                 kRn5ClientText});
    const fs::path file = Record(Url("/clip.rm"), 1, "alice", c.password);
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
  EXPECT_NE(ConnectionLog().find("Rtsp redirected to " + Url("/clip.rm")), std::string::npos);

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
