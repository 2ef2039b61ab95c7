// The interleaved scanner, fed any bytes in any split, consumes no more than it was given,
// never reports a frame above its bound and makes progress or asks for more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/real_media.h"
#include "streaming/rtsp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::size_t maxFrame = 16 + data[1] * 8;
  kestrix::InterleavedScanner scanner(maxFrame);
  std::string buffered;
  for (std::size_t at = 2; at < size || !buffered.empty();) {
    if (at < size) {
      const std::size_t n = std::min(piece, size - at);
      buffered.append(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
    const auto item = scanner.Scan(buffered);
    using Kind = kestrix::InterleavedScanner::Kind;
    if (item.kind == Kind::Failed) return 0;
    if (item.kind == Kind::NeedMore) {
      if (at >= size) return 0;
      continue;
    }
    if (item.consumed == 0 || item.consumed > buffered.size()) std::abort();
    if (item.kind == Kind::Frame) {
      if (item.payloadLength > maxFrame) std::abort();
      kestrix::ParseRealFrame(std::string_view(buffered).substr(4, item.payloadLength), 1000);
    }
    buffered.erase(0, item.consumed);
  }
  return 0;
}
