/*
 * Asks a web site for a small XML document naming the newest version and build, and turns it into
 * a verdict and a user message. FetchUpdateDocument sends plain HTTP/1.1 requests over an event
 * socket, follows redirects and reads the body; JudgeUpdateDocument parses it and compares it with
 * the program's own version. CheckForUpdate chains the two, passing on only the body, so every
 * fetch error reaches the user as an empty body, the cannot-connect message. StartUpdateCheck runs
 * that on a detached thread and hands the answer to a callback.
 */
#include "app/update_check.h"

#include <cstdio>

#include <charconv>
#include <cmath>
#include <thread>

#include "app/language_keys.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "core/url.h"
#include "core/xml_document.h"
#include "net/chunk_decoder.h"
#include "net/event_socket.h"
#include "net/http_response.h"
#include "platform/registry_store.h"

namespace kestrix {
namespace {

// Six requests at most: hop 0 plus five redirects; a sixth redirect ends with "too many
// redirects".
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxHeaderBytes = 32 * 1024;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Waits for at least one byte, then takes whatever else is already there.
int ReceiveSome(EventSocket& socket, char* out, int capacity, SocketStatus& status) {
  int got = socket.Receive(out, 1, status);
  if (got != 1 || status != SocketStatus::Ok) return got;
  if (capacity > 1) {
    int more = socket.ReadPlain(out + 1, capacity - 1);
    // A non-positive ReadPlain result is ignored, so the byte already received is still returned.
    if (more > 0) got += more;
  }
  return got;
}

// Reads the body as the header describes it, up to kUpdateDocumentMax bytes.
std::string ReadBody(EventSocket& socket, std::string_view header) {
  std::string body;
  const bool chunked = IsChunked(header);
  const ContentLength length = ReadContentLength(header);
  std::size_t limit = kUpdateDocumentMax;
  // A Content-Length below kUpdateDocumentMax lowers the limit; chunked bodies and bodies without
  // a length are read until the cap or until a receive returns nothing.
  if (!chunked && length.value) limit = std::min<std::size_t>(limit, *length.value);
  ChunkDecoder decoder;
  char raw[1024];
  char decoded[sizeof raw];
  while (body.size() < limit) {
    SocketStatus status = SocketStatus::Ok;
    // Unchunked reads ask for at most what is left: with a limit of 1500 the first read asks 1024
    // bytes, the second 476.
    const int want = chunked ? static_cast<int>(sizeof raw)
                             : static_cast<int>(std::min(sizeof raw, limit - body.size()));
    const int got = ReceiveSome(socket, raw, want, status);
    if (got <= 0) break;
    if (!chunked) {
      body.append(raw, static_cast<std::size_t>(got));
      continue;
    }
    ChunkStep step = DecodeChunks(decoder, std::string_view(raw, static_cast<std::size_t>(got)),
                                  decoded, sizeof decoded);
    body.append(decoded, std::min(step.produced, limit - body.size()));
    // Any decoder result other than kInputUsed ends the body with what has been decoded so far.
    if (step.result != ChunkResult::kInputUsed) break;
  }
  if (body.size() > limit) body.resize(limit);
  return body;
}

// The decimal number at the start of `text` as strtod would read it, but in every locale.
double LeadingNumber(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\r\n\f\v");
  if (at == std::string_view::npos) return 0;
  text.remove_prefix(at);
  // Leading whitespace is skipped as strtod does, and a leading plus is removed because from_chars
  // does not accept one.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return (!text.empty() && text.front() == '-') ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc() || end == text.data()) return 0;
  return value;
}

}  // namespace

int64_t UpdateVersionValue(std::string_view version) {
  // Versions are compared in thousandths: "1.5" gives 1500 and "3" gives 3000, while text without
  // a number gives 0.
  const double scaled = std::trunc(LeadingNumber(version) * 1000.0);
  // Out of range (or not a number): far above or below every release.
  if (std::isnan(scaled)) return 0;
  // Bounds just inside the int64 range keep the cast defined; an overflowing version such as
  // "1e999" ends here as INT64_MAX.
  if (scaled >= 9.0e18) return INT64_MAX;
  if (scaled <= -9.0e18) return INT64_MIN;
  return static_cast<int64_t>(scaled);
}

std::string FillNewVersionText(std::string_view format, std::string_view version,
                               std::string_view build) {
  std::string out;
  int filled = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only the first two %s are filled, version then build; a third %s or any other % sequence is
    // copied as it is, so "v%s b%s %s" with 1.5 and 20 gives "v1.5 b20 %s".
    if (filled < 2 && format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += filled == 0 ? version : build;
      ++filled;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

UpdateAnswer JudgeUpdateDocument(std::string_view bytes) {
  UpdateAnswer answer;
  if (bytes.empty()) {
    answer.verdict = UpdateVerdict::kCannotConnect;
    answer.text = GetLangString(lang::kMsgCannotConnectHome);
    return answer;
  }
  XmlDocument document;
  document.ParseText(bytes.substr(0, kUpdateDocumentMax));
  // The body is not empty here, so a page without a Kestrix element, such as an error page, gives
  // kNoInformation rather than kCannotConnect.
  if (!document.FindNextElement("Kestrix")) {
    answer.verdict = UpdateVerdict::kNoInformation;
    answer.text = kUpdateNoInformation;
    return answer;
  }
  answer.version = document.GetAttribute("Version");
  answer.build = document.GetAttribute("Build");
  const int64_t v = UpdateVersionValue(answer.version);
  const int32_t b = AtoiText(answer.build);
  // The build decides only when the versions are equal; a higher build of an older version still
  // counts as the latest.
  if (v > kOwnVersion || (v == kOwnVersion && b > kOwnBuild)) {
    answer.verdict = UpdateVerdict::kNewVersion;
    answer.text =
        FillNewVersionText(GetLangString(lang::kMsgNewVersion), answer.version, answer.build);
  } else {
    answer.verdict = UpdateVerdict::kLatest;
    answer.text = GetLangString(lang::kMsgLatestVersion);
  }
  return answer;
}

std::string UpdateAddress(const RegistryStore& registry) {
  std::string site =
      registry.GetString(RegistryStore::kProgramKey, kUpdateAddressValue, kDefaultUpdateAddress);
  return site.empty() ? std::string(kDefaultUpdateAddress) : site;
}

std::string UpdateDocumentUrl(std::string_view site) {
  std::string url(site);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + kUpdateDocumentPath;
}

UpdateFetch FetchUpdateDocument(const std::string& url, int timeoutMs, StopEvent* stop) {
  UpdateFetch fetch;
  std::string current = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    UrlParts parts;
    if (SplitUrl(current, parts) != kSplitOk || LowerAscii(parts.scheme) != "http" ||
        parts.host.empty()) {
      fetch.error = "not an http address: " + current;
      return fetch;
    }
    // Port 0 means no port was given: it becomes 80 and the Host header then carries no port,
    // while an explicit port is repeated there.
    const int port = parts.port == 0 ? 80 : parts.port;
    if (port < 1 || port > 65535) {
      fetch.error = "no usable port in " + current;
      return fetch;
    }
    // Each hop opens a fresh connection, since every request asks the server to close it.
    EventSocket socket;
    socket.Init(timeoutMs, timeoutMs, timeoutMs, stop);
    std::string message;
    if (socket.Create() < 0) {
      fetch.error = "cannot create a socket";
      return fetch;
    }
    if (socket.Connect(parts.host, port, message) != 0) {
      fetch.error = message;
      return fetch;
    }
    std::string request =
        "GET " + (parts.path.empty() ? std::string("/") : EscapePath(parts.path)) + " HTTP/1.1\r\n";
    request += "Host: " + parts.host + (parts.port != 0 ? ":" + std::to_string(port) : "") + "\r\n";
    request += "User-Agent: Kestrix\r\n";
    request += "Accept: */*\r\n";
    // Caching off: every check asks the site itself.
    request += "Cache-Control: no-cache\r\n";
    request += "Pragma: no-cache\r\n";
    request += "Connection: close\r\n\r\n";
    SocketStatus status = SocketStatus::Ok;
    if (socket.Send(request.data(), static_cast<int>(request.size()), status) !=
        static_cast<int>(request.size())) {
      fetch.error = std::string("cannot send the request: ") + SocketStatusName(status);
      return fetch;
    }

    std::string header;
    char line[2048];
    for (;;) {
      const int n = socket.ReadLine(line, sizeof line, status);
      if (status != SocketStatus::Ok || n <= 0) {
        fetch.error = std::string("no answer header: ") + SocketStatusName(status);
        return fetch;
      }
      header.append(line, static_cast<std::size_t>(n));
      if (std::string_view(line, static_cast<std::size_t>(n)) == "\r\n" ||
          std::string_view(line, static_cast<std::size_t>(n)) == "\n") {
        break;
      }
      if (header.size() > kMaxHeaderBytes) {
        fetch.error = "answer header too long";
        return fetch;
      }
    }
    const std::optional<int> code = ParseStatusLine(header);
    if (!code) {
      fetch.error = "unreadable status line";
      return fetch;
    }
    fetch.connected = true;
    fetch.status = *code;
    if (*code >= 300 && *code < 400) {
      const HeaderLookup location = FindHeader(header, "Location");
      // A 3xx answer without a Location is taken as the final answer and its body is read.
      if (location.found && !location.value.empty()) {
        RedirectTarget next = ResolveRedirect(current, location.value);
        // Anything but a kRedirect verdict, such as a target off http, ends the fetch with an
        // error and no body.
        if (next.verdict != ResponseVerdict::kRedirect) {
          fetch.error = "redirected away from http: " + location.value;
          return fetch;
        }
        current = next.url;
        continue;
      }
    }
    // Like a browser's HTTP client, an error page is a body too: it does not parse as the
    // document, which the judgement reports.
    fetch.body = ReadBody(socket, header);
    return fetch;
  }
  fetch.error = "too many redirects";
  return fetch;
}

UpdateAnswer CheckForUpdate(const std::string& site, int timeoutMs, StopEvent* stop) {
  const UpdateFetch fetch = FetchUpdateDocument(UpdateDocumentUrl(site), timeoutMs, stop);
  return JudgeUpdateDocument(fetch.body);
}

void StartUpdateCheck(std::string site, std::function<void(const UpdateAnswer&)> done) {
  // The detached thread owns its copies of the site and the callback, so both outlive the caller;
  // done runs on this thread, not the caller's.
  std::thread([site = std::move(site), done = std::move(done)] {
    UpdateAnswer answer;
    try {
      // An exception from the check becomes the cannot-connect answer, so done is still called
      // once.
      answer = CheckForUpdate(site);
    } catch (...) {
      answer = JudgeUpdateDocument({});
    }
    try {
      if (done) done(answer);
    } catch (...) {
      // Nobody to tell: the answer is lost, the program goes on.
    }
  }).detach();
}

std::string OwnVersionText() {
  char text[48];
  // kOwnVersion is held in thousandths like UpdateVersionValue's result: 1500 prints as "1.500".
  std::snprintf(text, sizeof text, "%d.%03d (build %d)", kOwnVersion / 1000, kOwnVersion % 1000,
                kOwnBuild);
  return text;
}

}  // namespace kestrix
