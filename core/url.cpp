/*
 * Splits addresses into their parts, percent-encodes and decodes text, and turns the last part of
 * a path into a file name. Decoding runs a fixed pipeline: percent-decode, then keep the bytes if
 * they are valid UTF-8, else convert them from GB18030 through iconv, else read them as Latin-1,
 * and finally cut the result to a bounded length. The UTF-8 validator here is also what
 * IsStorableText relies on.
 */
#include "core/url.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/fixed_text.h"
#include "core/long_text.h"

namespace kestrix {
namespace {

// Longest decoded text kept: as long as the longest address a task keeps.
constexpr std::size_t kMaxDecoded = kMaxTaskTextBytes;

// atoi: leading blanks, an optional sign, then digits; 0 when there are none. Saturates
// instead of overflowing.
int AtoiValue(std::string_view text) {
  // The whitespace skipped is the space and '\t' through '\r', the same set isspace accepts in the
  // C locale.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // Only one sign is taken: "--5" stops at the second '-' and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The running value is capped at INT_MAX + 1, so it cannot overflow and still reaches INT_MIN
    // exactly. "-2147483648" ends at 2147483648 and negates to INT_MIN, while "99999999999" clamps
    // to INT_MAX.
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// GB18030 to UTF-8 through iconv; false when the bytes are not GB18030.
bool Gb18030ToUtf8(std::string_view in, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes per input byte, plus four, is enough room: a GB18030 character of one to
  // four bytes becomes at most four bytes of UTF-8.
  out.assign(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  // The conversion fails unless every input byte was consumed, so a truncated sequence at the end
  // is refused.
  bool ok = rc != static_cast<std::size_t>(-1) && srcLeft == 0;
  // The call with null input writes out any pending shift state before the descriptor is closed.
  if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  // dstLeft is the unused tail of the buffer, and it is trimmed off here.
  out.resize(out.size() - dstLeft);
  return IsValidUtf8(out);
}

std::string Latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte from 0x80 to 0xFF is the code point of the same value, written as two bytes:
      // 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ToUtf8(std::string_view bytes) {
  // Valid UTF-8 is kept unchanged. Latin-1 is the last resort because it maps every byte and
  // cannot fail.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string converted;
  if (Gb18030ToUtf8(bytes, converted)) return converted;
  return Latin1ToUtf8(bytes);
}

}  // namespace

int SplitUrl(std::string_view url, UrlParts& parts) {
  // Parts are reset first, so on any error return the caller sees empty parts rather than those of
  // a previous address.
  parts = UrlParts{};
  std::size_t sep = url.find("://");
  // A leading "://" counts as no scheme, so "://x" fails just like "x".
  if (sep == std::string_view::npos || sep == 0) return kSplitNoScheme;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);

  std::string_view authority = rest;
  std::string_view path;
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }

  std::string_view user;
  std::string_view password;
  // The last '@' separates userinfo from host, so a password holding '@' stays whole: "u:p@ss@h"
  // gives user "u", password "p@ss" and host "h".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userInfo.find(':');
    // Userinfo that starts with ':' is refused. An '@' at position 0 is not split off at all and
    // stays part of the host.
    if (colon == 0) return kSplitEmptyUser;
    if (colon != std::string_view::npos) {
      user = userInfo.substr(0, colon);
      password = userInfo.substr(colon + 1);
    } else {
      user = userInfo;
    }
  }

  std::string_view host = authority;
  int port = 0;
  std::size_t close =
      !authority.empty() && authority.front() == '[' ? authority.find(']') : std::string_view::npos;
  if (close != std::string_view::npos) {
    // An IPv6 literal holds colons of its own: the brackets delimit it, and only a colon
    // right after them starts the port.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      // The port is read by atoi rules: "[::1]:80x" gives 80 and "[::1]:" gives 0. Without a colon
      // after ']' the port stays 0.
      port = AtoiValue(authority.substr(close + 2));
    }
  } else if (std::size_t colon = authority.find(':');
             colon != std::string_view::npos && colon > 0) {
    // Only the first colon separates: "h:8080" gives host "h" and port 8080. A port of 0 stands
    // for none given.
    host = authority.substr(0, colon);
    port = AtoiValue(authority.substr(colon + 1));
  }

  parts.scheme = scheme;
  parts.user = user;
  parts.password = password;
  parts.host = host;
  parts.port = port;
  parts.path = path;
  return kSplitOk;
}

