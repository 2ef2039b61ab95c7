#include "net/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/connection_record.h"
#include "core/segment_table.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/url.h"
#include "net/attempt_guard.h"
#include "net/auth.h"
#include "net/http_date.h"
#include "net/http_response.h"
#include "net/proxy_connector.h"
#include "net/tls_connect.h"
#include "net/tls_trust.h"
#include "platform/disk_space.h"
#include "platform/stop_event.h"

namespace kestrix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDataFileExtension = ".ks!";
// How long a body waits when the speed limiter allows nothing now.
constexpr int kAllowanceWaitMs = 50;
// A reply line is logged whole up to this length; a longer one (a presigned address, a big
// cookie) is logged as its beginning and its length.
constexpr std::size_t kLoggedReplyBytes = 1024;
// "(n)" suffixes tried before a folder counts as full.
constexpr int kMaxUniqueSuffix = 100000;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string LoggedReplyLine(const std::string& line) {
  if (line.size() <= kLoggedReplyBytes) return line;
  return line.substr(0, kLoggedReplyBytes) + "... (" + std::to_string(line.size()) + " bytes)";
}

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// True when something (a file, a folder, even a dangling link) has this name.
bool NameTaken(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string FileNamePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NoDiskSpaceText(int64_t needed, int64_t available) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %" PRId64 " bytes needed, %" PRId64 " free.",
                kLogNoDiskSpace, needed, available);
  return text;
}

std::string RedirectLoopText(int limit, std::string_view url) {
  return std::string(kLogRedirectLoop) + " " + std::to_string(limit) + " redirects, the last to " +
         std::string(url);
}

std::string RetryAfterText(int64_t seconds) {
  return "The server asks to wait " + std::to_string(seconds) + " seconds before a retry.";
}

std::string HeaderLimitText(HeaderLimit limit) {
  std::string text = std::string(kLogGetReplyError) + " ";
  switch (limit) {
    case HeaderLimit::kLine:
      return text + "A header line of the answer is longer than the limit of " +
             std::to_string(HttpClient::kMaxHeaderLineBytes / 1024) + " KiB.";
    case HeaderLimit::kSize:
      return text + "The answer's header is larger than the limit of " +
             std::to_string(HttpClient::kMaxHeaderBytes / (1024 * 1024)) + " MiB.";
    case HeaderLimit::kLineCount:
      break;
  }
  return text + "The answer's header has more than the limit of " +
         std::to_string(HttpClient::kMaxHeaderLines) + " lines.";
}

std::string UniqueTargetPath(const std::string& folder, const std::string& name) {
  const std::string path = JoinFolder(folder, name);
  auto free = [](const std::string& candidate) {
    return !NameTaken(candidate) && !NameTaken(candidate + kDataFileExtension);
  };
  if (free(path)) return path;
  const std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  for (int n = 0; n < kMaxUniqueSuffix; ++n) {
    std::string candidate = path.substr(0, dot) + "(" + std::to_string(n) + ")" + path.substr(dot);
    if (free(candidate)) return candidate;
  }
  return {};
}

std::string ContainedFileName(std::string_view name) {
  std::string safe = SafeFileName(name);
  if (safe.empty()) return "index.htm";
  return safe;
}

// ---- HttpClient ------------------------------------------------------------------------

HttpClient::HttpClient(int32_t dataBufferKb) : ProtocolClient(dataBufferKb) {
  const char* agent = UserAgentText(0);
  SetUserAgent(agent);
}

HttpClient::~HttpClient() = default;

int32_t HttpClient::OptionNumber(const char* name) const {
  return Options().GetOptionNumber(name);
}

void HttpClient::Log(int32_t kind, std::string_view text) {
  if (HasNotify()) {
    Report(kind, text, true);
    return;
  }
  Report(kind, text, false);
  if (sink_ && connection_) sink_->PostLogLine(connection_);
}

bool HttpClient::SplitCurrentUrl() {
  UrlParts parts;
  if (SplitUrl(url_, parts) != kSplitOk) return false;
  if (parts.port < 0 || parts.port > 65535) return false;
  host_ = std::move(parts.host);
  port_ = parts.port;
  path_ = std::move(parts.path);
  secure_ = DefaultPort(parts.scheme) == 443;
  return true;
}

std::string HttpClient::WriteFaultText() const {
  return FileFaultText(kLogFileWriteError, dataFilePath_ + kDataFileExtension,
                       writer_.WriteError());
}

