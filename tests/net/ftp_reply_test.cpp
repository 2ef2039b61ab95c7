// The FTP reply reader and the parsers of the replies the download client acts on: fed whole,
// byte by byte and in random pieces.

#include "net/ftp_reply.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// Holds what the reader reported once `Read` stopped. `consumed` counts only the bytes the reader
// accepted, so bytes after a finished reply never show up in it.
struct ReadResult {
  FtpReplyState state = FtpReplyState::NeedMore;
  int code = 0;
  std::size_t consumed = 0;
  std::vector<std::string> lines;
  std::optional<int> port;
};

// Feeds `bytes` in pieces of the given sizes (the last size repeats) until the reader stops.
ReadResult Read(const std::string& bytes, std::vector<std::size_t> pieces, bool completion) {
  // A completion reader stops at a 226, or at a 150-form abort line. A plain reader passes those
  // over and waits for the reply that follows them.
  FtpReplyReader reader(completion);
  ReadResult result;
  std::size_t at = 0;
  std::size_t i = 0;
  // Feeding ends when the reader leaves NeedMore or the input runs out. A Failed or Complete state
  // therefore stops the loop even with bytes left over.
  while (at < bytes.size() && reader.State() == FtpReplyState::NeedMore) {
    // The index is clamped to the last size, so that size repeats. {1} feeds byte by byte; {3, 5}
    // feeds 3, then 5, 5, 5 and so on.
    const std::size_t size = pieces[std::min(i++, pieces.size() - 1)];
    const std::string_view piece = std::string_view(bytes).substr(at, size);
    const std::size_t taken = reader.Feed(piece);
    at += taken;
    // The reader took less than it was offered, so the rest belongs to the next reply. Offering it
    // again would only repeat the refusal.
    if (taken < piece.size()) break;
  }
  result.state = reader.State();
  result.code = reader.Code();
  // This is the sum of what Feed accepted, not of what it was offered. A case passes only if this
  // equals the reply's own length.
  result.consumed = at;
  result.lines = reader.Lines();
  result.port = reader.DataPort();
  return result;
}

// `reply` and `after` are fed as one buffer. `lines` is the expected number of logged lines,
// skipped 226 or 426 lines included.
struct ReplyCase {
  const char* name;
  std::string reply;  // the bytes that belong to the reply
  std::string after;  // bytes that follow it and must be left alone
  bool completion;
  FtpReplyState state;
  int code;
  std::size_t lines;
};

// Every line of this greeting carries 220. Only the last has a space after the code, and that
// space is what closes the block.
const std::string kPureFtpdGreeting =
    "220---------- Welcome to Pure-FTPd [privsep] [TLS] ----------\r\n"
    "220-You are user number 1 of 50 allowed.\r\n"
    "220 You will be disconnected after 15 minutes of inactivity.\r\n";

std::vector<ReplyCase> ReplyCases() {
  using S = FtpReplyState;
  // The last case is 4 + 1017 + 2 = 1023 bytes, the longest line that still fits.
  return {
      {"single line", "230 OK.\r\n", "", false, S::Complete, 230, 1},
      {"bare LF", "200 ok\n", "", false, S::Complete, 200, 1},
      {"rest of the buffer is left", "350 Restarting\r\n", "200 next\r\n", false, S::Complete, 350,
       1},
      {"multi-line greeting", kPureFtpdGreeting, "331 later\r\n", false, S::Complete, 220, 3},
      {"text lines inside a block need no code", "220-Welcome\r\n   just text\r\n\r\n220 Ready\r\n",
       "", false, S::Complete, 220, 3},
      {"other code inside a block does not end it", "211-Features\r\n 200 x\r\n211 End\r\n", "",
       false, S::Complete, 211, 3},
      {"226 of an earlier transfer is passed over", "226 Transfer complete\r\n200 TYPE I\r\n",
       "227 x\r\n", false, S::Complete, 200, 2},
      {"multi-line 226 then the reply",
       "226-File successfully transferred\r\n226 0.000 seconds\r\n200 TYPE is now binary\r\n", "",
       false, S::Complete, 200, 3},
      {"426 is passed over", "426 Aborted\r\n227 Passive (127,0,0,1,4,1)\r\n", "", false,
       S::Complete, 227, 2},
      {"226 alone waits for what follows", "226 Transfer complete\r\n", "", false, S::NeedMore, 226,
       1},
      {"completion reader stops at the 226", "226 Transfer complete\r\n", "200 x\r\n", true,
       S::Complete, 226, 1},
      {"completion reader takes an abort in 1xx form", "150 0.051 seconds (measured here)\r\n", "",
       true, S::Complete, 150, 1},
      {"line without code fails", "hello\r\n", "200 x\r\n", false, S::Failed, 0, 1},
      {"code below 100 fails", "099 odd\r\n", "", false, S::Failed, 99, 1},
      {"partial line needs more", "220 Rea", "", false, S::NeedMore, 0, 0},
      {"line of 1023 bytes fits", "200 " + std::string(1017, 'x') + "\r\n", "", false, S::Complete,
       200, 1},
  };
}

