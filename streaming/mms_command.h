#pragma once

// The framing of MMS-over-TCP commands and the bodies this client sends: pure functions, so
// that the bytes on the wire are tested without a socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

inline constexpr std::size_t kMmsPrefixSize = 48;
inline constexpr std::size_t kMmsBodyCapacity = 1024;
inline constexpr std::size_t kMmsReplyCapacity = 4096;
// A server command's length field beyond this does not fit the reply buffer (12 + L + 4).
inline constexpr uint32_t kMmsMaxReplyLength = kMmsReplyCapacity - 16;
inline constexpr uint32_t kMmsSignature = 0xB00BFACE;

// Command codes (client to server, and server to client).
enum MmsCode : uint32_t {
  kMmsConnect = 0x01,
  kMmsFunnel = 0x02,
  kMmsOpenFile = 0x05,
  kMmsReportOpenFile = 0x06,
  kMmsStartPlaying = 0x07,
  kMmsStopPlaying = 0x09,
  kMmsReportReadBlock = 0x11,
  kMmsReadBlock = 0x15,  // also the server's answer to a packet-pair request
  kMmsPacketPair = 0x18,
  kMmsSecurity = 0x1A,
  kMmsPing = 0x1B,  // answered with the same code
  kMmsEndOfStream = 0x1E,
  kMmsStreamChange = 0x20,
  kMmsStreamSwitch = 0x21,
};

// The 48-byte prefix and the body padded to a multiple of 8 with zeros.
std::vector<uint8_t> BuildMmsCommand(uint32_t code, uint32_t prefix1, uint32_t prefix2,
                                     std::span<const uint8_t> body, uint32_t sequence);

// A server command as read: its first 12 bytes and the rest (12 + length + 4 bytes).
struct MmsReply {
  std::vector<uint8_t> bytes;
  uint32_t Code() const;                   // u16 at 36
  uint32_t Prefix1() const;                // u32 at 40 (the result code)
  uint32_t Prefix2() const;                // u32 at 44
  uint32_t U32(std::size_t offset) const;  // 0 past the end
};

// 36 characters of "0123456789ABCDEF" with "-" at 8, 13, 18 and 23.
std::string MmsRandomGuid();

// UTF-8 text as 16-bit little-endian units (bytes that are not UTF-8 are widened one by one);
// no terminating zero.
std::vector<uint8_t> Utf16Le(std::string_view text);

// Bodies of the commands (each with its body length as the vector's size).
std::vector<uint8_t> MmsConnectBody(std::string_view guid, std::string_view host);
std::vector<uint8_t> MmsFunnelBody(std::string_view localAddress, uint32_t localPort);
std::vector<uint8_t> MmsOpenFileBody(std::string_view path);  // path without its leading "/"
std::vector<uint8_t> MmsReadBlockBody();
// Start at packet `startPacket`; 0 starts at the beginning. A start by packet number marks the
// time position as unused (the largest double), so a server does not start at time 0 instead.
std::vector<uint8_t> MmsStartPlayingBody(uint32_t startPacket);
// An NTLM message in a security answer; `negotiate` for the first (type 1) message.
std::vector<uint8_t> MmsSecurityBody(std::span<const uint8_t> message, bool negotiate);

// The live bit of a 0x06 reply's file attributes (u32 at 60).
bool MmsBroadcast(const MmsReply& openFileReply);

}  // namespace kestrix