ResponseVerdict HttpClient::ParseResponse(std::string_view header, int64_t& contentLength,
                                          int32_t& statusCode, int64_t& modifiedTime) {
  contentLength = 0;
  statusCode = 0;
  modifiedTime = static_cast<int64_t>(std::time(nullptr));

  // A cookie goes only back to the host that set it: to any other host the client has none.
  const std::string ownCookie = SameHostName(cookieHost_, host_) ? cookie_ : std::string();
  // The address after the redirects so far: a redirector found there is played from there.
  const ResponseFacts facts = ReadResponseHeader(header, url_, url_, ownCookie);
  statusCode = facts.statusCode;
  contentLength = facts.contentLength;

  if (facts.cookie != ownCookie) {
    cookie_ = facts.cookie;
    cookieHost_ = host_;
    // The connection keeps it for its next attempt, which begins at the connection's address.
    const bool redirect = facts.statusCode >= 300 && facts.statusCode <= 399;
    if (redirect && connection_ && SameHostName(host_, connectionHost_)) {
      connection_->SetCookie(cookie_);
    }
  }

  switch (facts.verdict) {
    case ResponseVerdict::kSwitch:
      if (connection_) connection_->SetAddress(facts.address);
      url_ = facts.address;
      return ResponseVerdict::kSwitch;
    case ResponseVerdict::kRedirect:
      url_ = facts.url;
      return SplitCurrentUrl() ? ResponseVerdict::kRedirect : ResponseVerdict::kFailure;
    case ResponseVerdict::kUsable:
      break;
    case ResponseVerdict::kHttpError:
      return ResponseVerdict::kHttpError;
    case ResponseVerdict::kInvalid:
      Log(kReportError, facts.refusal.empty() ? std::string(kLogLengthOutOfRange) : facts.refusal);
      return ResponseVerdict::kInvalid;
    default:
      return ResponseVerdict::kFailure;
  }

  announcedName_ = facts.announcedName;
  lengthKnown_ = facts.lengthKnown;
  chunked_ = facts.chunked;
  if (chunked_) decoder_.Reset();
  // Content-Length 0 is a known, empty body: waiting for more would only run into the
  // time-out on a server that keeps the connection open.
  emptyBody_ = facts.emptyBody;

  if (facts.lastModified) {
    modifiedTime = *facts.lastModified;
    if (connection_ && task_ && connection_->infoPending.load() != 0 &&
        task_->segments.Start(slot_) == 0) {
      const int64_t t = std::clamp<int64_t>(modifiedTime, 0, std::numeric_limits<int32_t>::max());
      task_->remoteFileTime = static_cast<int32_t>(t);
    }
  }
  return ResponseVerdict::kUsable;
}

FileValidators HttpClient::AnswerValidators(int32_t statusCode, int64_t contentLength) const {
  FileValidators v;
  if (const HeaderLookup tag = FindHeader(header_, "etag"); tag.found && tag.lineEnded) {
    v.etag = Trim(tag.value);
  }
  if (const HeaderLookup date = FindHeader(header_, "last-modified");
      date.found && date.lineEnded) {
    v.lastModified = Trim(date.value);
  }
  if (statusCode == 206) {
    if (const std::optional<ContentRange> range = ReadContentRange(header_)) {
      v.size = range->completeLength.value_or(-1);
    }
  } else if (lengthKnown_ || emptyBody_) {
    v.size = contentLength;
  }
  return v;
}

