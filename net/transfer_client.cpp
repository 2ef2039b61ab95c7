/*
 * Holds the per-connection state of a protocol client: time-outs, login, proxy, the connection
 * record and task, the notification hook, the speed-limiter share and the data buffer. Report
 * writes each log line into the connection record and can post a notification to the main loop.
 * ReceiveLimited reads exactly n bytes within the limiter's allowance and ends early on a stop
 * request. Logging, stop checks and the stop event all do nothing until SetRecords has supplied a
 * connection record.
 */
#include "net/transfer_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "net/event_socket.h"

namespace kestrix {

// Unknown kinds are logged as state lines.
LogKind ReportLogKind(int32_t kind) {
  switch (kind) {
    case kReportCommand:
      return LogKind::CommandSent;
    case kReportReply:
      return LogKind::ServerReply;
    case kReportState:
      return LogKind::State;
    case kReportError:
      return LogKind::Error;
    default:
      return LogKind::State;
  }
}

// Takes the text from two characters after the name up to the next CRLF, which assumes a colon and
// a blank follow the name. For example, "…Content-Length: 42\r\n" with the name "Content-Length"
// gives "42". The result is empty when the name is absent or no CRLF follows it.
std::string HeaderValue(std::string_view header, std::string_view name) {
  if (name.empty()) return {};
  const size_t at = header.find(name);
  if (at == std::string_view::npos) return {};
  const size_t nameEnd = at + name.size();
  const size_t valueStart = nameEnd + 2;
  const size_t lineEnd = header.find("\r\n", nameEnd);
  // A line that ends before its value would begin has no value; reading on from there would
  // hand out the next header line instead.
  if (lineEnd == std::string_view::npos || lineEnd < valueStart) return {};
  return std::string(header.substr(valueStart, lineEnd - valueStart));
}

std::string FileFaultText(std::string_view what, std::string_view path, int error) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return text;
}

// Values from 64 to 512 pass through. Anything outside that range becomes 64, so 32 and 1024 both
// give 64, while 128 stays 128.
int32_t DataBufferKb(int32_t optionValue) {
  return optionValue < 64 || optionValue > 512 ? 64 : optionValue;
}

TransferClient::TransferClient(int32_t dataBufferKb) {
  SetDataBufferKb(dataBufferKb);
}

TransferClient::~TransferClient() = default;

void TransferClient::SetRecords(std::shared_ptr<ConnectionRecord> connection,
                                std::shared_ptr<Task> task) {
  connection_ = std::move(connection);
  task_ = std::move(task);
}

StopEvent* TransferClient::StopSignal() const {
  return connection_ ? &connection_->wakeEvent : nullptr;
}

bool TransferClient::StopRequested() const {
  return connection_ && connection_->stopRequest.load() != 0;
}

// A zero keeps the current value, so a caller can change one time-out alone.
void TransferClient::SetTimeouts(int32_t receiveMs, int32_t sendMs, int32_t connectMs) {
  if (receiveMs != 0) receiveTimeout_ = receiveMs;
  if (sendMs != 0) sendTimeout_ = sendMs;
  if (connectMs != 0) connectTimeout_ = connectMs;
}

// The socket gets the values and the stop event as they are at this call, so SetTimeouts and
// SetRecords must come first.
void TransferClient::PrepareSocket(EventSocket& socket) const {
  socket.Init(connectTimeout_, receiveTimeout_, sendTimeout_, StopSignal());
}

// Notifications are on only when both a loop and a callback are given; otherwise both are cleared.
void TransferClient::SetNotify(MainLoop* loop, ConnectionNotify notify, bool on) {
  if (on && loop && notify) {
    loop_ = loop;
    notify_ = std::move(notify);
  } else {
    loop_ = nullptr;
    notify_ = nullptr;
  }
}

// Login turns on only with a non-empty user. Turning it off also clears the stored password.
void TransferClient::SetLogin(const std::string& user, const std::string& password, bool on) {
  if (on && !user.empty()) {
    login_ = true;
    user_ = user;
    password_ = password;
  } else {
    login_ = false;
    user_.clear();
    password_.clear();
  }
}

void TransferClient::SetProxy(const std::string& host, int32_t port, bool on, bool loginOn,
                              const std::string& user, const std::string& password, int32_t type) {
  // Resetting first means a proxy that is switched off keeps nothing from earlier settings.
  proxy_ = ProxySettings{};
  if (!on) return;
  proxy_.on = true;
  proxy_.host = host;
  proxy_.port = port;
  proxy_.type = type;
  if (loginOn && !user.empty()) {
    proxy_.login = true;
    proxy_.user = user;
    proxy_.password = password;
  }
}

// Errors are also noted as the connection's failure, and a status line starting with "HTTP/" is
// noted with its code.
void TransferClient::Report(int32_t kind, std::string_view text, bool notify) {
  if (!connection_) return;
  connection_->log.Append(ReportLogKind(kind), text);
  if (kind == kReportError) {
    connection_->failure.NoteError(text);
  } else if (kind == kReportReply && text.starts_with("HTTP/")) {
    // A reply's status line, from the server or from a proxy that answers in its place.
    connection_->failure.NoteStatusLine(text, HttpStatusCode(text));
  }
  if (notify && loop_ && notify_) {
    // The lambda captures a copy of the callback and the record's shared_ptr, so the record stays
    // alive until the posted call runs on the main loop.
    loop_->post([fn = notify_, connection = connection_] { fn(kNotifyLogLine, connection); });
  }
}

int32_t TransferClient::Allowance(int32_t wanted) {
  if (!limiter_) return wanted;
  return static_cast<int32_t>(limiter_->Allowance(wanted, share_));
}

void TransferClient::AddTraffic(int32_t n) {
  if (limiter_) limiter_->AddTraffic(n, share_);
}

// Returns n only after every byte has arrived. It returns -1 on a stop request or a socket status
// other than Ok, and the caller is not told how many bytes are already in the buffer. Bytes of a
// failing receive are still counted as traffic.
int32_t TransferClient::ReceiveLimited(EventSocket& socket, void* buffer, int32_t n) {
  char* out = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < n) {
    if (StopRequested()) return -1;
    const int32_t granted = Allowance(n - done);
    if (granted <= 0) {
      // The budget of this second is spent: look again shortly, unless a stop comes first.
      if (StopEvent* stop = StopSignal()) {
        stop->Wait(10);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    SocketStatus status = SocketStatus::Ok;
    const int32_t got = socket.Receive(out + done, granted, status);
    AddTraffic(got);
    if (status != SocketStatus::Ok) return -1;
    done += got;
  }
  return n;
}

// Each character becomes its byte followed by a zero byte, and two zero bytes end the text. So
// `out` needs 2*n+2 bytes; "ab" gives 61 00 62 00 00 00. The return value is n.
int32_t TransferClient::Widen(uint8_t* out, const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = 0;
  }
  out[2 * n] = 0;
  out[2 * n + 1] = 0;
  return n;
}

void TransferClient::SetDataBufferKb(int32_t optionValue) {
  // Resizing discards any buffered bytes, so the count is reset with the buffer.
  dataBuffer_.assign(static_cast<size_t>(DataBufferKb(optionValue)) * 1024, 0);
  dataCount_ = 0;
}

// Without settings, a static default Settings is used, so the returned reference is never null.
const Settings& TransferClient::Options() const {
  static const Settings defaults;
  return settings_ ? *settings_ : defaults;
}

}  // namespace kestrix
