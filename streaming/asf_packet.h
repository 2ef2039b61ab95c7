#pragma once

// The layout of an ASF data packet as the streaming clients read it: a bounded parser of the
// packet head and a walker over its payloads, the rebasing of a live stream's times, and the
// restoration of a packet whose padding the server stripped.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrix {

enum class AsfParse {
  Ok,        // complete
  NeedMore,  // the bytes end before the part is complete (feed more and parse again)
  End,       // no further payload
  Bad,       // the fields contradict each other or run past the packet
};

// Field size of a length type code 0..3: 0, 1, 2 or 4 bytes.
int AsfFieldSize(int code);

struct AsfPacketHead {
  int errorCorrectionLength = 0;  // bytes after byte 0 (bit 7 of byte 0 set)
  std::size_t flagsOffset = 0;    // the length type flags; the property flags follow
  uint8_t lengthTypeFlags = 0;
  uint8_t propertyFlags = 0;
  int packetLengthSize = 0;
  int sequenceSize = 0;
  int paddingSize = 0;
  std::size_t packetLengthOffset = 0;
  std::size_t sequenceOffset = 0;
  std::size_t paddingOffset = 0;
  uint32_t packetLength = 0;  // the explicit field's value (0 without the field)
  uint32_t padding = 0;
  std::size_t sendTimeOffset = 0;
  uint32_t sendTime = 0;  // milliseconds
  uint16_t duration = 0;
  bool multiplePayloads = false;
  int payloadCount = 1;
  int payloadLengthSize = 0;       // multiple payloads only
  std::size_t payloadsOffset = 0;  // the first payload; also how many bytes the head took
};

// Parses the head of a packet from its first byte. NeedMore when `bytes` end inside the head.
AsfParse ParseAsfPacketHead(std::span<const uint8_t> bytes, AsfPacketHead& head);

struct AsfPayload {
  uint8_t streamNumber = 0;           // low 7 bits; bit 7 marks a key frame
  std::size_t offsetFieldOffset = 0;  // offset into media object (presentation time when
  int offsetFieldSize = 0;            // the payload is compressed)
  uint32_t offsetValue = 0;
  uint32_t replicatedLength = 0;
  std::size_t replicatedOffset = 0;
  std::size_t dataOffset = 0;
  uint32_t dataLength = 0;
  bool Compressed() const { return replicatedLength == 1; }
};

// Walks the payloads of one whole packet, never past its end. The packet ends at its explicit
// length field when that is smaller than the bytes given, and its padding is not payload.
class AsfPayloadWalker {
 public:
  AsfPayloadWalker(std::span<const uint8_t> packet, const AsfPacketHead& head);
  // Ok with the next payload, End after the last, Bad when a payload does not fit.
  AsfParse Next(AsfPayload& payload);

 private:
  std::span<const uint8_t> packet_;
  const AsfPacketHead& head_;
  std::size_t end_ = 0;  // where payload data must end
  std::size_t position_ = 0;
  int done_ = 0;
};

// Rebases a live packet's times: the send time and every payload's presentation time lose
// `delta` milliseconds (never going below 0). Returns false, changing nothing after the
// point it stopped, when the packet does not parse; `rebasedSendTime` gets the new send time.
bool RebaseAsfPacketTimes(std::span<uint8_t> packet, uint32_t delta, uint32_t& rebasedSendTime);

// A packet as a server sent it (its padding stripped, perhaps an explicit length field) made
// into one of exactly `packetLength` bytes in `out`: the explicit length field is dropped, a
// padding length field is added when there was none and bytes are missing, and the padding
// length names the zero bytes appended. A packet that arrives whole is kept as it is.
// Returns packetLength, or -1 when the packet does not parse, is longer than packetLength or
// `out` is too small.
int RestoreAsfPacket(std::span<const uint8_t> received, uint32_t packetLength,
                     std::span<uint8_t> out);

// What a recording keeps of a received packet in `out` (packetLength bytes): the packet
// restored as above, or, when its head does not parse, the bytes as they came (at most
// packetLength) followed by zeros.
void StoreAsfPacket(std::span<const uint8_t> received, uint32_t packetLength,
                    std::span<uint8_t> out);

}  // namespace kestrix
