#include "net/event_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrix {

namespace {

using Clock = std::chrono::steady_clock;

// Below this many missing bytes Receive goes through its own buffer (one recv may then bring
// the next reads' bytes too); above it the bytes land straight in the caller's buffer, which
// saves a copy of every byte of a bulk download.
constexpr int kDirectReadMin = 2048;
// ReadLine asks for at most this much per recv, so that little more than the reply lines of a
// line-based protocol sits in the buffer when the caller switches to raw reads.
constexpr int kLineReadSize = 4096;

int EffectiveTimeout(int ms) {
  return ms <= 0 ? EventSocket::kDefaultTimeoutMs : ms;
}

std::string Printf(const char* format, int value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<NetAddress> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<NetAddress> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    NetAddress a;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

// What the look-up thread and its caller share. The thread holds its own reference, so a
// caller that stops waiting can leave and the thread finishes alone into a state nobody reads.
struct LookupState {
  StopEvent done;
  std::mutex mutex;
  std::vector<NetAddress> result;
};

sockaddr_in ToSockaddr(const NetAddress& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
  return sa;
}

std::optional<SocketEndpoint> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET) return std::nullopt;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  SocketEndpoint end;
  std::memcpy(end.address.bytes.data(), &sin->sin_addr, 4);
  end.port = ntohs(sin->sin_port);
  return end;
}

}  // namespace

NetAddress NetAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  NetAddress n;
  n.bytes[0] = a;
  n.bytes[1] = b;
  n.bytes[2] = c;
  n.bytes[3] = d;
  return n;
}

std::string NetAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes.data(), text, sizeof text)) return {};
  return text;
}

const char* SocketStatusName(SocketStatus status) {
  switch (status) {
    case SocketStatus::Ok:
      return "Ok";
    case SocketStatus::Stopped:
      return "Stopped";
    case SocketStatus::TimedOut:
      return "TimedOut";
    case SocketStatus::LineOverflow:
      return "LineOverflow";
    case SocketStatus::PeerClosed:
      return "PeerClosed";
    case SocketStatus::SocketError:
      return "SocketError";
  }
  return "?";
}

int EventSocket::Startup() {
  return 0;
}
void EventSocket::Cleanup() {}

EventSocket::EventSocket() = default;

EventSocket::~EventSocket() {
  Close();
}

void EventSocket::Init(int connectMs, int receiveMs, int sendMs, StopEvent* stop) {
  connectTimeout_ = EffectiveTimeout(connectMs);
  receiveTimeout_ = EffectiveTimeout(receiveMs);
  sendTimeout_ = EffectiveTimeout(sendMs);
  stop_ = stop;
}

void EventSocket::SetReceiveTimeout(int ms) {
  receiveTimeout_ = EffectiveTimeout(ms);
}

void EventSocket::SetHostLookup(HostLookup lookup) {
  lookup_ = std::move(lookup);
}

int EventSocket::Create(int family, int type, int protocol) {
  Close();
  // The system never times a call out: every time-out is one of the polls below.
  fd_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd_ < 0) return -1;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  return fd_;
}

void EventSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ResetBuffer();
}

void EventSocket::Destroy() {
  Close();
}

void EventSocket::Attach(int fd) {
  Close();
  fd_ = fd;
  if (fd_ >= 0) SetNonBlocking(fd_);
}

EventSocket::WaitResult EventSocket::WaitFor(short events, int timeoutMs, short* revents) {
  if (fd_ < 0) return WaitResult::Error;
  switch (WaitForStopOrFd(stop_, fd_, events, timeoutMs, revents)) {
    case WaitOutcome::Ready:
      return WaitResult::Ready;
    case WaitOutcome::Stopped:
      return WaitResult::Stopped;
    case WaitOutcome::TimedOut:
      return WaitResult::TimedOut;
    case WaitOutcome::Error:
      break;
  }
  return WaitResult::Error;
}

std::vector<NetAddress> EventSocket::Resolve(const std::string& host, StopEvent* stop,
                                             const HostLookup& lookup) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    NetAddress a;
    std::memcpy(a.bytes.data(), &literal, 4);
    return {a};
  }
  if (host.empty()) return {};
  HostLookup fn = lookup ? lookup : HostLookup(SystemLookup);
  auto state = std::make_shared<LookupState>();
  try {
    std::thread([state, fn, host] {
      std::vector<NetAddress> found;
      try {
        found = fn(host);
      } catch (...) {
        found.clear();
      }
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(found);
      }
      state->done.Signal();
    }).detach();
  } catch (...) {
    // No thread to be had: look up here; a stop cannot cut this one short.
    try {
      return fn(host);
    } catch (...) {
      return {};
    }
  }
  // No time-out: a look-up ends by its own answer or by a stop.
  if (WaitForStopOrFd(stop, state->done.Fd(), POLLIN, -1) != WaitOutcome::Ready) return {};
  state->done.Consume();
  std::lock_guard lock(state->mutex);
  return std::move(state->result);
}

