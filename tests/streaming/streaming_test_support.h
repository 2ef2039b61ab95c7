#pragma once

// What the streaming suites share: the own MMS test servers (which serve ASF files that ffmpeg
// made) and an engine fixture that records addresses through the whole download path.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "support/asf_media.h"
#include "support/mms_test_server.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix::test {

class RecordingObserver : public EngineObserver {
 public:
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string& path) override {
    finished[task->id] = path;
  }
  // The connections leave with their task: their logs are kept as they grow.
  void LogLine(const std::shared_ptr<Task>&,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    logs[connection.get()] = connection->log.Lines();
  }
  std::map<int32_t, std::string> finished;
  std::map<const ConnectionRecord*, std::vector<std::string>> logs;
};

// An engine on a plain main loop whose scheduler clock the test advances.
class StreamingEngineTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    downloads_ = Dir() / "downloads";
    std::filesystem::create_directories(downloads_);
    settings_.SetOptionString(Option::kDefaultSavePath, downloads_.string());
    settings_.SetOptionNumber(Option::kDefaultSplitCount, 1);
    settings_.SetOptionNumber(Option::kMinSegmentSize, 10);
    settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    settings_.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
    settings_.SetOptionString(Option::kRetryDelay, "1");
    settings_.SetOptionString(Option::kDataTimeout, "20");
  }
  void TearDown() override {
    engine_.reset();
    SpeedLimiter::Global().SetMode(SpeedLimiter::kNoLimit);
    Sandbox::TearDown();
  }
  void Make() {
    EngineConfig config;
    config.profileDir = Dir() / "home";
    config.startTimer = false;
    config.tickMs = [this] { return clock_.load(); };
    engine_ = std::make_unique<Engine>(loop_, settings_, std::move(config));
    engine_->SetObserver(&observer_);
    ASSERT_TRUE(engine_->Open());
  }
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      loop_.processPending(std::chrono::milliseconds(5));
      clock_ += 1001;
      engine_->Tick();
    }
    return true;
  }
  std::shared_ptr<Task> Add(const std::string& url) {
    NewTaskResult r = engine_->AddTaskFromDefaults(url);
    EXPECT_TRUE(r.ok()) << r.message;
    return engine_->AddedTask();
  }
  bool Finished(const Task& task) const { return observer_.finished.count(task.id) > 0; }
  // Every log line of every connection so far (kept by the observer as they came).
  std::string Logs(const Task&) const {
    std::string out;
    for (const auto& [connection, lines] : observer_.logs) {
      out += "-- connection\n";
      for (const std::string& line : lines) out += line + "\n";
    }
    return out;
  }

  PlainMainLoop loop_;
  Settings settings_;
  RecordingObserver observer_;
  std::unique_ptr<Engine> engine_;
  std::atomic<int64_t> clock_{1000000};
  std::filesystem::path downloads_;
};

// The engine fixture with an ASF source that ffmpeg made, and the checks every recording
// goes through.
class AsfSourceEngineTest : public StreamingEngineTest {
 protected:
  void SetUp() override {
    StreamingEngineTest::SetUp();
    source_ = Dir() / "source.asf";
    ASSERT_TRUE(MakeAsfFile(source_, {6, 1400, true}));
    ASSERT_TRUE(SplitAsfFile(ReadFile(source_), sourceParts_));
  }

  // The recording holds the source's packets byte for byte followed by one index trailer,
  // and passes ffprobe (same streams and packets as the source) and ffmpeg's decoder.
  void ExpectSamePackets(const std::filesystem::path& recorded) {
    const std::string bytes = ReadFile(recorded);
    AsfParts parts;
    ASSERT_TRUE(SplitAsfFile(bytes, parts));
    EXPECT_EQ(parts.header.size(), sourceParts_.header.size());
    ASSERT_EQ(parts.packets.size(), sourceParts_.packets.size());
    for (std::size_t i = 0; i < parts.packets.size(); ++i) {
      ASSERT_TRUE(parts.packets[i] == sourceParts_.packets[i]) << "packet " << i;
    }
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(parts.dataEnd) + 62);
    ExpectPlayable(recorded);
  }

  void ExpectPlayable(const std::filesystem::path& recorded) {
    const ProbeSummary probe = Probe(recorded);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"wmv2", "wmav2"}));
    EXPECT_EQ(probe.packets, Probe(source_).packets);
    EXPECT_EQ(DecodeErrors(recorded), "");
  }

  // A simulated broadcast of the source recorded until every packet has arrived, then stopped
  // by the user: the task completes with a file that announces what was recorded, whose
  // times start at the recording's start.
  void RecordLiveAndStop(const std::string& script, const std::string& scheme,
                         const std::string& liveLog) {
    MmsTestServer server(script);
    ASSERT_TRUE(server.Start(source_, {"--live"})) << server.Error();
    Make();
    auto task = Add(server.Url(scheme, "/live.asf"));
    ASSERT_TRUE(task);
    const int64_t all =
        static_cast<int64_t>(sourceParts_.header.size()) +
        static_cast<int64_t>(sourceParts_.packets.size()) * sourceParts_.packetLength;
    ASSERT_TRUE(RunUntil([&] { return task->segments.Live(0) >= all; })) << Logs(*task);
    EXPECT_EQ(task->sizeUnknown.load(), 1);
    engine_->StopTask(task->id);
    ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
        << Logs(*task);
    ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
    EXPECT_NE(Logs(*task).find(liveLog), std::string::npos) << Logs(*task);

    const std::filesystem::path recorded = downloads_ / "live.asf";
    const std::string bytes = ReadFile(recorded);
    AsfParts parts;
    ASSERT_TRUE(SplitAsfFile(bytes, parts));
    EXPECT_EQ(parts.packets.size(), sourceParts_.packets.size());
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(all) + 62);
    const ProbeSummary probe = Probe(recorded);
    EXPECT_GT(probe.duration, 4.0);
    EXPECT_LT(probe.duration, 8.0);
    ExpectPlayable(recorded);
  }

  std::filesystem::path source_;
  AsfParts sourceParts_;
};

}  // namespace kestrix::test
