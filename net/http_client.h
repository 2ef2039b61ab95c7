#pragma once

// The HTTP download client: one GET with a byte range per call, redirects followed, the
// answer checked against what the task already knows, and the body written into the task's
// data file at the segment's position until the segment is complete, the connection ends or
// the worker is told to stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_validators.h"
#include "net/chunk_decoder.h"
#include "net/event_socket.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/protocol_client.h"
#include "net/segment_writer.h"

namespace kestrix {

class TlsTrust;
struct Task;

// Log texts of the HTTP client.
inline constexpr const char* kLogGetReplyError = "Reading the reply failed.";
inline constexpr const char* kLogHttpError = "HTTP error!";
inline constexpr const char* kLogNoResume = "The server does not support resuming.";
inline constexpr const char* kLogSizeUnknown =
    "The file size is unknown; the download cannot be resumed.";
inline constexpr const char* kLogStartReceiving = "Start receiving data!";
inline constexpr const char* kLogLengthDiffers =
    "The file's length differs from the task's; cannot download.";
inline constexpr const char* kLogNoDiskSpace = "Not enough free disk space";
inline constexpr const char* kLogFileOpenError = "Cannot open the file.";
inline constexpr const char* kLogFileWriteError = "Cannot write the file.";
inline constexpr const char* kLogReceiveTimeout = "Timed out waiting for data.";
inline constexpr const char* kLogReceiveError = "Receiving data failed.";
inline constexpr const char* kLogChunkError = "Chunked data error!";
inline constexpr const char* kLogDataFileGone = "Data file not found, download starts over!";
inline constexpr const char* kLogLengthOutOfRange = "Content-Length out of range!";
inline constexpr const char* kLogRedirectLoop = "Redirect loop: gave up after";

// "Not enough free disk space: <needed> bytes needed, <free> free."
std::string NoDiskSpaceText(int64_t needed, int64_t available);

// "Redirect loop: gave up after <limit> redirects, the last to <url>"
std::string RedirectLoopText(int limit, std::string_view url);

// The state line of a 429 or 503 answer whose Retry-After is honoured.
std::string RetryAfterText(int64_t seconds);

// The bounds an answer header must keep, each of which ends the download at once.
enum class HeaderLimit { kLine, kSize, kLineCount };
// "Reading the reply failed. " and which bound the header passed, with its value.
std::string HeaderLimitText(HeaderLimit limit);

// `name` in `folder`, made unique: used as it is when neither it nor it + ".ks!" exists;
// otherwise "(0)", "(1)", ... is inserted before the name's last "." (appended when the name
// has none) until neither the candidate nor the candidate + ".ks!" exists. Empty when no free
// name is found.
std::string UniqueTargetPath(const std::string& folder, const std::string& name);

// The name a file gets in the chosen folder: a name from a server, a redirect or the task
// reduced to one plain path component (no "/", "\", NUL or control characters, never "." or
// ".."). "index.htm" when nothing usable is left.
std::string ContainedFileName(std::string_view name);

// HttpClient is the protocol client of "http:" addresses (and of any address the worker sends
// through an HTTP proxy). One per connection, used by its worker thread only. Configure it
// like every ProtocolClient, then call Download in the worker's loop.
class HttpClient : public ProtocolClient {
 public:
  static constexpr int32_t kHeaderLineCapacity = 1024;
  // The bounds of an answer header: long addresses and cookies fit with room to spare, while a
  // hostile server cannot grow the header text and the connection log without end.
  static constexpr int32_t kMaxHeaderLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
  static constexpr int kMaxHeaderLines = 1000;
  // The receive time-out of later calls once an answer without a length was seen.
  static constexpr int32_t kUnknownLengthReceiveTimeoutMs = 15000;
  // Redirects followed in one request; one more is taken for a loop.
  static constexpr int kMaxRedirects = 20;

  explicit HttpClient(int32_t dataBufferKb = kDefaultDataBufferKb);
  ~HttpClient() override;

