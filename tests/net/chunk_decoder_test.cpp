/*
 * Checks DecodeChunks, a decoder for chunked transfer bodies whose whole state lives in the
 * ChunkDecoder passed to each call, so one body can arrive over any number of calls. Feed drives
 * it the way a receive loop would, adding up produced bytes and consumed counts until the first
 * result other than kInputUsed. SameOutcomeWhateverTheSplit runs the table from Cases whole, byte
 * by byte and under random splits, and demands identical outcomes. The remaining tests cover what
 * happens after the last chunk or after an error, and how the decoder handles a small or empty
 * output buffer and a corrupt state.
 */
#include "net/chunk_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// The default kInputUsed is what an empty input reports, since Feed's loop never runs for it.
struct Outcome {
  std::string body;
  ChunkResult result = ChunkResult::kInputUsed;
  std::size_t consumed = 0;  // input bytes consumed over all calls
  bool done = false;
  bool failed = false;
};

// Feeds `input` in pieces of the given sizes (the last piece takes the rest) until the
// decoder reports the end or an error, the way a receive loop would.
Outcome Feed(const std::string& input, const std::vector<std::size_t>& pieces) {
  Outcome out;
  ChunkDecoder decoder;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < input.size()) {
    // Pieces are taken in order, then the rest comes in one piece, and min trims a listed piece
    // that runs past the end. For 13 bytes and pieces {1, 9, 9}, the calls get 1, 9 and 3 bytes.
    std::size_t n = next < pieces.size() ? pieces[next++] : input.size() - at;
    n = std::min(n, input.size() - at);
    // A buffer the size of the piece is enough, since produced never exceeds consumed.
    std::string buffer(n, '\0');
    const ChunkStep step =
        DecodeChunks(decoder, std::string_view(input).substr(at, n), buffer.data(), buffer.size());
    EXPECT_LE(step.consumed, n);
    EXPECT_LE(step.produced, step.consumed);
    out.body.append(buffer, 0, step.produced);
    out.consumed += step.consumed;
    out.result = step.result;
    at += n;
    if (step.result != ChunkResult::kInputUsed) {
      // After the last chunk, the bytes of this piece that lie past it are kept in decoder.unread;
      // after an error, unread stays 0.
      EXPECT_EQ(decoder.unread, step.result == ChunkResult::kLastChunk ? n - step.consumed : 0u);
      break;
    }
    // While the result is kInputUsed, every byte of the piece must be taken.
    EXPECT_EQ(step.consumed, n);
  }
  out.done = decoder.done();
  out.failed = decoder.failed();
  return out;
}

// An empty list makes Feed pass the whole input in one call.
std::vector<std::size_t> Whole() {
  return {};
}

std::vector<std::size_t> ByteByByte(std::size_t size) {
  return std::vector<std::size_t>(size, 1);
}

// Pieces of 1 to 9 bytes are added until their sum reaches size; the last may overshoot, and Feed
// trims it. The fixed seed makes each split repeatable.
std::vector<std::size_t> RandomSplits(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> len(1, 9);
  std::vector<std::size_t> pieces;
  for (std::size_t total = 0; total < size;) {
    pieces.push_back(len(rng));
    total += pieces.back();
  }
  return pieces;
}

struct Case {
  const char* name;
  std::string input;
  std::string body;
  ChunkResult result;
  std::size_t consumed;  // bytes consumed in all (for -1: up to the last chunk's LF)
};