std::string UrlHost(std::string_view host) {
  // A host holding a colon is written back in brackets, as an address needs for an IPv6 literal:
  // "::1" becomes "[::1]".
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

int DefaultPort(std::string_view scheme) {
  std::string lower(scheme);
  // Lowercases ASCII by hand so that "HTTPS" matches. An unknown scheme gives 0.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "http") return 80;
  if (lower == "https") return 443;
  if (lower == "ftp") return 21;
  return 0;
}

bool IsHttpsAddress(std::string_view address) {
  static constexpr std::string_view kPrefix = "https://";
  if (address.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = address[i];
    // Only the address byte is lowered, since the prefix is already lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

void AddRootPath(std::string& address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return;
  std::string lower = address.substr(0, scheme);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != "http" && lower != "https") return;
  if (address.find('/', scheme + 3) == std::string::npos) address += '/';
}

namespace {

// Every byte for which `escape` holds becomes "%XX"; the rest is copied.
template <typename Escape>
std::string PercentEncodeWhere(std::string_view text, Escape escape) {
  std::string out;
  // In the worst case every byte becomes three.
  out.reserve(text.size() * 3 + 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (escape(c)) {
      char hex[4];
      // Hex is written in uppercase, so a space becomes "%20" and 0xE9 becomes "%E9". hex[4] holds
      // the three characters plus the NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool HoldsLineBreakOrNul(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the set would
  // stop at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string EscapePath(std::string_view path) {
  // A control byte written raw would end or split the request line (a CR, a NUL) or be read
  // as a separator (a TAB).
  return PercentEncodeWhere(path, [](unsigned char c) {
    // Bytes from 0x80 up are escaped one by one, so UTF-8 "é" (C3 A9) goes out as "%C3%A9". '%'
    // itself is not escaped, so a path that is already escaped is not escaped twice.
    return c >= 0x80 || c == ' ' || IsControlByte(static_cast<char>(c));
  });
}

std::string EscapeControlBytes(std::string_view text) {
  return PercentEncodeWhere(text,
                            [](unsigned char c) { return IsControlByte(static_cast<char>(c)); });
}

std::string PercentDecode(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%20" is turned into a space in a first pass; when no other '%' remains, the second pass is
    // skipped.
    if (text.compare(i, 3, "%20") == 0) {
      spaced += ' ';
      i += 2;
    } else {
      spaced += text[i];
    }
  }
  if (spaced.find('%') == std::string::npos) return spaced;

  std::string out;
  out.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it: "%41" becomes 'A', while "%4" and "%zz"
    // stay as they are.
    if (spaced[i] == '%' && i + 2 < spaced.size() && HexValue(spaced[i + 1]) >= 0 &&
        HexValue(spaced[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(spaced[i + 1]) * 16 + HexValue(spaced[i + 2]));
      i += 2;
    } else {
      out += spaced[i];
    }
  }
  return out;
}

std::string DecodeUrlText(std::string_view text) {
  std::string utf8 = ToUtf8(PercentDecode(text));
  // The cut comes after decoding, so the limit applies to the decoded UTF-8 bytes, not to the
  // percent-encoded input.
  utf8.resize(Utf8SafePrefix(utf8, kMaxDecoded));
  return utf8;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. A lead
    // byte of 0xF5 or above would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses overlong three- and four-byte forms, code points above U+10FFFF and UTF-16
    // surrogates: ED A0 80 decodes to 0xD800 and fails.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string DecodeFileName(std::string_view text) {
  // Decoding comes first, so an escaped "%2F" becomes '/' and is then dropped like a literal one.
  std::string decoded = DecodeUrlText(text);
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    // These characters are dropped, not replaced: "a/b:c" becomes "abc".
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '"':
      case '?':
      case '>':
      case '<':
      case '|':
        break;
      default:
        // Control characters: a name holding them could drive a terminal that shows it.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
  // These two name the folder itself and its parent, never a file.
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string FileNameFromUrlPath(std::string_view path) {
  // Only an empty path gets the default name. A path ending in '/' gives an empty name.
  if (path.empty()) return "index.htm";
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (char cut : {'?', '&'}) {
    std::size_t at = name.find(cut);
    // A '?' or '&' at position 0 does not cut. "a.zip?x=1" becomes "a.zip", while "?x" stays whole
    // here and then loses its '?' in DecodeFileName, giving "x".
    if (at != std::string_view::npos && at > 0) name = name.substr(0, at);
  }
  return DecodeFileName(name);
}

}  // namespace kestrix
