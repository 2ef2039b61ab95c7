/*
 * Opens a connection to a target either directly or through the client's HTTP, SOCKS4, SOCKS4a or
 * SOCKS5 proxy, and tests a proxy by fetching a page through it. ConnectVia builds a Handshake
 * from the client, a created socket and the target; Run picks the proxy type, drives that
 * protocol's exchange and closes the socket on any outcome but kConnected. Each exchange logs
 * through the client when asked and returns a ProxyConnectResult, which AsClientResult maps onto
 * client results. TestProxy sets up its own client and socket, connects through ConnectVia, then
 * sends ProxyTestRequest and judges the first reply line.
 */
#include "net/proxy_connector.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/connection_record.h"
#include "core/url.h"
#include "net/auth.h"
#include "net/event_socket.h"
#include "net/transfer_client.h"

namespace kestrix {
namespace {

constexpr int kConnectReplyLineCapacity = 2048;
// Buffer for the single status line TestProxy reads back through the proxy.
constexpr int kTestReplyLineCapacity = 512;
// Lengths that one byte of a SOCKS5 message can carry.
constexpr std::size_t kMaxSocksField = 255;

// SOCKS wire bytes: protocol versions, the CONNECT command, the SOCKS4 grant code, the SOCKS5
// authentication methods with the login sub-version, and the SOCKS5 address types.
constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocksConnect = 0x01;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks5NoAuth = 0x00;
constexpr uint8_t kSocks5Gssapi = 0x01;
constexpr uint8_t kSocks5UserPassword = 0x02;
constexpr uint8_t kSocks5Challenge = 0x03;
constexpr uint8_t kSocks5UserPasswordVersion = 0x01;
constexpr uint8_t kSocks5AddressV4 = 0x01;
constexpr uint8_t kSocks5AddressDomain = 0x03;
constexpr uint8_t kSocks5AddressV6 = 0x04;

// printf into a std::string: a first vsnprintf on a copy of the argument list measures the text,
// because a va_list is spent by use, and a second writes it.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // Passing size()+1 lets vsnprintf put its closing NUL into the string's own terminator slot; a
  // format error (n below 0) or empty output gives an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

// A text as the proxy messages carry it: up to its first NUL.
std::string_view CText(const std::string& text) {
  std::size_t nul = text.find('\0');
  return nul == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, nul);
}

// Port in network byte order, high byte first: 8080 (0x1F90) gives 0x1F then 0x90. Only the low 16
// bits are written.
void PutPort(std::string& out, int32_t port) {
  out += static_cast<char>((port >> 8) & 0xFF);
  out += static_cast<char>(port & 0xFF);
}

// The first IPv4 address in resolver order, or nothing when none of them is IPv4.
std::optional<NetAddress> FirstV4(const std::vector<NetAddress>& addresses) {
  for (const NetAddress& a : addresses) {
    if (a.IsV4()) return a;
  }
  return std::nullopt;
}

// One run of ConnectVia: the client, its socket and whether steps are logged.
class Handshake {
 public:
  // Keeps references to the client, the socket and the client's proxy settings, so all of them
  // must outlive Run; the host is copied up to its first NUL.
  Handshake(TransferClient& client, EventSocket& socket, const std::string& host, int32_t port,
            bool log, bool tunnel)
      : client_(client),
        socket_(socket),
        proxy_(client.Proxy()),
        host_(CText(host)),
        port_(port),
        log_(log),
        tunnel_(tunnel) {}

  ProxyConnectResult Run() {
    // A proxy that is switched off means a direct connection whatever its type; a type not named
    // in the switch also falls to Direct.
    int32_t type = proxy_.on ? proxy_.type : kProxyTypeDirect;
    // An HTTP proxy cannot forward requests it cannot read: encrypted ones go through a tunnel.
    if (type == kProxyTypeHttpGet && tunnel_) type = kProxyTypeHttpConnect;
    ProxyConnectResult result;
    switch (type) {
      case kProxyTypeHttpGet:
        result = HttpGet();
        break;
      case kProxyTypeHttpConnect:
        result = HttpConnect();
        break;
      case kProxyTypeSocks4:
        result = Socks4();
        break;
      case kProxyTypeSocks4a:
        result = Socks4a();
        break;
      case kProxyTypeSocks5:
        result = Socks5();
        break;
      default:
        result = Direct();
        break;
    }
    // A half-done handshake leaves bytes on the line that nobody must mistake for the
    // target's; a caller retries on a fresh socket anyway.
    if (result != ProxyConnectResult::kConnected) socket_.Close();
    return result;
  }

