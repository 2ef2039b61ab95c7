#pragma once

// Small real peers on 127.0.0.1 for the socket-layer tests: a listener, a one-connection server
// running a script on its own thread, and a stopper that signals a StopEvent later and notes
// when it did.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/stop_event.h"

namespace kestrix::test {

using Clock = std::chrono::steady_clock;

inline int Milliseconds(Clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A listening TCP socket on 127.0.0.1 with a system-chosen port.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8, bool listen = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listen) StartListening(backlog);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // A bound socket that does not listen refuses connections until this is called.
  void StartListening(int backlog) { ::listen(fd_, backlog); }
  int Port() const { return port_; }
  // One accepted connection, or -1 after timeoutMs.
  int AcceptOne(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A blocking client connection to 127.0.0.1:port (-1 on failure).
inline int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Accepts one connection and runs `script` on it on a thread of its own; the connection is
// closed when the script returns. The destructor waits for the script.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> script)
      : thread_([this, script = std::move(script)] {
          int fd = listener_.AcceptOne(10000);
          if (fd < 0) return;
          script(fd);
          close(fd);
        }) {}
  ~OneShotServer() { thread_.join(); }
  int Port() const { return listener_.Port(); }

 private:
  LoopbackListener listener_;
  std::thread thread_;
};

// A script for OneShotServer: a peer that sends `bytes` (none: a silent one), then reads until
// the client closes (or 20 s pass without a byte).
inline std::function<void(int fd)> SayThenListen(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) {
    if (!bytes.empty()) WriteAll(fd, bytes);
    char sink[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1 || recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  };
}

// Signals `event` after `delay` on its own thread and keeps the moment it did.
class DelayedStop {
 public:
  DelayedStop(StopEvent& event, std::chrono::milliseconds delay)
      : thread_([this, &event, delay] {
          std::this_thread::sleep_for(delay);
          signalledAt_ = Clock::now();
          event.Signal();
        }) {}
  ~DelayedStop() {
    if (thread_.joinable()) thread_.join();
  }
  // Milliseconds from the signal to now (joins first, so the moment is known).
  int MillisecondsSinceSignal() {
    auto now = Clock::now();
    thread_.join();
    return Milliseconds(now - signalledAt_);
  }

 private:
  Clock::time_point signalledAt_{};
  std::thread thread_;
};

}  // namespace kestrix::test
