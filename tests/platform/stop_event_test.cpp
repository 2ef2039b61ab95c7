/*
 * Tests StopEvent, which auto-resets once a wait consumes its signal, and WaitForStopOrFd, which
 * waits on both a StopEvent and a descriptor's poll events. WaitForStopOrFd reports Stopped,
 * TimedOut or Ready.
 */
#include "platform/stop_event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kestrix {
namespace {

TEST(StopEvent, AutoResetAfterOneWait) {
  StopEvent ev;
  EXPECT_FALSE(ev.IsSignalled());
  ev.Signal();
  ev.Signal();  // signalling twice is still one signal
  EXPECT_TRUE(ev.IsSignalled());
  // Wait(0) consumes the signal, so the event then reads unsignalled and a 10 ms wait times out.
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.IsSignalled());
  EXPECT_FALSE(ev.Wait(10));
}

TEST(StopEvent, StopCutsAWaitOnASocketShort) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  StopEvent ev;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.Signal();
  });
  // The other thread signals after about 20 ms, so this 10 s wait must end early with Stopped.
  EXPECT_EQ(WaitForStopOrFd(&ev, pair[0], POLLIN, 10000), WaitOutcome::Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
  // The earlier wait consumed the stop and nothing has been written yet, so this wait can only
  // time out.
  EXPECT_EQ(WaitForStopOrFd(&ev, pair[0], POLLIN, 10), WaitOutcome::TimedOut);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(WaitForStopOrFd(&ev, pair[0], POLLIN, 1000), WaitOutcome::Ready);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace kestrix