StepResult HttpClient::CheckResume(int32_t statusCode, int64_t contentLength) {
  Task& task = *task_;
  const bool first = connection_->infoPending.load() != 0;
  const int64_t taskTotal = task.totalSize.load();
  // A first connection that asked for the whole file gets the whole file: there is nothing to
  // resume, so a changed size only means a fresh start (asking again would get the same).
  const bool wholeFileAsked = first && rangeStart_ == 0;
  // The one connection of a task of unknown size starts its body over after a failure.
  const bool unknownStartsOver =
      !first && slot_ == 0 && rangeStart_ == 0 && task.sizeUnknown.load() != 0;

  auto cannotResume = [&](const char* text) {
    if (text) Log(kReportState, text);
    if (!first) return ClientResult::kCannotResume;
    task.ResetToSingleSegment();
    return ClientResult::kFailed;
  };

  // Bytes of this answer may join bytes already saved only when it is the same version of
  // the file. A start from zero has nothing saved to mix with: its answer names the version.
  answer_ = AnswerValidators(statusCode, contentLength);
  if (!wholeFileAsked && !unknownStartsOver) {
    const std::string change = ValidatorChange(connection_->Texts().validators, answer_);
    if (!change.empty()) {
      Log(kReportState, VersionChangedText(change));
      return cannotResume(nullptr);
    }
  }

  if (lengthKnown_ || emptyBody_) {
    if (__builtin_add_overflow(contentLength, rangeStart_, &totalSize_) ||
        totalSize_ > kMaxHttpBodyBytes) {
      Log(kReportError, kLogLengthOutOfRange);
      totalSize_ = 0;
      return ClientResult::kError;
    }
    // A server that answers a range with anything but that range would put its bytes at the
    // wrong place of the file. So would one whose file is no longer the one the task knows,
    // whatever the length of this piece.
    bool rangeIgnored = false;
    if (rangeStart_ > 0 || statusCode == 206) {
      rangeIgnored =
          statusCode != 206 ||
          !RangeAnswerMatches(ReadContentRange(header_), rangeStart_, contentLength, taskTotal);
    }
    if (unknownStartsOver) {
      // The size is known now: the task becomes one segment of that size.
      task.totalSize = totalSize_;
      task.segments.SetEnd(slot_, totalSize_);
      task.sizeUnknown = 0;
    } else if (((taskTotal != 0 && taskTotal != totalSize_) || rangeIgnored) && !wholeFileAsked) {
      return cannotResume(kLogNoResume);
    }
  } else {
    Log(kReportState, kLogSizeUnknown);
    if (taskTotal != 0 && !wholeFileAsked && !unknownStartsOver) return cannotResume(nullptr);
    if (taskTotal != 0) task.ResetToSingleSegment();
    task.sizeUnknown = 1;
    task.segments.SetEnd(slot_, 0);
    totalSize_ = 0;
  }
  startsOver_ = unknownStartsOver;
  if (rangeStart_ == 0 && (lengthKnown_ || emptyBody_)) totalSize_ = contentLength;
  Log(kReportState, kLogStartReceiving);
  return kGoOn;
}

