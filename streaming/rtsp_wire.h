#pragma once

// The text side of RTSP as this client speaks it: the escaped request URL, header look-ups in
// a response, the Session value with its time-out, play ranges, RN5 authorization, and the
// scanner that splits what a server sends during playback into interleaved frames and text
// messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix {

inline constexpr int32_t kRtspDefaultPort = 554;

// The session's method table: number -> name as it goes on the wire.
enum RtspMethod : int32_t {
  kRtspOptions = 1,
  kRtspDescribe = 2,
  kRtspAnnounce = 3,
  kRtspSetup = 4,
  kRtspGetParameter = 5,
  kRtspSetParameter = 6,
  kRtspTeardown = 7,
  kRtspPlay = 8,
  kRtspPause = 9,
  kRtspRedirect = 10,
  kRtspRecord = 11,
};
const char* RtspMethodName(int32_t method);

// "rtsp://" + host (+ ":" + port when it is not 554) + path, every space and every byte of 0x80
// or above written as "%" and two upper-case hexadecimal digits. The port stays: a server on
// another port builds its control URLs from the URL it was asked for.
std::string RtspRequestUrl(std::string_view host, int32_t port, std::string_view path);
// Only the escaping part of RtspRequestUrl.
std::string EscapeRtspText(std::string_view text);

// The value of header `name` in a response: only a name at the start of a line counts
// (case-insensitive, followed by ":"), the value runs to the line end without leading blanks.
// Empty when the header is missing.
std::string RtspHeaderValue(std::string_view response, std::string_view name);
// The status code: the three characters after "RTSP/1.0 " read as a decimal number; 0 when
// the response does not begin that way.
int32_t RtspStatusCode(std::string_view response);
// Content-Length (or Content-length) as a number; -1 when missing or not a number.
int64_t RtspContentLength(std::string_view response);

// A Session value: the text before its first ";" and, when the rest begins with "timeout=",
// that number of seconds as milliseconds (0 otherwise).
struct RtspSessionValue {
  std::string id;
  int64_t timeoutMs = 0;
};
RtspSessionValue ParseRtspSession(std::string_view value);

// When a Windows Media session pings: 0.8 of the interval.
int64_t WmKeepAliveDueMs(int64_t intervalMs);

// The PLAY start (ms) of a Windows Media block: its start time plus the preroll when the start
// time is not 0, else 0; never beyond the play duration (100 ns units / 10000).
int64_t WmPlayStartMs(int64_t blockStartMs, int64_t prerollMs, int64_t playDuration100ns);
// "npt=%0.3f-" of a time in ms.
std::string NptRange(int64_t startMs);

// RN5 (Real's digest) authorization from a WWW-Authenticate value beginning "RN5".
inline constexpr const char* kRn5ClientGuid = "d41c7a05-93be-4f62-8a1d-0c5e7b3f9a26";
// The fixed client text hashed into every RN5 response (47 characters).
inline constexpr const char* kRn5ClientText = "Kestrix records this stream for offline viewing";
// MD5 of `text` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
// The text inside the quotation marks after `key` + "=" in `challenge`; empty when missing.
std::string QuotedParameter(std::string_view challenge, std::string_view key);
// "Authorization: RN5 username=...,GUID=...,realm=...,nonce=...,response=...\r\n".
std::string Rn5AuthorizationLine(std::string_view challenge, std::string_view user,
                                 std::string_view password);

// Splits what arrives on the connection during playback. Feed it the bytes buffered so far;
// it tells what the first item is and how many bytes it takes. Bounded: a frame is at most
// 65535 + 4 bytes, a message head kMaxMessageHead, a message body kMaxMessageBody, and at
// most kMaxStrayBytes bytes that are neither are skipped before it gives up.
class InterleavedScanner {
 public:
  static constexpr std::size_t kMaxMessageHead = 8192;
  static constexpr std::size_t kMaxMessageBody = 65536;
  static constexpr int kMaxStrayBytes = 101;
  static constexpr int kMaxChannel = 8;

  enum class Kind {
    NeedMore,  // the first item is not complete yet; feed more
    Frame,     // "$", channel, length, payload: payload at offset 4
    Message,   // a text message ("SET_..." request or "RTSP..." response) with its body
    Skipped,   // one stray byte skipped
    Failed,    // channel above 8, too long, or too many stray bytes
  };
  struct Item {
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;  // bytes the item takes from the input's start
    int channel = 0;
    std::size_t payloadLength = 0;
    std::size_t headLength = 0;  // Message: through the empty line
  };

  // `maxFrame`: the largest frame payload accepted.
  explicit InterleavedScanner(std::size_t maxFrame = 65535) : maxFrame_(maxFrame) {}
  void SetMaxFrame(std::size_t maxFrame) { maxFrame_ = maxFrame; }
  Item Scan(std::string_view input);
  // A frame or message resets the count of stray bytes.
  int StrayBytes() const { return stray_; }

 private:
  std::size_t maxFrame_;
  int stray_ = 0;
};

}  // namespace kestrix