std::vector<Case> Cases() {
  // longExt's size line runs past kMaxChunkLine, so the decoder stops with kLineTooLong after
  // kMaxChunkLine bytes. maxExt's line of "5;", kMaxChunkLine - 4 x's and CRLF is exactly
  // kMaxChunkLine bytes long and is accepted.
  const std::string longExt = "5;" + std::string(kMaxChunkLine, 'x') + "\r\nhello\r\n0\r\n\r\n";
  const std::string maxExt =
      "5;" + std::string(kMaxChunkLine - 4, 'x') + "\r\nhello\r\n0\r\n\r\n";  // line of 4096
  // Sixteen F digits give the largest 64-bit size. With only 300 bytes behind it, every byte is
  // body and the decoder is still waiting at the end.
  const std::string huge = "FFFFFFFFFFFFFFFF\r\n" + std::string(300, 'z');
  // Consumed counts stop at the LF of the last chunk's size line. "one chunk" is 3 + 5 + 2 + 3 =
  // 13, leaving the blank trailer line unread. "body cut short" is the 4-byte "10\r\n" plus 5 data
  // bytes. "seventeen digits" fails on the seventeenth digit after taking 16. "data longer than
  // its size" takes "3\r\nabc" (6) and fails on the "d" where CR is due. A bare LF ends a size
  // line but not the data.
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ChunkResult::kLastChunk, 13},
      {"several chunks, hex in both cases",
       "a\r\n0123456789\r\nF\r\nabcdefghijklmno\r\n1\r\n!\r\n0\r\n\r\n",
       "0123456789abcdefghijklmno!", ChunkResult::kLastChunk, 44},
      {"extensions", "5;name=\"v\"\r\nhello\r\n0;last\r\n\r\n", "hello", ChunkResult::kLastChunk,
       27},
      {"trailer left unread", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", "abc", ChunkResult::kLastChunk,
       11},
      {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", "hello", ChunkResult::kLastChunk, 16},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n", "abc", ChunkResult::kLastChunk, 26},
      {"bare LF ends a size line", "5\nhello\r\n0\n", "hello", ChunkResult::kLastChunk, 11},
      {"CR and data bytes around a binary body", std::string("4\r\n\r\n\0\n\r\n0\r\n", 12),
       std::string("\r\n\0\n", 4), ChunkResult::kLastChunk, 12},
      {"body cut short", "10\r\nshort", "short", ChunkResult::kInputUsed, 9},
      {"size line cut short", "1f", "", ChunkResult::kInputUsed, 2},
      {"lying huge size takes all that comes", huge, std::string(300, 'z'), ChunkResult::kInputUsed,
       huge.size()},
      {"line at the bound", maxExt, "hello", ChunkResult::kLastChunk, maxExt.size() - 2},
      {"seventeen digits", "00000000000000003\r\nabc\r\n", "", ChunkResult::kTooManyDigits, 16},
      {"no digits: blank line", "\r\n", "", ChunkResult::kNoDigits, 0},
      {"no digits: leading blank", " 5\r\nhello\r\n", "", ChunkResult::kNoDigits, 0},
      {"no digits in the second chunk", "2\r\nab\r\nxyz\r\n", "ab", ChunkResult::kNoDigits, 7},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", ChunkResult::kNoCrLf, 6},
      {"CR without LF after data", "3\r\nabc\rX0\r\n\r\n", "abc", ChunkResult::kNoCrLf, 7},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", "abc", ChunkResult::kNoCrLf, 6},
      {"endless extension", longExt, "", ChunkResult::kLineTooLong, kMaxChunkLine},
  };
}

// Each case is fed whole, byte by byte and under 20 random splits, 22 feeds in all, and every feed
// must give the same body, result and byte count. done must match kLastChunk alone, and failed
// must match any error result.
TEST(DecodeChunksTest, SameOutcomeWhateverTheSplit) {
  for (const Case& c : Cases()) {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> splits = {
        {"whole", Whole()}, {"byte by byte", ByteByByte(c.input.size())}};
    for (unsigned seed = 1; seed <= 20; ++seed) {
      splits.push_back({"random " + std::to_string(seed), RandomSplits(c.input.size(), seed)});
    }
    for (const auto& [how, pieces] : splits) {
      const Outcome got = Feed(c.input, pieces);
      SCOPED_TRACE(std::string(c.name) + ", fed " + how);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.result, c.result);
      EXPECT_EQ(got.consumed, c.consumed);
      EXPECT_EQ(got.done, c.result == ChunkResult::kLastChunk);
      EXPECT_EQ(got.failed,
                c.result != ChunkResult::kInputUsed && c.result != ChunkResult::kLastChunk);
    }
  }
}