std::vector<NetAddress> EventSocket::Resolve(const std::string& host) const {
  return Resolve(host, stop_, lookup_);
}

int EventSocket::Connect(const std::string& host, int port, std::string& message) {
  const std::vector<NetAddress> addresses = Resolve(host);
  if (addresses.empty()) {
    message = "Domain name mapping error,not found the server!";
    Close();
    return -1;
  }
  if (fd_ < 0) {
    message = Printf("Invalid socket,please createsocket first! code:%d", EBADF);
    Close();
    return -1;
  }
  const NetAddress& target = addresses.front();
  const sockaddr_in sa = ToSockaddr(target, port);
  const auto start = Clock::now();
  int result = -1;
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed < 0 || elapsed >= connectTimeout_) break;
    result = -1;
    int error = 0;
    bool leave = false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      result = 0;
    } else if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) {
      switch (WaitFor(POLLOUT, connectTimeout_ - static_cast<int>(elapsed))) {
        case WaitResult::Stopped:
          message = "User pause,connecting stop!";
          Close();
          return -1;
        case WaitResult::TimedOut:
          message = "Wait time out,cann't connect to server!";
          Close();
          return -1;
        case WaitResult::Error:
          message = "Net status occur error!";
          leave = true;
          break;
        case WaitResult::Ready: {
          socklen_t len = sizeof error;
          if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
            message = "Net status occur error!";
            leave = true;
          } else if (error == 0) {
            result = 0;
          }
          break;
        }
      }
      if (leave) break;
    } else {
      // Reported at once instead of through the wait; the same messages apply.
      error = errno;
    }
    if (result == 0) {
      message = "Connected! the Server IP is [" + std::to_string(target.bytes[0]) + "." +
                std::to_string(target.bytes[1]) + "." + std::to_string(target.bytes[2]) + "." +
                std::to_string(target.bytes[3]) + "]";
      break;
    }
    if (error == ECONNREFUSED) {
      message = "Server reset the connect,connect fail";
    } else if (error != 0) {
      message = Printf("Connecting occur error code:%d!", error);
    }
    // A stop during the pause between attempts ends the connect as a stop during an attempt
    // does; otherwise the signal would be swallowed and the retries run on to the time-out.
    if (stop_ ? stop_->Wait(1000) : (std::this_thread::sleep_for(std::chrono::seconds(1)), false)) {
      message = "User pause,connecting stop!";
      Close();
      return -1;
    }
    // A socket whose connect failed is not reliably reusable: start the next attempt afresh.
    if (Create(family_, type_, protocol_) < 0) {
      message = "Net status occur error!";
      break;
    }
  }
  if (result != 0) Close();
  return result;
}

SocketStatus EventSocket::RecvSome(char* dest, int maxBytes, int& got) {
  got = 0;
  for (;;) {
    if (fd_ < 0) return SocketStatus::SocketError;
    const ssize_t r = ::recv(fd_, dest, static_cast<size_t>(maxBytes), 0);
    if (r > 0) {
      got = static_cast<int>(r);
      return SocketStatus::Ok;
    }
    if (r == 0) return SocketStatus::PeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketStatus::SocketError;
    switch (WaitFor(POLLIN, receiveTimeout_)) {
      case WaitResult::Ready:
        continue;
      case WaitResult::Stopped:
        return SocketStatus::Stopped;
      case WaitResult::TimedOut:
        return SocketStatus::TimedOut;
      case WaitResult::Error:
        return SocketStatus::SocketError;
    }
  }
}

int EventSocket::Receive(void* buffer, int n, SocketStatus& status) {
  status = SocketStatus::Ok;
  if (n < 1) return 0;
  char* out = static_cast<char*>(buffer);
  int delivered = 0;
  for (;;) {
    const int take = std::min(buffered_, n - delivered);
    if (take > 0) {
      std::memcpy(out + delivered, buffer_.data() + readPos_, static_cast<size_t>(take));
      readPos_ += take;
      buffered_ -= take;
      delivered += take;
    }
    if (delivered == n) return n;
    readPos_ = 0;
    const int missing = n - delivered;
    int got = 0;
    SocketStatus s;
    if (missing >= kDirectReadMin) {
      s = RecvSome(out + delivered, missing, got);
      delivered += got;
    } else {
      s = RecvSome(buffer_.data(), kBufferSize, got);
      buffered_ = got;
    }
    if (s != SocketStatus::Ok) {
      status = s;
      Close();
      return delivered;
    }
  }
}

