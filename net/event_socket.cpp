/*
 * Wraps one non-blocking TCP socket, optionally carrying TLS, in which every wait is a poll that
 * also watches an optional stop event, so connecting, reading, writing and resolving can all be
 * cut short. Create records the family, type and protocol; Connect's rounds reuse these for the
 * sockets they open. Connect resolves the host on a helper thread, then starts the addresses in
 * turn with a head start each and keeps whichever connects first. The reads share one internal
 * buffer: ReadLine fills it in small pieces, and Receive and ReceiveAvailable drain it before
 * reading more. StartTls requires the buffer to be empty. A failure in a send, a receive or a line
 * read closes the socket.
 */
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

// Zero or a negative value selects kDefaultTimeoutMs, so a poll here never waits forever on the
// socket.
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

// Returns IPv4 and IPv6 stream addresses only, each once. getaddrinfo can list the same address
// several times, and the find keeps just the first.
std::vector<NetAddress> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<NetAddress> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
  // The system's order (RFC 6724 preferences, /etc/gai.conf) is kept.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    NetAddress a;
    // An IPv4 entry keeps NetAddress's default family; only the IPv6 branch sets it.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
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

std::optional<SocketEndpoint> FromSockaddr(const sockaddr_storage& ss) {
  SocketEndpoint end;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(end.address.bytes.data(), &sin->sin_addr, 4);
    end.port = ntohs(sin->sin_port);
    return end;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    end.address.family = AF_INET6;
    std::memcpy(end.address.bytes.data(), &sin6->sin6_addr, 16);
    end.port = ntohs(sin6->sin6_port);
    return end;
  }
  return std::nullopt;
}

// The log text of a failed attempt to connect.
std::string ConnectFailureText(int error) {
  if (error == ECONNREFUSED) return kConnectionRefusedText;
  return std::string("Cannot connect: ") + std::strerror(error);
}

// Clamped at zero so that poll gets a zero wait, not a negative one, which would mean forever.
int RemainingMs(Clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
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

NetAddress NetAddress::V6(const std::array<uint8_t, 16>& bytes) {
  NetAddress n;
  n.family = AF_INET6;
  n.bytes = bytes;
  return n;
}

// Accepts the bracketed IPv6 form of URLs, "[::1]" as well as "::1", and tries IPv4 notation
// first. Host names give nothing.
std::optional<NetAddress> NetAddress::FromText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string literal(text);
  NetAddress a;
  if (inet_pton(AF_INET, literal.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, literal.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// With three or more addresses, the first one of the other family moves up to second place, so a
// failing family is not tried across the whole list before the other. For example, [v6a, v6b, v4a]
// becomes [v6a, v4a, v6b]. With two addresses the order already alternates or cannot.
std::vector<NetAddress> ConnectOrder(const std::vector<NetAddress>& resolved) {
  std::vector<NetAddress> order = resolved;
  if (order.size() < 3) return order;
  const int first = order.front().family;
  auto other = std::find_if(order.begin() + 1, order.end(),
                            [first](const NetAddress& a) { return a.family != first; });
  if (other != order.end()) std::rotate(order.begin() + 1, other, other + 1);
  return order;
}

std::string NetAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes.data(), text, sizeof text)) return {};
  return text;
}

// The length out-parameter gets the size of the structure actually filled, as bind and connect
// need.
sockaddr_storage NetAddress::SocketAddress(int port, socklen_t& length) const {
  sockaddr_storage ss{};
  if (IsV6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  return ss;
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
  // Reached only for a value outside the enumerators.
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

void EventSocket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
}

void EventSocket::SetHostLookup(HostLookup lookup) {
  lookup_ = std::move(lookup);
}

// Closing first drops any previous socket, TLS session and buffered bytes. Clearing deadline_
// means a read deadline never carries over to a new connection.
int EventSocket::Create(int family, int type, int protocol) {
  Close();
  deadline_.reset();
  // The system never times a call out: every time-out is one of the polls below.
  fd_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd_ < 0) return -1;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  return fd_;
}

// The TLS session is shut down before its descriptor is closed. ResetBuffer discards unread bytes,
// so nothing from the old connection reaches the next one.
void EventSocket::Close() {
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ResetBuffer();
}

void EventSocket::Destroy() {
  Close();
}

