/*
 * Downloads a stream with MMS over HTTP. Download binds a connection record, splits its address,
 * aligns the resume position to an ASF packet boundary, and calls SendPlayRequest. That function
 * sends the lines from BuildMmshRequestLines, follows redirects, answers NTLM challenges and
 * collects the framed header chunks into header_ through ReadHeaderChunk. Receive then writes the
 * header, reads data chunks through ReadDataChunk into the writer's buffer and records progress in
 * the task's segment slot. A non-seekable stream is finished by FinishLiveFile. header_, info_,
 * seekable_, cookie_ and socket_ are shared between these steps, so Receive runs only after
 * SendPlayRequest has read a complete header.
 */
#include "streaming/mms_http_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/url.h"
#include "net/attempt_guard.h"
#include "net/auth.h"
#include "net/http_client.h"
#include "net/http_response.h"
#include "net/peer_answer.h"
#include "net/proxy_connector.h"
#include "platform/disk_space.h"
#include "streaming/asf_packet.h"
#include "streaming/le_bytes.h"
#include "streaming/mms_command.h"

namespace kestrix {

namespace {

// Chunk layout as read here: type at 0, length at 2, flags at 8, and a copy of the length at 10,
// ahead of the payload.
constexpr std::size_t kChunkHeadSize = 12;
constexpr std::size_t kFramingSize = 4;
constexpr uint16_t kFirstPiece = 0x0400;
constexpr uint16_t kLastPiece = 0x0800;
// Bounds that keep a server from holding the session in a loop: chunks read before the header,
// redirects, header lines, NTLM rounds, and the size of a 401 body read and discarded.
constexpr int kMaxChunksBeforeHeader = 64;
constexpr int kMaxRedirects = 16;
constexpr int kMaxHeaderLines = 256;
constexpr int kMaxNtlmRounds = 2;
constexpr std::size_t kMaxErrorBody = 1 << 20;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII lowercasing, for case-insensitive searches in the response header.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns the lines in sending order, ending with an empty line, so joining each with CRLF ends
// the request with a blank line. Through an HTTP proxy the request line carries the whole URL plus
// proxy credentials; otherwise it carries only the path. The method must include its trailing
// space, as in "GET ".
std::vector<std::string> BuildMmshRequestLines(const MmshRequestInput& in) {
  std::vector<std::string> lines;
  if (in.viaHttpProxy) {
    lines.push_back(in.method + in.url + " HTTP/1.1");
    if (in.proxyLogin) {
      lines.push_back("Proxy-Authorization: Basic " +
                      Base64Encode(in.proxyUser + ":" + in.proxyPassword));
    }
  } else {
    lines.push_back(in.method + in.path + " HTTP/1.1");
  }
  if (!in.authorization.empty()) {
    std::string line = in.authorization;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  lines.push_back("Host: " + in.host);
  lines.push_back("Accept: */*");
  lines.push_back("User-Agent: NSPlayer/9.0.0.2980");
  lines.push_back("X-Accept-Authentication: NTLM, Basic");
  char pragma[160];
  // The first offset number is always 0, and the second is only the low 32 bits of streamOffset.
  std::snprintf(pragma, sizeof pragma,
                "Pragma: no-cache,rate=1.000,stream-time=0,stream-offset=%u:%u,"
                "packet-num=4294967295,max-duration=0",
                0u, static_cast<unsigned>(in.streamOffset & 0xFFFFFFFFu));
  lines.push_back(pragma);
  lines.push_back("Pragma: xPlayStrm=1");
  lines.push_back("Pragma: xClientGUID={" + in.clientGuid + "}");
  lines.push_back("Pragma: Speed=5.000;Bandwidth=2147483647");
  lines.push_back("Pragma: AccelDuration=1000000;AccelBandwidth=2147483647");
  // Without a known referrer, the stream's own URL is sent.
  if (in.sendReferrer) lines.push_back("Referer: " + (in.referrer.empty() ? in.url : in.referrer));
  if (!in.cookie.empty()) lines.push_back("Cookie: " + in.cookie);
  lines.push_back("Connection: Keep-Alive");
  lines.push_back("");
  return lines;
}

MmsHttpSession::MmsHttpSession(int32_t dataBufferKb) : StreamingClient(dataBufferKb) {}

MmsHttpSession::~MmsHttpSession() = default;

// Fails when the URL does not split or the port is outside 0–65535, leaving host_, port_ and path_
// unchanged. Port 0 means none was given, and an empty path becomes "/".
bool MmsHttpSession::SplitCurrentUrl() {
  UrlParts parts;
  if (SplitUrl(url_, parts) != kSplitOk || parts.port < 0 || parts.port > 65535) return false;
  host_ = parts.host;
  port_ = parts.port == 0 ? kDefaultPort : parts.port;
  path_ = parts.path.empty() ? "/" : parts.path;
  return true;
}

// Returns 1 for a complete, interpreted header and 2 for a header piece that needs more pieces.
// Returns 0 for a skipped non-header chunk, -1 for data or mismatched framing, -2 for a short read
// or bad size, -3 for an unusable packet length, and kNotFramed for an answer that is not MMSH.
int MmsHttpSession::ReadHeaderChunk() {
  uint8_t head[kChunkHeadSize];
  SocketStatus status = SocketStatus::Ok;
  const int framing = socket_.Receive(head, kFramingSize, status);
  // Every chunk of the framing begins with "$" (0x24, or 0xA4 for data) and a capital letter.
  if (framing > 0 &&
      ((head[0] != 0x24 && head[0] != 0xA4) || framing < 2 || head[1] < 'A' || head[1] > 'Z')) {
    // The stray bytes, plus up to 256 more, are kept for the error message.
    foreignBody_.assign(reinterpret_cast<const char*>(head), static_cast<std::size_t>(framing));
    char more[256];
    const int extra = socket_.ReadPlain(more, sizeof more);
    if (extra > 0) foreignBody_.append(more, static_cast<std::size_t>(extra));
    return kNotFramed;
  }
  if (framing != static_cast<int>(kFramingSize)) return -2;
  const uint16_t type = LoadLe16(head);
  const uint16_t length = LoadLe16(head + 2);
  // A data chunk before the header is complete fails the header phase.
  if (type == kMmshDataChunk || type == kMmshDataChunkAlt) return -1;
  if (type != kMmshHeaderChunk) {
    // "$E", "$C" and the like carry their own length after the 4-byte framing.
    std::vector<uint8_t> drop(length);
    if (length > 0 && socket_.Receive(drop.data(), length, status) != length) return -1;
    return 0;
  }
  if (socket_.Receive(head + kFramingSize, kChunkHeadSize - kFramingSize, status) !=
      static_cast<int>(kChunkHeadSize - kFramingSize)) {
    return -2;
  }
  // The length at 10 must repeat the one at 2; a mismatch means the reader is out of step with the
  // stream.
  if (LoadLe16(head + 10) != length) return -1;
  // The length counts the 8 bytes at offsets 4–11 plus the payload: 5008 means a 5000-byte
  // payload.
  if (length <= 8) return -2;
  const std::size_t payload = length - 8u;
  // The low byte of the flags is the incarnation; the piece bits are above it.
  const uint16_t flags = LoadLe16(head + 8);
  // A first piece restarts the header, so a header sent again replaces the earlier one.
  if (flags & kFirstPiece) header_.clear();
  if (header_.size() + payload > kAsfHeaderCapacity) return -2;
  const std::size_t at = header_.size();
  header_.resize(at + payload);
  if (socket_.Receive(header_.data() + at, static_cast<int>(payload), status) !=
      static_cast<int>(payload)) {
    return -2;
  }
  if (flags & kLastPiece) {
    // The buffer may hold more than the ASF header announces and is cut to that length. An
    // announced length of 0, or one longer than what arrived, fails.
    const std::size_t announced = AsfAnnouncedHeaderLength(header_);
    if (announced == 0 || announced > header_.size()) return -2;
    header_.resize(announced);
    info_ = AsfHeaderInfo{};
    std::vector<AsfLogLine> log;
    InterpretHeader(AsfVariant::MmsHttp, header_, info_, log);
    for (const AsfLogLine& line : log) Log(line.kind, line.text);
    // ReadDataChunk writes each packet whole into one buffer slot, so the packet length must fit
    // the data buffer.
    if (info_.packetLength == 0 || info_.packetLength > static_cast<uint32_t>(DataBufferSize())) {
      Log(kReportError, "Packet length is over the data buffer!");
      return -3;
    }
    return 1;
  }
  return 2;  // a piece of a header still to be completed
}

// Returns the fixed packet length committed, not the payload size received. Returns 0 at the end
// chunk and a negative value on error.
int MmsHttpSession::ReadDataChunk() {
  uint8_t head[kChunkHeadSize];
  SocketStatus status = SocketStatus::Ok;
  if (socket_.Receive(head, kFramingSize, status) != static_cast<int>(kFramingSize)) return -2;
  const uint16_t type = LoadLe16(head);
  const uint16_t length = LoadLe16(head + 2);
  if (type == kMmshEndChunk) return 0;
  if (type != kMmshDataChunk && type != kMmshDataChunkAlt) return -1;
  if (socket_.Receive(head + kFramingSize, kChunkHeadSize - kFramingSize, status) !=
      static_cast<int>(kChunkHeadSize - kFramingSize)) {
    return -2;
  }
  if (LoadLe16(head + 10) != length) return -1;
  const uint32_t packetLength = info_.packetLength;
  // A payload longer than the fixed packet length cannot fit the slot. A shorter payload is
  // accepted, and the full packetLength slot is committed.
  if (length <= 8 || length - 8u > packetLength) return -2;
  packet_.resize(length - 8u);
  if (ReceiveLimited(socket_, packet_.data(), static_cast<int32_t>(packet_.size())) !=
      static_cast<int32_t>(packet_.size())) {
    return -3;
  }
  // Writes straight into the writer's buffer; Receive flushes whenever less than one packet of
  // room remains.
  std::span<uint8_t> slot(writer_.Fill(), packetLength);
  if (RestoreAsfPacket(packet_, packetLength, slot) < 0) return -2;
  // Only a non-seekable stream's packets pass through timeline_ before commit.
  if (!seekable_) timeline_.Rebase(slot);
  writer_.Commit(static_cast<int>(packetLength));
  return static_cast<int>(packetLength);
}

// The outer loop opens a new connection for each redirect, and the inner loop repeats the request
// on the same connection for NTLM rounds. Returns kGoOn once a full header has been read.
StepResult MmsHttpSession::SendPlayRequest(std::string_view method) {
  // With a login, Basic credentials go out from the first request; an NTLM challenge replaces
  // them.
  if (HasLogin()) authorization_ = BasicAuthLine(false, User(), Password());
  const bool sendReferrer = Options().GetOptionNumber(Option::kSendReferrer) != 0;
  for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
    if (StopRequested()) return ClientResult::kStopped;
    if (socket_.Create() < 0) return ClientResult::kFailed;
    const ProxyConnectResult connected = ConnectVia(*this, socket_, host_, port_, true);
    if (connected != ProxyConnectResult::kConnected) return AsClientResult(connected);
    for (int ntlm = 0;;) {
      MmshRequestInput in;
      in.method = std::string(method);
      in.url = url_;
      in.host = UrlHost(host_);
      in.path = path_;
      in.viaHttpProxy = proxy_.type == 1;
      in.proxyLogin = proxy_.login;
      in.proxyUser = proxy_.user;
      in.proxyPassword = proxy_.password;
      in.authorization = authorization_;
      in.streamOffset = streamOffset_;
      // Each request carries a new client GUID.
      in.clientGuid = MmsRandomGuid();
      in.sendReferrer = sendReferrer;
      in.referrer = referrer_;
      in.cookie = cookie_;
      std::string request;
      for (const std::string& line : BuildMmshRequestLines(in)) {
        if (!line.empty()) Log(kReportCommand, line);
        request += line + "\r\n";
      }
      if (StopRequested()) return ClientResult::kStopped;
      SocketStatus status = SocketStatus::Ok;
      if (socket_.Send(request.data(), static_cast<int>(request.size()), status) <
          static_cast<int>(request.size())) {
        return ClientResult::kFailed;
      }
      std::string header;
      char line[HttpClient::kHeaderLineCapacity];
      for (int count = 0;; ++count) {
        const int n = socket_.ReadLine(line, sizeof line, status);
        // Only the first line is checked as a status line.
        if (count == 0) {
          // What arrived of the line, also when it did not end.
          const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : strnlen(line, sizeof line);
          if (const StepResult r = CheckStatusLine(std::string_view(line, got), status)) return *r;
        }
        if (status != SocketStatus::Ok || count > kMaxHeaderLines) {
          Log(kReportError, kLogGetReplyError);
          return ClientResult::kFailed;
        }
        // A line of 4 bytes or fewer, such as the bare CRLF that ends the header, stops the
        // reading.
        if (n <= 4) break;
        Log(kReportReply, std::string_view(line, static_cast<std::size_t>(n)));
        header.append(line, static_cast<std::size_t>(n));
      }

      const ResponseFacts facts = ReadResponseHeader(header, url_, connection_->Address(), cookie_);
      cookie_ = facts.cookie;
      // seekable_ changes only when the answer contains "features="; otherwise it keeps its
      // earlier value.
      const std::string lower = Lower(header);
      if (lower.find("features=") != std::string::npos) {
        seekable_ = lower.find("seekable") != std::string::npos;
      }
      // The remote file time is taken only while the record still waits for file information and
      // this slot starts at 0.
      if (facts.lastModified && connection_->infoPending.load() != 0 &&
          task_->segments.Start(slot_) == 0) {
        task_->remoteFileTime = static_cast<int32_t>(*facts.lastModified);
      }

      const HeaderLookup challenge = FindHeader(header, "www-authenticate");
      // After kMaxNtlmRounds answers, a further 401 falls through to the verdict switch.
      if (facts.statusCode == 401 && challenge.found && challenge.value.rfind("NTLM", 0) == 0 &&
          ntlm < kMaxNtlmRounds) {
        ++ntlm;
        // A bare "NTLM" challenge (under 9 characters) gets the negotiate message. Otherwise the
        // text after "NTLM " is the server's challenge, answered with the authenticate message.
        if (challenge.value.size() < 9) {
          authorization_ = NtlmNegotiateLine(false);
        } else {
          NtlmChallenge c;
          NtlmReadChallenge(std::string_view(challenge.value).substr(5), c);
          authorization_ = NtlmAuthenticateLine(false, User(), Password(), c.challenge, c.flags);
        }
        // The answer's body is read so that the next request follows it on this connection.
        const ContentLength body = ReadContentLength(header);
        const int64_t skip = body.value.value_or(0);
        // A body length that is negative or over kMaxErrorBody fails the attempt instead of being
        // read.
        if (skip < 0 || skip > static_cast<int64_t>(kMaxErrorBody)) return ClientResult::kFailed;
        std::vector<char> drop(static_cast<std::size_t>(skip));
        if (skip > 0 && socket_.Receive(drop.data(), static_cast<int>(skip), status) != skip) {
          return ClientResult::kFailed;
        }
        continue;
      }

      switch (facts.verdict) {
        case ResponseVerdict::kUsable: {
          // A usable verdict with a non-2xx status still fails.
          if (facts.statusCode < 200 || facts.statusCode > 299) return ClientResult::kFailed;
          announcedName_ = facts.announcedName;
          header_.clear();
          int chunk = 0;
          // Chunks are read until ReadHeaderChunk returns 1. Results 0 and 2 keep the loop going
          // for up to kMaxChunksBeforeHeader + 2 reads.
          for (int skipped = 0; chunk != 1; ++skipped) {
            if (StopRequested()) return ClientResult::kStopped;
            chunk = ReadHeaderChunk();
            if (chunk == kNotFramed) {
              // A web server's page or file: asking again brings the same.
              Log(kReportError, ForeignAnswerText("MMS over HTTP", header) + " with " +
                                    AnswerExcerpt(foreignBody_));
              return ClientResult::kError;
            }
            if (chunk < 0 || skipped > kMaxChunksBeforeHeader) return ClientResult::kFailed;
          }
          // A live stream has no known final size.
          task_->sizeUnknown = seekable_ ? 0 : 1;
          Log(kReportState, kLogStartReceiving);
          return kGoOn;
        }
        case ResponseVerdict::kHttpError:
          Log(kReportError, kLogHttpError);
          return ClientResult::kError;
        case ResponseVerdict::kSwitch:
          connection_->SetAddress(facts.address);
          return ClientResult::kRedirectScheme;
        case ResponseVerdict::kRedirect:
          url_ = facts.url;
          // A redirect target that does not split fails the download. Otherwise the socket closes
          // and the outer loop reconnects, counting toward kMaxRedirects.
          if (!SplitCurrentUrl()) return ClientResult::kFailed;
          socket_.Close();
          break;
        default:
          return ClientResult::kFailed;
      }
      break;  // a redirect: a new connection to the new place
    }
  }
  // Reached after kMaxRedirects + 1 redirects.
  return ClientResult::kFailed;
}

// Returns kGoOn for an HTTP status line; otherwise returns a result that ends the request.
StepResult MmsHttpSession::CheckStatusLine(std::string_view line, SocketStatus status) {
  if (StopRequested()) return ClientResult::kStopped;
  // An empty line plus a socket failure means no answer came. A line cut off by overflow is still
  // checked as text.
  if (line.empty() && status != SocketStatus::Ok && status != SocketStatus::LineOverflow) {
    Log(kReportError, NoAnswerText(status, ReceiveTimeout()));
    return ClientResult::kFailed;
  }
  if (line.starts_with("HTTP/")) return kGoOn;
  // No HTTP at all: an MMS server on the web port, a service of another kind, noise.
  std::string answer(line);
  char more[256];
  const int extra = socket_.ReadPlain(more, sizeof more);
  if (extra > 0) answer.append(more, static_cast<std::size_t>(extra));
  Log(kReportError, ForeignAnswerText("HTTP", answer));
  return ClientResult::kError;
}

// Rounds a resume position down to a packet boundary after the header. For header 5000, packet
// 3200 and written 12000, the result is 5000 + 2·3200 = 11400. Positions inside the header give 0.
int64_t MmsHttpSession::AlignToPacket(int64_t written) {
  if (written <= 0) return 0;
  std::size_t headerLength = header_.size();
  uint32_t packetLength = info_.packetLength;
  if (headerLength == 0 || packetLength == 0) {
    // This session has not seen the header yet: the data file begins with it.
    std::vector<uint8_t> saved(kAsfHeaderCapacity);
    const int fd = ::open((dataFilePath_ + ".ks!").c_str(), O_RDONLY | O_CLOEXEC);
    // Without a readable saved header, the position is returned unaligned.
    if (fd < 0) return written;
    const ssize_t n = ::pread(fd, saved.data(), saved.size(), 0);
    ::close(fd);
    if (n <= 0) return written;
    saved.resize(static_cast<std::size_t>(n));
    headerLength = AsfAnnouncedHeaderLength(saved);
    if (headerLength == 0 || headerLength > saved.size()) return written;
    saved.resize(headerLength);
    AsfHeaderInfo info;
    std::vector<AsfLogLine> ignored;
    InterpretHeader(AsfVariant::MmsHttp, saved, info, ignored);
    packetLength = info.packetLength;
    if (packetLength == 0) return written;
  }
  const auto h = static_cast<int64_t>(headerLength);
  if (written < h) return 0;
  return h + (written - h) / packetLength * packetLength;
}

ClientResult MmsHttpSession::Receive(bool first) {
  Task& task = *task_;
  const int64_t headerLength = static_cast<int64_t>(header_.size());
  const uint32_t packetLength = info_.packetLength;
  int64_t written = task.segments.Start(slot_);
  // On a task's first attempt with nothing written, the file is sized to the announced length, the
  // index trailer is written and the header goes at 0.
  if (first && written == 0) {
    if (!writer_.SetLength(info_.contentLength) ||
        !WriteIndexTrailer(writer_.Fd(), info_.contentLength, 1) || !writer_.WriteAt(0, header_)) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    written = headerLength;
    task.segments.SetStart(slot_, written);
    FileInfoNotice notice;
    notice.taskId = task.id;
    notice.size = info_.contentLength;
    notice.from = written;
    notice.address = connection_->Address();
    notice.cookie = cookie_;
    notice.name = std::filesystem::path(dataFilePath_).filename().string();
    if (sink_) sink_->SendFileInfo(notice);
    // A live stream is downloaded as one open-ended segment.
    if (!seekable_) {
      connection_->requestTo = 0;
      task.splitCount = 1;
      task.segments.SetCount(1);
    }
  } else if (first) {
    FileInfoNotice notice;
    notice.taskId = task.id;
    notice.size = task.totalSize.load();
    notice.from = written;
    notice.to = task.segments.End(slot_);
    notice.address = connection_->Address();
    notice.cookie = cookie_;
    notice.name = std::filesystem::path(dataFilePath_).filename().string();
    notice.resume = 1;
    if (sink_) sink_->SendFileInfo(notice);
  }
  connection_->infoPending = 0;
  if (!seekable_) {
    if (!writer_.SetLength(std::max(written, headerLength))) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    receiveTimeout_ = kLiveReceiveTimeoutMs;
  }

  // Bytes below the header's end are the header.
  if (written < headerLength) {
    if (!writer_.WriteAt(0, header_)) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    written = headerLength;
  }
  // Same rounding as AlignToPacket. packetLength is nonzero because ReadHeaderChunk returned 1
  // only for a nonzero packet length.
  written = headerLength + (written - headerLength) / packetLength * packetLength;
  int64_t received = written;
  task.segments.SetStart(slot_, written);
  task.segments.SetLive(slot_, received);
  writer_.Begin(written);

  ClientResult result = ClientResult::kFailed;
  bool stopped = false;
  for (;;) {
    // A seekable download ends once the received position reaches the slot's end.
    if (seekable_ && received >= task.segments.End(slot_)) {
      result = ClientResult::kComplete;
      break;
    }
    if (StopRequested()) {
      stopped = true;
      break;
    }
    const int n = ReadDataChunk();
    // The end chunk (0) and errors (negative) both leave the loop; a stop request is checked again
    // to tell them apart.
    if (n <= 0) {
      if (StopRequested()) stopped = true;
      break;
    }
    received += n;
    task.segments.SetLive(slot_, received);
    // Flushing whenever less than one packet of room remains gives the next ReadDataChunk a full
    // slot.
    if (writer_.Room() < static_cast<int>(packetLength) && !writer_.Flush()) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    if (!seekable_) {
      // For a live stream, the segment end and total size grow with each packet.
      task.segments.SetEnd(slot_, received);
      task.totalSize = received;
    }
  }
  // The server sees the stream end before the file is finished.
  socket_.Close();
  if (!writer_.Flush()) {
    Log(kReportError, kLogFileWriteError);
    return ClientResult::kFailed;
  }
  written = received;

  if (!seekable_) {
    // A broadcast ends when the user stops it or the server ends it: either way the file is
    // finished into one that announces what was recorded.
    AsfHeaderInfo finished = info_;
    finished.videoStreamCount = 1;
    if (!FinishLiveFile(writer_, header_, finished, written, timeline_.LastSendTime())) {
      Log(kReportError, kLogFileWriteError);
    }
    // The total includes the simple index trailer, and the slot is marked as filled to that total.
    const int64_t total = written + static_cast<int64_t>(kSimpleIndexTrailerSize);
    task.totalSize = total;
    task.segments.SetSlot(slot_, total, total, total);
    task.state = kStateDownloading;
    // A live download always ends as complete; a failed finish is only logged, and the stop
    // request is cleared.
    connection_->stopRequest = 0;
    return ClientResult::kComplete;
  }
  if (stopped) return ClientResult::kStopped;
  if (result == ClientResult::kComplete) {
    task.segments.Complete(slot_);
    return ClientResult::kComplete;
  }
  return ClientResult::kFailed;
}

// Runs one attempt: binds the record, sets up the URL, login and paths, requests the stream,
// chooses the data file and hands over to Receive. The guard closes the writer and socket when the
// attempt ends.
ClientResult MmsHttpSession::Download(std::shared_ptr<ConnectionRecord> connection, int /*extra*/) {
  if (!Bind(connection)) return ClientResult::kError;
  Task& task = *task_;
  slot_ = Slot();
  // Nothing of an attempt stays open: each one asks for the stream on a new connection.
  const AttemptGuard guard(writer_, {&socket_});

  url_ = std::string(TrimBlanks(connection->Address()));
  if (url_.empty()) return ClientResult::kFailed;
  if (!SplitCurrentUrl()) return ClientResult::kError;
  const TaskTexts texts = connection->Texts();
  if (texts.login) SetLogin(texts.userName, texts.password, true);
  referrer_ = texts.referrer;
  const std::string folder(TrimBlanks(texts.saveDir));
  UrlParts parts;
  // Credentials in the URL are used only when the record has no login of its own.
  if (SplitUrl(url_, parts) == kSplitOk && !parts.user.empty() && !texts.login) {
    SetLogin(parts.user, parts.password, true);
  }
  cookie_ = connection->Cookie();
  if (folder.empty()) return ClientResult::kFailed;

  // first is true while the record still awaits file information for the task.
  const bool first = connection->infoPending.load() != 0;
  // The stream offset names the start of the packet that holds the written position.
  if (dataFilePath_.empty()) {
    dataFilePath_ = JoinStreamPath(folder, ContainedFileName(texts.fileName));
  }
  // The request asks the server to start at the packet that holds the resume position.
  streamOffset_ = static_cast<uint64_t>(AlignToPacket(task.segments.Start(slot_)));
  announcedName_.clear();
  info_.contentLength = 0;
  PrepareSocket(socket_);
  // The trailing space is part of the method, because the request line joins method and URL
  // directly.
  StepResult r = SendPlayRequest("GET ");
  if (StopRequested()) r = ClientResult::kStopped;
  if (r) return *r;

  const int64_t taskSize = task.totalSize.load();
  // A resumed seekable download whose server length differs from the task's length is refused, so
  // the parts are not mixed.
  if (!first && seekable_ && taskSize != 0 && info_.contentLength != 0 &&
      taskSize != info_.contentLength) {
    Log(kReportError, kLogLengthDiffers);
    return ClientResult::kError;
  }
  // The server's name goes to the task with the file information; the record keeps at most
  // what its field holds.
  if (!announcedName_.empty()) connection->SetFileName(FixedText<512>(announcedName_).str());
  const bool keepName = texts.keepFileName == 1;
  const bool announced = !announcedName_.empty();
  // The name chooser keeps the task's name when asked to. Otherwise it takes the file name from
  // the URL path, unless the server announced a name, and adds ".asf" when that name has no dot.
  r = ChooseDataFile(
      folder, first, info_.contentLength,
      [this, keepName, announced](const std::string& taskName) {
        if (keepName && !taskName.empty()) return taskName;
        std::string name = FileNameFromUrlPath(path_);
        if (name.empty() || announced) return taskName;
        // What is recorded is an ASF file, also when the address names none ("/live").
        if (name.find('.') == std::string::npos) name += ".asf";
        return name;
      },
      dataFilePath_);
  if (!r) {
    // CR and LF characters are removed from the chosen path.
    dataFilePath_.erase(std::remove(dataFilePath_.begin(), dataFilePath_.end(), '\r'),
                        dataFilePath_.end());
    dataFilePath_.erase(std::remove(dataFilePath_.begin(), dataFilePath_.end(), '\n'),
                        dataFilePath_.end());
    writer_.Bind(task_.get(), slot_);
    // Data goes to the path plus ".ks!", the same file AlignToPacket reads a saved header from.
    if (writer_.Open(dataFilePath_ + ".ks!", true) != 0) {
      Log(kReportError, kLogFileOpenError);
      r = ClientResult::kError;
    }
  }
  if (r) return *r;
  return Receive(first);
}

}  // namespace kestrix
