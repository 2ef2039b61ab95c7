#include "net/http_response.h"

#include <algorithm>
#include <limits>

#include "core/fixed_text.h"
#include "core/url.h"
#include "net/http_date.h"

namespace kestrix {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls `visit(lookup)` for every line named `name`, in order, until it returns false.
template <typename Visit>
void ForEachHeader(std::string_view header, std::string_view name, Visit visit) {
  std::size_t lineStart = 0;
  while (lineStart < header.size()) {
    const std::size_t lf = header.find('\n', lineStart);
    const std::size_t lineEnd = lf == std::string_view::npos ? header.size() : lf;
    const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        EqualsNoCase(line.substr(0, name.size()), name)) {
      HeaderLookup found;
      found.found = true;
      found.lineEnded = lf != std::string_view::npos;
      found.value = std::string(Trim(line.substr(name.size() + 1)));
      if (!visit(std::move(found))) return;
    }
    if (lf == std::string_view::npos) break;
    lineStart = lf + 1;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict percent-decoding for RFC 5987 values: a "%" must be followed by two hex digits.
std::optional<std::string> PercentDecodeStrict(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = HexValue(s[i + 1]);
    const int low = HexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The value of an RFC 5987 ext-value "charset'language'pct-encoded", as UTF-8; nothing for
// other charsets or malformed text.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, q1);
  auto bytes = PercentDecodeStrict(v.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  if (EqualsNoCase(charset, "utf-8")) {
    if (!IsValidUtf8(*bytes)) return std::nullopt;
    return bytes;
  }
  if (EqualsNoCase(charset, "iso-8859-1")) return Latin1ToUtf8(*bytes);
  return std::nullopt;
}

// One "name=value" parameter of a header value; a quoted value may hold ";" and "\" escapes.
struct Parameter {
  std::string name;  // lower case
  std::string value;
};

std::vector<Parameter> SplitParameters(std::string_view v) {
  std::vector<Parameter> out;
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t semi = v.find(';', i);
    const std::size_t eq = v.find('=', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A parameter without "=" (the disposition type "attachment", for one).
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    Parameter p;
    p.name = LowerCopy(Trim(v.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < v.size() && IsBlank(v[j])) ++j;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        p.value += v[j++];
      }
      // Past the closing quote, up to the next ";".
      const std::size_t next = v.find(';', j);
      i = next == std::string_view::npos ? v.size() : next + 1;
    } else {
      const std::size_t next = v.find(';', j);
      const std::size_t end = next == std::string_view::npos ? v.size() : next;
      p.value = std::string(Trim(v.substr(j, end - j)));
      i = next == std::string_view::npos ? v.size() : next + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute location ("ftp" of "ftp://..."), lower case; empty when the
// location does not begin with scheme "://".
std::string AbsoluteScheme(std::string_view location) {
  const std::size_t sep = location.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(location[i], i == 0)) return {};
  }
  return LowerCopy(location.substr(0, sep));
}

bool Splits(const std::string& url) {
  UrlParts parts;
  return SplitUrl(url, parts) == kSplitOk;
}

}  // namespace

HeaderLookup FindHeader(std::string_view header, std::string_view name) {
  HeaderLookup result;
  ForEachHeader(header, name, [&](HeaderLookup found) {
    result = std::move(found);
    return false;
  });
  return result;
}

std::vector<std::string> FindAllHeaders(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  ForEachHeader(header, name, [&](HeaderLookup found) {
    values.push_back(std::move(found.value));
    return true;
  });
  return values;
}

std::optional<int> ParseStatusLine(std::string_view header) {
  const std::size_t lf = header.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view line = Trim(header.substr(0, lf));
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(space + 1);
  code = code.substr(0, code.find(' '));
  if (code.size() != 3) return std::nullopt;
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

ResponseVerdict ClassifyStatus(int code) {
  if (code >= 300 && code <= 399) return ResponseVerdict::kRedirect;
  if (code == 408 || code == 429 || code == 503) return ResponseVerdict::kFailure;
  if (code >= 400) return ResponseVerdict::kHttpError;
  return ResponseVerdict::kUsable;
}

bool HonoursRetryAfter(int code) {
  return code == 429 || code == 503;
}

std::optional<std::int64_t> RetryAfterSeconds(std::string_view header, std::int64_t now) {
  const HeaderLookup h = FindHeader(header, "retry-after");
  if (!h.found || h.value.empty()) return std::nullopt;
  if (h.value.find_first_not_of("0123456789") == std::string::npos) {
    // Anything beyond a year is as good as "never": cap before it can overflow.
    if (h.value.size() > 9) return std::int64_t{365} * 24 * 3600;
    return std::stoll(h.value);
  }
  const std::optional<std::int64_t> when = ParseHttpDate(h.value);
  if (!when) return std::nullopt;
  return *when > now ? *when - now : 0;
}

std::string StatusLineText(std::string_view header) {
  std::string_view line = header.substr(0, header.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

RedirectTarget ResolveRedirect(std::string_view currentUrl, std::string_view location) {
  RedirectTarget target;
  std::string loc(Trim(location));
  if (loc.empty()) return target;
  // A NUL cuts the address short wherever it is taken as C text: what is followed would not
  // be what the server named.
  if (loc.find('\0') != std::string::npos) {
    target.verdict = ResponseVerdict::kInvalid;
    target.refusal = kRedirectNulRefused;
    return target;
  }

  const std::string scheme = AbsoluteScheme(loc);
  if (!scheme.empty()) {
    if (scheme == "http" || scheme == "https") {
      target.verdict = ResponseVerdict::kRedirect;
      target.url = loc;
    } else if (scheme == "ftp" || scheme == "rtsp" || scheme == "mms" || scheme == "mmst") {
      // These protocols write the path into their commands as it is.
      if (std::any_of(loc.begin(), loc.end(), IsControlByte)) {
        target.verdict = ResponseVerdict::kInvalid;
        target.refusal = kRedirectControlRefused;
        return target;
      }
      target.verdict = ResponseVerdict::kSwitch;
      target.url = loc;
      return target;
    } else {
      return target;
    }
  } else {
    for (char& c : loc) {
      if (c == '\\') c = '/';
    }
    UrlParts parts;
    if (SplitUrl(currentUrl, parts) != kSplitOk) return target;
    // Origin: the current scheme ("https" stays "https"), host and port; the user
    // information of the current url is not carried (the login travels in its own header).
    const std::string ownScheme = LowerCopy(parts.scheme) == "https" ? "https" : "http";
    std::string origin = ownScheme + "://" + UrlHost(parts.host);
    if (parts.port != 0) origin += ":" + std::to_string(parts.port);
    // The path without its query and fragment: only this part has folders.
    std::string path = parts.path.substr(0, parts.path.find_first_of("?#"));

    std::string next;
    if (loc.front() == '#') {
      next = origin + parts.path;
    } else if (loc.rfind("//", 0) == 0) {
      next = ownScheme + ":" + loc;
    } else if (loc.front() == '/') {
      next = origin + loc;
    } else if (loc.front() == '?') {
      next = origin + (path.empty() ? "/" : path) + loc;
    } else if (loc.front() != '.') {
      next = origin + path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')) +
             "/" + loc;
    } else if (loc.rfind("./", 0) == 0) {
      next = origin + path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')) +
             loc.substr(1);
    } else {
      // "../": count them, keep what follows the last one, and climb one folder more than
      // the count (the first cut drops the file name). The root is as high as it goes.
      std::size_t ups = 0;
      std::size_t restAt = 0;
      for (std::size_t at = loc.find("../"); at != std::string::npos;
           at = loc.find("../", at + 3)) {
        ++ups;
        restAt = at + 3;
      }
      std::string dir = path;
      for (std::size_t k = 0; k < ups + 1; ++k) {
        const std::size_t slash = dir.rfind('/');
        dir.resize(slash == std::string::npos ? 0 : slash);
      }
      next = origin + dir + "/" + loc.substr(restAt);
    }
    target.verdict = ResponseVerdict::kRedirect;
    target.url = std::move(next);
  }
  // A fragment names a place inside the document; it is never sent.
  target.url.resize(std::min(target.url.size(), target.url.find('#')));
  // A CR, LF or TAB from the server stays in the address only as "%XX": raw, it would end
  // the next request line early and start a header of the server's choosing.
  target.url = EscapeControlBytes(target.url);
  if (!Splits(target.url)) {
    target.verdict = ResponseVerdict::kFailure;
    target.url.clear();
  }
  return target;
}

std::string RedirectCookies(std::string_view header) {
  std::string cookie;
  for (const std::string& value : FindAllHeaders(header, "set-cookie")) {
    const std::size_t semi = value.find(';');
    if (!cookie.empty() && cookie.back() != ';') cookie += ';';
    cookie += semi == std::string::npos ? value : value.substr(0, semi + 1);
  }
  return cookie;
}

std::string ResponseCookie(std::string_view header) {
  const HeaderLookup h = FindHeader(header, "set-cookie");
  if (!h.found || !h.lineEnded) return {};
  return std::string(Trim(std::string_view(h.value).substr(0, h.value.find(';'))));
}

bool IsWindowsMediaRedirector(std::string_view header) {
  const std::string type = LowerCopy(FindHeader(header, "content-type").value);
  return type.find("video/x-ms-wvx") != std::string::npos ||
         type.find("video/x-ms-wmx") != std::string::npos;
}

std::string MmshAddress(std::string_view address) {
  // "https" is one letter longer than the "http" it stands for.
  const std::size_t schemeLength = IsHttpsAddress(address) ? 5 : 4;
  return "mmsh" + std::string(address.size() > schemeLength ? address.substr(schemeLength)
                                                            : std::string_view());
}

ContentLength ReadContentLength(std::string_view header) {
  ContentLength out;
  const HeaderLookup h = FindHeader(header, "content-length");
  out.present = h.found;
  out.lineEnded = h.lineEnded;
  if (!h.found || h.value.empty()) return out;
  std::int64_t value = 0;
  for (char c : h.value) {
    if (c < '0' || c > '9') return out;
    const int digit = c - '0';
    if (value > (kMaxHttpBodyBytes - digit) / 10) {
      out.outOfRange = true;
      return out;
    }
    value = value * 10 + digit;
  }
  out.value = value;
  return out;
}

bool IsChunked(std::string_view header) {
  const HeaderLookup h = FindHeader(header, "transfer-encoding");
  return h.found && h.lineEnded && EqualsNoCase(h.value, "chunked");
}

std::string ContentDispositionName(std::string_view header) {
  const HeaderLookup h = FindHeader(header, "content-disposition");
  if (!h.found) return {};
  std::optional<std::string> extended;
  std::optional<std::string> plain;
  for (Parameter& p : SplitParameters(h.value)) {
    if (p.name == "filename*" && !extended) {
      extended = DecodeExtValue(p.value);
    } else if (p.name == "filename" && !plain) {
      plain = std::move(p.value);
    }
  }
  std::string name = extended ? *extended : plain.value_or(std::string());
  std::string cleaned;
  for (char c : name) {
    if (c != '\r' && c != '"' && c != ';') cleaned += c;
  }
  return std::string(Trim(cleaned));
}

namespace {

// The name cut to at most maxBytes on a character boundary before its extension (the text
// from its last "." when that is 32 bytes or less), which is kept.
std::string ShortenKeepingExtension(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32) {
    extension = name.substr(dot);
  }
  const std::string_view head = name.substr(0, name.size() - extension.size());
  std::string shortened(head.substr(0, Utf8SafePrefix(head, maxBytes - extension.size())));
  shortened += extension;
  return shortened;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  // The decoder keeps a bounded text: a name far longer than any file name (a 5,000-byte
  // Content-Disposition) is cut first, so that its extension is not what the bound drops.
  // 255 bytes stay within that bound even when each byte becomes two in UTF-8.
  const std::string bounded = ShortenKeepingExtension(name, 255);
  // DecodeFileName decodes "%XX"; the name is already what the server meant, so every "%"
  // is written as "%25" to come out unchanged.
  std::string escaped;
  for (char c : bounded) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  const std::string decoded = DecodeFileName(escaped);
  std::string out;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  std::string trimmed(Trim(out));
  if (trimmed == "." || trimmed == "..") return {};
  // Too long for a file name: shorten the part before the extension.
  return ShortenKeepingExtension(trimmed, kMaxSafeFileNameBytes);
}

std::optional<ContentRange> ReadContentRange(std::string_view header) {
  const HeaderLookup range = FindHeader(header, "content-range");
  if (!range.found) return std::nullopt;
  std::string_view v = range.value;
  if (v.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((v[i] | 0x20) != "bytes"[i]) return std::nullopt;
  }
  v.remove_prefix(5);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  auto number = [&v](int64_t& out) {
    std::size_t i = 0;
    out = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      if (out > (kMaxHttpBodyBytes - 9) / 10) return false;
      out = out * 10 + (v[i] - '0');
    }
    v.remove_prefix(i);
    return i > 0;
  };
  ContentRange out;
  if (!number(out.first) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  if (!number(out.last) || v.empty() || v.front() != '/') return std::nullopt;
  if (out.last < out.first) return std::nullopt;
  v.remove_prefix(1);
  int64_t complete = 0;
  if (number(complete)) {
    out.completeLength = complete;
  } else if (!v.empty() && v.front() == '*') {
    v.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (!Trim(v).empty()) return std::nullopt;
  return out;
}

bool RangeAnswerMatches(const std::optional<ContentRange>& range, int64_t rangeStart,
                        int64_t contentLength, int64_t taskTotal) {
  if (!range || range->first != rangeStart) return false;
  // The body is exactly the range it names, and the range runs to the end of the file, as
  // asked.
  if (range->last - range->first != contentLength - 1) return false;
  if (range->completeLength) {
    if (*range->completeLength != range->last + 1) return false;
    if (taskTotal != 0 && *range->completeLength != taskTotal) return false;
  }
  return true;
}

ResponseFacts ReadResponseHeader(std::string_view header, std::string_view currentUrl,
                                 std::string_view address, std::string_view clientCookie) {
  ResponseFacts facts;
  facts.cookie = std::string(clientCookie);

  if (IsWindowsMediaRedirector(header)) {
    facts.verdict = ResponseVerdict::kSwitch;
    facts.address = MmshAddress(address);
    facts.url = facts.address;
    return facts;
  }

  const std::optional<int> code = ParseStatusLine(header);
  if (!code) return facts;  // failure
  facts.statusCode = *code;
  facts.verdict = ClassifyStatus(*code);

  if (facts.verdict == ResponseVerdict::kRedirect) {
    const HeaderLookup location = FindHeader(header, "location");
    if (!location.found) {
      facts.verdict = ResponseVerdict::kFailure;
      return facts;
    }
    if (clientCookie.empty()) facts.cookie = RedirectCookies(header);
    RedirectTarget target = ResolveRedirect(currentUrl, location.value);
    facts.verdict = target.verdict;
    facts.refusal = std::move(target.refusal);
    if (target.verdict == ResponseVerdict::kRedirect) facts.url = std::move(target.url);
    if (target.verdict == ResponseVerdict::kSwitch) facts.address = std::move(target.url);
    return facts;
  }
  if (facts.verdict != ResponseVerdict::kUsable) return facts;

  facts.announcedName = SafeFileName(ContentDispositionName(header));

  const ContentLength length = ReadContentLength(header);
  if (length.present && !length.lineEnded) {
    facts.verdict = ResponseVerdict::kFailure;
    return facts;
  }
  facts.contentLength = length.value.value_or(0);
  facts.lengthKnown = facts.contentLength > 0;

  if (IsChunked(header)) {
    facts.chunked = true;
    facts.lengthKnown = false;
    facts.contentLength = 0;
  } else if (length.outOfRange) {
    facts.verdict = ResponseVerdict::kInvalid;
    return facts;
  } else {
    facts.emptyBody = length.value.value_or(-1) == 0;
  }

  const HeaderLookup modified = FindHeader(header, "last-modified");
  if (modified.found && modified.lineEnded) facts.lastModified = ParseHttpDate(modified.value);

  if (clientCookie.empty()) facts.cookie = ResponseCookie(header);
  facts.verdict = ResponseVerdict::kUsable;
  return facts;
}

}  // namespace kestrix
