#include "core/segment_takeover.h"

#include <algorithm>

namespace kestrix {
namespace {

bool ValidSlot(int slot) {
  return slot >= 0 && slot < kMaxSegments;
}

// Records from disk may hold any count; loops never leave the 128 slots.
int SlotLimit(int32_t count) {
  return std::clamp<int32_t>(count, 0, kMaxSegments);
}

}  // namespace

void ResetToSingleSegment(TaskRecord& task) {
  task.segmentCount = 1;
  task.splitCount = 1;
  task.segmentStart[0] = 0;
  task.livePositions[0] = 0;
  task.segmentEnd[0] = task.totalSize.load();
  for (int i = 1; i < kMaxSegments; ++i) {
    task.segmentStart[i] = 0;
    task.segmentEnd[i] = 0;
    task.livePositions[i] = 0;
  }
}

TakeOver TakeOverFollowingSegment(TaskRecord& task, int slot) {
  TakeOver result;
  if (!ValidSlot(slot)) return result;
  const int64_t myEnd = task.segmentEnd[slot].load();
  const int count = SlotLimit(task.segmentCount.load());
  for (int q = 0; q < count; ++q) {
    const int64_t live = task.livePositions[q].load();
    if (live == myEnd && live != task.segmentEnd[q].load()) {
      const int64_t total = task.totalSize.load();
      task.segmentEnd[slot] = task.segmentEnd[q].load();
      task.segmentStart[q] = total;
      task.segmentEnd[q] = total;
      task.livePositions[q] = total;
      result.taken = true;
      result.from = q;
      result.end = task.segmentEnd[slot].load();
      return result;
    }
  }
  return result;
}

int64_t AdvanceLivePosition(TaskRecord& task, int slot, int64_t expected, int64_t received) {
  if (!ValidSlot(slot) || received <= 0) return 0;
  if (task.livePositions[slot].load() != expected) return 0;
  const int64_t end = task.segmentEnd[slot].load();
  if (expected >= end) return 0;
  const int64_t accepted = std::min(received, end - expected);
  task.livePositions[slot] = expected + accepted;
  return accepted;
}

}  // namespace kestrix
