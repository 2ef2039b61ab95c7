/*
 * Builds the HTTP request as a list of lines without line ends: the request line depends on
 * whether an HTTP proxy is used, then come login, Host, cookie, referrer, agent, range and
 * connection lines in a fixed order, and the empty last entry ends the header once the caller adds
 * CR LF to each line.
 */
#include "net/http_request.h"

#include <cinttypes>
#include <cstdio>

#include "core/url.h"
#include "net/auth.h"
#include "net/http_date.h"

namespace kestrix {

namespace {

// Removes every trailing CR and LF, so that an auth line carries no line end of its own and the
// caller's CR LF is the only one.
std::string StripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const char* UserAgentText(int32_t option) {
  switch (option) {
    case 0:
      // Servers see who asks; a browser's own agent travels only with what the browser
      // handed over.
      return "Kestrix/" KESTRIX_VERSION;
    case 1:
      return "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
    case 2:
      return "Mozilla/4.0 (Windows 95;US) Opera 3.60  [en]";
    case 3:
      return "NSPlayer/9.0.0.2980";
    case 4:
      return "RealMedia Player (HelixDNAClient)/10.0.0.0 (win32)";
    case 5:
      return "WMPlayer/9.0.0.3250 guid/3300AD50-2C39-46C0-AE0A-AD9DA0B26FB1";
    default:
      return nullptr;
  }
}

std::vector<std::string> BuildRequestLines(const HttpRequestInput& in) {
  std::vector<std::string> lines;
  if (in.viaHttpProxy) {
    lines.push_back("GET " + EscapePath(in.url) + " HTTP/1.1");
    if (in.proxyLogin) {
      lines.push_back(StripLineEnd(BasicAuthLine(true, in.proxyUser, in.proxyPassword)));
    }
  } else {
    lines.push_back("GET " + EscapePath(in.path.empty() ? "/index.htm" : in.path) + " HTTP/1.1");
  }
  if (in.login) lines.push_back(StripLineEnd(BasicAuthLine(false, in.user, in.password)));
  // A port other than the default belongs in Host: servers build their own addresses
  // (redirects, virtual hosts) from it.
  std::string host = "Host: " + UrlHost(in.host);
  // Port 0 and the scheme's own port are left out: port 443 with defaultPort 443 gives the bare
  // host, while port 8080 gives "host:8080".
  if (in.port != in.defaultPort && in.port != 0) host += ":" + std::to_string(in.port);
  lines.push_back(std::move(host));
  lines.push_back("Accept: */*");
  if (!in.cookie.empty()) lines.push_back("Cookie: " + in.cookie);
  if (!in.referrer.empty()) lines.push_back("Referer: " + in.referrer);
  lines.push_back("User-Agent: " + in.userAgent);
  if (in.rangeStart > 0) {
    char range[96];
    // Example: rangeStart 1000 and totalSize 5000 give "Range: bytes=1000-4999"; a start of 0
    // sends no Range and no If-Range, so the whole file is asked for.
    std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-%" PRIu64, in.rangeStart,
                  static_cast<uint64_t>(in.totalSize - 1));
    lines.push_back(range);
    if (!in.ifRangeTag.empty()) {
      lines.push_back("If-Range: " + in.ifRangeTag);
    } else if (in.ifRangeTime > 0) {
      const std::string date = FormatHttpDate(in.ifRangeTime);
      if (!date.empty()) lines.push_back("If-Range: " + date);
    }
  }
  lines.push_back(in.anyProxy ? "Proxy-Connection: Keep-Alive" : "Connection: Keep-Alive");
  lines.push_back("");
  return lines;
}

}  // namespace kestrix