 private:
  void Log(int32_t kind, std::string_view text) {
    // Steps reach the client's report only when the caller asked for logging; the result returned
    // does not depend on it.
    if (log_) client_.Report(kind, text, true);
  }

  std::string ProxyName() const { return Printf("%s:%d", proxy_.host.c_str(), proxy_.port); }

  bool ConnectToProxy() {
    Log(kReportCommand, Printf("Connecting to proxy %s:%d", proxy_.host.c_str(), proxy_.port));
    std::string message;
    if (socket_.Connect(proxy_.host, proxy_.port, message) != 0) {
      Log(kReportError, message);
      return false;
    }
    return true;
  }

  // A connection the peer refused is worth another attempt after the retry delay (a server
  // being restarted); one that could not be made within the connect time-out is not.
  ProxyConnectResult NotConnected() const {
    return socket_.Refused() ? ProxyConnectResult::kRefused : ProxyConnectResult::kFailed;
  }

  bool SendBytes(const std::string& bytes) {
    SocketStatus status = SocketStatus::Ok;
    // A send that moves fewer bytes than asked fails just as a bad status does, and the log names
    // the proxy and the status.
    int sent = socket_.Send(bytes.data(), static_cast<int>(bytes.size()), status);
    if (sent != static_cast<int>(bytes.size()) || status != SocketStatus::Ok) {
      Log(kReportError, Printf("Sending the request to proxy %s failed (%s)", ProxyName().c_str(),
                               SocketStatusName(status)));
      return false;
    }
    return true;
  }

  // Exactly n bytes of the proxy's reply into `out`.
  bool ReceiveBytes(uint8_t* out, int n, const char* what) {
    SocketStatus status = SocketStatus::Ok;
    // A short read fails too, for example 5 of the 8 SOCKS4 reply bytes, and the log carries both
    // counts.
    int got = socket_.Receive(out, n, status);
    if (got != n || status != SocketStatus::Ok) {
      Log(kReportError, Printf("Reading the reply failed: %s from proxy %s: %d of %d bytes (%s)",
                               what, ProxyName().c_str(), got, n, SocketStatusName(status)));
      return false;
    }
    return true;
  }

  // The target's IPv4 address when it resolves on this machine.
  std::optional<NetAddress> ResolveTarget() { return FirstV4(socket_.Resolve(host_)); }
  // The target's address when it resolves on this machine: IPv4 when it has one (what every
  // proxy reaches), else IPv6.
  std::optional<NetAddress> ResolveTargetAnyFamily() {
    const std::vector<NetAddress> found = socket_.Resolve(host_);
    // A name that does not resolve gives nothing, which Socks5 takes as the cue to send the name
    // itself.
    if (found.empty()) return std::nullopt;
    if (std::optional<NetAddress> v4 = FirstV4(found)) return v4;
    return found.front();
  }

  ProxyConnectResult Direct() {
    Log(kReportCommand, Printf("Connecting to %s:%d", host_.c_str(), port_));
    std::string message;
    // Connect returns nonzero on failure with the reason in message; on success the message is
    // logged as the connection state.
    if (socket_.Connect(host_, port_, message) != 0) {
      Log(kReportError, message);
      return NotConnected();
    }
    Log(kReportState, message);
    return ProxyConnectResult::kConnected;
  }

  // Only the TCP connection to the proxy is made here; no target host or port is sent at this
  // point.
  ProxyConnectResult HttpGet() {
    if (!ConnectToProxy()) return NotConnected();
    Log(kReportState, "HTTP GET Proxy connection OK");
    return ProxyConnectResult::kConnected;
  }

