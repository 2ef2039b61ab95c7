/*
 * Wraps an eventfd as an auto-reset event. Signal adds to the kernel counter, and a read of the
 * non-blocking descriptor returns and clears that counter, which is what Consume relies on. Wait
 * and WaitForStopOrFd poll the descriptor against a deadline taken once from a steady clock, so
 * retries after EINTR or a lost race shorten the time-out rather than restart it.
 */
#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kestrix {

StopEvent::StopEvent() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

StopEvent::~StopEvent() {
  if (fd_ >= 0) close(fd_);
}

void StopEvent::Signal() {
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the event is signalled either way.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void StopEvent::Reset() { Consume(); }

bool StopEvent::Consume() {
  uint64_t value = 0;
  // A read on a zero counter fails with EAGAIN, so only a pending signal returns true, and several
  // Signal calls are taken by one read.
  return read(fd_, &value, sizeof value) == sizeof value && value != 0;
}

bool StopEvent::IsSignalled() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool StopEvent::Wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      // The remaining time is recomputed on each pass: with 100 ms and a lost race at 40 ms, the
      // next poll waits about 60 ms.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Another waiter may have consumed it between poll and read; then keep waiting.
    if (Consume()) return true;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
  }
}

WaitOutcome WaitForStopOrFd(StopEvent* stop, int fd, short events, int timeoutMs,
                            short* revents) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
    }
    pollfd p[2];
    nfds_t n = 0;
    if (stop) p[n++] = pollfd{stop->Fd(), POLLIN, 0};
    const nfds_t sockIndex = n;
    p[n++] = pollfd{fd, events, 0};
    int r = poll(p, n, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Error;
    }
    if (r == 0) return WaitOutcome::TimedOut;
    // The stop is checked before the fd. If another waiter consumed it first and the fd has no
    // events, the loop polls again.
    if (stop && (p[0].revents & POLLIN) && stop->Consume()) return WaitOutcome::Stopped;
    if (p[sockIndex].revents) {
      if (revents) *revents = p[sockIndex].revents;
      return WaitOutcome::Ready;
    }
  }
}

}  // namespace kestrix
