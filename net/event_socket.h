#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_session.h"
#include "platform/stop_event.h"

namespace kestrix {

// The connect message when every address of the host refused the connection.
inline constexpr const char* kConnectionRefusedText = "Connection refused";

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

// One address of a host, IPv4 or IPv6.
struct NetAddress {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};  // network order; the first 4 for IPv4

  static NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static NetAddress V6(const std::array<uint8_t, 16>& bytes);
  // A literal address: dotted IPv4, or IPv6 with or without its brackets ("::1", "[::1]").
  static std::optional<NetAddress> FromText(std::string_view text);
  bool IsV4() const { return family == AF_INET; }
  bool IsV6() const { return family == AF_INET6; }
  // "a.b.c.d" for IPv4, the usual short form for IPv6 ("::1", "2001:db8::7").
  std::string Text() const;
  // The socket address of this address and `port`; its length goes to `length`.
  sockaddr_storage SocketAddress(int port, socklen_t& length) const;
  bool operator==(const NetAddress&) const = default;
};

// The order in which Connect tries a host's addresses: the resolver's order, except that the
// first address of the other family moves up to second place, so that a family that does not
// work on this network costs one short head start and not a time-out per address.
std::vector<NetAddress> ConnectOrder(const std::vector<NetAddress>& resolved);

// A local or peer end of a connected (or bound) socket.
struct SocketEndpoint {
  NetAddress address;
  int port = 0;
};

// Looks a host name up; an empty list is failure, the order is the order of preference. Runs
// on a helper thread that a stop abandons, so it must own everything it touches (capture by
// value).
using HostLookup = std::function<std::vector<NetAddress>(const std::string& host)>;

// A non-blocking TCP socket whose every wait (connect, data, send room, incoming connection) is
// a poll on {the connection's stop event, the socket}, bounded by a time-out. A worker that is
// told to stop signals the stop event and whatever call it is blocked in returns at once.
// Used by one worker thread only; the stop event is the one thing other threads touch.
//
// After connecting (and after a proxy's handshake) the socket can be wrapped in TLS
// (StartTls); Receive, Send, ReadLine, ReadPlain and ReceiveAvailable then carry the
// decrypted stream, with the same time-outs and the same stop.
class EventSocket {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr int kBufferSize = 8192;
  // How long a pending attempt to one address runs alone before the next address is tried
  // beside it.
  static constexpr int kHeadStartMs = 250;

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
  // A moment after which every read fails with TimedOut, whatever trickles in before it: a
  // peer that sends one byte per receive time-out never trips the time-out alone. Cleared by
  // ClearReadDeadline and by Create.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  void ClearReadDeadline() { deadline_.reset(); }
  int ConnectTimeout() const { return connectTimeout_; }
  int ReceiveTimeout() const { return receiveTimeout_; }
  int SendTimeout() const { return sendTimeout_; }
  StopEvent* Stop() const { return stop_; }

  // Replaces the host-name look-up (default: getaddrinfo, both families, in the system's order
  // of preference). Tests inject slow, failing or made-up resolvers here.
  void SetHostLookup(HostLookup lookup);

