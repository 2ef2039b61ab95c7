#pragma once

// Pure readers of an HTTP response header: status line, header values, redirect targets,
// cookies, content length and coding, the announced file name, and the whole verdict that
// the HTTP client acts on. No sockets, no records: the client applies what these return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// What a response header tells the client to do (the result of ParseResponse).
enum class ResponseVerdict : int {
  kUsable = 0,
  kHttpError = 1,  // a refusal that asking again does not change (404, 403, 500, ...)
  kRedirect = 2,   // follow `url` over HTTP
  kFailure = 3,    // 408, 429, 503, unreadable status, unusable redirect, ...
  kSwitch = 4,     // another protocol: the connection's address becomes `address`
  kInvalid = 5,    // a value no file can have (a length beyond kMaxHttpBodyBytes), or a
                   // redirect refused outright
};

// Why a Location is not followed at all.
inline constexpr const char* kRedirectNulRefused =
    "Redirect refused: the Location header holds a NUL byte.";
inline constexpr const char* kRedirectControlRefused =
    "Redirect refused: the Location to another protocol holds control characters.";

// The largest body or file size taken from a server (1 EiB): far beyond any disk, and far
// enough below the 64-bit limit that sums of positions and lengths cannot overflow.
inline constexpr std::int64_t kMaxHttpBodyBytes = std::int64_t{1} << 60;

// One header looked up by name.
struct HeaderLookup {
  bool found = false;      // a line with that name exists
  bool lineEnded = false;  // ... and ends with a LF
  std::string value;       // as received: after the colon and its blanks, up to the line end,
                           // trailing blanks and CR removed
};

// The first header line whose name equals `name` (given without its colon) without regard to
// case. Only whole names at the start of a line match, so "location" does not find
// "Content-Location:". Lines may end in CR LF or a bare LF.
HeaderLookup FindHeader(std::string_view header, std::string_view name);

// The values of every line with that name, in order (lines without a line end included).
std::vector<std::string> FindAllHeaders(std::string_view header, std::string_view name);

// The status code of the first line ("HTTP/1.1 206 Partial Content"): the three digits after
// the first space. Nothing when the line has no line end, no space or no three-digit code.
std::optional<int> ParseStatusLine(std::string_view header);

// 300-399 redirect; 408 (request time-out), 429 (too many requests) and 503 (unavailable)
// failure, worth another attempt; every other code of 400 and above an HTTP error, which no
// retry mends; else usable.
ResponseVerdict ClassifyStatus(int code);

// True for the answers whose Retry-After says when to ask again (429 and 503).
bool HonoursRetryAfter(int code);

// The seconds a Retry-After header asks to wait: delta-seconds, or an HTTP date taken against
// `now` (seconds since 1970 UTC; a date in the past gives 0). Nothing without a usable value.
std::optional<std::int64_t> RetryAfterSeconds(std::string_view header, std::int64_t now);

// The first line of the header (the status line), without its line end.
std::string StatusLineText(std::string_view header);

// Where a redirect leads.
struct RedirectTarget {
  ResponseVerdict verdict =
      ResponseVerdict::kFailure;  // ResponseVerdict::kRedirect, ResponseVerdict::kSwitch or failure
  std::string url;      // the next url (redirect) or the connection's new address (switch)
  std::string refusal;  // ResponseVerdict::kInvalid: why the location is refused
};

// Resolves a Location value against the url that answered with it:
// - "http://..." and "https://..." (scheme in any case) are the next url; "ftp://",
//   "rtsp://", "mms://" and "mmst://" switch protocol; any other scheme fails.
// - otherwise the location is relative ("\" read as "/") and keeps the current scheme:
//   "//host/x" goes to another host; "/x" goes to the same host and port; "?q" replaces the query;
//   "x" and "./x" replace the last path segment; a location beginning with "../" climbs one folder
//   per "../" (never above the root) and appends what follows the last "../". The query of the
//   current url never counts as part of its path.
// The next url must split (SplitUrl); an empty location, or a url that does not split, fails.
// Control bytes of the next url are percent-encoded. A location that holds a NUL, or a switch
// to another protocol whose location holds any control byte, is refused (kInvalid).
RedirectTarget ResolveRedirect(std::string_view currentUrl, std::string_view location);

