// How the engine ends a task that gets nowhere, with the clients of this build against real
// peers on 127.0.0.1: a refused connection is said at once and tried again after the retry
// delay up to "Max Retries"; a task that receives nothing for "No Progress Time-out" fails
// with the reason of its last failure (or, when nothing failed, with the time-out itself).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "support/engine_fixture.h"
#include "support/peers.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// The texts of a connection's log lines, each with its kind character in front.
std::vector<std::string> Texts(const ConnectionRecord& c) {
  std::vector<std::string> out;
  for (const std::string& line : c.log.Lines()) {
    out.push_back(line.size() >= 20 ? line.substr(0, 1) + line.substr(20) : line);
  }
  return out;
}

int Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

class EngineGiveUpTest : public test::EngineFixture<test::ConnectionLogObserver> {
 protected:
  EngineGiveUpTest() : EngineFixture(200, "0") {}

  void SetUp() override {
    EngineFixture::SetUp();
    waitLimit_ = 60s;
  }

  bool Failed(const Task& task) const { return task.state.load() == kStateFailed; }
  static std::string Error(const Task& task) { return task.connections[0]->failure.Get().error; }
};

TEST_F(EngineGiveUpTest, ARefusalIsRetriedAfterTheRetryDelayUpToMaxRetries) {
  settings_.SetOptionString(Option::kMaxRetries, "2");
  // A refusal must not wait for the connect time-out, whatever it is.
  settings_.SetOptionString(Option::kLinkTimeout, "600");
  Make();
  const std::string host = "127.0.0.1:" + std::to_string(test::FreePort());
  for (const std::string scheme : {"http", "ftp", "mms", "mmsh"}) {
    SCOPED_TRACE(scheme);
    auto task = Add(scheme + "://" + host + "/file.bin");
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Failed(*task); })) << observer_.AllLogs();
    const std::vector<std::string> log = Texts(*task->connections[0]);
    // The first attempt and two retries, each refused.
    EXPECT_EQ(Count(log, "2Connection refused"), 3) << testing::PrintToString(log);
    EXPECT_EQ(Count(log, "0Waiting 0 seconds before retrying."), 2) << testing::PrintToString(log);
    EXPECT_EQ(Error(*task), "Connection refused");
  }
}

TEST_F(EngineGiveUpTest, ATaskWithoutProgressFailsWithItsLastReason) {
  test::HttpFaultServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  settings_.SetOptionString(Option::kNoProgressTimeout, "100");
  // Neither the data time-out nor the retries end these tasks first.
  settings_.SetOptionString(Option::kDataTimeout, "600");
  settings_.SetOptionString(Option::kRetryDelay, "1");
  settings_.SetOptionString(Option::kMaxRetries, "99");
  Make();
  const struct {
    const char* name;
    std::string address;
    const char* error;  // what the task fails with
    char kind;          // the kind of the time-out's own line
  } cases[] = {
      {"a stall after some bytes, nothing failed", web.Url("/gen/1000000?stall=600&stallat=100000"),
       "No progress for 100 seconds: the task gives up.", '2'},
      {"refused again and again",
       "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/file.bin", "Connection refused",
       '0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = Add(c.address);
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Failed(*task); })) << observer_.AllLogs();
    EXPECT_EQ(Error(*task), c.error) << observer_.AllLogs();
    const std::vector<std::string> log = Texts(*task->connections[0]);
    EXPECT_EQ(
        Count(log, std::string(1, c.kind) + "No progress for 100 seconds: the task gives up."), 1)
        << testing::PrintToString(log);
    // The stop that follows is the engine's: it is no cancellation by the user, and leaves the
    // reason alone.
    EXPECT_EQ(Count(log, "0Stopped."), 0) << testing::PrintToString(log);
    EXPECT_EQ(Count(log, "0Stopped: the task failed."), 1) << testing::PrintToString(log);
    EXPECT_EQ(task->connections[0]->running.load(), 0);
  }
}

}  // namespace
}  // namespace kestrix
