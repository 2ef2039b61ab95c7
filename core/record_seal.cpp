#include "core/record_seal.h"

#include <array>

namespace kestrix {
namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t RecordCrc(std::span<const uint8_t, kTaskRecordSize> record) {
  return Crc32(record.first(kSealCrcOffset));
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void SealRecord(std::span<uint8_t, kTaskRecordSize> record) {
  StoreU32(record.data() + kSealMarkOffset, kSealMark);
  StoreU32(record.data() + kSealCrcOffset, RecordCrc(record));
}

RecordSeal CheckRecordSeal(std::span<const uint8_t, kTaskRecordSize> record) {
  // Any other value in the mark word is a record this program did not seal (older files
  // may hold whatever the writer left there): it is read as before.
  if (LoadU32(record.data() + kSealMarkOffset) != kSealMark) return RecordSeal::kUnsealed;
  return LoadU32(record.data() + kSealCrcOffset) == RecordCrc(record) ? RecordSeal::kSound
                                                                      : RecordSeal::kTorn;
}

}  // namespace kestrix