// The descriptor's ownership passes to this object, which closes it in Close.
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
  // A literal address needs no look-up and no thread. An empty host gives no addresses.
  if (std::optional<NetAddress> literal = NetAddress::FromText(host)) return {*literal};
  if (host.empty()) return {};
  HostLookup fn = lookup ? lookup : HostLookup(SystemLookup);
  auto state = std::make_shared<LookupState>();
  try {
    // The thread captures its own copies of the shared state, the function and the host, so it may
    // outlive this call. After a stop it finishes alone.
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
  // Consume clears the done event before the result is read under the mutex the thread wrote it
  // with.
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
    message = "The server name could not be resolved.";
    Close();
    return -1;
  }
  // Create must have run first, because the rounds take type_ and protocol_ from it. The winning
  // round replaces this descriptor.
  if (fd_ < 0) {
    message = Printf("Invalid socket (code %d).", EBADF);
    Close();
    return -1;
  }
  const std::vector<NetAddress> order = ConnectOrder(addresses);
  const auto start = Clock::now();
  refused_ = false;
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The whole connect, every round and pause together, shares one connectTimeout_ budget. A
    // negative elapsed time also ends the loop.
    if (elapsed < 0 || elapsed >= connectTimeout_) break;
    switch (ConnectRound(order, port, connectTimeout_ - static_cast<int>(elapsed), message)) {
      case RoundOutcome::Connected:
        return 0;
      case RoundOutcome::Stopped:
        message = "Stopped while connecting.";
        Close();
        return -1;
      case RoundOutcome::TimedOut:
        message = "Timed out connecting to the server.";
        Close();
        return -1;
      case RoundOutcome::NetError:
        Close();
        return -1;
      case RoundOutcome::Refused:
        // Every address answered that nothing listens there: asking again each second until
        // the time-out would only keep the user waiting for the same answer.
        refused_ = true;
        message = kConnectionRefusedText;
        Close();
        return -1;
      case RoundOutcome::Failed:
        break;
    }
    // A stop during the pause between attempts ends the connect as a stop during an attempt
    // does; otherwise the signal would be swallowed and the retries run on to the time-out.
    if (stop_ ? stop_->Wait(1000) : (std::this_thread::sleep_for(std::chrono::seconds(1)), false)) {
      message = "Stopped while connecting.";
      Close();
      return -1;
    }
  }
  Close();
  return -1;
}

// Starts one attempt per address in order. An attempt starts when none is pending, or when the
// newest has had kHeadStartMs without an answer, so several may race. The first attempt to report
// success wins and every other descriptor is closed. Refused is returned only when at least one
// attempt ended and every attempt that ended was a refusal; a socket() failure counts as ended but
// not refused.
EventSocket::RoundOutcome EventSocket::ConnectRound(const std::vector<NetAddress>& order, int port,
                                                    int budgetMs, std::string& message) {
  struct Attempt {
    int fd;
    NetAddress address;
  };
  std::vector<Attempt> pending;
  // Addresses whose attempt ended, and how many of those the peer refused.
  std::size_t ended = 0;
  std::size_t refusals = 0;
  auto noteFailure = [&](int error) {
    ++ended;
    if (error == ECONNREFUSED) ++refusals;
    message = ConnectFailureText(error);
  };
  auto closePending = [&pending] {
    for (const Attempt& a : pending) ::close(a.fd);
    pending.clear();
  };
  // The winner replaces whatever socket this object held.
  auto take = [&](int fd, const NetAddress& address) {
    Close();
    fd_ = fd;
    family_ = address.family;
    message = "Connected to the server [" + address.Text() + "]";
    return RoundOutcome::Connected;
  };

  const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
  auto nextStart = Clock::now();
  std::size_t next = 0;
  for (;;) {
    // Start the next address when nothing is pending, or when the pending ones had their
    // head start.
    if (next < order.size() && (pending.empty() || Clock::now() >= nextStart)) {
      // A socket() failure skips this address and moves straight on to the next one.
      const NetAddress& address = order[next++];
      const int fd = ::socket(address.family, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_);
      if (fd < 0) {
        ++ended;
        message = "Network error.";
        continue;
      }
      socklen_t length = 0;
      const sockaddr_storage sa = address.SocketAddress(port, length);
      // EINTR leaves a non-blocking connect running, as EINPROGRESS does.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length) == 0) {
        closePending();
        return take(fd, address);
      }
      // Still in progress: the attempt joins the poll, and the next address waits for its head
      // start.
      if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) {
        pending.push_back({fd, address});
        nextStart = Clock::now() + std::chrono::milliseconds(kHeadStartMs);
      } else {
        // Reported at once instead of through the wait; the same messages apply.
        noteFailure(errno);
        ::close(fd);
        // An immediate failure gives its turn to the next address at once.
        nextStart = Clock::now();
      }
      continue;
    }
    if (pending.empty()) {
      // No attempt is pending and none is left to start, so the round is over.
      return refusals > 0 && refusals == ended ? RoundOutcome::Refused : RoundOutcome::Failed;
    }

    int waitMs = RemainingMs(deadline);
    // The wait ends at the round's deadline or, while addresses remain, at the end of the current
    // head start, whichever comes first.
    if (next < order.size()) waitMs = std::min(waitMs, RemainingMs(nextStart));
    std::vector<pollfd> fds;
    // The stop event, when present, is fds[0]; the attempts follow from index first, in the same
    // order as pending.
    if (stop_) fds.push_back(pollfd{stop_->Fd(), POLLIN, 0});
    const std::size_t first = fds.size();
    for (const Attempt& a : pending) fds.push_back(pollfd{a.fd, POLLOUT, 0});
    const int r = ::poll(fds.data(), fds.size(), waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      message = "Network error.";
      closePending();
      return RoundOutcome::NetError;
    }
    // The stop counts only if Consume confirms it; otherwise the attempts are examined as usual.
    if (stop_ && (fds[0].revents & POLLIN) && stop_->Consume()) {
      closePending();
      return RoundOutcome::Stopped;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) {
        closePending();
        return RoundOutcome::TimedOut;
      }
      continue;  // a head start ran out: the next address joins
    }
    std::vector<Attempt> still;
    // A writable descriptor means the connect finished; SO_ERROR tells whether it succeeded.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Attempt a = pending[i];
      if (fds[first + i].revents == 0) {
        still.push_back(a);
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        ++ended;
        message = "Network error.";
        ::close(a.fd);
      } else if (error == 0) {
        // The losers: those still pending before this one and all after it (the failed ones
        // are closed already).
        for (const Attempt& other : still) ::close(other.fd);
        for (std::size_t k = i + 1; k < pending.size(); ++k) ::close(pending[k].fd);
        pending.clear();
        return take(a.fd, a.address);
      } else {
        noteFailure(error);
        ::close(a.fd);
      }
    }
    // A failed attempt hands its turn to the next address at once.
    if (still.size() < pending.size()) nextStart = Clock::now();
    pending = std::move(still);
  }
}

