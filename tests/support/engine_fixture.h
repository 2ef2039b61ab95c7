#pragma once

// An engine on a plain main loop in the sandbox's profile, driven by the test with a clock of
// its own: each round of RunUntil is one second for the scheduler. The suites derive from it
// and add their own settings, observer and engine config.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "support/sandbox.h"

namespace kestrix::test {

// Keeps the paths of the finished tasks.
class FinishObserver : public EngineObserver {
 public:
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string& path) override {
    finished[task->id] = path;
  }
  std::map<int32_t, std::string> finished;
};

// Also keeps every connection's log as it grows (connections leave with their task, so their
// logs would be gone by the time a test reads them).
class ConnectionLogObserver : public FinishObserver {
 public:
  void LogLine(const std::shared_ptr<Task>&,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    logs[connection.get()] = connection->log.Lines();
  }
  // Every log line of every connection so far.
  std::string AllLogs() const {
    std::string out;
    for (const auto& [connection, lines] : logs) {
      out += "-- connection\n";
      for (const std::string& line : lines) out += line + "\n";
    }
    return out;
  }
  std::map<const ConnectionRecord*, std::vector<std::string>> logs;
};

template <class Observer>
class EngineFixture : public Sandbox {
 protected:
  // The suites differ in the smallest segment a task is split into and in how long a failed
  // connection waits before it tries again.
  EngineFixture(int32_t minSegmentSize, std::string retryDelay)
      : minSegmentSize_(minSegmentSize), retryDelay_(std::move(retryDelay)) {}

  // Downloads go to the sandbox, one connection a task, nothing asks or plays.
  void SetUp() override {
    Sandbox::SetUp();
    downloads_ = Dir() / "downloads";
    std::filesystem::create_directories(downloads_);
    settings_.SetOptionString(Option::kDefaultSavePath, downloads_.string());
    settings_.SetOptionNumber(Option::kDefaultSplitCount, 1);
    settings_.SetOptionNumber(Option::kMinSegmentSize, minSegmentSize_);
    settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    settings_.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
    settings_.SetOptionString(Option::kRetryDelay, retryDelay_);
    // A round of RunUntil is a second of the scheduler's clock but a few milliseconds of real
    // time: a connect or a retry delay would look like minutes without progress.
    settings_.SetOptionString(Option::kNoProgressTimeout, "0");
  }

  // The speed limiter is the process's: a test that set a limit must not slow the next.
  void TearDown() override {
    engine_.reset();
    SpeedLimiter::Global().SetMode(SpeedLimiter::kNoLimit);
    Sandbox::TearDown();
  }

  std::filesystem::path Profile() const { return Dir() / "home"; }

  // A config for an engine in the profile whose one-second pass runs only from RunUntil.
  EngineConfig Config() {
    EngineConfig config;
    config.profileDir = Profile();
    config.startTimer = false;
    config.tickMs = [this] { return clock_.load(); };
    return config;
  }

  // Replaces the engine by one made from `config`, reporting to the observer; whether it opened.
  bool Open(EngineConfig config) {
    engine_ = std::make_unique<Engine>(loop_, settings_, std::move(config));
    engine_->SetObserver(&observer_);
    return engine_->Open();
  }

  // An engine with the given protocol clients (null: the clients of this build).
  void Make(std::shared_ptr<ProtocolClientFactory> clients = nullptr) {
    EngineConfig config = Config();
    config.clients = std::move(clients);
    ASSERT_TRUE(Open(std::move(config)));
  }

  // Serves the loop and runs a scheduler pass every round until pred holds or the real time
  // runs out (a bound against a hang, not a speed check).
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      loop_.processPending(std::chrono::milliseconds(5));
      clock_ += 1001;
      engine_->Tick();
    }
    return true;
  }
  bool RunUntil(const std::function<bool()>& pred) { return RunUntil(pred, waitLimit_); }

  // A task for `url` made from the defaults, as the new-task dialog would add it.
  std::shared_ptr<Task> Add(const std::string& url) {
    NewTaskResult r = engine_->AddTaskFromDefaults(url);
    EXPECT_TRUE(r.ok()) << r.message;
    return engine_->AddedTask();
  }

  bool Finished(const Task& task) const { return observer_.finished.count(task.id) > 0; }

  PlainMainLoop loop_;
  Settings settings_;
  Observer observer_;
  std::unique_ptr<Engine> engine_;
  std::atomic<int64_t> clock_{1000000};
  std::filesystem::path downloads_;
  // How long RunUntil waits when the test names no limit.
  std::chrono::milliseconds waitLimit_{std::chrono::seconds(120)};

 private:
  const int32_t minSegmentSize_;
  const std::string retryDelay_;
};

}  // namespace kestrix::test
