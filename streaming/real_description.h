#pragma once

// What a Real server's DESCRIBE answer (SDP with typed attributes) says about the presentation
// and its streams, and the ASM rule books that choose which packets of a stream to send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

struct StreamInfo {
  bool present = false;  // a stream section with this id was found
  std::string mediaLine;
  int32_t streamId = 0;
  uint32_t avgPacketSize = 0;
  uint32_t maxPacketSize = 0;
  uint32_t avgBitRate = 0;
  uint32_t maxBitRate = 0;
  uint32_t startTime = 0;
  uint32_t preroll = 0;
  uint32_t duration = 0;  // ms
  int32_t endOneRuleEndAll = 0;
  std::string streamName;
  std::string mimeType;
  std::string opaqueData;
  std::string ruleBook;
};

struct StreamDescription {
  std::string sessionName;  // "s="
  std::string info;         // "i="
  int32_t realDataType = 0;
  int32_t live = 0;
  std::string title;
  std::string author;
  std::string copyright;
  std::string abstract;
  int32_t flags = 0;
  std::vector<StreamInfo> streams;  // StreamCount places, by stream id
};

// A stream count above this is not a presentation this client records.
inline constexpr int32_t kMaxRealStreams = 64;

// Reads the SDP text line by line; none when it holds no stream table.
std::optional<StreamDescription> ParseDescription(std::string_view sdp);

// Standard Base64 decoding; none when the text is not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

// The numbers (from 0) of the rules of `ruleBook` whose condition holds for `bandwidth` (bits
// per second), at most 16. A syntax error or an unknown variable gives no rules.
inline constexpr std::size_t kMaxRules = 16;
std::vector<uint32_t> EvaluateRuleBook(std::string_view ruleBook, int64_t bandwidth);

}  // namespace kestrix