  // Closes an open socket first; returns the new non-blocking socket or -1.
  int Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0);

  // Resolves and connects, retrying every second until the connect time-out has passed from
  // the first attempt; when every address refuses, it gives up at once with
  // kConnectionRefusedText (see Refused()). Returns 0 or -1; `message` receives the text for
  // the connection log.
  // The socket must have been created; it is replaced by one of the family of the address
  // that answers. The addresses are tried in ConnectOrder, each one after the one before has
  // failed or has been pending for kHeadStartMs; the first to connect wins.
  int Connect(const std::string& host, int port, std::string& message);
  // Whether the last Connect ended because every address refused the connection.
  bool Refused() const { return refused_; }

  // A literal address (dotted IPv4, IPv6 with or without brackets) directly, anything else
  // through `lookup` (default getaddrinfo) on a helper thread. The caller waits without
  // time-out for the stop event or the answer; a stop abandons the helper and gives an empty
  // list (failure).
  static std::vector<NetAddress> Resolve(const std::string& host, StopEvent* stop,
                                         const HostLookup& lookup = nullptr);
  // The same with this socket's stop event and look-up.
  std::vector<NetAddress> Resolve(const std::string& host) const;

  // Wraps the connected socket in TLS for `host`: server name indication, the certificate
  // checked against the system store, options.extraCaFile and the host name (or IP address),
  // TLS 1.2 or newer. Each wait of the handshake is a poll on {stop, socket} bounded by the
  // receive time-out. Anything but TlsStatus::Ok closes the socket.
  TlsHandshakeResult StartTls(const std::string& host, const TlsOptions& options);
  bool IsTls() const { return tls_ != nullptr; }

  // Delivers exactly n bytes unless the connection ends first; returns the count delivered.
  int Receive(void* buffer, int n, SocketStatus& status);
  // Up to n bytes of what there is: the buffered bytes when there are any, else one read that
  // waits up to the receive time-out for the first. Returns the count; a count of 0 comes with
  // a status other than Ok (and a closed socket).
  int ReceiveAvailable(void* buffer, int n, SocketStatus& status);
  // Sends all n bytes; a returned count below n is failure.
  int Send(const void* data, int n, SocketStatus& status);
  // One line including its LF (and any CR before it), NUL-terminated; returns its length.
  // The line plus the NUL must fit `capacity`, else LineOverflow.
  int ReadLine(char* buffer, int capacity, SocketStatus& status);
  // The same into `line` (replaced), for lines of up to `maxLength` bytes including the LF;
  // a longer line is LineOverflow as soon as its first `maxLength` bytes have arrived.
  int ReadLine(std::string& line, int maxLength, SocketStatus& status);
  // Up to n bytes of what is already there, without waiting: stops at n, when recv would block
  // or fails (socket left open) or when the peer closed (socket closed). n of 0 or less gives
  // -1. A null buffer first discards all buffered bytes.
  int ReadPlain(void* buffer, int n);

  // The any address of the socket's family (IPv4 or IPv6, as created), the given port (0:
  // system-chosen). 0 or -1.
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
  // One read or write without waiting, through TLS when wrapped: the count (above 0); 0 the
  // peer closed (reads only); -1 nothing moved yet, poll for `waitFor`; -2 failure.
  int ReadOnce(char* dest, int n, short& waitFor);
  int WriteOnce(const char* src, int n, short& waitFor);
  // One pass over the addresses (see Connect); the outcome and, for failures, the message.
  enum class RoundOutcome { Connected, Failed, Refused, Stopped, TimedOut, NetError };
  RoundOutcome ConnectRound(const std::vector<NetAddress>& order, int port, int budgetMs,
                            std::string& message);
  // Shared tail of Receive and ReadLine: one recv of up to maxBytes into dest, waiting up to
  // the receive time-out as often as needed. Ok when at least one byte arrived (count in got).
  SocketStatus RecvSome(char* dest, int maxBytes, int& got);
  // ReadLine's loop: hands each piece of the line to `append`, up to maxLength bytes in all.
  int ReadLineParts(int maxLength, SocketStatus& status,
                    const std::function<void(const char*, int)>& append);
  void ResetBuffer() { readPos_ = 0, buffered_ = 0; }

  StopEvent* stop_ = nullptr;
  HostLookup lookup_;
  int connectTimeout_ = kDefaultTimeoutMs;
  int receiveTimeout_ = kDefaultTimeoutMs;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int sendTimeout_ = kDefaultTimeoutMs;
  int fd_ = -1;
  bool refused_ = false;
  int family_ = AF_INET;
  int type_ = SOCK_STREAM;
  int protocol_ = 0;
  int readPos_ = 0;
  int buffered_ = 0;
  std::array<char, kBufferSize> buffer_{};
  std::unique_ptr<TlsSession> tls_;
};

// What a SocketStatus is called in log lines and test output.
const char* SocketStatusName(SocketStatus status);

}  // namespace kestrix
