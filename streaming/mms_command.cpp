/*
 * Builds the byte images of MMS-over-TCP commands. BuildMmsCommand writes the 48-byte prefix, with
 * lengths derived from the body padded to 8 bytes, and the Mms*Body functions build the bodies it
 * frames; most of those carry text converted by Utf16Le. MmsReply reads little-endian fields of a
 * received command, and MmsBroadcast reads one field of an open-file reply. No socket is involved,
 * and the one-time seeding of rand() in MmsRandomGuid is the only state kept between calls.
 */
#include "streaming/mms_command.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "streaming/le_bytes.h"

namespace kestrix {

namespace {

constexpr uint32_t kMmsMagic = 0x20534D4D;  // "MMS "
constexpr uint32_t kTimestampHigh = 0x3FE00000;
constexpr uint32_t kBroadcastAttribute = 0x02000000;

}  // namespace

std::vector<uint8_t> BuildMmsCommand(uint32_t code, uint32_t prefix1, uint32_t prefix2,
                                     std::span<const uint8_t> body, uint32_t sequence) {
  // Rounds up to a multiple of 8: a 21-byte body gives 24, and an empty body gives 0. The vector's
  // zero fill supplies the padding.
  const std::size_t padded = (body.size() + 7) / 8 * 8;
  std::vector<uint8_t> out(kMmsPrefixSize + padded, 0);
  uint8_t* p = out.data();
  StoreLe32(p + 0, 1);
  StoreLe32(p + 4, kMmsSignature);
  // Counts the padded body plus the 32 prefix bytes after the first 16; a 24-byte padded body
  // gives 56.
  StoreLe32(p + 8, static_cast<uint32_t>(padded + 32));
  StoreLe32(p + 12, kMmsMagic);
  // Both this field and the one at offset 32 are in 8-byte units: 24 padded bytes give 3 + 4 = 7
  // here and 3 + 2 = 5 there.
  StoreLe32(p + 16, static_cast<uint32_t>(padded / 8 + 4));
  StoreLe32(p + 20, sequence);
  StoreLe32(p + 24, 0);
  // Only funnel and read-block commands carry a nonzero value in this field.
  StoreLe32(p + 28, (code == kMmsFunnel || code == kMmsReadBlock) ? kTimestampHigh : 0);
  StoreLe32(p + 32, static_cast<uint32_t>(padded / 8 + 2));
  // The code goes in the low 16 bits, which Code() masks back out of a reply.
  StoreLe32(p + 36, 0x00030000u | code);
  StoreLe32(p + 40, prefix1);
  StoreLe32(p + 44, prefix2);
  if (!body.empty()) std::memcpy(p + kMmsPrefixSize, body.data(), body.size());
  return out;
}

// Any field that would run past the received bytes reads as 0, so callers need no length check. A
// real 0 cannot be told apart from a short reply.
uint32_t MmsReply::U32(std::size_t offset) const {
  if (offset + 4 > bytes.size()) return 0;
  return LoadLe32(bytes.data() + offset);
}
uint32_t MmsReply::Code() const {
  // The upper half of this word is masked off, leaving only the 16-bit code.
  return U32(36) & 0xFFFF;
}
uint32_t MmsReply::Prefix1() const {
  return U32(40);
}
uint32_t MmsReply::Prefix2() const {
  return U32(44);
}

std::string MmsRandomGuid() {
  // call_once seeds rand() once per process, even when the first calls come from several threads.
  static std::once_flag seeded;
  std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Prefilling with '-' leaves the dashes at the four positions the loop skips.
  std::string guid(36, '-');
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // rand() is at most RAND_MAX; the low 15 bits pick one of 16 digits evenly.
    guid[static_cast<std::size_t>(i)] = kDigits[((std::rand() & 0x7FFF) * 16) / 32768];
  }
  return guid;
}

