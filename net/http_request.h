#pragma once

// The request the HTTP client sends: its lines in order, from what the client knows (address,
// proxy, login, cookie, referrer, agent, range). Pure: the client writes these to the socket.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// The user agent text of option "User Agent" values 0 (the program's own, "Kestrix/VERSION")
// to 5; null for any other value (the client then keeps the agent it has).
const char* UserAgentText(int32_t option);

// What SendRequest puts on the wire, line by line (without the CR LF); the last is empty.
struct HttpRequestInput {
  std::string url;
  std::string host;
  int32_t port = 80;
  std::string path;
  bool viaHttpProxy = false;  // proxy type 1: full-URL request line and proxy login
  bool anyProxy = false;      // any proxy type: "Proxy-Connection" instead of "Connection"
  bool proxyLogin = false;
  std::string proxyUser;
  std::string proxyPassword;
  bool login = false;
  std::string user;
  std::string password;
  std::string cookie;
  std::string referrer;  // sent only when not empty
  std::string userAgent;
  int64_t rangeStart = 0;
  int64_t totalSize = 0;     // the task's size: the range runs to its last byte
  int32_t defaultPort = 80;  // the scheme's port, which the Host line leaves out (443: https)
  // The server's Last-Modified of the file the saved bytes came from (seconds since 1970),
  // sent as If-Range with a range so that a changed file comes whole instead of spliced;
  // 0 when not known.
  int64_t ifRangeTime = 0;
  // A strong ETag of the file's version; it wins over the date in If-Range.
  std::string ifRangeTag;
};
std::vector<std::string> BuildRequestLines(const HttpRequestInput& in);

}  // namespace kestrix