TEST(FtpReplyReader, CasesWholeByteByByteAndInRandomPieces) {
  // The fixed seed makes every run feed the same pieces, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const ReplyCase& c : ReplyCases()) {
    // Each case is fed three ways: as one piece, byte by byte, and in 20 random splits of 1 to 17
    // bytes. After 40 sizes the last size repeats.
    std::vector<std::vector<std::size_t>> splits = {{c.reply.size() + c.after.size()}, {1}};
    for (int k = 0; k < 20; ++k) {
      std::vector<std::size_t> pieces;
      for (int j = 0; j < 40; ++j) pieces.push_back(1 + random() % 17);
      splits.push_back(pieces);
    }
    for (const auto& pieces : splits) {
      const ReadResult r = Read(c.reply + c.after, pieces, c.completion);
      EXPECT_EQ(r.state, c.state) << c.name;
      EXPECT_EQ(r.code, c.code) << c.name;
      // The first piece size is printed so a failure shows which split caused it.
      EXPECT_EQ(r.consumed, c.reply.size()) << c.name << " pieces[0]=" << pieces[0];
      EXPECT_EQ(r.lines.size(), c.lines) << c.name;
    }
  }
}

TEST(FtpReplyReader, ALineLongerThanTheReplyBufferFails) {
  FtpReplyReader reader;
  // 4 + 1018 + 2 = 1024 bytes, one byte more than the 1023 accepted above.
  reader.Feed("200 " + std::string(1018, 'x') + "\r\n");
  EXPECT_EQ(reader.State(), FtpReplyState::Failed);
  FtpReplyReader pieces;
  // A line with no end grows one byte at a time until the reader fails. The 2000 cap only keeps
  // the loop finite.
  for (int i = 0; i < 2000 && pieces.State() == FtpReplyState::NeedMore; ++i) pieces.Feed("y");
  EXPECT_EQ(pieces.State(), FtpReplyState::Failed);
}

TEST(FtpReplyReader, LogLinesAreCutAtTheLineEndAndEmptyOnesLeftOut) {
  // The "\r\n" that each line ends with is cut from the logged text. The empty line in the middle
  // is not logged at all.
  const ReadResult r = Read("220-a\r\n\r\n220 b\r\n", {100}, false);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "220-a");
  EXPECT_EQ(r.lines[1], "220 b");
}

TEST(FtpReplyReader, ContinuationIsAnnouncedInsideABlockAndAfterATransferCompletion) {
  FtpReplyReader reader;
  EXPECT_FALSE(reader.ExpectsContinuation());
  reader.Feed("220-first\r\n");
  EXPECT_TRUE(reader.ExpectsContinuation());
  reader.Feed("220 last\r\n");
  EXPECT_FALSE(reader.ExpectsContinuation());

  FtpReplyReader after;
  // A 226 closes a transfer, so the reader keeps waiting for the reply to the command that
  // followed it.
  after.Feed("226 done\r\n");
  EXPECT_TRUE(after.ExpectsContinuation());
  after.Feed("200 ok\r\n");
  EXPECT_FALSE(after.ExpectsContinuation());
  EXPECT_EQ(after.State(), FtpReplyState::Complete);
}

TEST(FtpReplyReader, The227AddressIsIgnoredAndOnlyThePortTaken) {
  const ReadResult r = Read("227 Entering Passive Mode (10,9,8,7,195,80).\r\n", {100}, false);
  EXPECT_EQ(r.code, 227);
  ASSERT_TRUE(r.port.has_value());
  EXPECT_EQ(*r.port, 195 * 256 + 80);
  // The same six numbers in a reply that is not a 227 give no port.
  EXPECT_FALSE(Read("200 PORT ok (1,2,3,4,5,6)\r\n", {100}, false).port.has_value());
}

