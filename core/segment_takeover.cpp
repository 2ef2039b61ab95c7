/*
 * Keeps a task's per-slot byte ranges usable while connections work on them. RepairStoredPositions
 * checks a record read from disk and, when its sizes or positions are out of range, rebuilds it
 * through ResetToSingleSegment. TakeOverFollowingSegment moves one slot's end over an untouched
 * neighbour, and AdvanceLivePosition moves a slot's live position forward without letting it pass
 * that end. Each field is read with its own load, and any slot index or stored count is limited to
 * the kMaxSegments slots before it indexes an array.
 */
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
  // All slots after the first are zeroed whatever the old segment count was, so a later, larger
  // split count starts from empty slots.
  for (int i = 1; i < kMaxSegments; ++i) {
    task.segmentStart[i] = 0;
    task.segmentEnd[i] = 0;
    task.livePositions[i] = 0;
  }
}

bool RepairStoredPositions(TaskRecord& task) {
  const auto inRange = [](int64_t v, int64_t high) { return v >= 0 && v <= high; };
  bool changed = false;
  int64_t total = task.totalSize.load();
  // A size outside 0..kMaxStoredPosition is set to 0; the flag raised here also forces the full
  // reset further down.
  if (!inRange(total, kMaxStoredPosition)) {
    task.totalSize = total = 0;
    changed = true;
  }
  const int32_t split = task.splitCount.load();
  if (split < 0 || split > kMaxSegments) {
    task.splitCount = std::clamp<int32_t>(split, 0, kMaxSegments);
    changed = true;
  }
  // A task of unknown size counts its positions past its size of 0.
  const int64_t high = task.sizeUnknown.load() != 0 ? kMaxStoredPosition : total;
  const int32_t count = task.segmentCount.load();
  // Any repair already made, of the size or of the split count, marks the record unsound, so the
  // segments are rebuilt from the repaired values instead of being checked against them.
  bool sound = !changed && count >= 0 && count <= kMaxSegments;
  // Connection 0 starts on slot 0 even when the record counts no segment.
  for (int i = 0; sound && i < std::max(count, 1); ++i) {
    const int64_t start = task.segmentStart[i].load();
    const int64_t end = task.segmentEnd[i].load();
    sound = inRange(start, high) && inRange(end, high);
  }
  if (!sound) {
    // The reset starts the download again from byte 0, so the done and contiguous counts that
    // described the old positions are zeroed along with it.
    ResetToSingleSegment(task);
    task.doneSize = 0;
    task.contiguousBytes = 0;
    changed = true;
  }
  // These checks run after a reset as well; for example, a done size of 500 with a known size of
  // 400 becomes 400.
  if (!inRange(task.doneSize.load(), high)) {
    task.doneSize = std::clamp<int64_t>(task.doneSize.load(), 0, high);
    changed = true;
  }
  if (!inRange(task.contiguousBytes.load(), high)) {
    task.contiguousBytes = std::clamp<int64_t>(task.contiguousBytes.load(), 0, high);
    changed = true;
  }
  return changed;
}

TakeOver TakeOverFollowingSegment(TaskRecord& task, int slot) {
  TakeOver result;
  if (!ValidSlot(slot)) return result;
  const int64_t myEnd = task.segmentEnd[slot].load();
  const int count = SlotLimit(task.segmentCount.load());
  // Example: slot 0 is [0,100) with live position 100, and slot 1 is [100,200) with live position
  // 100. Slot 1 matches, so slot 0's end becomes 200 and slot 1 becomes [total,total).
  for (int q = 0; q < count; ++q) {
    const int64_t live = task.livePositions[q].load();
    // The calling slot itself never matches here, because its own live position would have to
    // equal its own end.
    if (live == myEnd && live != task.segmentEnd[q].load()) {
      const int64_t total = task.totalSize.load();
      // The end is copied before the taken slot's fields are overwritten, because those writes
      // replace segmentEnd[q].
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
  // A bad slot or a count of zero or less returns 0 and leaves every position as it was.
  if (!ValidSlot(slot) || received <= 0) return 0;
  if (task.livePositions[slot].load() != expected) return 0;
  const int64_t end = task.segmentEnd[slot].load();
  // A slot already at or past its end accepts nothing, which also covers an emptied slot whose
  // start and end are both totalSize.
  if (expected >= end) return 0;
  // Example: expected 90, end 100, received 30 gives 10 accepted and a live position of 100.
  const int64_t accepted = std::min(received, end - expected);
  task.livePositions[slot] = expected + accepted;
  return accepted;
}

}  // namespace kestrix
