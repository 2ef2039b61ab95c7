/*
 * Drives one attempt of an RtspSession. Download binds the connection's slot; Run splits the URL,
 * connects and negotiates, then hands over to PrepareOutput and the receive loops. Negotiate picks
 * the flavour from the Server header of the OPTIONS answer. The Real or Windows Media path then
 * authenticates, reads the description and sets the streams up. It leaves the values the receive
 * half works from: headerLength_, averageRate_, contentLength_, live_ and the scanner's frame
 * limit. Requests go out through SendLines and answers come back through ReadResponse, which
 * advances cseq_ once per answer so each request carries the next number.
 */
#include "streaming/rtsp_session.h"

#include <cstdio>
#include <cstdlib>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/url.h"
#include "core/xml_document.h"
#include "net/attempt_guard.h"
#include "net/auth.h"
#include "net/http_client.h"
#include "net/proxy_connector.h"
#include "streaming/real_description.h"

namespace kestrix {

namespace {

constexpr const char* kRealUserAgent =
    "User-Agent: RealMedia Player (HelixDNAClient)/10.0.0.0 (win32)";
constexpr const char* kRealClientId =
    "ClientID: WinNT_5.0_6.0.12.687_RealPlayer_plus32_RN30PD_en-US_UNK_axembed";
constexpr const char* kWmUserAgent =
    "User-Agent: WMPlayer/9.0.0.3250 guid/3300AD50-2C39-46C0-AE0A-AD9DA0B26FB1";
constexpr const char* kAcceptCharset = "Accept-Charset: UTF-8, *;q=0.1";
constexpr const char* kLogBadAsfHeader = "ASF header unusable!";
constexpr std::size_t kMaxSmilText = 256 * 1024;
constexpr int kMaxResponseLines = 256;

// Fills a printf format that holds one %s, in a buffer sized for the format, the value and 16 more
// bytes.
std::string Format(const char* format, const std::string& value) {
  std::string out(std::string_view(format).size() + value.size() + 16, '\0');
  const int n = std::snprintf(out.data(), out.size(), format, value.c_str());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The "src" of the first "video" element below the cursor's main element, at any depth.
std::string FindVideoSource(XmlDocument& doc, int depth) {
  // Depth past 32 ends that branch, which bounds the recursion. Each entered child is left again,
  // so the cursor is back among the siblings before the next FindNextChild. A child that cannot be
  // entered ends the whole search empty.
  if (depth > 32) return {};
  while (doc.FindNextChild()) {
    if (doc.GetChildTagName() == "video") return doc.GetChildAttribute("src");
    if (!doc.EnterChild()) return {};
    std::string found = FindVideoSource(doc, depth + 1);
    doc.LeaveElement();
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

RtspSession::RtspSession(int32_t dataBufferKb) : ProtocolClient(dataBufferKb) {}

RtspSession::~RtspSession() = default;

// Reports the line and, when both exist, tells the sink that the connection has a new log line.
void RtspSession::Log(int32_t kind, std::string_view text) {
  Report(kind, text, false);
  if (sink_ && connection_) sink_->PostLogLine(connection_);
}

bool RtspSession::SplitCurrentUrl() {
  UrlParts parts;
  if (SplitUrl(url_, parts) != kSplitOk || parts.host.empty()) return false;
  if (parts.port < 0 || parts.port > 65535) return false;
  host_ = parts.host;
  port_ = parts.port == 0 ? kRtspDefaultPort : parts.port;
  path_ = parts.path.empty() ? "/" : parts.path;
  if (!parts.user.empty() && !login_) SetLogin(parts.user, parts.password, true);
  requestUrl_ = RtspRequestUrl(UrlHost(host_), port_, path_);
  return true;
}

// Logs each line, ends it with CRLF and the request with a blank line, and returns false unless
// the one Send took every byte.
bool RtspSession::SendLines(const std::vector<std::string>& lines) {
  std::string request;
  for (const std::string& line : lines) {
    Log(kReportCommand, line);
    request += line;
    request += "\r\n";
  }
  request += "\r\n";
  SocketStatus status = SocketStatus::Ok;
  const int sent = socket_.Send(request.data(), static_cast<int>(request.size()), status);
  return sent == static_cast<int>(request.size());
}

// Reads header lines up to the empty one into response_. A stop gives kStopped; a socket error or
// more than kMaxResponseLines lines gives kFailed. Callers read the body by Content-Length, and
// each answer advances cseq_.
StepResult RtspSession::ReadResponse() {
  response_.clear();
  char line[kLineCapacity];
  for (int count = 0;; ++count) {
    if (StopRequested()) return ClientResult::kStopped;
    SocketStatus status = SocketStatus::Ok;
    const int n = socket_.ReadLine(line, kLineCapacity, status);
    if (status != SocketStatus::Ok || count > kMaxResponseLines) return ClientResult::kFailed;
    const std::string_view text(line, static_cast<std::size_t>(n));
    if (text == "\r\n" || text == "\n") break;
    Log(kReportReply, text);
    response_ += text;
  }
  ++cseq_;
  status_ = RtspStatusCode(response_);
  return kGoOn;
}

// Zero or negative lengths need no read, and lengths beyond kMaxDescribeBody fail. True only when
// a single Receive returned all the bytes.
bool RtspSession::ReadBody(int64_t length, std::string& body) {
  body.clear();
  if (length <= 0) return true;
  if (length > kMaxDescribeBody) return false;
  body.resize(static_cast<std::size_t>(length));
  SocketStatus status = SocketStatus::Ok;
  const int got = socket_.Receive(body.data(), static_cast<int>(length), status);
  return got == length;
}

StepResult RtspSession::Exchange(const std::vector<std::string>& lines) {
  if (StopRequested()) return ClientResult::kStopped;
  if (!SendLines(lines)) return ClientResult::kError;
  return ReadResponse();
}

StepResult RtspSession::Negotiate() {
  // Each round starts again at CSeq 1 with no auth line. Another round runs only when the Real
  // path found a relative SMIL source and set renegotiate_; the socket is then replaced and
  // reconnected. Running out of rounds gives kError.
  for (int round = 0; round < kMaxNegotiations; ++round) {
    cseq_ = 1;
    authLine_.clear();
    const StepResult r = Exchange(
        {"OPTIONS rtsp://" + UrlHost(host_) + ":" + std::to_string(port_) + " RTSP/1.0",
         "CSeq: " + std::to_string(cseq_), kRealUserAgent,
         "GUID: 00000000-0000-0000-0000-000000000000", kRealClientId, "Pragma: initiate-session"});
    if (r) return r;
    server_ = RtspHeaderValue(response_, "Server");
    // Any Server value containing "WMServer" means Windows Media; every other value is treated as
    // Real.
    flavour_ = server_.find("WMServer") != std::string::npos ? kFlavourWindowsMedia : kFlavourReal;
    if (flavour_ == kFlavourWindowsMedia) return NegotiateWm();
    renegotiate_ = false;
    const StepResult real = NegotiateReal(response_);
    if (real || !renegotiate_) return real;
    // A relative SMIL source: the whole negotiation again on the new address.
    socket_.Close();
    socket_.Create();
    const ProxyConnectResult connected = ConnectVia(*this, socket_, host_, port_, true);
    if (connected != ProxyConnectResult::kConnected) return AsClientResult(connected);
  }
  return ClientResult::kError;
}

// Sends DESCRIBE, answers 401s with the scheme the server names, then reads the description. The
// Session value from OPTIONS is used until the answer's ETag replaces it for the SETUPs.
StepResult RtspSession::NegotiateReal(const std::string& options) {
  session_ = RtspHeaderValue(options, "Session");
  if (login_) authLine_ = BasicAuthLine(false, user_, password_);
  std::string wwwAuth;
  for (int retries = 0;; ++retries) {
    std::vector<std::string> lines = {std::string("DESCRIBE ") + requestUrl_ + " RTSP/1.0",
                                      "CSeq: " + std::to_string(cseq_)};
    if (!authLine_.empty()) lines.push_back(authLine_.substr(0, authLine_.size() - 2));
    lines.insert(lines.end(),
                 {"Accept: application/sdp", "Session: " + session_, "Bandwidth: 10485800",
                  "SupportsMaximumASMBandwidth: 1", "RegionData: 0", kRealClientId,
                  "Require: com.real.retain-entity-for-setup"});
    if (const StepResult r = Exchange(lines)) return r;
    // The loop goes on only for a 401 with a login and fewer than two retries. RN5 sets retries to
    // 1, so the ++ leaves one further attempt. For NTLM, a challenge text under 9 characters asks
    // for the negotiate message; a longer one carries the challenge after "NTLM " and is answered
    // with the authenticate message. So a whole NTLM exchange fits in the two retries.
    if (status_ != 401 || retries >= 2 || !login_) break;
    wwwAuth = RtspHeaderValue(response_, "WWW-Authenticate");
    // A 401 may carry a body; it is not part of the next answer.
    std::string ignored;
    if (!ReadBody(RtspContentLength(response_), ignored)) return ClientResult::kFailed;
    if (wwwAuth.rfind("RN5", 0) == 0) {
      authLine_ = Rn5AuthorizationLine(wwwAuth, user_, password_);
      retries = 1;  // no further retry after RN5
    } else if (wwwAuth.rfind("NTLM", 0) == 0) {
      if (wwwAuth.size() < 9) {
        authLine_ = NtlmNegotiateLine(false);
      } else {
        NtlmChallenge challenge;
        if (!NtlmReadChallenge(std::string_view(wwwAuth).substr(5), challenge)) break;
        authLine_ =
            NtlmAuthenticateLine(false, user_, password_, challenge.challenge, challenge.flags);
      }
    } else {
      break;
    }
  }
  if (status_ != 200) return ClientResult::kError;
  int64_t length = RtspContentLength(response_);
  // A missing Content-Length is logged and read as no body.
  if (length < 0) {
    Log(kReportError, kLogNoContentLength);
    length = 0;
  }
  std::string body;
  if (!ReadBody(length, body)) return ClientResult::kError;
  session_ = RtspHeaderValue(response_, "ETag");

  std::optional<StreamDescription> description = ParseDescription(body);
  if (description) {
    real_ = BuildRealHeader(*description, Options().GetOptionNumber(Option::kBandLimitWidth));
  } else {
    real_.reset();
  }
  // Without a usable description, a Location header redirects the connection; otherwise
  // SmilFallback looks for a SMIL document in the stream.
  if (!real_) {
    const std::string location = RtspHeaderValue(response_, "Location");
    if (!location.empty()) {
      Log(kReportError, Format(kLogRtspRedirected, location));
      connection_->SetAddress(location);
      return ClientResult::kRedirectRtsp;
    }
    return SmilFallback();
  }
  return SetupReal();
}

// contentLength_ is the duration times maxBitRate over 8000, so 60,000 at 400,000 gives 3,000,000
// bytes, and averageRate_ is the header's maximum bit rate. Each stream then gets a SETUP, the
// first with If-Match on the ETag and the rest with the Session, followed by a SET_PARAMETER
// subscription. Any answer other than 200 gives kError.
StepResult RtspSession::SetupReal() {
  const RealMediaHeader& h = real_->header;
  live_ = real_->live;
  headerLength_ = static_cast<uint32_t>(SerializeRealHeader(h).size());
  averageRate_ = h.maxBitRate;
  maxPacketSize_ = h.maxPacketSize;
  contentLength_ = static_cast<int64_t>(h.duration) * averageRate_ / 8000;
  // Frames may be up to 64 bytes longer than the largest packet.
  scanner_.SetMaxFrame(static_cast<std::size_t>(maxPacketSize_) + 64);
  char text[160];
  std::snprintf(text, sizeof text, "Average bitrate:%d Max bitrate:%d",
                static_cast<int>(h.avgBitRate), static_cast<int>(h.maxBitRate));
  Log(kReportState, text);
  std::snprintf(text, sizeof text, "Average packet size:%d Max packet size:%d",
                static_cast<int>(h.avgPacketSize), static_cast<int>(h.maxPacketSize));
  Log(kReportState, text);
  if (live_) {
    std::snprintf(text, sizeof text, "Media stream count:%d  Realtime live media",
                  static_cast<int>(h.streamCount));
  } else {
    std::snprintf(text, sizeof text, "Media stream count:%d Media time length:%d",
                  static_cast<int>(h.streamCount), static_cast<int>(h.duration));
  }
  Log(kReportState, text);
  if (task_ && live_) {
    task_->sizeUnknown = 1;
  }
  for (const RealMediaStream& m : h.streams) {
    const StepResult r =
        Exchange({std::string("SETUP ") + requestUrl_ + "/streamid=" + std::to_string(m.number) +
                      " RTSP/1.0",
                  "CSeq: " + std::to_string(cseq_), "Transport: x-pn-tng/tcp;mode=play",
                  (m.number == 0 ? "If-Match: " : "Session: ") + session_});
    if (r) return r;
    if (status_ != 200) return ClientResult::kError;
  }
  const StepResult r =
      Exchange({std::string("SET_PARAMETER ") + requestUrl_ + " RTSP/1.0",
                "CSeq: " + std::to_string(cseq_), real_->subscription, "Session: " + session_});
  if (r) return r;
  lastKeepAlive_ = std::chrono::steady_clock::now();
  if (status_ != 200) return ClientResult::kError;
  return kGoOn;
}

StepResult RtspSession::SmilFallback() {
  StepResult r = Exchange({std::string("SETUP ") + requestUrl_ + "/streamid=0 RTSP/1.0",
                           "CSeq: " + std::to_string(cseq_), "Transport: x-pn-tng/tcp;mode=play",
                           "If-Match: " + session_});
  if (!r) {
    r = Exchange({std::string("SET_PARAMETER ") + requestUrl_ + " RTSP/1.0",
                  "CSeq: " + std::to_string(cseq_), "Subscribe: stream=0;rule=0",
                  "Session: " + session_});
  }
  if (!r) r = SendPlay(0);
  if (r) return r;
  maxPacketSize_ = 65535;
  scanner_.SetMaxFrame(65535);
  std::string text;
  std::size_t begin = std::string::npos;
  std::size_t end = std::string::npos;
  while (end == std::string::npos && text.size() < kMaxSmilText) {
    const int got = NextFrame();
    if (got <= 0) break;
    const RealFrame f = ParseRealFrame(frame_, maxPacketSize_);
    if (f.kind == RealFrame::Kind::EndOfStream) break;
    if (f.kind != RealFrame::Kind::Media) continue;
    text.append(frame_, f.payloadOffset, f.payloadLength);
    begin = text.find("<smil");
    if (begin != std::string::npos) end = text.find("/smil>", begin);
  }
  SendTeardown();
  if (begin == std::string::npos || end == std::string::npos) return ClientResult::kError;
  // end + 6 keeps the closing "/smil>", and escaped quotes lose their backslash before parsing.
  std::string smil = text.substr(begin, end + 6 - begin);
  for (std::size_t at = 0; (at = smil.find("\\\"", at)) != std::string::npos;) smil.erase(at, 1);
  XmlDocument doc;
  if (!doc.ParseText(smil) || !doc.FindNextElement("smil") || !doc.FindNextChild("body") ||
      !doc.EnterChild()) {
    return ClientResult::kError;
  }
  const std::string src = FindVideoSource(doc, 0);
  if (src.empty()) return ClientResult::kError;
  if (src.find("://") != std::string::npos) {
    connection_->SetAddress(src);
    return ClientResult::kRedirectRtsp;
  }
  if (src.front() == '/') return ClientResult::kError;
  const std::size_t slash = url_.rfind('/');
  url_ = url_.substr(0, slash + 1) + src;
  if (!SplitCurrentUrl()) return ClientResult::kError;
  // The file name follows the new path unless the task keeps its name.
  if (connection_->Texts().keepFileName != 1) {
    connection_->SetFileName(ContainedFileName(FileNameFromUrlPath(path_)));
  }
  connection_->SetAddress(url_);
  renegotiate_ = true;
  return kGoOn;
}

// Clears the end-of-stream flag and restarts the keep-alive clock before PLAY, so a notice from an
// earlier play cannot end this one. Windows Media also sends the playlist id from DESCRIBE and its
// streaming headers.
StepResult RtspSession::SendPlay(int64_t startMs) {
  endOfStream_ = false;
  lastKeepAlive_ = std::chrono::steady_clock::now();
  std::vector<std::string> lines = {std::string("PLAY ") + requestUrl_ + " RTSP/1.0",
                                    "CSeq: " + std::to_string(cseq_), "Session: " + session_};
  if (flavour_ == kFlavourWindowsMedia) lines.push_back(kAcceptCharset);
  lines.push_back("Range: " + NptRange(startMs));
  if (flavour_ == kFlavourWindowsMedia) {
    lines.insert(lines.end(),
                 {"X-Playlist-Seek-Id: " + std::to_string(playlistGenId_), "Speed: 5.000",
                  "Bandwidth: 10485800",
                  "X-Accelerate-Streaming: AccelDuration=1000000;AccelBandwidth=10485800"});
  }
  return Exchange(lines);
}

// Takes the ASF header from the base64 text after "base64," up to the next CRLF or the body's end.
// The decoded header must fit kAsfHeaderCapacity and hold at least the header and data object
// heads. Its packet length must be 1 to 65535. The sizes and the live flag then come from it, and
// SetupWm follows.
StepResult RtspSession::NegotiateWm() {
  std::vector<std::string> lines = {std::string("DESCRIBE ") + requestUrl_ + " RTSP/1.0",
                                    "CSeq: " + std::to_string(cseq_)};
  if (login_) {
    const std::string basic = BasicAuthLine(false, user_, password_);
    lines.push_back(basic.substr(0, basic.size() - 2));
  }
  lines.insert(lines.end(),
               {kWmUserAgent, "X-Accept-Authentication: Negotiate, NTLM, Digest, Basic"});
  if (const StepResult r = Exchange(lines)) return r;
  if (status_ != 200) return ClientResult::kError;
  // A missing X-Playlist-Gen-Id reads as 0.
  playlistGenId_ = std::atoi(RtspHeaderValue(response_, "X-Playlist-Gen-Id").c_str());
  int64_t length = RtspContentLength(response_);
  if (length < 0) {
    Log(kReportError, kLogNoContentLength);
    length = 0;
  }
  std::string body;
  if (!ReadBody(length, body)) return ClientResult::kError;
  const std::size_t at = body.find("base64,");
  if (at == std::string::npos) {
    Log(kReportError, kLogBadAsfHeader);
    return ClientResult::kError;
  }
  const std::size_t from = at + 7;
  const std::size_t end = body.find("\r\n", from);
  std::optional<std::string> header = Base64Decode(
      std::string_view(body).substr(from, end == std::string::npos ? end : end - from));
  if (!header || header->size() > kAsfHeaderCapacity ||
      header->size() < kAsfHeaderObjectHeadSize + kAsfDataObjectHeadSize) {
    Log(kReportError, kLogBadAsfHeader);
    return ClientResult::kError;
  }
  asfHeader_.assign(header->begin(), header->end());
  asf_ = AsfHeaderInfo{};
  std::vector<AsfLogLine> log;
  InterpretHeader(AsfVariant::RtspWm, asfHeader_, asf_, log);
  for (const AsfLogLine& line : log) Log(line.kind, line.text);
  if (asf_.packetLength == 0 || asf_.packetLength > 65535) {
    Log(kReportError, kLogBadAsfHeader);
    return ClientResult::kError;
  }
  headerLength_ = static_cast<uint32_t>(asfHeader_.size());
  averageRate_ = asf_.averageRate;
  contentLength_ = asf_.contentLength;
  live_ = asf_.live;
  if (task_ && live_) task_->sizeUnknown = 1;
  // RTP head, ASF payload head, relative time and the packet.
  scanner_.SetMaxFrame(12 + 4 + 4 + static_cast<std::size_t>(asf_.packetLength));
  return SetupWm();
}

// The first SETUP uses interleaved channels 0-1 and returns the session id and its timeout, which
// becomes keepAliveMs_. With two or more streams, /video follows on channels 2-3; NextFrame skips
// the odd channel of each pair.
StepResult RtspSession::SetupWm() {
  // A single stream is set up under its own kind: a video-only file has no audio stream.
  const bool videoOnly = asf_.streamCount < 2 && asf_.videoStreamCount > 0;
  StepResult r = Exchange(
      {std::string("SETUP ") + requestUrl_ + (videoOnly ? "/video" : "/audio") + " RTSP/1.0",
       "Referer: " + requestUrl_, kWmUserAgent, "CSeq: " + std::to_string(cseq_),
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY",
       "X-Playlist-Gen-Id: " + std::to_string(playlistGenId_)});
  if (r) return r;
  if (status_ != 200) return ClientResult::kError;
  const RtspSessionValue session = ParseRtspSession(RtspHeaderValue(response_, "Session"));
  session_ = session.id;
  if (session.timeoutMs > 0) keepAliveMs_ = session.timeoutMs;
  lastKeepAlive_ = std::chrono::steady_clock::now();
  if (asf_.streamCount < 2) return kGoOn;
  std::vector<std::string> lines = {std::string("SETUP ") + requestUrl_ + "/video RTSP/1.0",
                                    "Referer: " + connection_->Address(),
                                    kWmUserAgent,
                                    "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=PLAY",
                                    kAcceptCharset,
                                    "CSeq: " + std::to_string(cseq_)};
  if (!session_.empty()) lines.push_back("Session: " + session_);
  lines.push_back("X-Playlist-Gen-Id: " + std::to_string(playlistGenId_));
  r = Exchange(lines);
  if (r) return r;
  if (status_ != 200) return ClientResult::kError;
  return kGoOn;
}

// Sends GET_PARAMETER once WmKeepAliveDueMs of the timeout has passed; NextFrame takes the answer.
void RtspSession::KeepAliveWm() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastKeepAlive_ < std::chrono::milliseconds(WmKeepAliveDueMs(keepAliveMs_))) return;
  lastKeepAlive_ = now;
  SendLines({std::string("GET_PARAMETER ") + requestUrl_ + " RTSP/1.0", "Session: " + session_,
             "CSeq: " + std::to_string(cseq_)});
}

void RtspSession::SendTeardown() {
  if (!socket_.IsOpen()) return;
  // The answer is not waited for: media may still be queued ahead of it.
  SendLines({std::string("TEARDOWN ") + requestUrl_ + " RTSP/1.0", "CSeq: " + std::to_string(cseq_),
             "Session: " + session_});
  // No ReadResponse follows, so the number is advanced here.
  ++cseq_;
}

// Logs any Alert, notes a Windows Media end-of-stream notice and answers every server request with
// 451 under the next CSeq. Returns -1 when the answer is not sent whole.
int RtspSession::AnswerServerRequest(std::string_view head) {
  const std::string alert = RtspHeaderValue(head, "Alert");
  if (!alert.empty()) Log(kReportReply, "Alert: " + alert);
  if (flavour_ == kFlavourWindowsMedia && head.find("End-of-Stream Reached") != std::string::npos) {
    endOfStream_ = true;
  }
  ++cseq_;
  const std::string answer =
      "RTSP/1.0 451 Parameter Not Understood\r\nCSeq: " + std::to_string(cseq_) + "\r\n\r\n";
  SocketStatus status = SocketStatus::Ok;
  const int sent = socket_.Send(answer.data(), static_cast<int>(answer.size()), status);
  return sent == static_cast<int>(answer.size()) ? 0 : -1;
}

ClientResult RtspSession::Download(std::shared_ptr<ConnectionRecord> connection, int extra) {
  (void)extra;
  // The index picks the task's segment slot, so it must lie in 0 to kMaxSegments - 1.
  if (!connection || !connection->task) return ClientResult::kError;
  if (connection->index < 0 || connection->index >= kMaxSegments) return ClientResult::kError;
  SetRecords(connection, connection->task);
  slot_ = connection->index;
  writer_.Bind(task_.get(), slot_);
  // Nothing of an attempt stays open after it: a complete one has sent its TEARDOWN already.
  AttemptGuard guard(writer_, {&socket_});
  // The block file goes first: its merges write into the data file.
  struct CloseBlocks {
    BlockFiles& files;
    ~CloseBlocks() { files.Close(); }
  } closeBlocks{blocks_};
  return Run();
}

// Takes the address and login from the connection record. A later start whose slot is already
// fully fetched returns kComplete without connecting. Otherwise it connects, negotiates, prepares
// the output and receives live or in blocks.
ClientResult RtspSession::Run() {
  Task& task = *task_;
  url_ = connection_->Address();
  if (const TaskTexts texts = connection_->Texts(); texts.login) {
    SetLogin(texts.userName, texts.password, true);
  }
  if (!SplitCurrentUrl()) {
    Log(kReportError, kLogUrlNotCurrent);
    return ClientResult::kError;
  }
  const bool first = connection_->infoPending.load() != 0;
  if (!first && task.segments.Start(slot_) == task.segments.End(slot_) &&
      task.segments.End(slot_) != 0) {
    return ClientResult::kComplete;
  }
  // Every attempt negotiates on a connection of its own (the guard in Download closes it).
  PrepareSocket(socket_);
  // Bytes left from an earlier attempt must not be scanned on this connection.
  input_.clear();
  if (socket_.Create() < 0) return ClientResult::kFailed;
  const ProxyConnectResult connected = ConnectVia(*this, socket_, host_, port_, true);
  const StepResult r =
      connected == ProxyConnectResult::kConnected ? Negotiate() : AsClientResult(connected);
  if (r) return *r;
  if (const StepResult prepared = PrepareOutput()) return *prepared;
  return live_ ? ReceiveLive() : ReceiveBlocks();
}

}  // namespace kestrix