  // What "https:" connections trust (null: TlsTrust::Global()). Must outlive the client.
  void SetTlsTrust(TlsTrust* trust) { tlsTrust_ = trust; }
  // The host-name look-up of the client's socket (tests point names at made-up addresses).
  void SetHostLookup(HostLookup lookup) { socket_.SetHostLookup(std::move(lookup)); }
  // True while the current url is an "https:" one.
  bool Secure() const { return secure_; }

  // Fetches the connection's segment (and any following segment nobody has started) into the
  // task's data file. Returns a ClientResult.
  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) override;

  // One request, following redirects until a usable answer header has arrived: 0, or a
  // ClientResult. Download calls it after binding the records and splitting the url.
  StepResult SendRequest(std::string_view method = "GET");

  // Reads one answer header into the client (and, where it says so, the connection and the
  // task): 0 usable, 1 HTTP error, 2 follow redirect, 3 failure, 4 switch protocol.
  // `modifiedTime` is seconds since 1970 UTC: the Last-Modified date, else the current time.
  ResponseVerdict ParseResponse(std::string_view header, int64_t& contentLength,
                                int32_t& statusCode, int64_t& modifiedTime);

  const std::string& Url() const { return url_; }
  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  const std::string& Path() const { return path_; }
  const std::string& Cookie() const { return cookie_; }
  const std::string& HeaderText() const { return header_; }
  const std::string& AnnouncedName() const { return announcedName_; }
  const std::string& DataFilePath() const { return dataFilePath_; }
  int64_t TotalSize() const { return totalSize_; }
  int64_t RangeStart() const { return rangeStart_; }
  bool LengthKnown() const { return lengthKnown_; }
  bool IsChunked() const { return chunked_; }
  int32_t Extra() const { return extra_; }

 private:
  // Splits url_ into host_, port_ and path_; false when it does not split or names no
  // usable port.
  bool SplitCurrentUrl();
  // A log line; the engine hears of it through the notify loop or the event sink.
  void Log(int32_t kind, std::string_view text);
  int32_t OptionNumber(const char* name) const;
  // After a 429 or 503: notes in the connection how long its Retry-After asks to wait, for
  // the worker's retry wait. Returns 3.
  ClientResult NoteRetryAfter();
  // The resume check once a usable header has arrived: 0, or a ClientResult.
  StepResult CheckResume(int32_t statusCode, int64_t contentLength);
  // The validators the answer header carries.
  FileValidators AnswerValidators(int32_t statusCode, int64_t contentLength) const;
  // Chooses and prepares the target path of the data file: 0, or a ClientResult.
  StepResult ChooseTarget(const std::string& folder, bool first, bool taskWasStarted);
  std::string WriteFaultText() const;
  ClientResult ReceiveBody();
  // The positions after a body of unknown length: complete (segmentEnd and the task's size
  // are what arrived), or set back to fetch it again from the start.
  void FinishUnknownLength(bool complete);

  TlsTrust* tlsTrust_ = nullptr;
  bool secure_ = false;
  EventSocket socket_;
  int32_t slot_ = 0;
  int32_t extra_ = 0;
  std::string url_;
  std::string host_;
  int32_t port_ = 80;
  std::string path_;
  std::string targetPath_;
  std::string dataFilePath_;
  std::string announcedName_;
  bool lengthKnown_ = true;
  bool emptyBody_ = false;  // Content-Length 0: a known empty body
  bool chunked_ = false;
  bool startsOver_ = false;  // the body of a task of unknown size is fetched again from 0
  ChunkDecoder decoder_;
  std::string cookie_;
  std::string cookieHost_;      // the host cookie_ came from (or was given for)
  std::string connectionHost_;  // the host of the connection's address
  std::string loginOrigin_;     // the address the login was given for
  std::string browserAgent_;
  int64_t totalSize_ = 0;
  int64_t rangeStart_ = 0;
  std::string header_;
  FileValidators answer_;
  SegmentWriter writer_{*this};
};

}  // namespace kestrix
