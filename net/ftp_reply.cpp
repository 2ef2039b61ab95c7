/*
 * Parses FTP control-connection replies: reply codes, the ports of PASV and EPSV answers, and SIZE
 * and MDTM values; it also builds PORT and EPRT commands and the form of a command shown in the
 * log. FtpReplyReader::Feed takes raw bytes and splits them into lines, keeping an unfinished line
 * in partial_ across calls, and hands each full line to TakeLine. TakeLine follows multi-line
 * blocks and sets code_ and state_. Feed stops as soon as the state leaves NeedMore and returns
 * how many bytes it used, so the caller can keep the rest for the next reply.
 */
#include "net/ftp_reply.h"

#include <cstdio>
#include <ctime>

namespace kestrix {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view CutAtLineEnd(std::string_view line) {
  const std::size_t end = line.find_first_of("\r\n");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text after the three-digit code and the blank that follows it.
std::string_view ReplyText(std::string_view line) {
  line = CutAtLineEnd(line);
  // substr(4) on a view shorter than four characters would throw std::out_of_range, so a bare code
  // yields empty text.
  if (line.size() <= 3) return {};
  return line.substr(4);
}

// Reads the decimal number that ends at text[end - 1], walking backwards; the number's first
// index is left in `start`. Nothing when there is no digit there or the value passes 255.
std::optional<int> NumberEndingAt(std::string_view text, std::size_t end, std::size_t& start) {
  std::size_t i = end;
  while (i > 0 && IsDigit(text[i - 1])) --i;
  // PASV numbers are bytes, so more than three digits is rejected before any value is built.
  if (i == end || end - i > 3) return std::nullopt;
  int value = 0;
  for (std::size_t k = i; k < end; ++k) value = value * 10 + (text[k] - '0');
  if (value > 255) return std::nullopt;
  start = i;
  return value;
}

std::size_t SkipBlanksBackwards(std::string_view text, std::size_t end) {
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return end;
}

}  // namespace

int FtpReplyCode(std::string_view line) {
  int value = 0;
  for (std::size_t i = 0; i < line.size() && i < 3 && IsDigit(line[i]); ++i) {
    value = value * 10 + (line[i] - '0');
  }
  return value;
}

// Reads the last two comma-separated numbers before the final ')', or before the line end when
// there is none; "(192,168,1,2,19,137)" gives p2 = 137, p1 = 19, port 19*256+137 = 5001.
std::optional<int> ParsePasvPort(std::string_view line) {
  line = CutAtLineEnd(line);
  const std::size_t close = line.rfind(')');
  std::string_view text = close == std::string_view::npos ? line : line.substr(0, close);
  std::size_t at = SkipBlanksBackwards(text, text.size());
  std::size_t start = 0;
  const std::optional<int> p2 = NumberEndingAt(text, at, start);
  if (!p2) return std::nullopt;
  at = SkipBlanksBackwards(text, start);
  // Blanks may stand on either side of the comma, but the comma itself is required.
  if (at == 0 || text[at - 1] != ',') return std::nullopt;
  at = SkipBlanksBackwards(text, at - 1);
  const std::optional<int> p1 = NumberEndingAt(text, at, start);
  if (!p1) return std::nullopt;
  const int port = *p1 * 256 + *p2;
  // "0,0" would give port 0, which is not a usable port.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<int> ParseEpsvPort(std::string_view line) {
  line = CutAtLineEnd(line);
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos || open + 1 >= line.size()) return std::nullopt;
  // "(|||6446|)": three delimiters, the port, the delimiter again; the delimiter is whatever
  // printable character the server chose.
  const char d = line[open + 1];
  std::string_view rest = line.substr(open + 1);
  // The smallest valid form is three delimiters, one digit and the closing delimiter; for
  // "(|||6446|)" rest is "|||6446|)" and the port is 6446.
  if (rest.size() < 5 || rest[1] != d || rest[2] != d) return std::nullopt;
  rest.remove_prefix(3);
  int port = 0;
  std::size_t i = 0;
  // At most five digits are read; a sixth digit then sits where the closing delimiter must be, so
  // the check below rejects it.
  for (; i < rest.size() && IsDigit(rest[i]) && i < 5; ++i) port = port * 10 + (rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != d) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<int64_t> ParseSizeReply(std::string_view line) {
  std::string_view text = TrimBlanks(ReplyText(line));
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const int64_t digit = c - '0';
    // Rejects the digit that would push value*10+digit past INT64_MAX, so a 19-digit size cannot
    // overflow.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> ParseMdtmReply(std::string_view line) {
  std::string_view text = TrimBlanks(ReplyText(line));
  // Only the first fourteen characters, year to second, are used; anything after them, such as
  // fractional seconds, is ignored.
  if (text.size() < 14) return std::nullopt;
  for (std::size_t i = 0; i < 14; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  auto field = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(4, 2) - 1;
  tm.tm_mday = field(6, 2);
  tm.tm_hour = field(8, 2);
  tm.tm_min = field(10, 2);
  tm.tm_sec = field(12, 2);
  // A second of 60 is accepted for a leap second; the day is checked only against 31, not against
  // the month's length.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // RFC 3659 times are UTC; reading them as local time would shift every file's date by the
  // zone offset of the machine that downloads it.
  return static_cast<int64_t>(timegm(&tm));
}

std::string MdtmText(std::string_view line) {
  if (!ParseMdtmReply(line)) return {};
  return std::string(TrimBlanks(ReplyText(line)));
}

std::string PortCommand(const NetAddress& address, int port) {
  char text[64];
  // The port goes out as high byte then low byte, so 5001 becomes "19,137".
  std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", address.bytes[0], address.bytes[1],
                address.bytes[2], address.bytes[3], (port >> 8) & 0xff, port & 0xff);
  return text;
}

std::string EprtCommand(const NetAddress& address, int port) {
  // The protocol field is 1 for IPv4 and 2 for IPv6.
  return "EPRT |" + std::string(address.IsV6() ? "2" : "1") + "|" + address.Text() + "|" +
         std::to_string(port) + "|";
}

std::string LoggedCommand(std::string_view command) {
  if (command.size() >= 4 && command.substr(0, 4) == "PASS") return "PASS ******";
  return std::string(command);
}

// ---- FtpReplyReader -------------------------------------------------------------------------

std::size_t FtpReplyReader::Feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && state_ == FtpReplyState::NeedMore) {
    const std::string_view rest = bytes.substr(taken);
    const std::size_t lf = rest.find('\n');
    const std::size_t part = lf == std::string_view::npos ? rest.size() : lf + 1;
    // The line and its NUL must fit the reply buffer.
    if (partial_.size() + part + 1 > static_cast<std::size_t>(kFtpReplyCapacity)) {
      state_ = FtpReplyState::Failed;
      return taken;
    }
    partial_.append(rest.substr(0, part));
    taken += part;
    // Without a line feed the piece stays in partial_ and the line is finished by a later Feed.
    if (lf == std::string_view::npos) break;
    std::string line;
    // Swapping empties partial_ for the next line while TakeLine gets the finished one.
    line.swap(partial_);
    TakeLine(line);
  }
  return taken;
}

