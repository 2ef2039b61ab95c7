#pragma once

// A server on 127.0.0.1 that answers every connection with the next part of the fuzzer's input,
// for the clients whose readers sit behind a socket (MMS, MMSH, RTSP). Parts are separated by
// kPartSeparator; a connection past the last part is closed at once. The targets that use it run
// in a network namespace of their own (fuzz/run.sh makes one), so that an address taken from the
// input can never reach another machine: the peer refuses to start outside one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrix::fuzz {

inline constexpr std::string_view kPartSeparator = "\n@@\n";

class LoopbackPeer {
 public:
  LoopbackPeer() {
    RequireIsolatedNetwork();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback peer");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { AcceptLoop(); }).detach();
  }

  int Port() const { return port_; }

  // The parts the next connections get, in order.
  void Serve(std::string_view input) {
    std::lock_guard lock(mutex_);
    parts_.clear();
    next_ = 0;
    for (;;) {
      const std::size_t at = input.find(kPartSeparator);
      parts_.emplace_back(input.substr(0, at));
      if (at == std::string_view::npos) break;
      input.remove_prefix(at + kPartSeparator.size());
    }
  }

  // Waits until every connection of this input has been answered and closed by the client.
  void Finish() {
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
      parts_.clear();
    }
    for (std::thread& t : handlers) t.join();
  }

 private:
  static void RequireIsolatedNetwork() {
    std::ifstream devices("/proc/net/dev");
    std::string line;
    for (int n = 0; std::getline(devices, line); ++n) {
      if (n < 2) continue;  // the two heading lines
      const std::size_t colon = line.find(':');
      const std::size_t begin = line.find_first_not_of(' ');
      if (colon != std::string::npos && line.substr(begin, colon - begin) != "lo") {
        std::fprintf(stderr,
                     "this target connects to addresses from its input: run it through "
                     "fuzz/run.sh, which gives it a network namespace of its own\n");
        std::exit(2);
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      std::string part = next_ < parts_.size() ? parts_[next_] : std::string();
      const bool answer = next_ < parts_.size();
      ++next_;
      handlers_.emplace_back([fd, part = std::move(part), answer] { Answer(fd, part, answer); });
    }
  }

  static void Answer(int fd, const std::string& part, bool answer) {
    for (std::size_t sent = 0; answer && sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Read what the client sends until it closes, so that closing here never resets the
    // connection under bytes the client has not read yet.
    char sink[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  std::vector<std::thread> handlers_;
};

// A folder for the data files a client writes, emptied after every input.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(base ? base : "/tmp") /
                              ("kestrix-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return p;
  }();
  return folder;
}

inline void EmptyScratchFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace kestrix::fuzz
