#include "net/ftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/connection_record.h"
#include "core/segment_table.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "net/attempt_guard.h"
#include "net/auth.h"
#include "net/ftp_reply.h"
#include "net/http_client.h"
#include "net/http_response.h"
#include "net/peer_answer.h"
#include "net/proxy_connector.h"
#include "platform/disk_space.h"

namespace kestrix {
namespace {

constexpr const char* kDataFileExtension = ".ks!";
// Wait on the stop event while the speed limiter grants nothing.
constexpr int kAllowanceWaitMs = 10;

constexpr int kCodeStopped = 2;
constexpr int kCodeBroken = 4;

std::string TrimLeft(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return std::string(text.substr(at));
}

std::string Trim(std::string_view text) {
  std::string out = TrimLeft(text);
  while (!out.empty() &&
         (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n')) {
    out.pop_back();
  }
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder;
  return folder + "/";
}

}  // namespace

std::string FtpStartPositionText(int64_t start, int64_t end) {
  char text[96];
  std::snprintf(text, sizeof text, "Start position:%lld, end position:%lld",
                static_cast<long long>(start), static_cast<long long>(end));
  return text;
}

std::string FtpDiskSpaceText(int64_t required, int64_t available) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %lld bytes needed, %lld free.", kFtpLogNoDiskSpace,
                static_cast<long long>(required), static_cast<long long>(available));
  return text;
}

FtpClient::FtpClient(int32_t dataBufferKb) : ProtocolClient(dataBufferKb) {}

FtpClient::~FtpClient() = default;

void FtpClient::SetFtpLogin(const std::string& user, const std::string& password) {
  configuredUser_ = user;
  configuredPassword_ = user.empty() ? std::string() : password;
}

// ---- control connection ---------------------------------------------------------------------

int FtpClient::SendCommand(std::string_view text) {
  Report(kReportCommand, LoggedCommand(text), true);
  std::string wire(text);
  wire += "\r\n";
  SocketStatus status = SocketStatus::Ok;
  const int sent = control_.Send(wire.data(), static_cast<int>(wire.size()), status);
  return sent < static_cast<int>(wire.size()) ? kCodeBroken : 0;
}

int FtpClient::ReadReply() {
  FtpReplyReader reader;
  return ReadReplyWith(reader);
}

int FtpClient::ReadReplyWith(FtpReplyReader& reader) {
  std::size_t logged = 0;
  for (;;) {
    if (StopRequested()) return kCodeStopped;
    const bool continuation = reader.ExpectsContinuation();
    if (continuation) control_.SetReceiveTimeout(kFtpContinuationTimeoutMs);
    char line[kFtpReplyCapacity];
    SocketStatus status = SocketStatus::Ok;
    const int n = control_.ReadLine(line, kFtpReplyCapacity, status);
    if (continuation) control_.SetReceiveTimeout(ReceiveTimeout());
    lastStatus_ = status;
    if (status != SocketStatus::Ok) {
      // The socket closed itself; the next call connects and logs in again.
      controlAddress_.clear();
      return kCodeBroken;
    }
    reader.Feed(std::string_view(line, static_cast<std::size_t>(n)));
    for (; logged < reader.Lines().size(); ++logged) {
      const std::string& text = reader.Lines()[logged];
      if (text.rfind("226", 0) == 0) transferComplete_ = true;
      Report(kReportReply, text, true);
    }
    if (reader.State() == FtpReplyState::Failed) {
      // A line that is no reply: whatever follows cannot be matched to our commands.
      control_.Close();
      controlAddress_.clear();
      return kCodeBroken;
    }
    if (reader.State() == FtpReplyState::Complete) break;
  }
  if (reader.DataPort()) dataPort_ = *reader.DataPort();
  const int code = reader.Code();
  // A preliminary reply (1xx) is followed by the final reply of the same command, which may
  // already be buffered: only after a final reply is the rest dropped.
  if (code < 100 || code >= 200) control_.ReadPlain(nullptr, 0);
  return code;
}

int FtpClient::SendAndRead(std::string_view text) {
  if (SendCommand(text) != 0) {
    control_.Close();
    controlAddress_.clear();
    return kCodeBroken;
  }
  return ReadReply();
}

void FtpClient::CloseData() {
  data_.Close();
  listen_.Close();
}

void FtpClient::CloseAll() {
  CloseData();
  control_.Close();
  controlAddress_.clear();
}

