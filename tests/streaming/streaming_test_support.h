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
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix::test {

// tests/servers/<script> serving one ASF file on 127.0.0.1; its --log has one JSON event per
// line.
class MmsTestServer : public PeerProcess {
 public:
  explicit MmsTestServer(std::string script) : PeerProcess("mms"), script_(std::move(script)) {}
  bool Start(const std::filesystem::path& file, const std::vector<std::string>& options = {}) {
    AddLog(Dir() / "events.log");
    const int port = FreePort();
    std::vector<std::string> argv = {"python3", std::string(KESTRIX_TEST_SERVERS) + "/" + script_,
                                     "--port",  std::to_string(port),
                                     "--file",  file.string(),
                                     "--log",   (Dir() / "events.log").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return Launch(argv, port, 20000, {"PYTHONUNBUFFERED=1"});
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // The event lines that contain every one of `parts`.
  std::vector<std::string> Events(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    std::istringstream lines(ReadLog("events.log"));
    std::string line;
    while (std::getline(lines, line)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::string script_;
};

class RecordingObserver : public EngineObserver {
 public:
  void TaskFinished(const std::shared_ptr<TaskRecord>& task, const std::string& path) override {
    finished[task->id] = path;
  }
  // The connections leave with their task: their logs are kept as they grow.
  void LogLine(const std::shared_ptr<TaskRecord>&,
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
      SpeedLimiter::Global().Tick();
    }
    return true;
  }
  std::shared_ptr<TaskRecord> Add(const std::string& url) {
    NewTaskResult r = engine_->AddTaskFromDefaults(url);
    EXPECT_TRUE(r.ok()) << r.message;
    return engine_->AddedTask();
  }
  bool Finished(const TaskRecord& task) const { return observer_.finished.count(task.id) > 0; }
  // Every log line of every connection so far (kept by the observer as they came).
  std::string Logs(const TaskRecord&) const {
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

}  // namespace kestrix::test