  ProxyConnectResult HttpConnect() {
    if (!ConnectToProxy()) return NotConnected();
    Log(kReportState,
        Printf("HTTP CONNECT Proxy[%s:%d] connection OK", proxy_.host.c_str(), proxy_.port));

    // An IPv6 literal is written in brackets, as in an address.
    const std::string target = UrlHost(host_);
    // Request line and headers go out in two sends; host example.org and port 443 give "CONNECT
    // example.org:443 HTTP/1.1".
    std::string request = Printf("CONNECT %s:%d HTTP/1.1\r\n", target.c_str(), port_);
    Log(kReportCommand, request);
    if (!SendBytes(request)) return ProxyConnectResult::kFailed;
    std::string header = Printf("Host: %s:%d\r\n", target.c_str(), port_);
    // Basic credentials are added only when a proxy user is set; otherwise the request carries
    // Host alone.
    if (!proxy_.user.empty()) {
      header += BasicAuthLine(true, proxy_.user, proxy_.password);
    }
    header += "\r\n";
    // The log keeps the first line only, so the credentials never reach it.
    Log(kReportCommand, header);
    if (!SendBytes(header)) return ProxyConnectResult::kFailed;

    std::string statusLine;
    std::array<char, kConnectReplyLineCapacity> line{};
    // Reads reply header lines up to the empty line; each pass checks for a stop request and the
    // line limit, and keeps the first line as the status line.
    for (int count = 0;; ++count) {
      if (client_.StopRequested()) return ProxyConnectResult::kStopped;
      // Too many lines, like a line that cannot be read, gives kRefused, so the caller tries again
      // after the retry delay.
      if (count == kMaxConnectReplyLines) {
        Log(kReportError,
            Printf("Reading the reply failed: more than %d header lines from proxy %s",
                   kMaxConnectReplyLines, ProxyName().c_str()));
        return ProxyConnectResult::kRefused;
      }
      SocketStatus status = SocketStatus::Ok;
      int n = socket_.ReadLine(line.data(), static_cast<int>(line.size()), status);
      if (status != SocketStatus::Ok || n <= 0) {
        Log(kReportError, "Reading the reply failed.");
        return ProxyConnectResult::kRefused;
      }
      std::string_view text(line.data(), static_cast<std::size_t>(n));
      // Only a line of exactly CR LF ends the header; that line is neither logged nor taken as the
      // status line.
      if (text == "\r\n") break;
      if (count == 0) statusLine = text;
      Log(kReportReply, text);
    }

    // "HTTP/1.1 200 Connection established": the word after the first blank must be 200.
    std::string_view first = statusLine;
    while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front()))) {
      first.remove_prefix(1);
    }
    while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) {
      first.remove_suffix(1);
    }
    // "HTTP/1.1 200 Connection established" yields "200"; "HTTP/1.0 407 Proxy Authentication
    // Required" yields "407" and fails; a line without a blank leaves code empty and fails.
    std::size_t space = first.find(' ');
    std::string_view code;
    if (space != std::string_view::npos) {
      code = first.substr(space + 1);
      code = code.substr(0, code.find(' '));
    }
    // Any code but 200 returns kFailed, which AsClientResult turns into an error, not a retry.
    if (code != "200") {
      Log(kReportError, Printf("HTTP CONNECT Proxy[%s:%d] refused the tunnel to %s:%d",
                               proxy_.host.c_str(), proxy_.port, host_.c_str(), port_));
      return ProxyConnectResult::kFailed;
    }
    return ProxyConnectResult::kConnected;
  }

  ProxyConnectResult Socks4() {
    Log(kReportCommand, Printf("Connecting to proxy %s:%d", proxy_.host.c_str(), proxy_.port));
    // SOCKS4 carries only an IPv4 address, so the target is resolved on this machine before the
    // proxy is contacted.
    std::optional<NetAddress> target = ResolveTarget();
    if (!target) {
      // A resolution that failed while a stop was requested reports kStopped rather than a name
      // error.
      if (client_.StopRequested()) return ProxyConnectResult::kStopped;
      Log(kReportError, "The server name could not be resolved.");
      return ProxyConnectResult::kFailed;
    }
    return Socks4With(*target);
  }

  // The SOCKS4 exchange once the target's address is known.
  ProxyConnectResult Socks4With(const NetAddress& target) {
    std::string message;
    if (socket_.Connect(proxy_.host, proxy_.port, message) != 0) {
      Log(kReportError, message);
      return NotConnected();
    }
    // Request: version 4, CONNECT, port, the four address bytes, then the proxy user as the user
    // id, ended by NUL.
    std::string request;
    request += static_cast<char>(kSocks4Version);
    request += static_cast<char>(kSocksConnect);
    PutPort(request, port_);
    request.append(reinterpret_cast<const char*>(target.bytes.data()), 4);
    request += CText(proxy_.user);
    request += '\0';
    if (!SendBytes(request)) return ProxyConnectResult::kFailed;
    if (!ReadSocks4Reply("SOCKS4")) return ProxyConnectResult::kFailed;
    Log(kReportState,
        Printf("SOCKS4 Proxy[%s:%d] connection OK", proxy_.host.c_str(), proxy_.port));
    return ProxyConnectResult::kConnected;
  }

  bool ReadSocks4Reply(const char* kind) {
    std::array<uint8_t, 8> reply{};
    // Eight reply bytes are read; only the second, the status, is checked against the grant code,
    // and the bound port and address are ignored.
    if (!ReceiveBytes(reply.data(), static_cast<int>(reply.size()), "SOCKS4 reply")) return false;
    if (reply[1] != kSocks4Granted) {
      Log(kReportError, Printf("%s Proxy[%s:%d] refused the request, status %d", kind,
                               proxy_.host.c_str(), proxy_.port, reply[1]));
      return false;
    }
    return true;
  }

  ProxyConnectResult Socks4a() {
    Log(kReportCommand, Printf("Connecting to proxy %s:%d", proxy_.host.c_str(), proxy_.port));
    if (std::optional<NetAddress> target = ResolveTarget()) {
      // A name this machine can resolve goes as a plain SOCKS4 request, which every SOCKS4
      // server takes.
      Log(kReportCommand, Printf("Connecting to proxy %s:%d", proxy_.host.c_str(), proxy_.port));
      return Socks4With(*target);
    }
    // Only a name that does not resolve here is handed to the proxy in the SOCKS4a form.
    if (client_.StopRequested()) return ProxyConnectResult::kStopped;
    std::string message;
    if (socket_.Connect(proxy_.host, proxy_.port, message) != 0) {
      Log(kReportError, message);
      return ProxyConnectResult::kFailed;
    }
    std::string request;
    request += static_cast<char>(kSocks4Version);
    request += static_cast<char>(kSocksConnect);
    PutPort(request, port_);
    request += std::string("\0\0\0\1", 4);
    request += CText(proxy_.user);
    request += '\0';
    request += host_;
    request += '\0';
    if (!SendBytes(request)) return ProxyConnectResult::kFailed;
    if (!ReadSocks4Reply("SOCKS4A")) return ProxyConnectResult::kFailed;
    Log(kReportState,
        Printf("SOCKS4A Proxy[%s:%d] connection OK", proxy_.host.c_str(), proxy_.port));
    return ProxyConnectResult::kConnected;
  }

  ProxyConnectResult Socks5() {
    // Credentials are cut at their first NUL, as every text in the proxy messages is.
    std::string_view user = CText(proxy_.user);
    std::string_view password = CText(proxy_.password);
    if (!ConnectToProxy()) return NotConnected();
    Log(kReportState,
        Printf("SOCKS5 Proxy[%s:%d] connection OK", proxy_.host.c_str(), proxy_.port));

    // Greeting: version 5, method count, then the methods; no authentication is offered in every
    // case, user and password only with a proxy user, giving 05 02 00 02.
    std::string greeting;
    greeting += static_cast<char>(kSocks5Version);
    greeting += static_cast<char>(user.empty() ? 1 : 2);
    greeting += static_cast<char>(kSocks5NoAuth);
    if (!user.empty()) greeting += static_cast<char>(kSocks5UserPassword);
    if (!SendBytes(greeting)) return ProxyConnectResult::kFailed;

    std::array<uint8_t, 2> choice{};
    if (!ReceiveBytes(choice.data(), 2, "SOCKS5 method choice")) return ProxyConnectResult::kFailed;
    // The second reply byte is the chosen method: no authentication goes on at once, user and
    // password runs Socks5Login, GSSAPI or method 3 give kRefused, and anything else gives
    // kFailed.
    switch (choice[1]) {
      case kSocks5NoAuth:
        break;
      case kSocks5UserPassword: {
        // The proxy demands a login that the greeting never offered, because no proxy user is set.
        if (user.empty()) {
          Log(kReportError, Printf("SOCKS5 Proxy[%s:%d] asks for a user name and password, "
                                   "but no proxy user is set",
                                   proxy_.host.c_str(), proxy_.port));
          return ProxyConnectResult::kRefused;
        }
        ProxyConnectResult result = Socks5Login(user, password);
        if (result != ProxyConnectResult::kConnected) return result;
        break;
      }
      case kSocks5Gssapi:
      case kSocks5Challenge:
        Log(kReportError, Printf("SOCKS5 Proxy[%s:%d] asks for authentication method %d, "
                                 "which is not supported",
                                 proxy_.host.c_str(), proxy_.port, choice[1]));
        return ProxyConnectResult::kRefused;
      default:
        Log(kReportError, Printf("SOCKS5 Proxy[%s:%d] chose no usable method (%d)",
                                 proxy_.host.c_str(), proxy_.port, choice[1]));
        return ProxyConnectResult::kFailed;
    }

    // Request: version, CONNECT, a reserved zero byte, the address type and address, then the
    // port.
    std::string request;
    request += static_cast<char>(kSocks5Version);
    request += static_cast<char>(kSocksConnect);
    request += '\0';
    // A target that resolves here goes as an address, IPv4 preferred; only an unresolved name goes
    // as a domain for the proxy to resolve.
    if (std::optional<NetAddress> target = ResolveTargetAnyFamily()) {
      if (target->IsV6()) {
        request += static_cast<char>(kSocks5AddressV6);
        request.append(reinterpret_cast<const char*>(target->bytes.data()), 16);
      } else {
        request += static_cast<char>(kSocks5AddressV4);
        request.append(reinterpret_cast<const char*>(target->bytes.data()), 4);
      }
    } else {
      if (client_.StopRequested()) return ProxyConnectResult::kStopped;
      // A domain travels behind a one-byte length, so it must hold 1 to 255 bytes.
      if (host_.empty() || host_.size() > kMaxSocksField) {
        Log(kReportError, Printf("Host name of %zu bytes cannot be sent to SOCKS5 Proxy[%s:%d]",
                                 host_.size(), proxy_.host.c_str(), proxy_.port));
        return ProxyConnectResult::kFailed;
      }
      request += static_cast<char>(kSocks5AddressDomain);
      request += static_cast<char>(host_.size());
      request += host_;
    }
    PutPort(request, port_);
    if (!SendBytes(request)) return ProxyConnectResult::kFailed;
    return ReadSocks5Reply();
  }

  ProxyConnectResult Socks5Login(std::string_view user, std::string_view password) {
    // User and password each sit behind a one-byte length; user "abc" gives 01 03 'a' 'b' 'c',
    // then the password's length and bytes.
    if (user.size() > kMaxSocksField || password.size() > kMaxSocksField) {
      Log(kReportError, Printf("Proxy user or password longer than %zu bytes", kMaxSocksField));
      return ProxyConnectResult::kFailed;
    }
    std::string login;
    login += static_cast<char>(kSocks5UserPasswordVersion);
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    if (!SendBytes(login)) return ProxyConnectResult::kFailed;
    std::array<uint8_t, 2> reply{};
    if (!ReceiveBytes(reply.data(), 2, "SOCKS5 login reply")) return ProxyConnectResult::kFailed;
    // Any nonzero status byte in the login reply means the proxy rejected the credentials.
    if (reply[1] != 0) {
      Log(kReportError, Printf("SOCKS5 Proxy[%s:%d] rejected the user name or password (%d)",
                               proxy_.host.c_str(), proxy_.port, reply[1]));
      return ProxyConnectResult::kFailed;
    }
    return ProxyConnectResult::kConnected;
  }

  ProxyConnectResult ReadSocks5Reply() {
    std::array<uint8_t, 4> head{};
    // Head: version, reply code, reserved byte and bound address type; any reply code but 0 is a
    // refusal.
    if (!ReceiveBytes(head.data(), 4, "SOCKS5 reply")) return ProxyConnectResult::kFailed;
    if (head[1] != 0) {
      Log(kReportError, Printf("SOCKS5 Proxy[%s:%d] refused the request, reply %d",
                               proxy_.host.c_str(), proxy_.port, head[1]));
      return ProxyConnectResult::kFailed;
    }
    // The bound address and port: their length comes from the address type (and, for a
    // name, from its length byte), so every byte of the reply is consumed and no byte of
    // the target's data is.
    int addressLength = 0;
    // For IPv4, 4+2 = 6 more bytes are read; a domain of 11 bytes reads its length byte, then 13;
    // an unknown type reads only the 2 port bytes.
    switch (head[3]) {
      case kSocks5AddressV4:
        addressLength = 4;
        break;
      case kSocks5AddressV6:
        addressLength = 16;
        break;
      case kSocks5AddressDomain: {
        uint8_t length = 0;
        if (!ReceiveBytes(&length, 1, "SOCKS5 reply address length"))
          return ProxyConnectResult::kFailed;
        addressLength = length;
        break;
      }
      default:
        addressLength = 0;
        break;
    }
    // 257 bytes hold the longest bound address, a 255-byte domain, plus the port; the content is
    // discarded.
    std::array<uint8_t, kMaxSocksField + 2> rest{};
    if (!ReceiveBytes(rest.data(), addressLength + 2, "SOCKS5 reply address")) {
      return ProxyConnectResult::kFailed;
    }
    return ProxyConnectResult::kConnected;
  }

  TransferClient& client_;
  EventSocket& socket_;
  const ProxySettings& proxy_;
  std::string host_;
  int32_t port_;
  bool log_;
  bool tunnel_;
};

}  // namespace

