// The engine's retries against tests/servers/http_fault_server.py: a server's Retry-After
// lengthens the waits only within what the retries may wait in all, the task shows that it
// waits and why, and a wait beyond that ends in a plain failure. The workers' waits are
// counted, not slept through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/retry_wait.h"
#include "engine/download_worker.h"
#include "net/http_client.h"
#include "platform/stop_event.h"
#include "support/engine_fixture.h"
#include "support/peers.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

class EngineRetryTest : public test::EngineFixture<test::ConnectionLogObserver> {
 protected:
  EngineRetryTest() : EngineFixture(1, "2") {}

  // An engine whose workers' waits are noted and held until the test has looked at the task.
  void OpenCountingWaits() {
    EngineConfig config = Config();
    config.retryWait = [this](StopEvent& stop, int64_t ms) {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(ms);
      }
      looked_ = false;
      waiting_ = true;
      bool stopped = false;
      for (int i = 0; i < 2000 && !looked_ && !stopped; ++i) stopped = stop.Wait(5);
      waiting_ = false;
      return stopped;
    };
    ASSERT_TRUE(Open(std::move(config)));
  }

  // On the main thread: what the task shows while a worker is held in its wait.
  void LookWhileWaiting(const Task& task) {
    if (!waiting_ || looked_) return;
    if (const std::optional<TaskWait> wait = TaskRetryWait(task, RetryWaitClockMs())) {
      shown_.push_back(TaskWaitText(*wait));
      looked_ = true;
    }
  }

  std::vector<int64_t> Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  std::vector<std::string> shown_;

 private:
  std::mutex mutex_;
  std::vector<int64_t> waits_;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> looked_{false};
};

TEST_F(EngineRetryTest, AHugeRetryAfterEndsInAPlainFailureAfterTheCappedWait) {
  test::HttpFaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.Error();
  settings_.SetOptionString(Option::kMaxRetries, "3");
  OpenCountingWaits();
  const std::shared_ptr<Task> task =
      Add(fault.Url("/gen/5000/busy.bin?status=429&header=Retry-After:%20100000"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] {
    LookWhileWaiting(*task);
    return task->state == kStateFailed;
  })) << observer_.AllLogs();

  // "Retry Delay" 2 x "Max Retries" 3: one wait of all 6 seconds, one more attempt, the end.
  EXPECT_EQ(Waits(), std::vector<int64_t>{6000});
  EXPECT_EQ(fault.Requests().size(), 2u);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].starts_with("Waiting ")) << shown_[0];
  EXPECT_TRUE(shown_[0].ends_with(" s (Retry-After)")) << shown_[0];
  const std::string logs = observer_.AllLogs();
  EXPECT_NE(logs.find(RetryAfterText(100000)), std::string::npos) << logs;
  EXPECT_NE(logs.find(RetryWaitText(6)), std::string::npos) << logs;
  ASSERT_TRUE(task->connections[0]);
  const ConnectionFailure failure = task->connections[0]->failure.Get();
  EXPECT_EQ(failure.error, RetryTimeUsedUpText(100000, 6));
  EXPECT_EQ(failure.httpStatus, 429);
}

TEST_F(EngineRetryTest, AShortRetryAfterIsWaitedAndTheDownloadCompletes) {
  test::HttpFaultServer fault;
  ASSERT_TRUE(fault.Start(R"({"/busy.bin": [
      {"status": 503, "header": "Retry-After: 5"}, {"gen": 5000}]})"))
      << fault.Error();
  OpenCountingWaits();
  const std::shared_ptr<Task> task = Add(fault.Url("/busy.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] {
    LookWhileWaiting(*task);
    return Finished(*task) || task->state == kStateFailed;
  })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_EQ(Waits(), std::vector<int64_t>{5000});
  EXPECT_EQ(fault.Requests().size(), 2u);
  EXPECT_TRUE(test::ReadFile(downloads_ / "busy.bin") == test::HttpFaultServer::Generated(0, 5000));
}

}  // namespace
}  // namespace kestrix
