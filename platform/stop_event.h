#pragma once

#include <chrono>

namespace kestrix {

// An auto-reset event built on an eventfd. It stands for a connection's wake event: the owner
// signals it to cut a wait short, and whichever wait sees it consumes the signal. Its file
// descriptor can be polled together with a socket, so that a blocked network call returns as
// soon as a stop is requested.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Signal();
  void Reset();
  // True when signalled; does not consume the signal.
  bool IsSignalled() const;
  // Waits up to timeoutMs (negative: forever). True when the event was signalled; the signal
  // is consumed (auto-reset).
  bool Wait(int timeoutMs);
  // Consumes a pending signal; true when there was one. For pollers that saw the fd readable.
  bool Consume();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class WaitOutcome { Stopped, Ready, TimedOut, Error };

// Waits for {stop, fd with the given poll events}, bounded by timeoutMs (negative: forever).
// A stop wins over readiness and is consumed. `revents` receives the fd's poll result.
// `stop` may be null (then only the fd and the time-out count).
WaitOutcome WaitForStopOrFd(StopEvent* stop, int fd, short events, int timeoutMs,
                            short* revents = nullptr);

}  // namespace kestrix