StepResult FtpClient::ConnectAndLogin(const std::string& address) {
  if (address.empty()) return ClientResult::kFailed;
  url_ = DecodeUrlText(address);
  if (url_.empty()) return ClientResult::kFailed;
  // The raw address is split, and each part decoded on its own: an escaped "@", ":" or "/"
  // inside a user, a password or a file name must not move the boundaries between them.
  if (SplitUrl(address, parts_) != kSplitOk || parts_.host.empty()) {
    ReportState(kFtpLogBadUrl);
    return ClientResult::kError;
  }
  host_ = parts_.host;
  port_ = parts_.port == 0 ? 21 : parts_.port;
  path_ = PercentDecode(parts_.path);

  // Login: the task's own, then the one written into the address, then the one the worker
  // configured, then anonymous. The task's own belongs to the server of the task's address:
  // a server a redirect names never gets it.
  const TaskTexts texts = connection_->Texts();
  const bool taskServer = texts.url.empty() || LoginBelongsTo(texts.url, address);
  if (texts.login != 0 && !texts.userName.empty() && taskServer) {
    loginUser_ = texts.userName;
    loginPassword_ = texts.password;
  } else if (!parts_.user.empty()) {
    loginUser_ = PercentDecode(parts_.user);
    loginPassword_ = PercentDecode(parts_.password);
  } else if (!configuredUser_.empty()) {
    loginUser_ = configuredUser_;
    loginPassword_ = configuredPassword_;
  } else if (!connection_->User().empty()) {
    loginUser_ = connection_->User();
    loginPassword_ = connection_->Pass();
  } else {
    loginUser_ = "anonymous";
    loginPassword_ = anonymousMail_;
    if (loginPassword_.empty()) {
      loginPassword_ = Options().GetOptionString(Option::kFtpAnonymousMail);
    }
    if (loginPassword_.empty()) loginPassword_ = kDefaultFtpAnonymousMail;
  }
  // A decoded "%0D%0A" would end the command it is sent in and make the rest a command of its
  // own ("DELE ..."). No form of such a name can be asked for, so it is refused before the
  // server hears anything, and for good: every retry would meet the same bytes.
  if (HoldsLineBreakOrNul(path_) || HoldsLineBreakOrNul(loginUser_) ||
      HoldsLineBreakOrNul(loginPassword_)) {
    ReportError(kFtpLogLineBreak);
    return ClientResult::kError;
  }

  if (control_.Create() < 0) return ClientResult::kFailed;
  // A server that never answered for the whole connect time-out is an error, as it is for
  // HTTP: counted as a mere failure it would be tried again a hundred times, one connect
  // time-out each, hours for an address with a typing error. A refusal comes at once and is
  // tried again after the retry delay.
  if (const ProxyConnectResult connected = ConnectVia(*this, control_, host_, port_, true);
      connected != ProxyConnectResult::kConnected) {
    CloseAll();
    return AsClientResult(connected);
  }
  FtpReplyReader greeting;
  if (ReadReplyWith(greeting) != 220) {
    CloseAll();
    if (StopRequested()) return ClientResult::kStopped;
    // A peer whose first line is no FTP reply speaks another protocol, and will again.
    if (greeting.State() == FtpReplyState::Failed && !greeting.LastLine().empty()) {
      ReportError(ForeignAnswerText("FTP", greeting.LastLine()));
      return ClientResult::kError;
    }
    if (greeting.Lines().empty()) ReportError(NoAnswerText(lastStatus_, ReceiveTimeout()));
    return ClientResult::kFailed;
  }
  const int login = Login();
  if (login != 1) {
    CloseAll();
    return login == 0 ? ClientResult::kError : ClientResult::kFailed;
  }
  controlAddress_ = address;
  transferMode_ = 2;
  ReportState(kFtpLogLoginOk);
  return kGoOn;
}

// 1 logged in; 0 refused (an error); -1 failed (worth a retry).
int FtpClient::Login() {
  const int user = SendAndRead("USER " + loginUser_);
  if (user == 230) return 1;
  if (user == 331) {
    const int pass = SendAndRead("PASS " + loginPassword_);
    if (pass == 230) return 1;
    if (pass == 530) {
      ReportError(kFtpLogBadPassword);
      return 0;
    }
    if (pass < 100) return -1;
    ReportError(kFtpLogOddPass);
    return -1;
  }
  if (user == 530) {
    ReportError(kFtpLogUserDenied);
    return 0;
  }
  if (user == 421) return -1;
  // A connection that broke or a stop is no answer of the server's: worth a retry.
  if (user < 100) return -1;
  ReportError(kFtpLogOddUser);
  return 0;
}