// One TLS read or write as ReadOnce/WriteOnce report it: the count moved, 0 for a closed
// connection, -1 with the poll event to wait for, -2 for a failure.
static int TlsIoCount(TlsSession::Io io, int count, short& waitFor) {
  switch (io) {
    case TlsSession::Io::Done:
      return count;
    case TlsSession::Io::WantRead:
      waitFor = POLLIN;
      return -1;
    case TlsSession::Io::WantWrite:
      waitFor = POLLOUT;
      return -1;
    case TlsSession::Io::Closed:
      return 0;
    case TlsSession::Io::Failed:
      return -2;
  }
  return -2;
}

// Returns the bytes read, 0 when the peer closed, -1 with waitFor set when the read must wait, and
// -2 on an error. Callers rely on this encoding.
int EventSocket::ReadOnce(char* dest, int n, short& waitFor) {
  if (fd_ < 0) return -2;
  if (tls_) {
    int got = 0;
    const TlsSession::Io io = tls_->Read(dest, n, got);
    return TlsIoCount(io, got, waitFor);
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, dest, static_cast<size_t>(n), 0);
    // recv returning 0 is the peer's orderly close.
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    waitFor = POLLIN;
    return -1;
  }
}

int EventSocket::WriteOnce(const char* src, int n, short& waitFor) {
  if (fd_ < 0) return -2;
  if (tls_) {
    int put = 0;
    const TlsSession::Io io = tls_->Write(src, n, put);
    return TlsIoCount(io, put, waitFor);
  }
  for (;;) {
    const ssize_t r = ::send(fd_, src, static_cast<size_t>(n), MSG_NOSIGNAL);
    // A send that moves nothing is treated like EAGAIN: the caller waits for POLLOUT and tries
    // again.
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    waitFor = POLLOUT;
    return -1;
  }
}

