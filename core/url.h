#pragma once

#include <string>
#include <string_view>

namespace kestrix {

// Return values of SplitUrl.
enum SplitUrlResult : int {
  kSplitOk = 1,
  kSplitNoScheme = -1,   // no "://" at a position above 0
  kSplitEmptyUser = -2,  // the user information begins with ":"
  kSplitNoMemory = -4,   // kept for callers that test it; never returned here
};

// The parts of an address as SplitUrl leaves them: no trimming, case folding or unescaping.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;  // an IPv6 literal without its brackets ("::1" of "[::1]:8080")
  int port = 0;      // 0 when the address names none; the client applies its default
  std::string path;  // from the first "/" after the authority on, query included; may be empty
};

// Splits `url` into `parts` (every part is reset first). Returns a SplitUrlResult. The port is
// the atoi value of the text after the host's colon; callers check its range. A host that
// begins with "[" runs to the matching "]" (an IPv6 literal: "http://[::1]:8080/a").
int SplitUrl(std::string_view url, UrlParts& parts);

// A host as an address or a Host line writes it: an IPv6 literal (a host holding ":") in
// brackets, any other host unchanged.
std::string UrlHost(std::string_view host);

// The port a client uses when the address names none: 80 for "http", 443 for "https", 21 for
// "ftp" (scheme in any case); 0 for schemes whose clients choose their own.
int DefaultPort(std::string_view scheme);

// True when the address begins with "https://" (any case).
bool IsHttpsAddress(std::string_view address);

// An "http://" or "https://" address with nothing after its host gets the root path "/", so
// that its request names "/": the one rule for a bare host wherever an address is taken in.
void AddRootPath(std::string& address);

// True for the control bytes 0x00 to 0x1F and 0x7F.
bool IsControlByte(char c);

// True when the text holds a CR, an LF or a NUL: bytes that end or cut the command line of a
// line-based protocol, so that whatever follows them would be read as a command of its own.
bool HoldsLineBreakOrNul(std::string_view text);

// The request path as sent on the wire: control bytes, bytes 0x80 and above and spaces become
// "%XX" (upper case); everything else, "%" included, is kept.
std::string EscapePath(std::string_view path);

// The text with only its control bytes as "%XX": an address from a server made fit to keep,
// show and send.
std::string EscapeControlBytes(std::string_view text);

// Percent-decoding without any character-set work: "%20" becomes a space, then "%" with two
// hexadecimal digits becomes that byte; anything else is copied. For texts that go back on the
// wire (an FTP path), where the server's own bytes must be kept.
std::string PercentDecode(std::string_view text);

// Percent-decoding of a URL text for display and file names. The result is valid UTF-8 and at
// most kMaxTaskTextBytes (core/long_text.h): decoded bytes that are valid UTF-8 are used as they
// are; any other text is read as GB18030 and, when it is not that either, as Latin-1.
std::string DecodeUrlText(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// DecodeUrlText, then the characters a file name cannot hold are removed: / \ : " ? > < | as
// well as every control character (NUL, CR, LF, ESC, ...). "." and ".." are not names and
// give "". The asterisk is kept.
std::string DecodeFileName(std::string_view text);

// The local file name for an HTTP path: the last path segment, cut before "?" and "&" (when
// they do not start it), through DecodeFileName. An empty path gives "index.htm"; "" means
// the task keeps its current name.
std::string FileNameFromUrlPath(std::string_view path);

}  // namespace kestrix
