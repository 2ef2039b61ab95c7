#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/task_record.h"

namespace kestrix {

// Byte offsets of the stored task record (little-endian, 6128 bytes).
namespace task_offset {
inline constexpr std::size_t kId = 0;
inline constexpr std::size_t kBlockSize = 4;
inline constexpr std::size_t kReserved8 = 8;
inline constexpr std::size_t kReserved12 = 12;
inline constexpr std::size_t kPlayWhileDownloading = 16;
inline constexpr std::size_t kContiguousBytes = 24;
inline constexpr std::size_t kUrl = 32;
inline constexpr std::size_t kEffectiveUrl = 544;
inline constexpr std::size_t kReferrer = 1056;
inline constexpr std::size_t kCategory = 1568;
inline constexpr std::size_t kSaveDir = 1572;
inline constexpr std::size_t kFileName = 2084;
inline constexpr std::size_t kSplitCount = 2596;
inline constexpr std::size_t kLogin = 2600;
inline constexpr std::size_t kUserName = 2604;
inline constexpr std::size_t kPassword = 2668;
inline constexpr std::size_t kStartStyle = 2732;
inline constexpr std::size_t kComment = 2736;
inline constexpr std::size_t kProxy = 3248;
inline constexpr std::size_t kTotalSize = 3256;
inline constexpr std::size_t kDoneSize = 3264;
inline constexpr std::size_t kStartTime = 3272;
inline constexpr std::size_t kCompleteTime = 3292;
inline constexpr std::size_t kElapsedSeconds = 3312;
inline constexpr std::size_t kSecondsLeft = 3316;
inline constexpr std::size_t kItem = 3320;
inline constexpr std::size_t kReserved3324 = 3324;
inline constexpr std::size_t kShownConnection = 3328;
inline constexpr std::size_t kState = 3332;
inline constexpr std::size_t kSegmentCount = 3336;
inline constexpr std::size_t kSegmentStart = 3344;
inline constexpr std::size_t kSegmentEnd = 4368;
inline constexpr std::size_t kSpeed = 5392;
inline constexpr std::size_t kConnections = 5396;  // 128 run-time pointers, stored as zero
inline constexpr std::size_t kSpeedSamples = 5908;
inline constexpr std::size_t kSampleTick = 5920;
inline constexpr std::size_t kDeletedMark = 5924;
inline constexpr std::size_t kKeepFileName = 5928;
inline constexpr std::size_t kRemoteFileTime = 5932;
inline constexpr std::size_t kSizeUnknown = 5936;
inline constexpr std::size_t kMirrorSet = 5940;
inline constexpr std::size_t kLivePositions = 5944;  // run-time pointer, stored as zero
inline constexpr std::size_t kHold = 5948;
inline constexpr std::size_t kReservedTail = 5956;  // 168 bytes of zero
}  // namespace task_offset

// Encodes the stored 6128-byte little-endian layout, sealed (core/record_seal.h); run-time
// pointers are written as zero.
void EncodeTaskRecord(const TaskRecord& task, std::span<uint8_t, kTaskRecordSize> out);
std::array<uint8_t, kTaskRecordSize> EncodeTaskRecord(const TaskRecord& task);
// Decodes; text fields without a NUL are read up to the field's end, never past it. Long
// texts get what their field holds and `extras` is emptied: the whole texts and the extras
// live in the companion store (engine/companion_store.h).
void DecodeTaskRecord(std::span<const uint8_t, kTaskRecordSize> in, TaskRecord& task);

}  // namespace kestrix
