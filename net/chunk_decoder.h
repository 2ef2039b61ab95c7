#pragma once

// Incremental decoder of the HTTP chunked transfer coding. Feed it the bytes as they arrive,
// in pieces of any size; it tells how many it consumed and how many body bytes it produced,
// and it keeps its state between calls. It never buffers input: the only memory it holds is a
// few counters, so a hostile server cannot make it grow.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrix {

// What DecodeChunks returns.
enum class ChunkResult : int {
  kInputUsed = 0,      // all input consumed (or the output is full: see `consumed`)
  kLastChunk = -1,     // the zero-size chunk's line ended: the body is complete
  kTooManyDigits = 1,  // a size of more than 16 hexadecimal digits
  kNoDigits = 2,       // a size line that does not begin with a hexadecimal digit
  kNoCrLf = 3,         // chunk data not followed by CR LF
  kLineTooLong = 4,    // a size line (with its extensions) longer than kMaxChunkLine
  kBadState = 5,       // the decoder's state is not one it can be in
};

// The longest size line accepted, extensions and line end included. Real servers send a
// few bytes; the bound only keeps a hostile one from making the reader skip forever.
inline constexpr std::size_t kMaxChunkLine = 4096;

enum class ChunkState : std::uint8_t {
  kSize,    // reading hexadecimal digits of the size
  kExt,     // skipping extensions up to CR (a bare LF ends the line as well)
  kLf1,     // waiting for the LF of the size line
  kData,    // copying chunk data
  kCr2,     // CR after the data
  kLf2,     // LF after the data
  kEnd,     // the last chunk was seen; nothing more is read (a trailer is left unread)
  kFailed,  // a decoding error; `error` tells which, and every later call repeats it
};

struct ChunkDecoder {
  ChunkState state = ChunkState::kSize;
  int digits = 0;             // digits of the size seen so far
  std::uint64_t size = 0;     // the size being read, then the data bytes still to come
  std::size_t lineBytes = 0;  // bytes of the current size line so far
  std::size_t unread = 0;     // input bytes left after the last chunk's line, in that call
  ChunkResult error = ChunkResult::kInputUsed;  // what failed, kInputUsed for nothing

  void Reset() { *this = ChunkDecoder{}; }
  bool done() const { return state == ChunkState::kEnd; }
  bool failed() const { return state == ChunkState::kFailed; }
};

struct ChunkStep {
  ChunkResult result = ChunkResult::kInputUsed;
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // body bytes written to the output
};

// Decodes `input` into `output` (at most `outputCapacity` bytes; the output never exceeds the
// input, so a buffer as large as the input is always enough). Stops early only when the
// output is full (result 0, consumed < input size), at the last chunk (-1) or on an error
// (positive result; the bytes produced before the error are valid body bytes).
ChunkStep DecodeChunks(ChunkDecoder& decoder, std::string_view input, char* output,
                       std::size_t outputCapacity);

}  // namespace kestrix
