#include "net/chunk_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

struct Outcome {
  std::string body;
  int result = kChunkInputUsed;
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
    std::size_t n = next < pieces.size() ? pieces[next++] : input.size() - at;
    n = std::min(n, input.size() - at);
    std::string buffer(n, '\0');
    const ChunkStep step =
        DecodeChunks(decoder, std::string_view(input).substr(at, n), buffer.data(), buffer.size());
    EXPECT_LE(step.consumed, n);
    EXPECT_LE(step.produced, step.consumed);
    out.body.append(buffer, 0, step.produced);
    out.consumed += step.consumed;
    out.result = step.result;
    at += n;
    if (step.result != kChunkInputUsed) {
      EXPECT_EQ(decoder.unread, step.result == kChunkLastChunk ? n - step.consumed : 0u);
      break;
    }
    EXPECT_EQ(step.consumed, n);
  }
  out.done = decoder.done();
  out.failed = decoder.failed();
  return out;
}

std::vector<std::size_t> Whole() {
  return {};
}

std::vector<std::size_t> ByteByByte(std::size_t size) {
  return std::vector<std::size_t>(size, 1);
}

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
  int result;
  std::size_t consumed;  // bytes consumed in all (for -1: up to the last chunk's LF)
};

std::vector<Case> Cases() {
  const std::string longExt = "5;" + std::string(kMaxChunkLine, 'x') + "\r\nhello\r\n0\r\n\r\n";
  const std::string maxExt =
      "5;" + std::string(kMaxChunkLine - 4, 'x') + "\r\nhello\r\n0\r\n\r\n";  // line of 4096
  const std::string huge = "FFFFFFFFFFFFFFFF\r\n" + std::string(300, 'z');
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", kChunkLastChunk, 13},
      {"several chunks, hex in both cases",
       "a\r\n0123456789\r\nF\r\nabcdefghijklmno\r\n1\r\n!\r\n0\r\n\r\n",
       "0123456789abcdefghijklmno!", kChunkLastChunk, 44},
      {"extensions", "5;name=\"v\"\r\nhello\r\n0;last\r\n\r\n", "hello", kChunkLastChunk, 27},
      {"trailer left unread", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", "abc", kChunkLastChunk, 11},
      {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", "hello", kChunkLastChunk, 16},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n", "abc", kChunkLastChunk, 26},
      {"bare LF ends a size line", "5\nhello\r\n0\n", "hello", kChunkLastChunk, 11},
      {"CR and data bytes around a binary body", std::string("4\r\n\r\n\0\n\r\n0\r\n", 12),
       std::string("\r\n\0\n", 4), kChunkLastChunk, 12},
      {"body cut short", "10\r\nshort", "short", kChunkInputUsed, 9},
      {"size line cut short", "1f", "", kChunkInputUsed, 2},
      {"lying huge size takes all that comes", huge, std::string(300, 'z'), kChunkInputUsed,
       huge.size()},
      {"line at the bound", maxExt, "hello", kChunkLastChunk, maxExt.size() - 2},
      {"seventeen digits", "00000000000000003\r\nabc\r\n", "", kChunkTooManyDigits, 16},
      {"no digits: blank line", "\r\n", "", kChunkNoDigits, 0},
      {"no digits: leading blank", " 5\r\nhello\r\n", "", kChunkNoDigits, 0},
      {"no digits in the second chunk", "2\r\nab\r\nxyz\r\n", "ab", kChunkNoDigits, 7},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", kChunkNoCrLf, 6},
      {"CR without LF after data", "3\r\nabc\rX0\r\n\r\n", "abc", kChunkNoCrLf, 7},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", "abc", kChunkNoCrLf, 6},
      {"endless extension", longExt, "", kChunkLineTooLong, kMaxChunkLine},
  };
}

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
      EXPECT_EQ(got.done, c.result == kChunkLastChunk);
      EXPECT_EQ(got.failed, c.result > 0);
    }
  }
}

TEST(DecodeChunksTest, LastChunkRecordsUnreadBytesAndStaysDone) {
  ChunkDecoder d;
  const std::string input = "2\r\nhi\r\n0\r\nTrailer: x\r\n\r\n";
  char out[64];
  ChunkStep step = DecodeChunks(d, input, out, sizeof out);
  EXPECT_EQ(step.result, kChunkLastChunk);
  EXPECT_EQ(std::string(out, step.produced), "hi");
  EXPECT_EQ(d.unread, input.size() - 10);

  // Later bytes (the rest of a trailer, or whatever a kept-open connection sends) are
  // neither consumed nor taken for body bytes.
  step = DecodeChunks(d, "more\r\n", out, sizeof out);
  EXPECT_EQ(step.result, kChunkLastChunk);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_EQ(step.produced, 0u);
  EXPECT_EQ(d.unread, 6u);
  EXPECT_EQ(DecodeChunks(d, "", out, sizeof out).result, kChunkLastChunk);
}

TEST(DecodeChunksTest, FailureIsRepeatedUntilReset) {
  ChunkDecoder d;
  char out[16];
  EXPECT_EQ(DecodeChunks(d, "zz\r\n", out, sizeof out).result, kChunkNoDigits);
  const ChunkStep again = DecodeChunks(d, "3\r\nabc\r\n", out, sizeof out);
  EXPECT_EQ(again.result, kChunkNoDigits);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(again.produced, 0u);
  EXPECT_EQ(DecodeChunks(d, "", out, sizeof out).result, kChunkNoDigits);

  d.Reset();
  const ChunkStep fresh = DecodeChunks(d, "3\r\nabc\r\n", out, sizeof out);
  EXPECT_EQ(fresh.result, kChunkInputUsed);
  EXPECT_EQ(std::string(out, fresh.produced), "abc");
}

TEST(DecodeChunksTest, FullOutputStopsWithoutLosingBytes) {
  const std::string input = "a\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n";
  for (std::size_t capacity : {1u, 2u, 3u, 7u}) {
    ChunkDecoder d;
    std::string body;
    std::size_t at = 0;
    int result = kChunkInputUsed;
    for (int guard = 0; guard < 100 && result == kChunkInputUsed && at < input.size(); ++guard) {
      std::string out(capacity, '\0');
      const ChunkStep step =
          DecodeChunks(d, std::string_view(input).substr(at), out.data(), out.size());
      EXPECT_LE(step.produced, capacity);
      body.append(out, 0, step.produced);
      at += step.consumed;
      result = step.result;
    }
    EXPECT_EQ(result, kChunkLastChunk) << capacity;
    EXPECT_EQ(body, "0123456789abc") << capacity;
  }
}

TEST(DecodeChunksTest, ZeroCapacityConsumesOnlyLineBytes) {
  ChunkDecoder d;
  const ChunkStep step = DecodeChunks(d, "3\r\nabc", nullptr, 0);
  EXPECT_EQ(step.result, kChunkInputUsed);
  EXPECT_EQ(step.consumed, 3u);
  EXPECT_EQ(step.produced, 0u);
  EXPECT_EQ(d.state, ChunkState::kData);
}

TEST(DecodeChunksTest, UnknownStateIsReported) {
  ChunkDecoder d;
  d.state = static_cast<ChunkState>(42);
  char out[8];
  EXPECT_EQ(DecodeChunks(d, "5\r\n", out, sizeof out).result, kChunkBadState);
  EXPECT_TRUE(d.failed());
}

}  // namespace
}  // namespace kestrix
