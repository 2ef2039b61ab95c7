/*
 * Turns what a peer sent, or why it sent nothing, into text for the user: AnswerExcerpt shows a
 * readable first line or a hex prefix, and the two message builders wrap that excerpt, or a socket
 * status, in a sentence.
 */
#include "net/peer_answer.h"

#include <cstdio>

namespace kestrix {
namespace {

constexpr std::size_t kMaxExcerptChars = 80;
constexpr std::size_t kMaxExcerptBytes = 16;

bool ReadsAsText(std::string_view line) {
  if (line.empty()) return false;
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed, and any byte outside printable ASCII makes the line
    // binary.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string AnswerExcerpt(std::string_view bytes) {
  if (bytes.empty()) return "nothing";
  const std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
  if (ReadsAsText(line)) {
    if (line.size() <= kMaxExcerptChars) return std::string(line);
    return std::string(line.substr(0, kMaxExcerptChars)) + "...";
  }
  std::string hex = "bytes";
  for (std::size_t i = 0; i < bytes.size() && i < kMaxExcerptBytes; ++i) {
    char digits[4];
    // Each byte takes a blank and two hex digits, so four chars hold it with its NUL; bytes 0x16
    // 0x03 give "bytes 16 03".
    std::snprintf(digits, sizeof digits, " %02X", static_cast<unsigned char>(bytes[i]));
    hex += digits;
  }
  if (bytes.size() > kMaxExcerptBytes) hex += " ...";
  return hex;
}

std::string ForeignAnswerText(std::string_view protocol, std::string_view bytes) {
  return "The server does not speak " + std::string(protocol) +
         "; it answered: " + AnswerExcerpt(bytes);
}

std::string NoAnswerText(SocketStatus status, int timeoutMs) {
  switch (status) {
    case SocketStatus::TimedOut:
      // Rounds up to whole seconds: 1500 ms gives 2 and 1000 gives 1.
      return "No answer from the server within " + std::to_string((timeoutMs + 999) / 1000) +
             " seconds";
    case SocketStatus::PeerClosed:
      return "The server closed the connection without an answer";
    default:
      return "Receiving data failed.";
  }
}

}  // namespace kestrix
