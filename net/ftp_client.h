#pragma once

// The FTP download client: fetches one segment of one task in binary mode over a passive (or
// active) data connection, with the byte offset set by REST. Unlike the HTTP client it keeps
// its control connection logged in between calls: after a segment only the data connection
// is closed, and the next call goes straight to TYPE I, PASV, REST and RETR.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_validators.h"
#include "core/url.h"
#include "net/event_socket.h"
#include "net/protocol_client.h"
#include "net/segment_writer.h"

namespace kestrix {

class FtpReplyReader;

// Texts of the FTP client's log lines.
inline constexpr const char* kFtpLogBadUrl = "Bad address; it cannot be downloaded.";
inline constexpr const char* kFtpLogLoginOk = "Login Successful";
inline constexpr const char* kFtpLogBadPassword = "The username and/or the password are incorrect";
inline constexpr const char* kFtpLogOddPass = "Odd return code after PASS";
inline constexpr const char* kFtpLogUserDenied = "The server refuses this user.";
inline constexpr const char* kFtpLogOddUser = "Odd return code after USER";
inline constexpr const char* kFtpLogCanResume = "This site can resume broken downloads.";
inline constexpr const char* kFtpLogCannotResume = "This site cannot resume broken downloads.";
inline constexpr const char* kFtpLogLengthDiffers =
    "The file's length differs from the task's; cannot download.";
inline constexpr const char* kFtpLogNoDiskSpace = "Not enough free disk space";
inline constexpr const char* kFtpLogBindError = "Cannot bind the socket.";
inline constexpr const char* kFtpLogLineBreak =
    "The address or login holds a line break or NUL byte that FTP cannot send.";
inline constexpr const char* kFtpLogNoSuchFile = "The file is not on the server (550)!";

// "Start position:%I64d, end position:%I64d".
std::string FtpStartPositionText(int64_t start, int64_t end);
// "<kFtpLogNoDiskSpace>: <needed> bytes needed, <free> free."
std::string FtpDiskSpaceText(int64_t required, int64_t available);

class FtpClient : public ProtocolClient {
 public:
  // dataBufferKb is the option "Save Data Per Bytes Value".
  explicit FtpClient(int32_t dataBufferKb = kDefaultDataBufferKb);
  ~FtpClient() override;
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // The login for USER and PASS: a non-empty user is kept with its password; an empty user
  // gives "anonymous" with the anonymous mail.
  void SetFtpLogin(const std::string& user, const std::string& password);
  void ConfigureLogin(const std::string& user, const std::string& password) override {
    SetFtpLogin(user, password);
  }
  // The anonymous password; default: the option "Ftp Anonymous Mail" of the global settings.
  // Takes effect at the next SetFtpLogin.
  void SetAnonymousMail(std::string mail) { anonymousMail_ = std::move(mail); }

  // Active mode: the data connection comes from the server to a port this client listens on
  // (PORT). A Download whose `extra` is 1 uses it too. Ignored behind a proxy, which can only
  // carry connections this side opens.
  void SetActiveMode(bool on) { wantActive_ = on; }

  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) override;

  // One reply of the control connection: its code, 2 when a stop was requested, 4 when the
  // control connection failed (it is closed then).
  int ReadReply();
  // Sends text + CR LF on the control connection and logs the command ("PASS ******" for the
  // password); 4 when not all of it was sent, else 0.
  int SendCommand(std::string_view text);

  // State kept between calls, for tests and the thread view.
  bool LoggedIn() const { return control_.IsOpen(); }
  bool CanResume() const { return resume_; }
  int64_t RemoteSize() const { return remoteSize_; }
  const std::string& RemotePath() const { return path_; }
  const std::string& LoginUser() const { return loginUser_; }

 private:
  StepResult ConnectAndLogin(const std::string& address);
  int Login();
  // 0 done; ClientResult::kError when the server has no such file; else ClientResult::kFailed.
  StepResult FirstConnectionQueries(bool& typeSent);
  // The validators of the first connection's MDTM and SIZE answers.
  FileValidators AnswerValidators() const;
  void StartOverWhenChanged(Task& task, int slot);
  bool DropLeadingSlash();
  bool RestTest(int64_t offset);
  bool RestAt(int64_t position);
  int ReadReplyWith(FtpReplyReader& reader);
  int SendAndRead(std::string_view text);
  int PreparePort();
  // True when the control connection runs over IPv6 (EPSV and EPRT instead of PASV and PORT).
  bool ControlIsIpv6() const;
  ClientResult Transfer(bool freshFile);
  ClientResult ReceiveLoop();
  // How a transfer of unknown length ended: complete only when the data connection closed
  // and the server confirmed the transfer.
  ClientResult EndOfUnknownLength(const BodyResult& r);
  void CloseData();
  void CloseAll();
  std::string TargetPath(bool fresh);
  void ReportError(std::string_view text) { Report(kReportError, text, true); }
  void ReportState(std::string_view text) { Report(kReportState, text, true); }

  EventSocket control_;
  EventSocket data_;
  EventSocket listen_;

  std::string controlAddress_;  // the address the control connection was made for
  std::string url_;
  UrlParts parts_;
  std::string host_;
  int port_ = 21;
  std::string path_;
  std::string folder_;
  std::string loginUser_;
  std::string loginPassword_;
  std::string anonymousMail_;
  std::string configuredUser_;
  std::string configuredPassword_;

  int64_t remoteSize_ = 0;
  std::string remoteMdtm_;  // the MDTM answer's time text; empty when there was none
  int64_t startPosition_ = 0;
  int transferMode_ = 2;  // 1 after TYPE I was accepted, 2 after TYPE A
  int dataPort_ = 0;
  bool wantActive_ = false;
  bool active_ = false;
  bool resume_ = true;
  bool sizeKnown_ = true;  // the server answered SIZE (the first connection's queries)
  bool sizeFromServer_ = false;
  bool firstQueriesDone_ = false;  // the first connection's queries ran on this login
  bool transferComplete_ = false;
  SocketStatus lastStatus_ = SocketStatus::Ok;  // of the last line read on the control socket
  SegmentWriter writer_{*this};                 // the data file while a transfer runs
  std::string dataFile_;                        // its path, for the log
};

}  // namespace kestrix
