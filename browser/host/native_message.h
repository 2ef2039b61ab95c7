#pragma once

// Native messaging frames: a 32-bit length in the machine's byte order (little-endian on every
// machine this host runs on), then that many bytes of UTF-8 JSON. The browser starts the host,
// writes frames to its standard input and reads the answers from its standard output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::browser {

// A message from the browser longer than this is refused: nothing the extension sends comes
// near it (a page's whole link list included), and it bounds what the host holds.
inline constexpr std::size_t kMaxIncomingMessage = 8u << 20;
// The browser refuses answers above 1 MiB.
inline constexpr std::size_t kMaxOutgoingMessage = 1u << 20;

// Reads frames incrementally: Feed bytes, and it says how many it consumed.
class MessageReader {
 public:
  enum class State { kNeedMore, kMessage, kTooLong };

  // Consumes bytes of `data` until a message is complete (kMessage; Take() hands it out and the
  // reader starts on the next frame) or more are needed. kTooLong: the announced length is over
  // the limit; the stream cannot be read on.
  State Feed(std::string_view data, std::size_t& used);
  std::string Take();
  // The length the current frame announced (valid once its four bytes are in).
  uint32_t Announced() const { return length_; }

 private:
  unsigned char header_[4] = {};
  std::size_t headerHave_ = 0;
  uint32_t length_ = 0;
  std::string body_;
  bool complete_ = false;
};

// The frame for `json`; empty when it is longer than kMaxOutgoingMessage.
std::string EncodeMessage(std::string_view json);

}  // namespace kestrix::browser