bool FtpClient::RestTest(int64_t offset) {
  int code = SendAndRead("REST " + std::to_string(offset));
  if (code < 100) return false;
  resume_ = code == 350 || code == 501;
  if (!resume_) {
    // Such a server still sends the whole file from its first byte, as an HTTP server without
    // ranges does: one connection fetches it, and a broken transfer starts over.
    ReportState(kFtpLogCannotResume);
    return true;
  }
  ReportState(kFtpLogCanResume);
  code = SendAndRead("REST 0");
  return code == 350 || code == 501;
}

// Servers differ in whether they take a path from the root or from the login folder. Only the
// leading "/" is ever dropped, and only once: a name is never cut any further.
bool FtpClient::DropLeadingSlash() {
  if (path_.empty() || path_.front() != '/') return false;
  path_.erase(0, 1);
  return true;
}

StepResult FtpClient::FirstConnectionQueries(bool& typeSent) {
  sizeKnown_ = true;
  if (!RestTest(100)) return ClientResult::kFailed;

  FtpReplyReader dateReader;
  // The date's outcome is not needed to go on.
  if (SendCommand("MDTM " + path_) == 0) {
    int code = ReadReplyWith(dateReader);
    if (code == 550 && DropLeadingSlash()) {
      dateReader = FtpReplyReader();
      code = SendCommand("MDTM " + path_) == 0 ? ReadReplyWith(dateReader) : kCodeBroken;
    }
    remoteMdtm_.clear();
    if (code == 213) {
      remoteMdtm_ = MdtmText(dateReader.LastLine());
      const std::optional<int64_t> when = ParseMdtmReply(dateReader.LastLine());
      if (when && *when >= 0 && *when <= INT32_MAX) {
        task_->remoteFileTime = static_cast<int32_t>(*when);
      }
    }
  }
  if (!control_.IsOpen()) return ClientResult::kFailed;

  if (SendAndRead("TYPE I") != 200) return ClientResult::kFailed;
  transferMode_ = 1;
  typeSent = true;

  FtpReplyReader sizeReader;
  if (SendCommand("SIZE " + path_) != 0) return ClientResult::kFailed;
  int code = ReadReplyWith(sizeReader);
  if (code == 550 && DropLeadingSlash()) {
    sizeReader = FtpReplyReader();
    if (SendCommand("SIZE " + path_) != 0) return ClientResult::kFailed;
    code = ReadReplyWith(sizeReader);
  }
  // The file is not there under either form of its path: asking again would get the same.
  if (code == 550) {
    ReportError(kFtpLogNoSuchFile);
    return ClientResult::kError;
  }
  if (code < 100) return ClientResult::kFailed;
  if (code >= 500) {
    // A server without SIZE: the file's end is where its data connection closes with 226.
    ReportState(kLogSizeUnknown);
    sizeKnown_ = false;
    remoteSize_ = 0;
    return kGoOn;
  }
  if (code != 213) return ClientResult::kFailed;
  const std::optional<int64_t> size = ParseSizeReply(sizeReader.LastLine());
  if (!size) return ClientResult::kFailed;
  remoteSize_ = *size;
  return kGoOn;
}

FileValidators FtpClient::AnswerValidators() const {
  FileValidators v;
  v.mdtm = remoteMdtm_;
  v.size = remoteSize_;
  return v;
}

// Saved bytes of another version of the file must not be continued: the task is fetched
// again from zero into its own data file, with the new size.
void FtpClient::StartOverWhenChanged(Task& task, int slot) {
  const int64_t total = task.totalSize.load();
  if (total == 0) return;
  FileValidators kept = connection_->Texts().validators;
  // A task that knew no validators yet still knows its size.
  if (kept.size < 0) kept.size = total;
  const std::string change = ValidatorChange(kept, AnswerValidators());
  if (change.empty()) return;
  ReportState(VersionChangedText(change));
  task.ResetToSingleSegment();
  task.totalSize = remoteSize_;
  task.segments.SetEnd(slot, remoteSize_);
}

