/*
 * Implements the text side of the RTSP client and the scanner for interleaved playback input. The
 * header look-ups are built on a case-insensitive line prefix match, and the status and
 * content-length readers rest on them. RN5 authorization chains QuotedParameter, Md5Hex and the
 * fixed client constants into one header line. InterleavedScanner is called again on the growing
 * input buffer: it keeps only a stray-byte count between calls, and the caller removes `consumed`
 * bytes after each complete item.
 */
#include "streaming/rtsp_wire.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cstdio>

namespace kestrix {

namespace {

// Folds ASCII letters only, so matching does not depend on the locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The number at the start of `s` (after blanks); -1 without digits.
int64_t LeadingNumber(std::string_view s) {
  // Skips leading spaces and tabs: for "  42abc" it reads 42, and "" or "abc" give -1.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  int64_t n = 0;
  const std::size_t first = i;
  // Stops taking digits once n reaches 2^50, so a very long number cannot overflow int64 when
  // multiplied by 10.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && n < (int64_t{1} << 50); ++i) {
    n = n * 10 + (s[i] - '0');
  }
  return i == first ? -1 : n;
}

}  // namespace

const char* RtspMethodName(int32_t method) {
  static const char* const kNames[] = {"OPTIONS",       "DESCRIBE",      "RTSP_ANNOUNCE", "SETUP",
                                       "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN",      "PLAY",
                                       "PAUSE",         "REDIRECT",      "RECORD"};
  // Method numbers outside 1..11 give an empty name rather than reading past the table.
  if (method < 1 || method > 11) return "";
  return kNames[method - 1];
}

std::string EscapeRtspText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes "%20" and a byte such as 0xE9 becomes "%E9"; all other bytes pass through
    // unchanged.
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string RtspRequestUrl(std::string_view host, int32_t port, std::string_view path) {
  std::string url = "rtsp://";
  url += host;
  // Port 0 is treated like the default, so both give a URL with no port part.
  if (port != 0 && port != kRtspDefaultPort) url += ":" + std::to_string(port);
  url += path;
  // Escaping is applied to the whole URL, host included.
  return EscapeRtspText(url);
}

