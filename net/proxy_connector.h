#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <string_view>
#include "core/connection_record.h"

#include "net/proxy_record.h"

namespace kestrix {

class EventSocket;
class TransferClient;
struct ConnectionRecord;

// Results of ConnectVia; the calling client returns them as its ClientResult.
enum class ProxyConnectResult : int32_t {
  kConnected = 0,  // connected (and tunnelled): talk to the target as if direct
  kStopped = 2,    // the connection's stop request came while reading a CONNECT reply
  kRefused = 3,    // SOCKS5 method refused or login missing, unreadable CONNECT reply, or
                   // the server (or the proxy) refused the TCP connection
  kFailed = 4,     // any other failure
};

// What a client returns when its connection could not be opened (the numbers agree).
ClientResult AsClientResult(ProxyConnectResult result);

// Reply lines of a CONNECT proxy read before the reply counts as unreadable; a proxy that
// never ends its header cannot grow the connection log without bound.
inline constexpr int kMaxConnectReplyLines = 256;

// Opens the TCP connection of `client` to host:port on `socket` (which must have been
// created), directly or through the client's proxy, and performs the proxy's handshake:
// HTTP proxy (full-URL requests), HTTP CONNECT tunnel with Basic proxy login, SOCKS4, SOCKS4A
// and SOCKS5 with user/password (an IPv6 target as address type 4). With `log`, each step goes
// into the connection log. With `tunnel`, an HTTP proxy is asked for a CONNECT tunnel as well
// (a TLS connection cannot be forwarded as full-URL requests).
ProxyConnectResult ConnectVia(TransferClient& client, EventSocket& socket, const std::string& host,
                              int32_t port, bool log, bool tunnel = false);

// ---- Proxy test of the proxy manager -------------------------------------------------------

// The web site a proxy test fetches "/" from. Any public site that answers 200 serves; tests
// point it at a server on 127.0.0.1.
inline constexpr char kDefaultProxyTestHost[] = "example.com";
inline constexpr int32_t kDefaultProxyTestPort = 80;

struct ProxyTestOptions {
  // The options "Link Timeout", "Data Timeout" and "Retry Delay", in seconds (the option
  // strings converted with atoi); they become the connect, receive and send time-outs.
  int32_t linkTimeoutSeconds = 90;
  int32_t dataTimeoutSeconds = 90;
  int32_t retryDelaySeconds = 5;
  std::string targetHost = kDefaultProxyTestHost;
  int32_t targetPort = kDefaultProxyTestPort;
};

struct ProxyTestResult {
  std::string validation;  // the "Validation" column: "OK!" or "Error"
  std::string timeUsed;    // the "Time Used" column: "%dms" after "OK!", else empty
  ProxyConnectResult connectResult = ProxyConnectResult::kFailed;  // what ConnectVia returned
};

// The request a proxy test sends: "GET http://<host>[:<port>]/ HTTP/1.0" and its header lines.
std::string ProxyTestRequest(const std::string& host, int32_t port);

// Tests one proxy of the list; meant to run on a thread of its own per row. `progress` (may
// be empty) receives the intermediate "Validation" texts ("Connecting...", "Send Request...")
// on the testing thread. The test runs on `connection` when one is given (its wakeEvent stops
// the test, its log receives the steps); otherwise on a record of its own.
ProxyTestResult TestProxy(const ProxyRecord& proxy, const ProxyTestOptions& options,
                          const std::function<void(std::string_view validation)>& progress = {},
                          std::shared_ptr<ConnectionRecord> connection = nullptr);

}  // namespace kestrix