// Loops on one read until it brings at least one byte, waiting between tries for the event the
// read asked for. TLS may ask for POLLOUT even when reading.
SocketStatus EventSocket::RecvSome(char* dest, int maxBytes, int& got) {
  got = 0;
  for (;;) {
    short waitFor = POLLIN;
    const int r = ReadOnce(dest, maxBytes, waitFor);
    if (r > 0) {
      got = r;
      return SocketStatus::Ok;
    }
    if (r == 0) return SocketStatus::PeerClosed;
    if (r == -2) return SocketStatus::SocketError;
    int waitMs = receiveTimeout_;
    if (deadline_) {
      // With a read deadline set, each wait is cut to the time left, rounded up. For example, 0.4
      // ms left polls for 1 ms instead of 0, and only a deadline already passed returns TimedOut.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return SocketStatus::TimedOut;
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
    }
    switch (WaitFor(waitFor, waitMs)) {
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

// Returns buffered bytes first, without touching the socket. Only an empty buffer leads to one
// RecvSome, which may return fewer than n bytes.
int EventSocket::ReceiveAvailable(void* buffer, int n, SocketStatus& status) {
  status = SocketStatus::Ok;
  if (n < 1) return 0;
  if (buffered_ > 0) {
    const int take = std::min(buffered_, n);
    std::memcpy(buffer, buffer_.data() + readPos_, static_cast<size_t>(take));
    readPos_ += take;
    buffered_ -= take;
    if (buffered_ == 0) readPos_ = 0;
    return take;
  }
  int got = 0;
  const SocketStatus s = RecvSome(static_cast<char*>(buffer), n, got);
  if (s != SocketStatus::Ok) {
    status = s;
    Close();
    return 0;
  }
  return got;
}

TlsHandshakeResult EventSocket::StartTls(const std::string& host, const TlsOptions& options) {
  TlsHandshakeResult result;
  const std::string with = "TLS handshake with host " + host;
  auto fail = [&](TlsStatus status, std::string message) {
    result.status = status;
    result.message = std::move(message);
    Close();
    return result;
  };
  // TLS can start only over an open plain connection that has no session yet.
  if (fd_ < 0 || tls_) return fail(TlsStatus::SocketError, with + " failed: no plain connection");
  // The server speaks first only after our hello; bytes already here belong to nobody.
  if (buffered_ > 0) {
    return fail(TlsStatus::ProtocolError, with + " failed: the server sent data before it");
  }
  std::string problem;
  tls_ = TlsSession::Begin(fd_, host, options, problem, result.caFileProblem);
  if (!tls_) return fail(TlsStatus::ProtocolError, problem);
  for (;;) {
    const TlsSession::Io io = tls_->Handshake();
    if (io == TlsSession::Io::Done) break;
    if (io == TlsSession::Io::Closed) {
      return fail(TlsStatus::PeerClosed, with + " failed: the server closed the connection");
    }
    if (io == TlsSession::Io::Failed) {
      return fail(tls_->FailedOnSocket() ? TlsStatus::SocketError : TlsStatus::ProtocolError,
                  with + " failed: " + tls_->FailureText());
    }
    // Each handshake step waits for what the session asked for, with the receive time-out applying
    // to each wait separately.
    switch (WaitFor(io == TlsSession::Io::WantRead ? POLLIN : POLLOUT, receiveTimeout_)) {
      case WaitResult::Ready:
        break;
      case WaitResult::Stopped:
        return fail(TlsStatus::Stopped, "Stopped while connecting.");
      case WaitResult::TimedOut:
        return fail(TlsStatus::TimedOut, with + " timed out");
      case WaitResult::Error:
        return fail(TlsStatus::SocketError, with + " failed: the socket reported an error");
    }
  }
  // The certificate is checked only after the handshake has completed; a rejected one closes the
  // connection.
  if (!tls_->CertificateAccepted(host, options, result)) {
    const std::string message = result.message;
    return fail(TlsStatus::NotTrusted, message);
  }
  result.status = TlsStatus::Ok;
  result.message = tls_->Description();
  return result;
}

// Returns exactly n bytes unless a failure closes the socket; on a failure it returns the bytes
// delivered so far. Example: n = 100 with 30 buffered copies 30, then reads up to kBufferSize into
// the buffer for the missing 70 and copies them on the next pass.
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
    // Reaching here means every buffered byte was taken, so the buffer can restart at position 0.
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
      // Bytes already copied are still counted, even though the socket is now closed.
      return delivered;
    }
  }
}