void FtpReplyReader::TakeLine(std::string_view line) {
  const std::string_view text = CutAtLineEnd(line);
  lastLine_ = std::string(text);
  // Empty lines update lastLine_ but are not kept in lines_.
  if (!text.empty()) lines_.emplace_back(text);
  afterCompletion_ = false;

  const int code = FtpReplyCode(line);
  const bool opensBlock = line.size() > 3 && line[3] == '-';
  if (inBlock_) {
    // Inside a multi-line reply only the closing line matters; text lines need no code.
    if (code != blockCode_ || opensBlock) return;
    inBlock_ = false;
  } else if (code < 100) {
    code_ = code;
    state_ = FtpReplyState::Failed;
    return;
  } else if (opensBlock) {
    inBlock_ = true;
    blockCode_ = code;
    code_ = code;
    return;
  }

  code_ = code;
  if (code == 227) dataPort_ = ParsePasvPort(text);
  if (code == 229) dataPort_ = ParseEpsvPort(text);
  // While completion_ is false, a 226 or 426 leaves the state at NeedMore so reading goes on;
  // afterCompletion_ marks this and is cleared by the next line.
  if ((code == 226 || code == 426) && !completion_) {
    afterCompletion_ = true;
    return;
  }
  state_ = FtpReplyState::Complete;
}

}  // namespace kestrix
