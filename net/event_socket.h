#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/stop_event.h"

namespace kestrix {

// Out-value of the data operations of EventSocket. Every value other than Ok leaves the socket
// closed, so a caller never has to close after a failure.
enum class SocketStatus : int32_t {
  Ok = 0,
  Stopped = 1,       // the stop event was signalled during a wait
  TimedOut = 2,      // a wait exceeded its time-out
  LineOverflow = 3,  // ReadLine only: the line does not fit the caller's buffer
  PeerClosed = 4,    // the peer closed the connection
  SocketError = 5,   // any other socket error
};

// One address of a host. Only IPv4 is produced today; the family field and the 16 bytes leave
// room for IPv6 without changing the resolver's callers.
struct NetAddress {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};  // network order; the first 4 for IPv4

  static NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  bool IsV4() const { return family == AF_INET; }
  // "a.b.c.d" for IPv4.
  std::string Text() const;
  bool operator==(const NetAddress&) const = default;
};

// A local or peer end of a connected (or bound) socket.
struct SocketEndpoint {
  NetAddress address;
  int port = 0;
};

// Looks a host name up; an empty list is failure. Runs on a helper thread that a stop abandons,
// so it must own everything it touches (capture by value).
using HostLookup = std::function<std::vector<NetAddress>(const std::string& host)>;

// A non-blocking TCP socket whose every wait (connect, data, send room, incoming connection) is
// a poll on {the connection's stop event, the socket}, bounded by a time-out. A worker that is
// told to stop signals the stop event and whatever call it is blocked in returns at once.
// Used by one worker thread only; the stop event is the one thing other threads touch.
class EventSocket {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr int kBufferSize = 8192;

  // Process start and end; nothing to do on this platform. Startup returns 0.
  static int Startup();
  static void Cleanup();

  EventSocket();
  ~EventSocket();
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  // Time-outs in ms (0 or less means 60000) and the stop event (not owned; may be null).
  void Init(int connectMs, int receiveMs, int sendMs, StopEvent* stop);
  void SetReceiveTimeout(int ms);
  int ConnectTimeout() const { return connectTimeout_; }
  int ReceiveTimeout() const { return receiveTimeout_; }
  int SendTimeout() const { return sendTimeout_; }
  StopEvent* Stop() const { return stop_; }

  // Replaces the host-name look-up (default: getaddrinfo, IPv4). Tests inject slow or failing
  // resolvers here.
  void SetHostLookup(HostLookup lookup);

  // Closes an open socket first; returns the new non-blocking socket or -1.
  int Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0);

  // Resolves and connects, retrying every second until the connect time-out has passed from
  // the first attempt. Returns 0 or -1; `message` receives the text for the connection log.
  int Connect(const std::string& host, int port, std::string& message);

  // A dotted IPv4 literal directly, anything else through `lookup` (default getaddrinfo) on a
  // helper thread. The caller waits without time-out for the stop event or the answer; a stop
  // abandons the helper and gives an empty list (failure).
  static std::vector<NetAddress> Resolve(const std::string& host, StopEvent* stop,
                                         const HostLookup& lookup = nullptr);
  // The same with this socket's stop event and look-up.
  std::vector<NetAddress> Resolve(const std::string& host) const;

  // Delivers exactly n bytes unless the connection ends first; returns the count delivered.
  int Receive(void* buffer, int n, SocketStatus& status);
  // Sends all n bytes; a returned count below n is failure.
  int Send(const void* data, int n, SocketStatus& status);
  // One line including its LF (and any CR before it), NUL-terminated; returns its length.
  // The line plus the NUL must fit `capacity`, else LineOverflow.
  int ReadLine(char* buffer, int capacity, SocketStatus& status);
  // Up to n bytes of what is already there, without waiting: stops at n, when recv would block
  // or fails (socket left open) or when the peer closed (socket closed). n of 0 or less gives
  // -1. A null buffer first discards all buffered bytes.
  int ReadPlain(void* buffer, int n);

  // IPv4 any address, the given port (0: system-chosen). 0 or -1.
  int BindAny(int port);
  int Listen(int backlog);
  // Takes one incoming connection into `target` (which is closed first), waiting up to the send
  // time-out. 1 taken; 0 stopped, timed out or failed; -1 the accept reported an error.
  int Accept(EventSocket& target);

  void Close();
  // Closes the socket; the object stays usable.
  void Destroy();
  int Handle() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Takes over a connected socket: non-blocking, buffer emptied.
  void Attach(int fd);

  // Bytes received but not yet handed out.
  int BufferedCount() const { return buffered_; }

  // Addresses of the two ends (the control connection's local address goes into FTP's PORT).
  std::optional<SocketEndpoint> LocalEndpoint() const;
  std::optional<SocketEndpoint> PeerEndpoint() const;
  static std::string LocalHostName();

 private:
  enum class WaitResult { Ready, Stopped, TimedOut, Error };
  WaitResult WaitFor(short events, int timeoutMs, short* revents = nullptr);
  // Shared tail of Receive and ReadLine: one recv of up to maxBytes into dest, waiting up to
  // the receive time-out as often as needed. Ok when at least one byte arrived (count in got).
  SocketStatus RecvSome(char* dest, int maxBytes, int& got);
  void ResetBuffer() { readPos_ = 0, buffered_ = 0; }

  StopEvent* stop_ = nullptr;
  HostLookup lookup_;
  int connectTimeout_ = kDefaultTimeoutMs;
  int receiveTimeout_ = kDefaultTimeoutMs;
  int sendTimeout_ = kDefaultTimeoutMs;
  int fd_ = -1;
  int family_ = AF_INET;
  int type_ = SOCK_STREAM;
  int protocol_ = 0;
  int readPos_ = 0;
  int buffered_ = 0;
  std::array<char, kBufferSize> buffer_{};
};

// What a SocketStatus is called in log lines and test output.
const char* SocketStatusName(SocketStatus status);

}  // namespace kestrix