int FtpClient::PreparePort() {
  // The server connects back to the address of our end of the control connection, so the
  // listening socket is of its family.
  const std::optional<SocketEndpoint> control = control_.LocalEndpoint();
  if (!control) return -1;
  if (listen_.Create(control->address.family) < 0) return -1;
  if (listen_.BindAny(0) != 0) {
    ReportError(kFtpLogBindError);
    listen_.Close();
    return -1;
  }
  const std::optional<SocketEndpoint> self = listen_.LocalEndpoint();
  if (!self || listen_.Listen(1) != 0) {
    listen_.Close();
    return -1;
  }
  // PORT carries IPv4 addresses only; EPRT (RFC 2428) carries both.
  const std::string command = control->address.IsV6() ? EprtCommand(control->address, self->port)
                                                      : PortCommand(control->address, self->port);
  if (SendAndRead(command) != 200) return -1;
  return 0;
}

bool FtpClient::ControlIsIpv6() const {
  if (std::optional<NetAddress> literal = NetAddress::FromText(host_)) return literal->IsV6();
  const std::optional<SocketEndpoint> peer = control_.PeerEndpoint();
  return peer && peer->address.IsV6() && !Proxy().on;
}

// ---- download ---------------------------------------------------------------------------------

ClientResult FtpClient::Download(std::shared_ptr<ConnectionRecord> connection, int extra) {
  if (!connection || !connection->task) return ClientResult::kFailed;
  SetRecords(connection, connection->task);
  Task& task = *task_;
  const int slot = connection->index;
  if (slot < 0 || slot >= kMaxSegments) return ClientResult::kError;
  // The control connection outlives the attempt when it can serve the next one.
  const AttemptGuard guard(writer_, {&data_, &listen_});
  if (const SlotRange range = task.segments.Slot(slot);
      range.start == range.end && range.start != 0) {
    return ClientResult::kComplete;
  }

  PrepareSocket(control_);
  PrepareSocket(data_);
  PrepareSocket(listen_);
  active_ = (wantActive_ || extra == 1) && !Proxy().on;
  transferComplete_ = false;
  folder_ = Trim(connection->Texts().saveDir);
  if (folder_.empty()) return ClientResult::kFailed;

  const std::string address = TrimLeft(connection->Address());
  if (address.empty()) return ClientResult::kFailed;
  // A retry may switch to a mirror: a control connection to another address is of no use.
  if (control_.IsOpen() && address != controlAddress_) CloseAll();

  bool typeSent = false;
  const bool first = connection->infoPending.load() != 0;
  if (!control_.IsOpen()) {
    if (const StepResult login = ConnectAndLogin(address)) return *login;
    firstQueriesDone_ = false;
  }
  if (first && !firstQueriesDone_) {
    if (const StepResult r = FirstConnectionQueries(typeSent)) {
      return *r == ClientResult::kError ? ClientResult::kError : ClientResult::kFailed;
    }
    firstQueriesDone_ = true;
  }

  bool sizeKnownBefore = true;
  if (first && !sizeKnown_) {
    // Nothing tells whether the bytes on disk are of this file: it is fetched whole again,
    // into the data file the task has when it ran before.
    sizeKnownBefore = task.totalSize.load() != 0 || task.segments.Start(slot) != 0;
    task.segments.ResetToSingle(0);
    task.splitCount = 1;
    task.totalSize = 0;
    task.sizeUnknown = 1;
    connection->requestTo = 0;
  } else if (first) {
    if (task.sizeUnknown.load() != 0) {
      // Fetched without a size before: what is on disk cannot be measured against this one.
      task.segments.ResetToSingle(0);
      task.totalSize = 0;
      task.sizeUnknown = 0;
    }
    StartOverWhenChanged(task, slot);
    const int64_t total = task.totalSize.load();
    if (total != 0) {
      if (remoteSize_ != total) {
        ReportError(kFtpLogLengthDiffers);
        return ClientResult::kError;
      }
    } else {
      sizeKnownBefore = false;
      task.totalSize = remoteSize_;
      sizeFromServer_ = true;
      const int64_t available = FreeDiskSpace(folder_);
      if (available >= 0 && available < remoteSize_) {
        ReportError(FtpDiskSpaceText(remoteSize_, available));
        return ClientResult::kError;
      }
    }
  } else {
    remoteSize_ = task.totalSize.load();
  }
  // Without a restart marker, or without a size to resume within, a retry fetches the file
  // from its first byte over what the broken transfer left.
  if (!first && (!resume_ || task.sizeUnknown.load() != 0) && task.segments.Start(slot) != 0) {
    task.segments.ResetToSingle(task.sizeUnknown.load() != 0 ? 0 : remoteSize_);
    task.splitCount = 1;
  }
  startPosition_ = task.segments.Start(slot);

  if (!typeSent) {
    if (SendAndRead("TYPE I") != 200) return ClientResult::kFailed;
    transferMode_ = 1;
  }
  if (active_) {
    if (PreparePort() != 0) return ClientResult::kFailed;
  } else {
    dataPort_ = 0;
    // Over IPv6 a server cannot describe its address in a 227 reply: EPSV names the port only
    // (the data connection goes to the control connection's host anyway). A server that does
    // not know EPSV still gets PASV.
    const bool extended = ControlIsIpv6();
    int code = extended ? SendAndRead("EPSV") : 0;
    // A stop or a broken control connection (codes below 100) is no refusal of EPSV.
    if (code != 229 && (!extended || code >= 100)) code = SendAndRead("PASV");
    if ((code != 227 && code != 229) || dataPort_ <= 0) return ClientResult::kFailed;
  }
  const bool freshFile = first && startPosition_ == 0 && !sizeKnownBefore;
  return Transfer(freshFile);
}

