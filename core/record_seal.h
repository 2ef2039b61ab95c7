#pragma once

// The seal of a stored task record: a mark and a CRC-32 of the record in two of its reserved
// words, so that a record whose write was cut short (a power loss half-way through its 6128
// bytes) is told apart from a whole one. Records written before the seal existed hold zero
// there and are taken as they are.

#include <cstdint>
#include <span>

#include "core/task_record.h"

namespace kestrix {

// Where the seal lives: two reserved words that no field uses.
inline constexpr std::size_t kSealMarkOffset = 5952;
inline constexpr std::size_t kSealCrcOffset = 6124;
// "KXS1" read as a little-endian word.
inline constexpr uint32_t kSealMark = 0x3153584B;

enum class RecordSeal {
  kUnsealed,  // no mark: a record from before the seal, or from another writer
  kSound,     // the mark and a CRC that matches the record
  kTorn,      // the mark with a CRC that does not match: parts of two writes, or damage
};

// CRC-32 (the IEEE polynomial, as zlib and Ethernet use it), continued from `crc`.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// Writes the mark and the CRC of everything before the CRC word.
void SealRecord(std::span<uint8_t, kTaskRecordSize> record);
RecordSeal CheckRecordSeal(std::span<const uint8_t, kTaskRecordSize> record);

}  // namespace kestrix
