#pragma once

// Readers of what an FTP server says on the control connection, without sockets: the reply
// reader as an incremental state machine (feed bytes, learn how many it took and whether the
// reply is complete), and the small parsers for the replies the download client acts on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_socket.h"

namespace kestrix {

// Capacity of the reply buffer: a line of the reply plus its NUL.
inline constexpr int kFtpReplyCapacity = 1024;
// Receive time-out of a continuation line, in ms.
inline constexpr int kFtpContinuationTimeoutMs = 5000;

enum class FtpReplyState {
  NeedMore,  // the reply is not complete: feed the next line
  Complete,  // Code() is the reply's code
  Failed,    // a line without a code, or longer than the reply buffer: the connection is broken
};

// One reply of the control connection, fed line by line or in any pieces.
//
// Rules:
// - The code is the decimal value of the first three characters of a line.
// - A line whose fourth character is "-" opens a multi-line reply, which ends with the line
//   that begins with the same three digits followed by anything but "-". Lines in between
//   need not carry a code.
// - Outside a multi-line block, a line whose code is below 100 fails the reply.
// - A final line with code 226 or 426 (a transfer completion left unread from an earlier
//   transfer) is passed over: the reply that follows it is read as well. A reader made for a
//   transfer's own completion reply does not do that.
// - A 227 reply sets the data port: the last two comma-separated numbers before the last ")",
//   p1 * 256 + p2. The address in the reply is never used. A 229 reply (to EPSV) sets it from
//   its "(|||port|)".
class FtpReplyReader {
 public:
  explicit FtpReplyReader(bool completionReply = false) : completion_(completionReply) {}

  // Takes bytes up to the end of the reply (or all of them) and returns how many it took;
  // bytes after the reply's last line are left for the caller.
  std::size_t Feed(std::string_view bytes);

  FtpReplyState State() const { return state_; }
  // The code of the last line read (the reply's code once Complete).
  int Code() const { return code_; }
  // True when the next line is a continuation line (inside a multi-line reply, or after a
  // passed-over transfer completion): it is read with the shorter time-out.
  bool ExpectsContinuation() const { return inBlock_ || afterCompletion_; }
  // The data port of the last 227 line of the reply; nothing when it held none that is usable.
  std::optional<int> DataPort() const { return dataPort_; }
  // Every line of the reply as received, cut at its first CR or LF (empty lines left out):
  // what goes into the connection log.
  const std::vector<std::string>& Lines() const { return lines_; }
  // The last line received (the reply buffer).
  const std::string& LastLine() const { return lastLine_; }

 private:
  void TakeLine(std::string_view line);

  bool completion_ = false;
  FtpReplyState state_ = FtpReplyState::NeedMore;
  std::string partial_;
  int code_ = 0;
  bool inBlock_ = false;
  int blockCode_ = 0;
  bool afterCompletion_ = false;
  std::optional<int> dataPort_;
  std::vector<std::string> lines_;
  std::string lastLine_;
};

// The decimal value of the first three characters of a line (atoi rules: leading digits
// only); 0 when the line does not begin with a digit.
int FtpReplyCode(std::string_view line);

// The data port of a 227 line: the last two comma-separated numbers before the last ")"
// (before the line end when there is no ")"), p1 * 256 + p2. Nothing when they are missing or
// the port is outside 1..65535.
std::optional<int> ParsePasvPort(std::string_view line);

// The data port of a 229 line (the answer to EPSV): "(|||port|)", with any delimiter in place
// of "|". Nothing when it holds no port in 1..65535.
std::optional<int> ParseEpsvPort(std::string_view line);

// The remote size of a 213 reply to SIZE: the text after the code, trailing blanks removed, as
// a signed 64-bit decimal. Nothing for a negative or unreadable number.
std::optional<int64_t> ParseSizeReply(std::string_view line);

// The time of a 213 reply to MDTM: YYYYMMDDhhmmss after the code (a fraction after it is
// ignored), read as UTC, in seconds since 1970. Nothing when the text is not such a time.
std::optional<int64_t> ParseMdtmReply(std::string_view line);
// The time text of such a reply, fraction included, as the server wrote it; empty when the
// reply holds no time. Two versions of a file are told apart by it.
std::string MdtmText(std::string_view line);

// "PORT a,b,c,d,p1,p2" for an IPv4 address and a port.
std::string PortCommand(const NetAddress& address, int port);
// "EPRT |2|<address>|<port>|" (|1| for IPv4): PORT for a connection over IPv6.
std::string EprtCommand(const NetAddress& address, int port);

// The text a command leaves in the connection log: "PASS ******" for a PASS command, the
// command itself otherwise.
std::string LoggedCommand(std::string_view command);

}  // namespace kestrix