std::string RtspHeaderValue(std::string_view response, std::string_view name) {
  std::size_t pos = 0;
  while (pos < response.size()) {
    std::size_t end = response.find('\n', pos);
    if (end == std::string_view::npos) end = response.size();
    std::string_view line = response.substr(pos, end - pos);
    // Handles both CRLF and bare LF line ends; the first matching line wins.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon must follow the name directly, so asking for "Session" does not match a
    // "Session-Id:" line.
    if (StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    pos = end + 1;
  }
  return {};
}

int32_t RtspStatusCode(std::string_view response) {
  constexpr std::string_view kHead = "RTSP/1.0 ";
  // "RTSP/1.0 200 OK" gives 200; "RTSP/1.0 2x0" or a shorter text gives 0.
  if (response.size() < kHead.size() + 3 || response.substr(0, kHead.size()) != kHead) return 0;
  int32_t code = 0;
  for (std::size_t i = kHead.size(); i < kHead.size() + 3; ++i) {
    const char c = response[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

int64_t RtspContentLength(std::string_view response) {
  const std::string value = RtspHeaderValue(response, "Content-Length");
  if (value.empty()) return -1;
  // A present but non-numeric value, such as "abc", also gives -1.
  return LeadingNumber(value);
}

RtspSessionValue ParseRtspSession(std::string_view value) {
  RtspSessionValue out;
  const std::size_t semi = value.find(';');
  out.id = std::string(value.substr(0, semi));
  if (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    constexpr std::string_view kTimeout = "timeout=";
    if (rest.substr(0, kTimeout.size()) == kTimeout) {
      // Kept to 2^31 - 1 s (68 years): the keep-alive works in milliseconds and compares them
      // with the clock's nanoseconds, which a server's number must not overflow.
      const int64_t seconds =
          std::min<int64_t>(LeadingNumber(rest.substr(kTimeout.size())), INT32_MAX);
      // For "abc;timeout=60" the id is "abc" and the time-out is 60000 ms; a missing number (-1)
      // or 0 leaves it at 0.
      if (seconds > 0) out.timeoutMs = seconds * 1000;
    }
  }
  return out;
}

int64_t WmKeepAliveDueMs(int64_t intervalMs) {
  // An interval of 5000 ms makes the keep-alive due at 4000 ms.
  return intervalMs * 8 / 10;
}

int64_t WmPlayStartMs(int64_t blockStartMs, int64_t prerollMs, int64_t playDuration100ns) {
  int64_t start = blockStartMs != 0 ? blockStartMs + prerollMs : 0;
  // Example: a 30000 ms start with a 3000 ms preroll and a duration of 300000000 (30000 ms) gives
  // min(33000, 30000) = 30000.
  return std::min(start, playDuration100ns / 10000);
}

std::string NptRange(int64_t startMs) {
  char text[64];
  // 1500 ms is written as "npt=1.500-", an open-ended range.
  std::snprintf(text, sizeof text, "npt=%0.3f-", static_cast<double>(startMs) / 1000.0);
  return text;
}

std::string Md5Hex(std::string_view text) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string QuotedParameter(std::string_view challenge, std::string_view key) {
  const std::string pattern = std::string(key) + "=";
  const std::size_t at = challenge.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t open = challenge.find('"', at + pattern.size());
  if (open == std::string_view::npos) return {};
  const std::size_t close = challenge.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(challenge.substr(open + 1, close - open - 1));
}

std::string Rn5AuthorizationLine(std::string_view challenge, std::string_view user,
                                 std::string_view password) {
  // Each hashed part is limited to 200 characters; the line itself carries the full user name.
  auto cut = [](std::string_view s) { return s.substr(0, 200); };
  const std::string realm = QuotedParameter(challenge, "realm");
  const std::string nonce = QuotedParameter(challenge, "nonce");
  std::string a1Text(cut(user));
  a1Text += ":";
  a1Text += cut(realm);
  a1Text += ":";
  a1Text += cut(password);
  // The result is MD5 of "user:realm:password", then MD5 of that hex digest followed by the nonce,
  // the client GUID and the client text.
  const std::string a1 = Md5Hex(a1Text);
  std::string responseText = a1;
  responseText += cut(nonce);
  responseText += kRn5ClientGuid;
  responseText += kRn5ClientText;
  const std::string response = Md5Hex(responseText);
  std::string line = "Authorization: RN5 username=\"";
  line += user;
  line += "\",GUID=\"";
  line += kRn5ClientGuid;
  line += "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",response=\"" + response + "\"\r\n";
  return line;
}

InterleavedScanner::Item InterleavedScanner::Scan(std::string_view input) {
  Item item;
  if (input.empty()) return item;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  if (input[0] == '$') {
    if (input.size() < 4) return item;
    const int channel = byte(1);
    // The length is the 16-bit big-endian value in bytes 2 and 3, so "$", channel 1, 0x00 0x10
    // plus 16 payload bytes give consumed = 20.
    const std::size_t length = (static_cast<std::size_t>(byte(2)) << 8) | byte(3);
    // The channel and length are checked before the payload has arrived, so an impossible header
    // fails at once instead of waiting for data.
    if (channel > kMaxChannel || length > maxFrame_) {
      item.kind = Kind::Failed;
      return item;
    }
    if (input.size() < 4 + length) return item;
    stray_ = 0;
    item.kind = Kind::Frame;
    item.channel = channel;
    item.payloadLength = length;
    item.consumed = 4 + length;
    return item;
  }
  for (std::string_view start : {std::string_view("SET_"), std::string_view("RTSP")}) {
    const std::size_t n = std::min(input.size(), start.size());
    // A partial prefix such as "RT" still matches here and then waits at the next line for more
    // bytes.
    if (input.substr(0, n) != start.substr(0, n)) continue;
    if (input.size() < start.size()) return item;  // could still become a message
    const std::size_t headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      if (input.size() > kMaxMessageHead) item.kind = Kind::Failed;
      return item;
    }
    if (headEnd + 4 > kMaxMessageHead) {
      item.kind = Kind::Failed;
      return item;
    }
    const std::string_view head = input.substr(0, headEnd + 4);
    int64_t body = RtspContentLength(head);
    // A message without Content-Length is taken to have no body.
    if (body < 0) body = 0;
    if (static_cast<std::size_t>(body) > kMaxMessageBody) {
      item.kind = Kind::Failed;
      return item;
    }
    if (input.size() < head.size() + static_cast<std::size_t>(body)) return item;
    stray_ = 0;
    item.kind = Kind::Message;
    item.headLength = head.size();
    item.payloadLength = static_cast<std::size_t>(body);
    item.consumed = head.size() + static_cast<std::size_t>(body);
    return item;
  }
  // Only complete frames and messages reset the count, so the 102nd consecutive stray byte fails
  // the scan.
  if (++stray_ > kMaxStrayBytes) {
    item.kind = Kind::Failed;
    return item;
  }
  item.kind = Kind::Skipped;
  item.consumed = 1;
  return item;
}

}  // namespace kestrix
