#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrix {
namespace {

TEST(PlainMainLoop, SendRunsOnMainThreadAndWaits) {
  PlainMainLoop loop;
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    loop.send([&] { ranOnMain = loop.isMainThread(); });
    returned = true;
    loop.quit();
  });
  loop.run();
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(returned);
}

TEST(PlainMainLoop, SendOnMainThreadRunsInline) {
  PlainMainLoop loop;
  int value = 0;
  loop.send([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(PlainMainLoop, TimerRepeatsUntilCancelled) {
  PlainMainLoop loop;
  int ticks = 0;
  int id = 0;
  id = loop.timer(std::chrono::milliseconds(5), [&] {
    if (++ticks == 3) loop.cancelTimer(id);
  });
  loop.runUntil([&] { return ticks >= 3; }, std::chrono::seconds(5));
  loop.processPending(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks, 3);
}

TEST(PlainMainLoop, ProcessPendingServesSendsWhileMainWaits) {
  PlainMainLoop loop;
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    loop.send([] {});
    workerDone = true;
  });
  // The main thread waits for the worker, which is itself blocked in send.
  while (!workerDone) loop.processPending(std::chrono::milliseconds(10));
  worker.join();
  EXPECT_TRUE(workerDone);
}

}  // namespace
}  // namespace kestrix
