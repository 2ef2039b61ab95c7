// How closely the speed limiter holds its limit: connections download through ReceiveLimited
// from a local server that sends as fast as it can, while a ticker plays the main window's
// one-second timer. Prints achieved/target per limit and connection count.
//
//   speed_limiter_bench [seconds per run, default 20] [bytes per read, default 8192]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"
#include "net/event_socket.h"
#include "net/speed_limiter.h"
#include "net/transfer_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrix;

// Accepts connections on 127.0.0.1 and streams bytes to each until it goes away.
class StreamServer {
 public:
  StreamServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 16);
  }
  ~StreamServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    for (auto& t : senders_) t.join();
  }
  int Port() const { return port_; }
  // Serves the next `count` incoming connections.
  void Serve(int count) {
    for (int i = 0; i < count; ++i) {
      senders_.emplace_back([this] {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> chunk(65536, 'k');
        while (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        close(c);
      });
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::thread> senders_;
};

struct Result {
  double achieved = 0;     // bytes per second over the whole run
  double worstSecond = 0;  // the second furthest from the target, as a ratio
};

Result Run(int64_t limit, int connections, int seconds, int readSize) {
  SpeedLimiter& limiter = SpeedLimiter::Global();
  // A limit of 0 runs with the limiter off, to show what the path costs without it.
  limiter.SetMode(limit > 0 ? SpeedLimiter::kFixed : SpeedLimiter::kNoLimit);
  limiter.SetLimit(limit);
  limiter.Tick();

  StreamServer server;
  server.Serve(connections);
  std::atomic<bool> done{false};
  // Bytes the connections have in hand, counted by them (not by the limiter).
  std::atomic<int64_t> received{0};
  std::vector<std::shared_ptr<ConnectionRecord>> records;
  std::vector<std::thread> workers;
  for (int i = 0; i < connections; ++i) {
    auto record = std::make_shared<ConnectionRecord>();
    records.push_back(record);
    workers.emplace_back([&, record] {
      TransferClient client;
      client.SetRecords(record, std::make_shared<Task>());
      EventSocket socket;
      client.PrepareSocket(socket);
      socket.Create();
      std::string message;
      if (socket.Connect("127.0.0.1", server.Port(), message) != 0) {
        std::fprintf(stderr, "connect failed: %s\n", message.c_str());
        return;
      }
      std::vector<char> buffer(static_cast<size_t>(readSize));
      while (!done.load()) {
        if (client.ReceiveLimited(socket, buffer.data(), readSize) < 0) break;
        received.fetch_add(readSize);
      }
    });
  }

  // The one-second timer, as the main window runs it.
  std::atomic<bool> ticking{true};
  const auto firstTick = Clock::now() + std::chrono::seconds(1);
  std::thread ticker([&] {
    for (auto next = firstTick; ticking.load(); next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      limiter.Tick();
    }
  });
  // Measured on the connections' side, over whole seconds that start half-way between ticks,
  // after a warm-up second.
  auto sample = firstTick + std::chrono::milliseconds(500);
  std::this_thread::sleep_until(sample);
  const int64_t start = received.load();
  int64_t last = start;
  double worst = 1.0;
  for (int s = 0; s < seconds; ++s) {
    sample += std::chrono::seconds(1);
    std::this_thread::sleep_until(sample);
    const int64_t now = received.load();
    const double ratio =
        limit > 0 ? static_cast<double>(now - last) / static_cast<double>(limit) : 1.0;
    if (std::abs(ratio - 1.0) > std::abs(worst - 1.0)) worst = ratio;
    last = now;
  }
  const int64_t total = last - start;
  ticking = false;
  ticker.join();
  done = true;
  for (auto& r : records) {
    r->stopRequest = 1;
    r->wakeEvent.Signal();
  }
  for (auto& t : workers) t.join();
  limiter.SetMode(SpeedLimiter::kNoLimit);
  return {static_cast<double>(total) / seconds, worst};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The HTTP client reads 8192 bytes at a time; larger reads show what the socket path allows.
  const int readSize = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8192;
  const int64_t limits[] = {100 * 1024, 1024 * 1024, 10 * 1024 * 1024};
  std::printf("%-12s %5s %14s %14s %10s %12s\n", "limit", "conns", "target B/s", "achieved B/s",
              "ratio", "worst second");
  for (int64_t limit : limits) {
    for (int connections : {1, 4}) {
      Result r = Run(limit, connections, seconds, readSize);
      std::printf("%-12s %5d %14lld %14.0f %10.4f %12.4f\n",
                  (limit >= 1024 * 1024 ? std::to_string(limit / (1024 * 1024)) + " MB/s"
                                        : std::to_string(limit / 1024) + " KB/s")
                      .c_str(),
                  connections, static_cast<long long>(limit), r.achieved,
                  r.achieved / static_cast<double>(limit), r.worstSecond);
      std::fflush(stdout);
    }
  }
  for (int connections : {1, 4}) {
    Result r = Run(0, connections, seconds, readSize);
    std::printf("%-12s %5d %14s %14.0f %10s %12s\n", "off", connections, "-", r.achieved, "-", "-");
  }
  std::printf("(%d s per run after a 1 s warm-up, %d bytes per read)\n", seconds, readSize);
  return 0;
}
