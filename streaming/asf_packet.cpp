/*
 * Reads and rewrites ASF data packets through bounds-checked offsets. ParseAsfPacketHead records
 * where each head field lies and its size, and AsfPayloadWalker steps from the first payload using
 * those sizes. RebaseAsfPacketTimes and RestoreAsfPacket both parse the head first, then write
 * through the recorded offsets. StoreAsfPacket tries the restore and otherwise falls back to a
 * zero-filled copy of the raw bytes.
 */
#include "streaming/asf_packet.h"

#include <algorithm>
#include <cstring>

#include "streaming/le_bytes.h"

namespace kestrix {

namespace {

constexpr uint8_t kErrorCorrectionPresent = 0x80;
constexpr uint8_t kPacketLengthTypeBits = 0x60;
constexpr uint8_t kPaddingLengthTypeBits = 0x18;

}  // namespace

int AsfFieldSize(int code) {
  // Only the low two bits count. For example, flags 0x5D >> 3 is 0x0B; & 3 gives 3, which selects
  // 4 bytes.
  static constexpr int kSizes[4] = {0, 1, 2, 4};
  return kSizes[code & 3];
}

AsfParse ParseAsfPacketHead(std::span<const uint8_t> bytes, AsfPacketHead& head) {
  head = AsfPacketHead{};
  if (bytes.empty()) return AsfParse::NeedMore;
  // Without the error correction bit the first byte is already the length type flags.
  if (bytes[0] & kErrorCorrectionPresent) {
    // The low four bits are the error correction data length, and the flags follow it. For
    // example, byte 0x82 gives length 2 and flags at offset 3.
    head.errorCorrectionLength = bytes[0] & 0x0F;
    head.flagsOffset = 1 + static_cast<std::size_t>(head.errorCorrectionLength);
  }
  std::size_t at = head.flagsOffset;
  if (bytes.size() < at + 2) return AsfParse::NeedMore;
  head.lengthTypeFlags = bytes[at];
  head.propertyFlags = bytes[at + 1];
  at += 2;
  head.multiplePayloads = (head.lengthTypeFlags & 1) != 0;
  head.sequenceSize = AsfFieldSize(head.lengthTypeFlags >> 1);
  head.paddingSize = AsfFieldSize(head.lengthTypeFlags >> 3);
  head.packetLengthSize = AsfFieldSize(head.lengthTypeFlags >> 5);

  // The 6 bytes are the 4-byte send time and the 2-byte duration. The payload flags byte is
  // counted when present, so every read below stays inside `bytes`.
  const std::size_t fields =
      static_cast<std::size_t>(head.packetLengthSize + head.sequenceSize + head.paddingSize) + 6;
  if (bytes.size() < at + fields + (head.multiplePayloads ? 1 : 0)) return AsfParse::NeedMore;
  head.packetLengthOffset = at;
  head.packetLength = LoadLeSized(bytes.data() + at, head.packetLengthSize);
  at += static_cast<std::size_t>(head.packetLengthSize);
  // The sequence value is never read; only its offset is kept, for RestoreAsfPacket's copy.
  head.sequenceOffset = at;
  at += static_cast<std::size_t>(head.sequenceSize);
  head.paddingOffset = at;
  head.padding = LoadLeSized(bytes.data() + at, head.paddingSize);
  at += static_cast<std::size_t>(head.paddingSize);
  head.sendTimeOffset = at;
  head.sendTime = LoadLe32(bytes.data() + at);
  head.duration = LoadLe16(bytes.data() + at + 4);
  at += 6;
  if (head.multiplePayloads) {
    const uint8_t payloadFlags = bytes[at++];
    head.payloadCount = payloadFlags & 0x3F;
    head.payloadLengthSize = AsfFieldSize(payloadFlags >> 6);
  }
  head.payloadsOffset = at;
  return AsfParse::Ok;
}

AsfPayloadWalker::AsfPayloadWalker(std::span<const uint8_t> packet, const AsfPacketHead& head)
    : packet_(packet), head_(head), position_(head.payloadsOffset) {
  end_ = packet.size();
  // Both limits shrink the end, and padding larger than what remains leaves 0, so every Next
  // returns Bad. For example, 200 bytes with explicit length 180 and padding 30 gives end 150.
  if (head.packetLengthSize > 0 && head.packetLength < end_) end_ = head.packetLength;
  end_ = head.padding <= end_ ? end_ - head.padding : 0;
}

AsfParse AsfPayloadWalker::Next(AsfPayload& payload) {
  if (done_ >= head_.payloadCount) return AsfParse::End;
  payload = AsfPayload{};
  const uint8_t flags = head_.propertyFlags;
  const int objectNumberSize = AsfFieldSize(flags >> 4);
  const int offsetSize = AsfFieldSize(flags >> 2);
  const int replicatedSize = AsfFieldSize(flags);
  // This counts the stream number byte plus three sized fields. For example, flags 0x5D give 1 + 1
  // + 4 + 1 = 7.
  const std::size_t fixed =
      1 + static_cast<std::size_t>(objectNumberSize + offsetSize + replicatedSize);
  std::size_t at = position_;
  // The `at > end_` test comes first so that the unsigned subtraction cannot wrap.
  if (at > end_ || end_ - at < fixed) return AsfParse::Bad;
  payload.streamNumber = packet_[at];
  at += 1 + static_cast<std::size_t>(objectNumberSize);
  payload.offsetFieldOffset = at;
  payload.offsetFieldSize = offsetSize;
  payload.offsetValue = LoadLeSized(packet_.data() + at, offsetSize);
  at += static_cast<std::size_t>(offsetSize);
  payload.replicatedLength = LoadLeSized(packet_.data() + at, replicatedSize);
  at += static_cast<std::size_t>(replicatedSize);
  if (end_ - at < payload.replicatedLength) return AsfParse::Bad;
  payload.replicatedOffset = at;
  at += payload.replicatedLength;
  if (head_.multiplePayloads) {
    const auto lengthSize = static_cast<std::size_t>(head_.payloadLengthSize);
    if (end_ - at < lengthSize) return AsfParse::Bad;
    payload.dataLength = LoadLeSized(packet_.data() + at, head_.payloadLengthSize);
    at += lengthSize;
    if (end_ - at < payload.dataLength) return AsfParse::Bad;
  } else {
    // A single payload takes every byte up to end_, padding excluded.
    payload.dataLength = static_cast<uint32_t>(end_ - at);
  }
  payload.dataOffset = at;
  position_ = at + payload.dataLength;
  ++done_;
  return AsfParse::Ok;
}

bool RebaseAsfPacketTimes(std::span<uint8_t> packet, uint32_t delta, uint32_t& rebasedSendTime) {
  AsfPacketHead head;
  if (ParseAsfPacketHead(packet, head) != AsfParse::Ok) return false;
  // Times clamp at 0: a send time of 500 with a delta of 800 becomes 0.
  const auto lessDelta = [delta](uint32_t v) { return v > delta ? v - delta : 0u; };
  rebasedSendTime = lessDelta(head.sendTime);
  StoreLe32(packet.data() + head.sendTimeOffset, rebasedSendTime);
  AsfPayloadWalker walker(packet, head);
  AsfPayload payload;
  for (;;) {
    const AsfParse step = walker.Next(payload);
    if (step == AsfParse::End) return true;
    if (step != AsfParse::Ok) return false;
    // In replicated data of 8 or more bytes, bytes 4..7 hold the presentation time. A compressed
    // payload (replicated length 1) carries it in the offset field instead.
    if (payload.replicatedLength >= 8) {
      uint8_t* time = packet.data() + payload.replicatedOffset + 4;
      StoreLe32(time, lessDelta(LoadLe32(time)));
    } else if (payload.Compressed()) {
      StoreLeSized(packet.data() + payload.offsetFieldOffset, payload.offsetFieldSize,
                   lessDelta(payload.offsetValue));
    }
  }
}

int RestoreAsfPacket(std::span<const uint8_t> received, uint32_t packetLength,
                     std::span<uint8_t> out) {
  AsfPacketHead head;
  if (ParseAsfPacketHead(received, head) != AsfParse::Ok) return -1;
  const std::size_t size = received.size();
  if (size > packetLength || out.size() < packetLength) return -1;
  // A whole packet without an explicit length field is copied unchanged.
  if (size == packetLength && head.packetLengthSize == 0) {
    std::memcpy(out.data(), received.data(), size);
    return static_cast<int>(packetLength);
  }

  // Clearing these bits drops the explicit length field from the output.
  uint8_t lengthFlags = head.lengthTypeFlags & static_cast<uint8_t>(~kPacketLengthTypeBits);
  int paddingSize = head.paddingSize;
  // Dropping the length field also has to be made up in padding. For example, packetLength 1000,
  // size 900 and a 2-byte length field give 102, which fits a 1-byte padding field.
  const std::size_t missing = packetLength - size + static_cast<std::size_t>(head.packetLengthSize);
  if (paddingSize == 0 && missing != 0) paddingSize = missing > 255 ? 2 : 1;

  const std::size_t rest = size - head.sendTimeOffset;  // send time onwards
  // With flagsOffset 3, no sequence, a 1-byte padding field and rest 890, stored is 896, leaving
  // padding 104.
  std::size_t stored = head.flagsOffset + 2 + static_cast<std::size_t>(head.sequenceSize) +
                       static_cast<std::size_t>(paddingSize) + rest;
  if (stored > packetLength) return -1;
  // One byte cannot name more than 255. Widening the field to 2 bytes uses one of the padding
  // bytes.
  if (paddingSize == 1 && packetLength - stored > 255) {
    paddingSize = 2;
    ++stored;
    if (stored > packetLength) return -1;
  }
  const std::size_t padding = packetLength - stored;
  if (padding > 0xFFFF && paddingSize < 4) return -1;
  // Length type code 3 denotes a 4-byte field.
  lengthFlags = static_cast<uint8_t>((lengthFlags & ~kPaddingLengthTypeBits) |
                                     ((paddingSize == 4 ? 3 : paddingSize) << 3));

  uint8_t* o = out.data();
  std::size_t at = 0;
  // Error correction bytes are kept as received.
  std::memcpy(o, received.data(), head.flagsOffset);
  at = head.flagsOffset;
  o[at++] = lengthFlags;
  o[at++] = head.propertyFlags;
  std::memcpy(o + at, received.data() + head.sequenceOffset,
              static_cast<std::size_t>(head.sequenceSize));
  at += static_cast<std::size_t>(head.sequenceSize);
  StoreLeSized(o + at, paddingSize, static_cast<uint32_t>(padding));
  at += static_cast<std::size_t>(paddingSize);
  std::memcpy(o + at, received.data() + head.sendTimeOffset, rest);
  at += rest;
  // The padding is appended after the payload data as zeros.
  std::memset(o + at, 0, padding);
  return static_cast<int>(packetLength);
}

void StoreAsfPacket(std::span<const uint8_t> received, uint32_t packetLength,
                    std::span<uint8_t> out) {
  if (RestoreAsfPacket(received, packetLength, out) >= 0) return;
  // std::copy, not memcpy: an empty packet has no data pointer at all.
  const std::size_t kept = std::min<std::size_t>({received.size(), packetLength, out.size()});
  // `kept` never exceeds either span, and the rest up to packetLength is zeroed.
  std::copy(received.begin(), received.begin() + kept, out.begin());
  std::fill(out.begin() + kept, out.begin() + std::min<std::size_t>(packetLength, out.size()), 0);
}

}  // namespace kestrix