// kRefused maps to kFailed (worth a retry), while kFailed and any value the switch does not name
// map to kError.
ClientResult AsClientResult(ProxyConnectResult result) {
  switch (result) {
    case ProxyConnectResult::kConnected:
      return ClientResult::kComplete;
    case ProxyConnectResult::kStopped:
      return ClientResult::kStopped;
    case ProxyConnectResult::kRefused:
      return ClientResult::kFailed;
    case ProxyConnectResult::kFailed:
      break;
  }
  return ClientResult::kError;
}

ProxyConnectResult ConnectVia(TransferClient& client, EventSocket& socket, const std::string& host,
                              int32_t port, bool log, bool tunnel) {
  // Each call runs a fresh Handshake; TestProxy creates the socket before it calls this.
  return Handshake(client, socket, host, port, log, tunnel).Run();
}

std::string ProxyTestRequest(const std::string& host, int32_t port) {
  // An absolute-URI request line as HTTP proxies take it; the port joins the authority as ":port"
  // only when it differs from kDefaultProxyTestPort.
  std::string authority = host;
  if (port != kDefaultProxyTestPort) authority += ":" + std::to_string(port);
  return "GET http://" + authority + "/ HTTP/1.0\r\n" + "Host: " + authority + "\r\n" +
         "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n" + "Accept: */*\r\n" +
         "Proxy-Connection: Keep-Alive\r\n" + "\r\n";
}