StepResult HttpClient::SendRequest(std::string_view method) {
  int redirects = 0;
  for (;;) {
    if (StopRequested()) return ClientResult::kStopped;
    header_.clear();
    if (socket_.Create() < 0) return ClientResult::kFailed;
    if (StopRequested()) return ClientResult::kStopped;
    if (port_ == 0) port_ = secure_ ? 443 : 80;

    const ProxyConnectResult connected =
        secure_ ? ConnectTls(*this, socket_, host_, port_, true,
                             tlsTrust_ ? *tlsTrust_ : TlsTrust::Global())
                : ConnectVia(*this, socket_, host_, port_, true);
    if (connected != ProxyConnectResult::kConnected) return AsClientResult(connected);

    HttpRequestInput in;
    in.url = url_;
    in.host = host_;
    in.port = port_;
    in.path = path_;
    // Through a tunnel the origin gets the request, never the proxy's login.
    in.viaHttpProxy = proxy_.type == 1 && !secure_;
    in.anyProxy = proxy_.type != 0;
    in.proxyLogin = proxy_.login;
    in.proxyUser = proxy_.user;
    in.proxyPassword = proxy_.password;
    // The login and the cookie only to the server they belong to, whatever a redirect says.
    in.login = login_ && LoginBelongsTo(loginOrigin_, url_);
    in.user = user_;
    in.password = password_;
    if (SameHostName(cookieHost_, host_)) in.cookie = cookie_;
    if (OptionNumber("Send Referrer") != 0) in.referrer = referrer_;
    if (const char* agent = UserAgentText(OptionNumber("User Agent"))) userAgent_ = agent;
    in.userAgent = browserAgent_.empty() ? userAgent_ : browserAgent_;
    in.rangeStart = rangeStart_;
    in.totalSize = task_ ? task_->totalSize.load() : 0;
    in.defaultPort = secure_ ? 443 : 80;
    in.ifRangeTime = task_ ? task_->remoteFileTime.load() : 0;
    if (connection_) in.ifRangeTag = IfRangeTag(connection_->Texts().validators);

    std::vector<std::string> lines = BuildRequestLines(in);
    if (method != "GET") lines.front().replace(0, 3, method);
    std::string request;
    for (const std::string& line : lines) {
      if (!line.empty()) Log(kReportCommand, line);
      request += line;
      request += "\r\n";
    }

    if (StopRequested()) return ClientResult::kStopped;
    SocketStatus status = SocketStatus::Ok;
    const int sent = socket_.Send(request.data(), static_cast<int>(request.size()), status);
    if (sent < static_cast<int>(request.size())) return ClientResult::kFailed;

    // The whole header within one receive time-out: a server that trickles it a byte at a
    // time would otherwise hold the connection for ever.
    socket_.SetReadDeadline(std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(socket_.ReceiveTimeout()));
    std::string line;
    int lineCount = 0;
    for (;;) {
      if (StopRequested()) return ClientResult::kStopped;
      const int n = socket_.ReadLine(line, kMaxHeaderLineBytes, status);
      if (status != SocketStatus::Ok) {
        // A header beyond the limits comes back the same on every request: no retry mends it.
        if (status == SocketStatus::LineOverflow) {
          Log(kReportError, HeaderLimitText(HeaderLimit::kLine));
          return ClientResult::kError;
        }
        Log(kReportError, kLogGetReplyError);
        return ClientResult::kFailed;
      }
      if (n <= 4) break;
      std::optional<HeaderLimit> limit;
      if (++lineCount > kMaxHeaderLines) {
        limit = HeaderLimit::kLineCount;
      } else if (header_.size() + line.size() > kMaxHeaderBytes) {
        limit = HeaderLimit::kSize;
      }
      if (limit) {
        socket_.Close();
        Log(kReportError, HeaderLimitText(*limit));
        return ClientResult::kError;
      }
      Log(kReportReply, LoggedReplyLine(line));
      header_ += line;
    }
    socket_.ClearReadDeadline();

    int64_t contentLength = 0;
    int32_t statusCode = 0;
    int64_t modified = 0;
    switch (ParseResponse(header_, contentLength, statusCode, modified)) {
      case ResponseVerdict::kUsable:
        return CheckResume(statusCode, contentLength);
      case ResponseVerdict::kHttpError:
        Log(kReportError, kLogHttpError);
        return ClientResult::kError;
      case ResponseVerdict::kRedirect:
        socket_.Close();
        // A chain that long is a loop (or as good as one): asking again runs the same loop.
        if (++redirects > kMaxRedirects) {
          Log(kReportError, RedirectLoopText(kMaxRedirects, url_));
          return ClientResult::kError;
        }
        continue;
      case ResponseVerdict::kSwitch:
        return ClientResult::kRedirectScheme;
      case ResponseVerdict::kInvalid:
        return ClientResult::kError;
      default:
        if (HonoursRetryAfter(statusCode)) return NoteRetryAfter();
        return ClientResult::kFailed;
    }
  }
}

ClientResult HttpClient::NoteRetryAfter() {
  socket_.Close();
  const std::optional<int64_t> asked =
      RetryAfterSeconds(header_, static_cast<int64_t>(std::time(nullptr)));
  if (!asked) return ClientResult::kFailed;
  // The worker waits: it knows what the retries so far have waited.
  Log(kReportState, RetryAfterText(*asked));
  if (connection_) connection_->retryAfterAsked = *asked;
  return ClientResult::kFailed;
}

