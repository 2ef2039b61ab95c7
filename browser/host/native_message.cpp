/*
 * Reads and writes length-prefixed frames. Feed collects the four header bytes, then the body,
 * over as many calls as the input needs. It holds a finished body until Take hands it out and
 * resets the reader for the next frame. EncodeMessage puts the length in front of a JSON text.
 */
#include "browser/host/native_message.h"

#include <algorithm>

namespace kestrix::browser {

MessageReader::State MessageReader::Feed(std::string_view data, std::size_t& used) {
  used = 0;
  // A finished message that has not been taken stops further input: nothing is consumed until
  // Take.
  if (complete_) return State::kMessage;
  while (headerHave_ < 4) {
    if (used == data.size()) return State::kNeedMore;
    header_[headerHave_++] = static_cast<unsigned char>(data[used++]);
    if (headerHave_ == 4) {
      // The header is read as little-endian whatever the machine: 05 00 00 00 announces 5 bytes.
      length_ = static_cast<uint32_t>(header_[0]) | static_cast<uint32_t>(header_[1]) << 8 |
                static_cast<uint32_t>(header_[2]) << 16 | static_cast<uint32_t>(header_[3]) << 24;
      if (length_ > kMaxIncomingMessage) return State::kTooLong;
      body_.reserve(length_);
    }
  }
  const std::size_t take = std::min<std::size_t>(length_ - body_.size(), data.size() - used);
  body_.append(data.substr(used, take));
  used += take;
  if (body_.size() < length_) return State::kNeedMore;
  complete_ = true;
  return State::kMessage;
}

std::string MessageReader::Take() {
  std::string out = std::move(body_);
  body_.clear();
  headerHave_ = 0;
  length_ = 0;
  complete_ = false;
  return out;
}

std::string EncodeMessage(std::string_view json) {
  if (json.size() > kMaxOutgoingMessage) return {};
  const auto n = static_cast<uint32_t>(json.size());
  std::string out;
  out.reserve(4 + json.size());
  // Writes the length least significant byte first: a 2-byte text gets 02 00 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(json);
  return out;
}

}  // namespace kestrix::browser