// The cookie a redirect hands on: every Set-Cookie value up to and including its first ";"
// (the whole value when it has none), joined in order; a ";" is put between two values when
// the first does not end with one.
std::string RedirectCookies(std::string_view header);

// The cookie of a usable response: the first Set-Cookie value cut before its first ";",
// trimmed; empty without such a header or when that line has no end.
std::string ResponseCookie(std::string_view header);

// True when the content type announces a Windows Media redirector (video/x-ms-wvx or
// video/x-ms-wmx), which is played over MMS over HTTP instead.
bool IsWindowsMediaRedirector(std::string_view header);

// The address with its scheme "http" (or "https") replaced by "mmsh" ("mmsh" + the text
// after the scheme).
std::string MmshAddress(std::string_view address);

// The Content-Length value as a 64-bit count; nothing without the header, and nothing (a
// length not known) when the value is not a non-negative decimal number. A number above
// kMaxHttpBodyBytes is nothing too, and says so in outOfRange.
struct ContentLength {
  bool present = false;
  bool lineEnded = false;
  bool outOfRange = false;
  std::optional<std::int64_t> value;
};
ContentLength ReadContentLength(std::string_view header);

// True when a Transfer-Encoding line with a line end holds exactly "chunked" (any case).
bool IsChunked(std::string_view header);

// The file name a Content-Disposition header announces, before any sanitising: the RFC 6266
// form filename*=UTF-8''... (or ISO-8859-1''...), percent-decoded, wins over filename=; a
// quoted filename may hold ";". CR, double quotes and ";" are removed and blanks trimmed, as
// for any announced name. Empty when there is no usable name.
std::string ContentDispositionName(std::string_view header);

// The longest name SafeFileName returns, in bytes: room is left in a 255-byte file name for
// the ".ks!" of the data file and a "(n)" that makes it unique.
inline constexpr std::size_t kMaxSafeFileNameBytes = 240;

// A name from a server made safe to use inside the chosen folder: DecodeFileName's rules
// (valid UTF-8; no / \ : " ? > < |, NUL, CR or LF; "." and ".." give "") applied to the name
// as written ("%" is not decoded again), then every other control character removed, blanks
// trimmed, and a name longer than kMaxSafeFileNameBytes shortened before its extension on a
// character boundary. Empty when nothing usable is left.
std::string SafeFileName(std::string_view name);

// What a "Content-Range: bytes <first>-<last>/<length>" line says; nothing without a usable
// line. The complete length is missing when the server writes "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;  // never below first
  std::optional<int64_t> completeLength;
};
std::optional<ContentRange> ReadContentRange(std::string_view header);

// True when a 206 answer to a request from `rangeStart` to the end of the file is that: a
// Content-Range from rangeStart whose span is the body's `contentLength` and whose last byte
// is the file's last (of `taskTotal` bytes, when the task knows its size).
bool RangeAnswerMatches(const std::optional<ContentRange>& range, int64_t rangeStart,
                        int64_t contentLength, int64_t taskTotal);

// What ParseResponse learns from one response header, in its order: a Windows Media content
// type switches to mmsh first; then the status line; then redirects (with their cookies) or
// errors; then, for a usable response, file name, length, coding, date and cookie. A
// Content-Length out of range makes the answer ResponseVerdict::kInvalid.
struct ResponseFacts {
  ResponseVerdict verdict = ResponseVerdict::kFailure;
  int statusCode = 0;
  std::string url;      // ResponseVerdict::kRedirect: the next url
  std::string address;  // ResponseVerdict::kSwitch: the connection's new address
  // The client's cookie after this response: unchanged when it was not empty; otherwise
  // what a redirect or a usable response hands on (possibly empty).
  std::string cookie;
  std::string refusal;             // ResponseVerdict::kInvalid of a redirect: why it is refused
  std::string announcedName;       // SafeFileName of the Content-Disposition name
  std::int64_t contentLength = 0;  // 0 when not known
  bool lengthKnown = false;        // a Content-Length above 0 and no chunked coding
  bool chunked = false;
  bool emptyBody = false;  // Content-Length 0 without chunked coding: a known, empty body
  std::optional<std::int64_t> lastModified;  // seconds since 1970 UTC
};

ResponseFacts ReadResponseHeader(std::string_view header, std::string_view currentUrl,
                                 std::string_view address, std::string_view clientCookie);

}  // namespace kestrix
