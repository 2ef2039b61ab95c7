// The engine alone keeps a limited download going: no window and no front-end timer renew the
// speed limiter's budget, only the scheduler's pass does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_record.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SecondsObserver : public EngineObserver {
 public:
  void SecondEnded(int64_t trafficBytes) override { seconds.push_back(trafficBytes); }
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string&) override {
    finished.push_back(task->id);
  }
  std::vector<int64_t> seconds;
  std::vector<int32_t> finished;
};

struct LimitCase {
  int connections;
  int64_t size;
  int64_t limit;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.connections << " connections, " << c.size << " bytes at " << c.limit << " B/s";
}

class EngineLimitTest : public test::Sandbox, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EngineLimitTest, ThePassAloneRenewsTheBudgetAndEverySecondKeepsToIt) {
  const LimitCase c = GetParam();
  test::NginxServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  std::string content(static_cast<std::size_t>(c.size), '\0');
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng() & 0xff);
  test::WriteFile(web.Root() / "limited.bin", content);

  const fs::path downloads = Dir() / "downloads";
  fs::create_directories(downloads);
  Settings settings;
  settings.SetOptionString(Option::kDefaultSavePath, downloads.string());
  settings.SetOptionNumber(Option::kDefaultSplitCount, c.connections);
  settings.SetOptionNumber(Option::kMinSegmentSize, 200);
  settings.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
  settings.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
  settings.SetOptionNumber(Option::kBandLimitWidth, static_cast<int32_t>(c.limit));
  // Each pass is a second of the scheduler's clock and a few milliseconds of real time.
  settings.SetOptionString(Option::kNoProgressTimeout, "0");

  // The engine's own limiter, so that nothing else in the process can renew it.
  auto limiter = std::make_shared<SpeedLimiter>();
  std::atomic<int64_t> clock{1000000};
  PlainMainLoop loop;
  EngineConfig config;
  config.profileDir = Dir() / "home";
  config.startTimer = false;
  config.tickMs = [&clock] { return clock.load(); };
  config.limiter = limiter;
  Engine engine(loop, settings, config);
  SecondsObserver observer;
  engine.SetObserver(&observer);
  ASSERT_TRUE(engine.Open());
  engine.SetLimitMode(SpeedLimiter::kFixed);
  ASSERT_EQ(limiter->Limit(), c.limit);

  NewTaskResult r = engine.AddTaskFromDefaults(web.Url("/limited.bin"));
  ASSERT_TRUE(r.ok()) << r.message;
  const std::shared_ptr<Task> task = engine.AddedTask();
  int64_t mostGranted = 0;
  // A stalled download ends the loop after a bounded number of passes, not after a time.
  const std::size_t passLimit = 200 * static_cast<std::size_t>(c.size / c.limit);
  while (observer.finished.empty() && task->state.load() != kStateFailed &&
         observer.seconds.size() < passLimit) {
    loop.processPending(5ms);
    mostGranted = std::max(mostGranted, limiter->GrantedThisSecond());
    clock += 1001;  // a second on the scheduler's clock: the pass runs
    engine.Tick();
  }
  ASSERT_EQ(observer.finished.size(), 1u)
      << "state " << task->state.load() << " after " << observer.seconds.size() << " passes";
  EXPECT_TRUE(test::ReadFile(downloads / "limited.bin") == content) << "content differs";

  // Every body byte was drawn from the engine's limiter and reported by a pass; none was
  // granted beyond a second's budget, so the file needed at least size / limit seconds.
  int64_t counted = limiter->Traffic();
  for (const int64_t second : observer.seconds) counted += second;
  if (c.connections == 1) {
    EXPECT_EQ(counted, c.size);
  } else {
    // A connection cut short by a take-over may have read a little past its new end.
    EXPECT_GE(counted, c.size);
  }
  EXPECT_LE(mostGranted, c.limit);
  EXPECT_GE(static_cast<int64_t>(observer.seconds.size()), c.size / c.limit);
  engine.Close();
  engine.SetObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Budgets, EngineLimitTest,
                         ::testing::Values(LimitCase{1, 24000, 2000}, LimitCase{4, 40000, 4000}),
                         [](const auto& info) {
                           return std::to_string(info.param.connections) + "Connections";
                         });

}  // namespace
}  // namespace kestrix
