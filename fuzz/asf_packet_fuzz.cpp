// Any bytes as a received data packet: the head parser, the payload walker, the time rebasing
// and the padding restoration must stay inside their buffers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/asf_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the packet length the packet is restored to.
  const uint32_t packetLength = static_cast<uint32_t>(data[0] | (data[1] << 8));
  std::vector<uint8_t> packet(data + 2, data + size);

  kestrix::AsfPacketHead head;
  if (kestrix::ParseAsfPacketHead(packet, head) == kestrix::AsfParse::Ok) {
    if (head.payloadsOffset > packet.size()) __builtin_trap();
    kestrix::AsfPayloadWalker walker(packet, head);
    kestrix::AsfPayload payload;
    while (walker.Next(payload) == kestrix::AsfParse::Ok) {
      if (payload.dataOffset + payload.dataLength > packet.size()) __builtin_trap();
    }
  }
  std::vector<uint8_t> rebased = packet;
  uint32_t sendTime = 0;
  kestrix::RebaseAsfPacketTimes(rebased, 1000, sendTime);

  std::vector<uint8_t> out(packetLength);
  const int n = kestrix::RestoreAsfPacket(packet, packetLength, out);
  if (n >= 0) {
    if (static_cast<uint32_t>(n) != packetLength) __builtin_trap();
    kestrix::AsfPacketHead restored;
    if (kestrix::ParseAsfPacketHead(out, restored) != kestrix::AsfParse::Ok) __builtin_trap();
  }
  return 0;
}