struct PortCase {
  const char* line;
  std::optional<int> port;
};

TEST(FtpReplyParsers, PasvPort) {
  const PortCase cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,229,147)", 229 * 256 + 147},
      {"227 Entering Passive Mode (127,0,0,1,229,147).\r\n", 229 * 256 + 147},
      {"227 =127,0,0,1,0,21", 21},
      {"227 Entering Passive Mode (127,0,0,1, 4, 1)", 4 * 256 + 1},
      {"227 (1,2,3,4,5,6) (7,8)", 7 * 256 + 8},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", std::nullopt},
      {"227 Entering Passive Mode ()", std::nullopt},
      {"227 Entering Passive Mode (5)", std::nullopt},
      {"227", std::nullopt},
  };
  for (const PortCase& c : cases) EXPECT_EQ(ParsePasvPort(c.line), c.port) << c.line;
}

TEST(FtpReplyParsers, ReplyCode) {
  EXPECT_EQ(FtpReplyCode("226 ok"), 226);
  // Leading digits are read up to the first non-digit: "22" gives 22, "2a6" gives 2, and "x26"
  // gives 0.
  EXPECT_EQ(FtpReplyCode("22"), 22);
  EXPECT_EQ(FtpReplyCode("x26"), 0);
  EXPECT_EQ(FtpReplyCode("2a6"), 2);
  EXPECT_EQ(FtpReplyCode(""), 0);
}

TEST(FtpReplyParsers, SizeReply) {
  EXPECT_EQ(ParseSizeReply("213 150000\r\n"), 150000);
  EXPECT_EQ(ParseSizeReply("213 0"), 0);
  EXPECT_EQ(ParseSizeReply("213 1073741824   "), 1073741824LL);
  // INT64_MAX is the largest value accepted; one more overflows and is refused. Trailing spaces
  // are tolerated, but signs, letters and an empty number are refused.
  EXPECT_EQ(ParseSizeReply("213 9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseSizeReply("213 9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseSizeReply("213 -5"), std::nullopt);
  EXPECT_EQ(ParseSizeReply("213 12ab"), std::nullopt);
  EXPECT_EQ(ParseSizeReply("213 "), std::nullopt);
  EXPECT_EQ(ParseSizeReply("213"), std::nullopt);
}

TEST(FtpReplyParsers, MdtmIsReadAsUtc) {
  // 2024-06-15 12:34:56 UTC, whatever the machine's zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(ParseMdtmReply("213 20240615123456\r\n"), 1718454896);
  // Fractional seconds after the dot are ignored.
  EXPECT_EQ(ParseMdtmReply("213 20240615123456.789"), 1718454896);
  EXPECT_EQ(ParseMdtmReply("213 19700101000000"), 0);
  unsetenv("TZ");
  tzset();
  // Month 13 and a 13-digit stamp are both refused, as is a dashed date.
  EXPECT_EQ(ParseMdtmReply("213 20241315123456"), std::nullopt);
  EXPECT_EQ(ParseMdtmReply("213 2024061512345"), std::nullopt);
  EXPECT_EQ(ParseMdtmReply("213 2024-06-15"), std::nullopt);
}

TEST(FtpReplyParsers, PortCommandAndLoggedCommand) {
  // The port is split into high and low bytes: 50000 = 195 * 256 + 80, and 21 becomes 0, 21.
  EXPECT_EQ(PortCommand(NetAddress::V4(127, 0, 0, 1), 50000), "PORT 127,0,0,1,195,80");
  EXPECT_EQ(PortCommand(NetAddress::V4(192, 168, 1, 20), 21), "PORT 192,168,1,20,0,21");
  // Only the argument of a leading PASS is masked, even an empty one. "RETR /PASS" is logged as
  // written.
  EXPECT_EQ(LoggedCommand("PASS hunter2"), "PASS ******");
  EXPECT_EQ(LoggedCommand("PASS "), "PASS ******");
  EXPECT_EQ(LoggedCommand("USER alice"), "USER alice");
  EXPECT_EQ(LoggedCommand("RETR /PASS"), "RETR /PASS");
}

}  // namespace
}  // namespace kestrix