int EventSocket::Send(const void* data, int n, SocketStatus& status) {
  status = SocketStatus::Ok;
  const char* bytes = static_cast<const char*>(data);
  int sent = 0;
  auto fail = [&](SocketStatus s) {
    status = s;
    Close();
    return sent;
  };
  if (fd_ < 0) return fail(SocketStatus::SocketError);
  while (sent < n) {
    const ssize_t r = ::send(fd_, bytes + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<int>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(SocketStatus::SocketError);
    short revents = 0;
    switch (WaitFor(POLLOUT, sendTimeout_, &revents)) {
      case WaitResult::Ready:
        // A hang-up without room to write is the peer's close; anything else is tried again,
        // and the send itself reports an error.
        if ((revents & POLLHUP) && !(revents & POLLOUT)) return fail(SocketStatus::PeerClosed);
        continue;
      case WaitResult::Stopped:
        return fail(SocketStatus::Stopped);
      case WaitResult::TimedOut:
        return fail(SocketStatus::TimedOut);
      case WaitResult::Error:
        return fail(SocketStatus::SocketError);
    }
  }
  return sent;
}

int EventSocket::ReadLine(char* buffer, int capacity, SocketStatus& status) {
  status = SocketStatus::Ok;
  if (!buffer || capacity < 1) {
    status = SocketStatus::LineOverflow;
    Close();
    return 0;
  }
  int length = 0;
  buffer[0] = '\0';
  if (buffered_ == 0) readPos_ = 0;
  for (;;) {
    if (buffered_ > 0) {
      const char* start = buffer_.data() + readPos_;
      const void* lf = std::memchr(start, '\n', static_cast<size_t>(buffered_));
      const int part = lf ? static_cast<int>(static_cast<const char*>(lf) - start) + 1 : buffered_;
      if (length + part + 1 > capacity) {
        status = SocketStatus::LineOverflow;
        Close();
        return length;
      }
      std::memcpy(buffer + length, start, static_cast<size_t>(part));
      length += part;
      buffer[length] = '\0';
      readPos_ += part;
      buffered_ -= part;
      if (lf) return length;
    }
    readPos_ = 0;
    int got = 0;
    const SocketStatus s = RecvSome(buffer_.data(), kLineReadSize, got);
    if (s != SocketStatus::Ok) {
      status = s;
      Close();
      return length;
    }
    buffered_ = got;
  }
}

int EventSocket::ReadPlain(void* buffer, int n) {
  if (!buffer) ResetBuffer();
  if (n <= 0) return -1;
  char* out = static_cast<char*>(buffer);
  int delivered = 0;
  if (out) {
    const int take = std::min(buffered_, n);
    std::memcpy(out, buffer_.data() + readPos_, static_cast<size_t>(take));
    readPos_ += take;
    buffered_ -= take;
    delivered = take;
    if (buffered_ == 0) readPos_ = 0;
  }
  while (delivered < n && fd_ >= 0) {
    const int ask = std::min(n - delivered, kBufferSize);
    // Without a caller's buffer the bytes are read into ours and dropped.
    char* dest = out ? out + delivered : buffer_.data();
    const ssize_t r = ::recv(fd_, dest, static_cast<size_t>(ask), 0);
    if (r > 0) {
      delivered += static_cast<int>(r);
    } else if (r == 0) {
      Close();
    } else if (errno != EINTR) {
      break;
    }
  }
  return delivered;
}

int EventSocket::BindAny(int port) {
  if (fd_ < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int EventSocket::Listen(int backlog) {
  if (fd_ < 0) return -1;
  return ::listen(fd_, backlog) == 0 ? 0 : -1;
}

int EventSocket::Accept(EventSocket& target) {
  if (&target == this || fd_ < 0) return 0;
  sockaddr_storage self{};
  socklen_t selfLen = sizeof self;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return 0;
  target.Close();
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ::close(fd);
        return 0;
      }
      target.Attach(fd);
      return 1;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    short revents = 0;
    if (WaitFor(POLLIN, sendTimeout_, &revents) != WaitResult::Ready) return 0;
    if (revents & (POLLERR | POLLNVAL)) return -1;
  }
}

std::optional<SocketEndpoint> EventSocket::LocalEndpoint() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromSockaddr(ss);
}

std::optional<SocketEndpoint> EventSocket::PeerEndpoint() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromSockaddr(ss);
}

std::string EventSocket::LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kestrix
