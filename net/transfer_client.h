#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_log.h"
#include "net/speed_limiter.h"

namespace kestrix {

class EventSocket;
class MainLoop;
class Settings;
class StopEvent;
struct ConnectionRecord;
struct Task;

// How a client tells the engine that something happened to its connection: called on the main
// thread with the TaskEvent parameter (1: a log line was appended) and the connection record.
using ConnectionNotify =
    std::function<void(int32_t parameter, const std::shared_ptr<ConnectionRecord>& connection)>;

// TaskEvent parameter posted by Report.
inline constexpr int32_t kNotifyLogLine = 1;

// Kind argument of Report, as the protocol clients pass it.
enum ReportKind : int32_t {
  kReportCommand = 0,  // command sent
  kReportReply = 1,    // server reply
  kReportState = 2,    // state
  kReportError = 3,    // error
};

// Report kind -> log line kind character; anything unknown is a state line.
LogKind ReportLogKind(int32_t kind);

// The value of header `name` (given without its colon): from two characters past the end of
// the first occurrence of the name up to the next CR LF; empty when either is missing.
std::string HeaderValue(std::string_view header, std::string_view name);

// Size of the data buffer in KB from the option "Save Data Per Bytes Value": values below 64 or
// above 512 are taken as 64.
int32_t DataBufferKb(int32_t optionValue);

// The log line of a data file that could not be opened or written: "<what> <path>: <the
// system's reason>", so that a full disk or a read-only folder is named as such.
std::string FileFaultText(std::string_view what, std::string_view path, int error);

// The proxy a client connects through (see ConnectVia). type is the proxy record's kind plus 1
// (1 HTTP, 2 HTTP CONNECT, 3 SOCKS4, 4 SOCKS4A, 5 SOCKS5), 0 without proxy.
struct ProxySettings {
  bool on = false;
  std::string host;
  int32_t port = 0;
  int32_t type = 0;
  bool login = false;
  std::string user;
  std::string password;
};

// The common base of the protocol clients (HTTP, FTP, MMS, RTSP): time-outs, login and proxy
// settings, log reporting, the write-behind data buffer and this connection's share of the
// speed limit. One per download connection, used by its worker thread only.
class TransferClient {
 public:
  static constexpr int32_t kDefaultTimeoutMs = 10000;
  static constexpr int32_t kDefaultDataBufferKb = 64;

  // dataBufferKb is the option "Save Data Per Bytes Value" (see DataBufferKb).
  explicit TransferClient(int32_t dataBufferKb = kDefaultDataBufferKb);
  virtual ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // The connection this client serves (its stop event, stop flag, log) and its task.
  void SetRecords(std::shared_ptr<ConnectionRecord> connection, std::shared_ptr<Task> task);
  const std::shared_ptr<ConnectionRecord>& Connection() const { return connection_; }
  const std::shared_ptr<Task>& BoundTask() const { return task_; }
  // The connection's wake event (null without a connection record).
  StopEvent* StopSignal() const;
  bool StopRequested() const;

  void SetReferrer(std::string referrer) { referrer_ = std::move(referrer); }
  const std::string& Referrer() const { return referrer_; }
  void SetUserAgent(std::string agent) { userAgent_ = std::move(agent); }
  const std::string& UserAgent() const { return userAgent_; }

  // In ms; 0 leaves a value unchanged.
  void SetTimeouts(int32_t receiveMs, int32_t sendMs, int32_t connectMs);
  int32_t ConnectTimeout() const { return connectTimeout_; }
  int32_t ReceiveTimeout() const { return receiveTimeout_; }
  int32_t SendTimeout() const { return sendTimeout_; }
  // Gives a socket this client's time-outs and the connection's stop event.
  void PrepareSocket(EventSocket& socket) const;

  // Stores where notifications go only when on is set and both loop and callback exist;
  // otherwise clears them.
  void SetNotify(MainLoop* loop, ConnectionNotify notify, bool on);
  bool HasNotify() const { return loop_ != nullptr; }

  // Login flag set when on and user not empty; otherwise user and password are emptied.
  void SetLogin(const std::string& user, const std::string& password, bool on);
  bool HasLogin() const { return login_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // Proxy flag, host, port and type only when on (else direct, type 0); the proxy login only
  // when login is on and the user is not empty (else user and password are emptied).
  void SetProxy(const std::string& host, int32_t port, bool on, bool loginOn,
                const std::string& user, const std::string& password, int32_t type);
  const ProxySettings& Proxy() const { return proxy_; }

  // Appends kind + local time + text (cut at its first CR or LF) to the connection's log and,
  // when notify is set, posts kNotifyLogLine with the connection record to the main thread.
  void Report(int32_t kind, std::string_view text, bool notify);

  static std::string HeaderValue(std::string_view header, std::string_view name) {
    return kestrix::HeaderValue(header, name);
  }

  // How many bytes this connection may read now under the speed limiter; AddTraffic(n) after
  // every read.
  int32_t Allowance(int32_t wanted);
  void AddTraffic(int32_t n);
  // Reads exactly n bytes under the speed limit: n, or -1 on a stop request or any socket
  // status other than Ok.
  int32_t ReceiveLimited(EventSocket& socket, void* buffer, int32_t n);

  // n bytes of text as 16-bit little-endian characters plus a final zero character
  // (2n + 2 bytes written); returns n.
  static int32_t Widen(uint8_t* out, const char* text, int32_t n);

  // The write-behind buffer for file data.
  void SetDataBufferKb(int32_t optionValue);
  char* DataBuffer() { return dataBuffer_.data(); }
  int32_t DataBufferSize() const { return static_cast<int32_t>(dataBuffer_.size()); }
  int32_t DataCount() const { return dataCount_; }
  void SetDataCount(int32_t count) { dataCount_ = count; }

  // The limiter this client draws from; the engine hands its own to every client it runs.
  // Null: none, the client reads as fast as the line allows. Must outlive the client.
  void SetSpeedLimiter(SpeedLimiter* limiter) { limiter_ = limiter; }
  // True while that limiter hands out allowances (clients read in small pieces then).
  bool LimiterOn() const { return limiter_ && limiter_->IsOn(); }

  // Where the client reads its options ("User Agent", "Send Referrer", ...) at each use.
  // Null: the built-in defaults, never the process's loaded options, so that a client runs
  // with what its owner gave it and nothing else. Must outlive the client.
  void SetSettings(const Settings* settings) { settings_ = settings; }
  const Settings& Options() const;
  const LimiterShare& LimiterState() const { return share_; }

 protected:
  std::string referrer_;
  std::string userAgent_;
  int32_t connectTimeout_ = kDefaultTimeoutMs;
  int32_t receiveTimeout_ = kDefaultTimeoutMs;
  int32_t sendTimeout_ = kDefaultTimeoutMs;
  bool login_ = false;
  std::string user_;
  std::string password_;
  ProxySettings proxy_;
  std::shared_ptr<ConnectionRecord> connection_;
  std::shared_ptr<Task> task_;
  std::vector<char> dataBuffer_;
  int32_t dataCount_ = 0;
  // errno of the last failed open or write of the data file (ENOSPC for a write of nothing).
  int fileError_ = 0;

 private:
  MainLoop* loop_ = nullptr;
  ConnectionNotify notify_;
  SpeedLimiter* limiter_ = nullptr;
  LimiterShare share_;
  const Settings* settings_ = nullptr;
};

}  // namespace kestrix
