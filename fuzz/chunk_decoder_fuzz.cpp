// A chunked body in pieces of any size decodes to the same bytes and the same end as the body in
// one piece, never writes past the output it was given and never produces more than it consumed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "net/chunk_decoder.h"

using namespace kestrix;

namespace {

struct Decoded {
  std::string body;
  ChunkResult result = ChunkResult::kInputUsed;
};

// Feeds `input` in pieces of `piece` bytes into an output of `room` bytes.
Decoded Decode(std::string_view input, std::size_t piece, std::size_t room) {
  ChunkDecoder decoder;
  Decoded out;
  std::string buffer(room, '\0');
  std::size_t at = 0;
  while (at < input.size()) {
    const std::string_view part = input.substr(at, piece);
    const ChunkStep step = DecodeChunks(decoder, part, buffer.data(), buffer.size());
    FUZZ_CHECK(step.consumed <= part.size());
    FUZZ_CHECK(step.produced <= step.consumed && step.produced <= buffer.size());
    out.body.append(buffer.data(), step.produced);
    at += step.consumed;
    out.result = step.result;
    if (step.result != ChunkResult::kInputUsed) break;
    // A full output is the only reason to stop short of the piece.
    FUZZ_CHECK(step.consumed == part.size() || step.produced == buffer.size());
    FUZZ_CHECK(step.consumed > 0 || part.empty());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::size_t piece = 1 + in.Byte() % 64;
  const std::size_t room = 1 + in.Byte() % 64;
  const std::string_view body = in.Rest();

  const Decoded whole = Decode(body, body.size() + 1, body.size() + 1);
  const Decoded split = Decode(body, piece, room);
  FUZZ_CHECK(whole.result == split.result);
  FUZZ_CHECK(whole.body == split.body);
  return 0;
}