// Loops until all n bytes are written. Waits use sendTimeout_ for each stall, not for the whole
// send.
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
    short waitFor = POLLOUT;
    const int r = WriteOnce(bytes + sent, n - sent, waitFor);
    if (r > 0) {
      sent += r;
      continue;
    }
    if (r == 0) return fail(SocketStatus::PeerClosed);
    if (r == -2) return fail(SocketStatus::SocketError);
    short revents = 0;
    switch (WaitFor(waitFor, sendTimeout_, &revents)) {
      case WaitResult::Ready:
        // A hang-up without room to write is the peer's close; anything else is tried again,
        // and the send itself reports an error.
        if (waitFor == POLLOUT && (revents & POLLHUP) && !(revents & POLLOUT)) {
          return fail(SocketStatus::PeerClosed);
        }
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
  if (!buffer || capacity < 1) {
    status = SocketStatus::LineOverflow;
    Close();
    return 0;
  }
  // capacity - 1 keeps room for the terminating NUL, which is rewritten after each part so the
  // buffer always holds a C string.
  buffer[0] = '\0';
  int length = 0;
  return ReadLineParts(capacity - 1, status, [&](const char* part, int n) {
    std::memcpy(buffer + length, part, static_cast<size_t>(n));
    length += n;
    buffer[length] = '\0';
  });
}

int EventSocket::ReadLine(std::string& line, int maxLength, SocketStatus& status) {
  line.clear();
  return ReadLineParts(maxLength, status, [&line](const char* part, int n) {
    line.append(part, static_cast<size_t>(n));
  });
}

// Delivers one line, its LF included, to append in pieces: the buffered bytes up to the first LF,
// or all of them when none is there, then more reads. The length check runs before each part. On
// overflow the parts already appended remain, the connection is closed and the length so far is
// returned.
int EventSocket::ReadLineParts(int maxLength, SocketStatus& status,
                               const std::function<void(const char*, int)>& append) {
  status = SocketStatus::Ok;
  int length = 0;
  if (buffered_ == 0) readPos_ = 0;
  for (;;) {
    if (buffered_ > 0) {
      const char* start = buffer_.data() + readPos_;
      const void* lf = std::memchr(start, '\n', static_cast<size_t>(buffered_));
      const int part = lf ? static_cast<int>(static_cast<const char*>(lf) - start) + 1 : buffered_;
      if (length + part > maxLength) {
        status = SocketStatus::LineOverflow;
        Close();
        return length;
      }
      append(start, part);
      length += part;
      readPos_ += part;
      buffered_ -= part;
      if (lf) return length;
    }
    readPos_ = 0;
    int got = 0;
    // Small reads keep little beyond the protocol's reply lines in the buffer, so that later raw
    // reads find most of the data still on the socket.
    const SocketStatus s = RecvSome(buffer_.data(), kLineReadSize, got);
    if (s != SocketStatus::Ok) {
      status = s;
      Close();
      return length;
    }
    buffered_ = got;
  }
}

// Reads without waiting: it stops at the first would-block or error, and it closes the socket when
// the peer has closed. A null buffer discards the buffered bytes and reads up to n bytes into the
// internal buffer, dropping them. Returns the count delivered, or -1 when n is not positive.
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
    // Capping each read at kBufferSize keeps a read into the internal buffer within its size.
    const int ask = std::min(n - delivered, kBufferSize);
    // Without a caller's buffer the bytes are read into ours and dropped.
    char* dest = out ? out + delivered : buffer_.data();
    short waitFor = POLLIN;
    const int r = ReadOnce(dest, ask, waitFor);
    if (r > 0) {
      delivered += r;
    } else if (r == 0) {
      Close();
    } else {
      break;
    }
  }
  return delivered;
}

int EventSocket::BindAny(int port) {
  if (fd_ < 0) return -1;
  NetAddress any;  // all zero: INADDR_ANY, or in6addr_any
  any.family = family_ == AF_INET6 ? AF_INET6 : AF_INET;
  socklen_t length = 0;
  const sockaddr_storage sa = any.SocketAddress(port, length);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), length) == 0 ? 0 : -1;
}

int EventSocket::Listen(int backlog) {
  if (fd_ < 0) return -1;
  return ::listen(fd_, backlog) == 0 ? 0 : -1;
}

int EventSocket::Accept(EventSocket& target) {
  // Accepting into itself is refused. getsockname fails on a socket without a usable local
  // address.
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
    // EINTR and an aborted incoming connection simply try again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    short revents = 0;
    if (WaitFor(POLLIN, sendTimeout_, &revents) != WaitResult::Ready) return 0;
    // An error or invalid-descriptor event returns -1, unlike the 0 returned for a wait that timed
    // out or was stopped.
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
  // The buffer is zeroed and gethostname gets one byte less, so the name stays NUL-terminated even
  // when it is cut.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kestrix