std::string FtpClient::TargetPath(bool fresh) {
  const TaskTexts texts = connection_->Texts();
  const std::string& taskName = texts.fileName;
  const int32_t keep = texts.keepFileName;
  if (!fresh) return WithSlash(folder_) + ContainedFileName(taskName);

  std::string name;
  if (keep == 1) {
    name = taskName;
  } else {
    // The text after the last "/" of the address, decoded for the file system; names a server
    // or an address could smuggle in ("..", "a/b") never leave the folder.
    const std::size_t slash = controlAddress_.rfind('/');
    name = SafeFileName(DecodeUrlText(
        slash == std::string::npos ? controlAddress_ : controlAddress_.substr(slash + 1)));
    if (name.empty()) name = taskName;
  }
  return UniqueTargetPath(folder_, ContainedFileName(name));
}

ClientResult FtpClient::Transfer(bool freshFile) {
  Task& task = *task_;
  const int slot = connection_->index;
  const bool first = connection_->infoPending.load() != 0;

  const std::string target = TargetPath(freshFile);
  if (target.empty()) return ClientResult::kFailed;
  const std::string dataFile = target + kDataFileExtension;
  // Saved positions name bytes in the data file: without the file they are worth nothing,
  // and the whole file is fetched again by one connection.
  if (first && task.segments.Start(slot) != 0 && !PathExists(dataFile)) {
    task.ResetToSingleSegment();
    return ClientResult::kFailed;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // Only the first connection creates the file; any other one writes into the file it made.
  writer_.Bind(task_.get(), slot);
  const int openError = writer_.Open(dataFile, first);
  dataFile_ = dataFile;
  if (openError != 0) {
    fileError_ = openError;
    // A folder that refuses the file refuses it again on every retry.
    ReportError(FileFaultText(kLogFileOpenError, dataFile_, fileError_));
    return ClientResult::kError;
  }
  const std::string name = target.substr(target.rfind('/') + 1);
  // A file of unknown length fetched again replaces all that the broken transfer left.
  if (!first && task.sizeUnknown.load() != 0 && task.segments.Start(slot) == 0 &&
      ::ftruncate(writer_.Fd(), 0) != 0) {
    ReportError(FileFaultText(kLogFileWriteError, dataFile_, errno));
    return ClientResult::kError;
  }

  if (first) {
    FileInfoNotice notice;
    notice.taskId = task.id;
    notice.size = remoteSize_;
    notice.name = name;
    // The address as given: the other connections split and decode it themselves.
    notice.address = controlAddress_;
    notice.validators = AnswerValidators();
    bool resumed = false;
    {
      if (!resume_) {
        task.splitCount = 1;
        task.segments.SetCount(1);
        task.segments.SetStart(slot, 0);
      }
      resumed = task.segments.Start(slot) != 0;
      if (resumed) {
        notice.from = task.segments.Start(slot);
        notice.to = task.segments.End(slot);
        notice.resume = 1;
      } else {
        task.segments.SetEnd(slot, remoteSize_);
        notice.from = 0;
        notice.to = remoteSize_;
        notice.extra = active_ ? 1 : 0;
        notice.resume = 0;
      }
    }
    if (!resumed && ::ftruncate(writer_.Fd(), static_cast<off_t>(remoteSize_)) != 0) {
      ReportError(FileFaultText(kLogFileWriteError, dataFile_, errno));
      return ClientResult::kError;
    }
    if (sink_) sink_->SendFileInfo(notice);
    connection_->infoPending = 0;
  }

  startPosition_ = task.segments.Start(slot);
  if (resume_) {
    if (!RestAt(startPosition_)) return ClientResult::kFailed;
  } else {
    startPosition_ = 0;
  }

  if (!active_) {
    if (data_.Create() < 0 ||
        ConnectVia(*this, data_, host_, dataPort_, true) != ProxyConnectResult::kConnected) {
      return ClientResult::kFailed;
    }
  }

  int code = SendAndRead("RETR " + path_);
  if (code == 550 && DropLeadingSlash()) {
    // The refused RETR may have used up the restart marker.
    if (resume_ && startPosition_ != 0 && !RestAt(startPosition_)) return ClientResult::kFailed;
    code = SendAndRead("RETR " + path_);
  }
  if (code == 550) {
    ReportError(kFtpLogNoSuchFile);
    return ClientResult::kError;
  }
  if (code < 100 || code >= 400) return ClientResult::kFailed;

  if (active_) {
    const int taken = listen_.Accept(data_);
    listen_.Close();
    if (taken != 1) return ClientResult::kFailed;
  }

  ReportState(FtpStartPositionText(task.segments.Start(slot), task.segments.End(slot)));
  return ReceiveLoop();
}

ClientResult FtpClient::EndOfUnknownLength(const BodyResult& r) {
  const int slot = connection_->index;
  bool complete = false;
  if (r.end == BodyEnd::SourceEnded && r.status == SocketStatus::PeerClosed && !r.writeFailed) {
    // The close of the data connection ends the file only when the server says so (226); a
    // transfer it aborted (426) closes the same way.
    CloseData();
    FtpReplyReader completion(true);
    control_.SetReceiveTimeout(kFtpContinuationTimeoutMs);
    const int code = ReadReplyWith(completion);
    control_.SetReceiveTimeout(ReceiveTimeout());
    if (code < 100) CloseAll();
    complete = code >= 200 && code < 300;
  } else {
    CloseAll();
  }
  task_->totalSize = task_->segments.EndUnknownLength(slot, complete);
  if (r.writeFailed) {
    ReportError(FileFaultText(kLogFileWriteError, dataFile_, writer_.WriteError()));
    return ClientResult::kError;
  }
  if (complete) return ClientResult::kComplete;
  if (r.end == BodyEnd::Stopped || StopRequested()) return ClientResult::kStopped;
  return ClientResult::kFailed;
}

bool FtpClient::RestAt(int64_t position) {
  const int code = SendAndRead("REST " + std::to_string(position));
  // 501 is what some servers say to any restart marker in ASCII mode, which the resume test
  // accepts; once data flows it would mean that the file comes from its beginning, so here
  // it only does for position 0.
  return code == 350 || (code == 501 && position == 0);
}

ClientResult FtpClient::ReceiveLoop() {
  // Where the data connection stands: it runs from the restart position on, and gets ahead of
  // the live position when bytes past a lowered segment end were dropped.
  PlainBody body(data_);
  BodyOptions options;
  options.allowanceWaitMs = kAllowanceWaitMs;
  options.knownLength = task_->sizeUnknown.load() == 0;
  const BodyResult r = writer_.Receive(body, startPosition_, options);
  if (!options.knownLength) return EndOfUnknownLength(r);
  if (r.writeFailed)
    ReportError(FileFaultText(kLogFileWriteError, dataFile_, writer_.WriteError()));
  if (r.end != BodyEnd::SegmentDone) {
    CloseAll();
    switch (r.end) {
      case BodyEnd::Stopped:
        return ClientResult::kStopped;
      case BodyEnd::StreamElsewhere:
        // The stream did not bring the bytes this slot needs (the server ignored the restart
        // marker): nothing of it was written here.
        return ClientResult::kFailed;
      default:
        // A write that failed while the data still flowed ends the transfer as an error.
        if (r.status == SocketStatus::Ok) return ClientResult::kError;
        if (StopRequested()) return ClientResult::kStopped;
        return r.writeFailed ? ClientResult::kError : ClientResult::kFailed;
    }
  }
  CloseData();
  if (r.writeFailed) {
    CloseAll();
    return ClientResult::kError;
  }
  // The server answers the end of the transfer (226, or an abort code when the segment ended
  // before the file did). Reading it now keeps every later reply matched to its command.
  FtpReplyReader completion(true);
  control_.SetReceiveTimeout(kFtpContinuationTimeoutMs);
  const int code = ReadReplyWith(completion);
  control_.SetReceiveTimeout(ReceiveTimeout());
  if (code < 100) CloseAll();
  return ClientResult::kComplete;
}

}  // namespace kestrix
