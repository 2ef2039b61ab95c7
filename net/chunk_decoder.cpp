/*
 * Runs the chunked-coding state machine over one piece of input at a time. Each byte is handled by
 * the case for the decoder's current state. That state and its counters are all that carry between
 * calls, so a size line or a CR LF split across two pieces continues where it stopped. Body bytes
 * are copied straight into the output. The loop stops at the end of the input, a full output, the
 * last chunk or the first error; fail() records the error in the decoder so that later calls
 * report it again.
 */
#include "net/chunk_decoder.h"

#include <algorithm>
#include <cstring>

namespace kestrix {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sixteen hexadecimal digits fill 64 bits exactly, so the shift in the size case never loses high
// bits.
constexpr int kMaxSizeDigits = 16;

}  // namespace

ChunkStep DecodeChunks(ChunkDecoder& d, std::string_view input, char* output,
                       std::size_t outputCapacity) {
  ChunkStep step;
  std::size_t i = 0;
  auto fail = [&](ChunkResult error) {
    step.consumed = i;
    d.state = ChunkState::kFailed;
    d.error = error;
    step.result = error;
    return step;
  };
  // Counts one byte of a size line against its bound.
  auto lineByte = [&]() { return ++d.lineBytes <= kMaxChunkLine; };

  while (i < input.size()) {
    const char c = input[i];
    switch (d.state) {
      case ChunkState::kSize: {
        const int v = HexValue(c);
        if (v < 0) {
          if (d.digits == 0) return fail(ChunkResult::kNoDigits);
          // Leaving i where it is hands the non-digit (";", CR or LF) to the extension case.
          d.state = ChunkState::kExt;  // this byte is looked at again there
          continue;
        }
        if (!lineByte()) return fail(ChunkResult::kLineTooLong);
        if (++d.digits > kMaxSizeDigits) return fail(ChunkResult::kTooManyDigits);
        // Digits accumulate most significant first: "1A" gives 1, then 1 << 4 | 10 = 26.
        d.size = d.size << 4 | static_cast<std::uint64_t>(v);
        ++i;
        break;
      }
      case ChunkState::kExt:
        if (c == '\n') {
          // A bare LF ends the line too; it is handled as the LF after CR.
          d.state = ChunkState::kLf1;
          continue;
        }
        if (!lineByte()) return fail(ChunkResult::kLineTooLong);
        if (c == '\r') d.state = ChunkState::kLf1;
        ++i;
        break;
      case ChunkState::kLf1:
        if (!lineByte()) return fail(ChunkResult::kLineTooLong);
        ++i;
        // After the CR, any byte other than LF is treated as part of the line and skipped, still
        // counted against kMaxChunkLine.
        if (c != '\n') break;
        d.lineBytes = 0;
        if (d.size != 0) {
          d.state = ChunkState::kData;
          break;
        }
        d.state = ChunkState::kEnd;
        // Tells the caller how many bytes after the last-chunk line were left unconsumed, such as
        // a trailer.
        d.unread = input.size() - i;
        step.consumed = i;
        step.result = ChunkResult::kLastChunk;
        return step;
      case ChunkState::kData: {
        const std::size_t room = outputCapacity - step.produced;
        if (room == 0) {
          step.consumed = i;
          return step;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(d.size, std::min(input.size() - i, room)));
        std::memcpy(output + step.produced, input.data() + i, n);
        step.produced += n;
        i += n;
        d.size -= n;
        if (d.size == 0) d.state = ChunkState::kCr2;
        break;
      }
      case ChunkState::kCr2:
        if (c != '\r') return fail(ChunkResult::kNoCrLf);
        d.state = ChunkState::kLf2;
        ++i;
        break;
      case ChunkState::kLf2:
        if (c != '\n') return fail(ChunkResult::kNoCrLf);
        // Reset clears digits, size and lineBytes so that the next size line starts fresh.
        d.Reset();
        ++i;
        break;
      case ChunkState::kEnd:
        d.unread = input.size() - i;
        step.consumed = i;
        step.result = ChunkResult::kLastChunk;
        return step;
      case ChunkState::kFailed:
        step.consumed = i;
        step.result = d.error;
        return step;
      default:
        // Reached only for a state value outside the enumerators.
        return fail(ChunkResult::kBadState);
    }
  }
  step.consumed = i;
  // A call with no input still reports a finished or failed decoder as such.
  if (d.state == ChunkState::kEnd) {
    d.unread = 0;
    step.result = ChunkResult::kLastChunk;
  } else if (d.state == ChunkState::kFailed) {
    step.result = d.error;
  }
  return step;
}

}  // namespace kestrix