std::vector<uint8_t> Utf16Le(std::string_view text) {
  std::vector<uint8_t> out;
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    if (c >= 0xF8) extra = 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    bool valid = c < 0x80 || extra > 0;
    // Each continuation byte must exist and have the form 10xxxxxx, and adds 6 bits. For "é" (C3
    // A9): cp = 0x03 << 6 | 0x29 = 0xE9.
    for (int k = 1; valid && k <= extra; ++k) {
      if (i + static_cast<std::size_t>(k) >= text.size() ||
          (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
      }
    }
    // Broken sequences, values beyond U+10FFFF and encoded surrogates widen only their lead byte.
    // Decoding then resumes at the next byte, so no input byte is dropped.
    if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      unit(c);
      ++i;
      continue;
    }
    // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600, then 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::vector<uint8_t> MmsConnectBody(std::string_view guid, std::string_view host) {
  const std::string text =
      "NSPlayer/9.0.0.2980; {" + std::string(guid) + "}; Host: " + std::string(host);
  const std::vector<uint8_t> wide = Utf16Le(text);
  std::vector<uint8_t> body(2 + wide.size());
  body[0] = 0x1C;
  body[1] = 0x03;
  std::memcpy(body.data() + 2, wide.data(), wide.size());
  return body;  // the terminating zero falls into the padding
}

std::vector<uint8_t> MmsFunnelBody(std::string_view localAddress, uint32_t localPort) {
  const std::string text =
      "\\\\" + std::string(localAddress) + "\\TCP\\" + std::to_string(localPort);
  const std::vector<uint8_t> wide = Utf16Le(text);
  // 12 bytes go ahead of the text and 2 zero bytes after it, as its terminator.
  std::vector<uint8_t> body(12 + wide.size() + 2, 0);
  body[6] = 0xA0;
  body[8] = 2;
  std::memcpy(body.data() + 12, wide.data(), wide.size());
  return body;
}

std::vector<uint8_t> MmsOpenFileBody(std::string_view path) {
  const std::vector<uint8_t> wide = Utf16Le(path);
  // 8 zero bytes precede the path and 2 zero bytes end it.
  std::vector<uint8_t> body(8 + wide.size() + 2, 0);
  std::memcpy(body.data() + 8, wide.data(), wide.size());
  return body;
}

std::vector<uint8_t> MmsReadBlockBody() {
  std::vector<uint8_t> body(40, 0);
  body[5] = 0x80;
  std::memset(body.data() + 8, 0xFF, 4);
  body[12] = 0x64;
  body[14] = 0x96;
  body[29] = 0x20;
  body[30] = 0xAC;
  body[31] = 0x40;
  body[32] = 2;
  return body;
}

std::vector<uint8_t> MmsStartPlayingBody(uint32_t startPacket) {
  std::vector<uint8_t> body(24, 0);
  std::memset(body.data() + 8, 0xFF, 8);
  // For packet 0, the first 8 bytes and offset 12 stay zero, and bytes 8–15 stay 0xFF.
  if (startPacket != 0) {
    uint64_t bits = 0;
    const double unused = DBL_MAX;
    std::memcpy(&bits, &unused, sizeof bits);
    StoreLe64(body.data(), bits);
    // The packet number overwrites the second half of the 0xFF run at 8–15, leaving 8–11 at 0xFF.
    StoreLe32(body.data() + 12, startPacket);
  }
  body[20] = 4;
  return body;
}

std::vector<uint8_t> MmsSecurityBody(std::span<const uint8_t> message, bool negotiate) {
  const std::size_t n = message.size();
  // 28 bytes come before the message, plus 4 after it for a negotiate: a 40-byte message gives 68
  // bytes, or 72.
  std::vector<uint8_t> body(n + (negotiate ? 32 : 28), 0);
  // Offset 0 counts the message plus 24; offset 16 counts the message alone.
  StoreLe32(body.data(), static_cast<uint32_t>(n + 24));
  body[8] = 1;
  StoreLe32(body.data() + 16, static_cast<uint32_t>(n));
  body[20] = 2;
  std::memcpy(body.data() + 28, message.data(), n);
  if (negotiate) {
    const uint8_t tail[4] = {0x30, 0x00, 0x2E, 0x00};
    std::memcpy(body.data() + 28 + n, tail, 4);
  }
  return body;
}

bool MmsBroadcast(const MmsReply& openFileReply) {
  // A reply shorter than 64 bytes reads 0 here and so counts as not live.
  return (openFileReply.U32(60) & kBroadcastAttribute) != 0;
}

}  // namespace kestrix