TEST(DecodeChunksTest, LastChunkRecordsUnreadBytesAndStaysDone) {
  ChunkDecoder d;
  const std::string input = "2\r\nhi\r\n0\r\nTrailer: x\r\n\r\n";
  char out[64];
  ChunkStep step = DecodeChunks(d, input, out, sizeof out);
  EXPECT_EQ(step.result, ChunkResult::kLastChunk);
  EXPECT_EQ(std::string(out, step.produced), "hi");
  // The 10 consumed bytes are "2\r\nhi\r\n0\r\n", so the whole trailer counts as unread.
  EXPECT_EQ(d.unread, input.size() - 10);

  // Later bytes (the rest of a trailer, or whatever a kept-open connection sends) are
  // neither consumed nor taken for body bytes.
  step = DecodeChunks(d, "more\r\n", out, sizeof out);
  EXPECT_EQ(step.result, ChunkResult::kLastChunk);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_EQ(step.produced, 0u);
  // unread is replaced by the size of the latest input, 6, not added to the earlier count.
  EXPECT_EQ(d.unread, 6u);
  EXPECT_EQ(DecodeChunks(d, "", out, sizeof out).result, ChunkResult::kLastChunk);
}

// An error sticks: later calls take no bytes and repeat the same result, even for valid input,
// until Reset clears the decoder.
TEST(DecodeChunksTest, FailureIsRepeatedUntilReset) {
  ChunkDecoder d;
  char out[16];
  EXPECT_EQ(DecodeChunks(d, "zz\r\n", out, sizeof out).result, ChunkResult::kNoDigits);
  const ChunkStep again = DecodeChunks(d, "3\r\nabc\r\n", out, sizeof out);
  EXPECT_EQ(again.result, ChunkResult::kNoDigits);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(again.produced, 0u);
  EXPECT_EQ(DecodeChunks(d, "", out, sizeof out).result, ChunkResult::kNoDigits);

  d.Reset();
  const ChunkStep fresh = DecodeChunks(d, "3\r\nabc\r\n", out, sizeof out);
  EXPECT_EQ(fresh.result, ChunkResult::kInputUsed);
  EXPECT_EQ(std::string(out, fresh.produced), "abc");
}

// The caller advances only by consumed, so data bytes that did not fit are offered again on the
// next call. With capacity 1, the ten-byte chunk needs at least ten calls, and the guard ends the
// loop if the decoder stops making progress.
TEST(DecodeChunksTest, FullOutputStopsWithoutLosingBytes) {
  const std::string input = "a\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n";
  for (std::size_t capacity : {1u, 2u, 3u, 7u}) {
    ChunkDecoder d;
    std::string body;
    std::size_t at = 0;
    ChunkResult result = ChunkResult::kInputUsed;
    for (int guard = 0; guard < 100 && result == ChunkResult::kInputUsed && at < input.size();
         ++guard) {
      std::string out(capacity, '\0');
      const ChunkStep step =
          DecodeChunks(d, std::string_view(input).substr(at), out.data(), out.size());
      EXPECT_LE(step.produced, capacity);
      body.append(out, 0, step.produced);
      at += step.consumed;
      result = step.result;
    }
    EXPECT_EQ(result, ChunkResult::kLastChunk) << capacity;
    EXPECT_EQ(body, "0123456789abc") << capacity;
  }
}

// With no room for output, only the size line "3\r\n" is taken, and the decoder waits in kData for
// the three data bytes.
TEST(DecodeChunksTest, ZeroCapacityConsumesOnlyLineBytes) {
  ChunkDecoder d;
  const ChunkStep step = DecodeChunks(d, "3\r\nabc", nullptr, 0);
  EXPECT_EQ(step.result, ChunkResult::kInputUsed);
  EXPECT_EQ(step.consumed, 3u);
  EXPECT_EQ(step.produced, 0u);
  EXPECT_EQ(d.state, ChunkState::kData);
}

// A state value outside the enum is reported as kBadState and marks the decoder failed.
TEST(DecodeChunksTest, UnknownStateIsReported) {
  ChunkDecoder d;
  d.state = static_cast<ChunkState>(42);
  char out[8];
  EXPECT_EQ(DecodeChunks(d, "5\r\n", out, sizeof out).result, ChunkResult::kBadState);
  EXPECT_TRUE(d.failed());
}

}  // namespace
}  // namespace kestrix
