// The words a client uses for a peer that speaks another protocol, or says nothing.

#include "net/peer_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrix {
namespace {

// Text up to the first line end is shown as it is, and a line over 80 characters is cut to 80 plus
// "...". Bytes that are not text, including a line end at the start, become "bytes" and hex pairs,
// with at most 16 pairs and then "...". Empty input reads "nothing".
TEST(PeerAnswer, ExcerptsNameWhatWasSent) {
  const struct {
    const char* name;
    std::string bytes;
    const char* excerpt;
  } cases[] = {
      {"a web server's status line", "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a greeting without a line end", "SSH-2.0-OpenSSH_9.2", "SSH-2.0-OpenSSH_9.2"},
      {"a long line is cut", std::string(100, 'x') + "\n", nullptr},
      {"binary noise in hexadecimal",
       std::string("\x00\x01\xFE\xFF"
                   "abc",
                   7),
       "bytes 00 01 FE FF 61 62 63"},
      {"more than 16 bytes of noise",
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14", 18),
       "bytes 01 02 03 04 05 06 07 08 09 0B 0C 0E 0F 10 11 12 ..."},
      {"a line end first is no text", "\r\nHTTP/1.1 200 OK",
       "bytes 0D 0A 48 54 54 50 2F 31 2E 31 "
       "20 32 30 30 20 4F ..."},
      {"nothing", "", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string excerpt = AnswerExcerpt(c.bytes);
    if (c.excerpt) {
      EXPECT_EQ(excerpt, c.excerpt);
    } else {
      // The long-line case has a null excerpt because its expected value, 80 'x' and "...", is
      // built here instead of in the table.
      EXPECT_EQ(excerpt, std::string(80, 'x') + "...");
    }
  }
  // The excerpt drops the status line's CRLF, and the protocol name is put in front of it.
  EXPECT_EQ(ForeignAnswerText("MMS", "HTTP/1.1 400 Bad Request\r\n"),
            "The server does not speak MMS; it answered: HTTP/1.1 400 Bad Request");
}

TEST(PeerAnswer, SilenceIsNamedByHowItEnded) {
  EXPECT_EQ(NoAnswerText(SocketStatus::TimedOut, 90000),
            "No answer from the server within 90 seconds");
  // 1500 ms is shown as 2 seconds, so the milliseconds are not truncated to whole seconds.
  EXPECT_EQ(NoAnswerText(SocketStatus::TimedOut, 1500),
            "No answer from the server within 2 seconds");
  // For a closed connection or a socket error, the milliseconds argument does not show in the
  // text.
  EXPECT_EQ(NoAnswerText(SocketStatus::PeerClosed, 90000),
            "The server closed the connection without an answer");
  EXPECT_EQ(NoAnswerText(SocketStatus::SocketError, 90000), "Receiving data failed.");
}

}  // namespace
}  // namespace kestrix