ProxyTestResult TestProxy(const ProxyRecord& proxy, const ProxyTestOptions& options,
                          const std::function<void(std::string_view validation)>& progress,
                          std::shared_ptr<ConnectionRecord> connection) {
  using Clock = std::chrono::steady_clock;
  // The clock starts before connecting, so timeUsed covers the connect, the request and the first
  // reply line.
  const auto start = Clock::now();
  auto say = [&](std::string_view text) {
    if (progress) progress(text);
  };
  ProxyTestResult result;
  // The result stays "Error" until the last check passes, so every early return, including a
  // failed connect, keeps it.
  result.validation = "Error";
  say("Connecting...");

  // A caller without a connection record gets a fresh one for SetRecords.
  if (!connection) connection = std::make_shared<ConnectionRecord>();
  TransferClient client;
  client.SetRecords(connection, nullptr);
  // Option seconds become the milliseconds SetTimeouts takes: 30 gives 30000.
  client.SetTimeouts(options.dataTimeoutSeconds * 1000, options.retryDelaySeconds * 1000,
                     options.linkTimeoutSeconds * 1000);
  client.SetProxy(proxy.server.str(), proxy.port, true, true, proxy.user.str(),
                  proxy.password.str(), ProxyTypeOf(proxy));

  EventSocket socket;
  client.PrepareSocket(socket);
  if (socket.Create() < 0) {
    client.Report(kReportError, "Cannot create a socket for the proxy test", false);
    return result;
  }
  // Tunnelling proxies are asked for the test site itself; an HTTP proxy ignores the target
  // and gets the site from the request line.
  result.connectResult = ConnectVia(client, socket, options.targetHost, options.targetPort, true);
  if (result.connectResult != ProxyConnectResult::kConnected) return result;

  say("Send Request...");
  std::string request = ProxyTestRequest(options.targetHost, options.targetPort);
  client.Report(kReportCommand, request, false);
  SocketStatus status = SocketStatus::Ok;
  // A short send ends the test with "Error".
  if (socket.Send(request.data(), static_cast<int>(request.size()), status) !=
      static_cast<int>(request.size())) {
    return result;
  }
  std::array<char, kTestReplyLineCapacity> line{};
  int n = socket.ReadLine(line.data(), static_cast<int>(line.size()), status);
  // Only the first reply line is read, and the socket is closed before that line is judged.
  socket.Close();
  if (n <= 0 || status != SocketStatus::Ok) return result;
  std::string_view reply(line.data(), static_cast<std::size_t>(n));
  client.Report(kReportReply, reply, false);
  // "200" anywhere in the line passes, as in "HTTP/1.0 200 OK".
  if (reply.find("200") == std::string_view::npos) return result;
  result.validation = "OK!";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  result.timeUsed = std::to_string(ms) + "ms";
  return result;
}

}  // namespace kestrix