StepResult HttpClient::ChooseTarget(const std::string& folder, bool first, bool taskWasStarted) {
  Task& task = *task_;
  const TaskTexts texts = connection_->Texts();
  std::string taskName = texts.fileName;
  if (!first || (task.totalSize.load() != 0 && task.sizeUnknown.load() == 0)) {
    targetPath_ = JoinFolder(folder, ContainedFileName(taskName));
    // A folder that went away with the data file: the download starts over in a new one.
    std::error_code ec;
    if (first) fs::create_directories(folder, ec);
    return kGoOn;
  }

  task.totalSize = totalSize_;
  const int64_t available = FreeDiskSpace(folder);
  if (available >= 0 && available < totalSize_) {
    Log(kReportError, NoDiskSpaceText(totalSize_, available));
    return ClientResult::kError;
  }
  // A task that ran before already owns its data file: starting it over reuses that file
  // instead of leaving it behind and counting up to a new name.
  const std::string own = JoinFolder(folder, ContainedFileName(taskName));
  const bool reuseOwn = taskWasStarted && !taskName.empty() && NameTaken(own + kDataFileExtension);
  // The server's name goes to the task with the file information; the record keeps at most
  // what its field holds.
  if (!announcedName_.empty()) taskName = FixedText<512>(announcedName_).str();
  std::string name;
  if (texts.keepFileName == 1) {
    name = taskName;
  } else {
    name = SafeFileName(FileNameFromUrlPath(path_));
    if (name.empty() || !announcedName_.empty()) name = taskName;
  }
  if (reuseOwn) {
    targetPath_ = own;
  } else {
    targetPath_ = UniqueTargetPath(folder, ContainedFileName(name));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (targetPath_.empty()) {
    Log(kReportError,
        ec ? FileFaultText(kLogFileOpenError, folder, ec.value()) : std::string(kLogFileOpenError));
    return ClientResult::kError;
  }
  return kGoOn;
}

ClientResult HttpClient::Download(std::shared_ptr<ConnectionRecord> connection, int extra) {
  extra_ = extra;
  if (!connection || !connection->task) return ClientResult::kError;
  if (connection->index < 0 || connection->index >= kMaxSegments) return ClientResult::kError;
  SetRecords(connection, connection->task);
  Task& task = *task_;
  slot_ = connection->index;
  const AttemptGuard guard(writer_, {&socket_});
  SetDataCount(0);

  // Nothing left of this segment.
  {
    const int64_t live = task.segments.Live(slot_);
    if (live == task.segments.End(slot_) && live != 0) return ClientResult::kComplete;
  }

  // What to fetch, from where, into which folder.
  rangeStart_ = task.segments.Start(slot_);
  std::string folder;
  std::string taskUrl;
  {
    const TaskTexts texts = connection->Texts();
    referrer_ = texts.referrer;
    // The browser that handed the address over is who the server's cookie was given to.
    browserAgent_ = task.browserUserAgent;
    folder = std::string(Trim(texts.saveDir));
    taskUrl = std::string(TrimLeft(texts.url));
  }
  url_ = std::string(TrimLeft(connection->Address()));
  if (url_.empty()) return ClientResult::kFailed;
  if (!SplitCurrentUrl()) {
    url_ = "http://" + url_;
    if (!SplitCurrentUrl()) return ClientResult::kError;
  }
  cookie_ = connection->Cookie();
  cookieHost_ = host_;
  connectionHost_ = host_;
  // The login was given for the task's address, not for wherever a redirect leads.
  loginOrigin_ = taskUrl.empty() ? url_ : taskUrl;
  if (UrlParts parts; SplitUrl(loginOrigin_, parts) != kSplitOk) {
    loginOrigin_ = "http://" + loginOrigin_;
  }
  if (folder.empty()) return ClientResult::kFailed;

  // The request, through any redirects.
  totalSize_ = 0;
  announcedName_.clear();
  lengthKnown_ = true;
  emptyBody_ = false;
  chunked_ = false;
  startsOver_ = false;
  const bool taskWasStarted = task.totalSize.load() != 0;
  if (StopRequested()) return ClientResult::kStopped;
  PrepareSocket(socket_);
  StepResult r = SendRequest("GET");
  if (StopRequested()) r = ClientResult::kStopped;
  if (r) return *r;

  const bool first = connection->infoPending.load() != 0;

  // Every connection of a task fetches the same file.
  if (!first && task.totalSize.load() != 0 && totalSize_ != 0 &&
      task.totalSize.load() != totalSize_) {
    Log(kReportError, kLogLengthDiffers);
    return ClientResult::kError;
  }

  if (const StepResult target = ChooseTarget(folder, first, taskWasStarted)) return *target;
  dataFilePath_ = WithoutLineBreaks(targetPath_);
  const std::string dataFile = dataFilePath_ + kDataFileExtension;

  // The data file. Only the first connection may create it: for every other one it was
  // made by that connection, and a missing file means the bytes its positions name are gone.
  const bool resumedStart = first && task.segments.Start(slot_) != 0;
  if (resumedStart && !NameTaken(dataFile)) {
    Log(kReportState, kLogDataFileGone);
    task.ResetToSingleSegment();
    return ClientResult::kFailed;
  }
  writer_.Bind(task_.get(), slot_);
  if (const int error = writer_.Open(dataFile, first); error != 0) {
    fileError_ = error;
    Log(kReportError, FileFaultText(kLogFileOpenError, dataFile, fileError_));
    return ClientResult::kError;
  }

  // A body of unknown length fetched again replaces what the file held.
  if (startsOver_ && ::ftruncate(writer_.Fd(), static_cast<off_t>(totalSize_)) != 0) {
    Log(kReportError, FileFaultText(kLogFileWriteError, dataFile, errno));
    return ClientResult::kError;
  }

  if (StopRequested()) return ClientResult::kStopped;

  // The file information of the first connection.
  if (first) {
    FileInfoNotice notice;
    notice.taskId = task.id;
    notice.size = totalSize_;
    notice.address = url_;
    // The other connections start at the final address: only that host's cookie goes along.
    if (SameHostName(cookieHost_, host_)) notice.cookie = cookie_;
    notice.name = FileNamePart(targetPath_);
    notice.extra = extra_;
    notice.validators = answer_;
    if (task.segments.Start(slot_) != 0) {
      notice.from = task.segments.Start(slot_);
      notice.to = task.segments.End(slot_);
      notice.resume = 1;
    } else {
      if (::ftruncate(writer_.Fd(), static_cast<off_t>(totalSize_)) != 0) {
        Log(kReportError, FileFaultText(kLogFileWriteError, dataFile, errno));
        return ClientResult::kError;
      }
      if (!lengthKnown_ && !emptyBody_) {
        connection->requestTo = 0;
        task.splitCount = 1;
        task.segments.SetCount(1);
      }
      notice.from = 0;
      notice.resume = 0;
    }
    if (sink_) sink_->SendFileInfo(notice);
    connection->infoPending = 0;
  }

  return ReceiveBody();
}

ClientResult HttpClient::ReceiveBody() {
  const bool known = lengthKnown_ || emptyBody_;
  if (!known) {
    rangeStart_ = 0;
    // Later calls wait less for a body whose end only the silence tells; this socket keeps
    // the time-out it was set up with.
    receiveTimeout_ = kUnknownLengthReceiveTimeoutMs;
  }
  PlainBody plain(socket_);
  std::optional<ChunkedBody> chunks;
  if (chunked_) chunks.emplace(socket_, decoder_, DataBufferSize());
  BodyOptions options;
  options.knownLength = known;
  options.allowanceWaitMs = kAllowanceWaitMs;
  // File position of the next byte the answer brings.
  const int64_t streamPos = known ? rangeStart_ : task_->segments.Start(slot_);
  const BodyResult body =
      writer_.Receive(chunks ? static_cast<BodySource&>(*chunks) : plain, streamPos, options);

  if (body.end == BodyEnd::Stopped) {
    if (!known) FinishUnknownLength(false);
    if (body.writeFailed) Log(kReportError, WriteFaultText());
    return ClientResult::kStopped;
  }
  if (body.end == BodyEnd::SegmentDone) {
    if (!body.writeFailed) return ClientResult::kComplete;
    Log(kReportError, WriteFaultText());
    return ClientResult::kError;
  }

  // The answer ended before the segment did.
  const ChunkResult chunkResult = chunks ? chunks->Result() : ChunkResult::kInputUsed;
  const SocketStatus status = body.status;
  const bool stopped = StopRequested();
  if (!known) {
    // Without a length only a chunked body's last chunk, or the server's close, says that
    // everything arrived.
    const bool cutShort =
        chunked_ ? chunkResult != ChunkResult::kLastChunk : status != SocketStatus::PeerClosed;
    FinishUnknownLength(!body.writeFailed && !stopped && !cutShort);
  }
  if (body.writeFailed) {
    Log(kReportError, WriteFaultText());
    return ClientResult::kError;
  }
  if (stopped) return ClientResult::kStopped;
  if (body.end == BodyEnd::StreamElsewhere) return ClientResult::kFailed;
  if (status == SocketStatus::TimedOut) {
    Log(kReportError, kLogReceiveTimeout);
    return ClientResult::kFailed;
  }
  if (known) {
    Log(kReportError, kLogReceiveError);
    return ClientResult::kFailed;
  }
  if (chunked_ && chunkResult != ChunkResult::kLastChunk) {
    Log(kReportError, chunkResult != ChunkResult::kInputUsed ? kLogChunkError : kLogReceiveError);
    return ClientResult::kFailed;
  }
  if (!chunked_ && status != SocketStatus::PeerClosed) {
    Log(kReportError, kLogReceiveError);
    return ClientResult::kFailed;
  }
  return ClientResult::kComplete;
}

void HttpClient::FinishUnknownLength(bool complete) {
  task_->totalSize = task_->segments.EndUnknownLength(slot_, complete);
}

}  // namespace kestrix
