/*
 * Repairs the segment positions of records read from disk, and implements SegmentTable. Each
 * member that touches layout_ holds mutex_ for its whole body; slot indexes outside the 128 are
 * rejected before locking. A client's path is BeginReceive, then Advance for each chunk, then
 * PublishStart, or KeepOnlyWritten after a failed write, and TakeOverFollowing at its end. Advance
 * and KeepOnlyWritten compare the live position with what the client expected. A slot emptied
 * meanwhile, which holds the total, therefore refuses their stale updates.
 */
#include "core/segment_table.h"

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

// One segment [0, totalSize) with every other slot zeroed. The split count also goes back to 1.
void ResetStored(TaskRecord& task) {
  task.segmentCount = 1;
  task.splitCount = 1;
  task.segmentStart.fill(0);
  task.segmentEnd.fill(0);
  task.segmentEnd[0] = task.totalSize;
}

}  // namespace

bool RepairStoredPositions(TaskRecord& task) {
  const auto inRange = [](int64_t v, int64_t high) { return v >= 0 && v <= high; };
  bool changed = false;
  // A size outside [0, 2^62] is zeroed. Any change here or to the split count makes `sound` false
  // below, so the positions are reset too.
  if (!inRange(task.totalSize, kMaxStoredPosition)) {
    task.totalSize = 0;
    changed = true;
  }
  if (task.splitCount < 0 || task.splitCount > kMaxSegments) {
    task.splitCount = std::clamp<int32_t>(task.splitCount, 0, kMaxSegments);
    changed = true;
  }
  // A task of unknown size counts its positions past its size of 0.
  const int64_t high = task.sizeUnknown != 0 ? kMaxStoredPosition : task.totalSize;
  const int32_t count = task.segmentCount;
  // With a known size of 1000, a segment end of 1200 fails, and the task restarts as [0, 1000)
  // with doneSize and contiguousBytes zeroed.
  bool sound = !changed && count >= 0 && count <= kMaxSegments;
  for (int i = 0; sound && i < count; ++i) {
    sound = inRange(task.segmentStart[i], high) && inRange(task.segmentEnd[i], high);
  }
  if (!sound) {
    ResetStored(task);
    task.doneSize = 0;
    task.contiguousBytes = 0;
    changed = true;
  }
  // After a reset these are already 0. Otherwise they are clamped, so a doneSize of 1500 with a
  // size of 1000 becomes 1000.
  if (!inRange(task.doneSize, high)) {
    task.doneSize = std::clamp<int64_t>(task.doneSize, 0, high);
    changed = true;
  }
  if (!inRange(task.contiguousBytes, high)) {
    task.contiguousBytes = std::clamp<int64_t>(task.contiguousBytes, 0, high);
    changed = true;
  }
  return changed;
}

SegmentLayout SegmentTable::Copy() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

void SegmentTable::Assign(const SegmentLayout& layout) {
  std::lock_guard lock(mutex_);
  layout_ = layout;
}

void SegmentTable::AssignStored(const TaskRecord& record) {
  std::lock_guard lock(mutex_);
  // The count is copied unclamped; SlotLimit guards the loops that use it.
  layout_.count = record.segmentCount;
  layout_.start = record.segmentStart;
  layout_.end = record.segmentEnd;
}

int32_t SegmentTable::Count() const {
  std::lock_guard lock(mutex_);
  return layout_.count;
}

SlotRange SegmentTable::Slot(int slot) const {
  // An invalid slot reads as all zeros without taking the lock.
  if (!ValidSlot(slot)) return {};
  std::lock_guard lock(mutex_);
  return {layout_.start[slot], layout_.end[slot], layout_.live[slot]};
}

void SegmentTable::SetCount(int32_t count) {
  std::lock_guard lock(mutex_);
  layout_.count = count;
}

void SegmentTable::SetStart(int slot, int64_t value) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.start[slot] = value;
}

void SegmentTable::SetEnd(int slot, int64_t value) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.end[slot] = value;
}

void SegmentTable::SetLive(int slot, int64_t value) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.live[slot] = value;
}

void SegmentTable::SetSlot(int slot, int64_t start, int64_t end) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.start[slot] = start;
  layout_.end[slot] = end;
}

void SegmentTable::SetSlot(int slot, int64_t start, int64_t end, int64_t live) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.start[slot] = start;
  layout_.end[slot] = end;
  layout_.live[slot] = live;
}

void SegmentTable::Complete(int slot) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  layout_.start[slot] = layout_.end[slot];
  layout_.live[slot] = layout_.end[slot];
}

void SegmentTable::ResetToSingle(int64_t total) {
  // All 128 slots are cleared, live positions included, not only the first `count`.
  std::lock_guard lock(mutex_);
  layout_.count = 1;
  layout_.start.fill(0);
  layout_.end.fill(0);
  layout_.live.fill(0);
  layout_.end[0] = total;
}

TakeOver SegmentTable::TakeOverFollowing(int slot, int64_t total) {
  TakeOver result;
  if (!ValidSlot(slot)) return result;
  std::lock_guard lock(mutex_);
  SegmentLayout& l = layout_;
  const int64_t myEnd = l.end[slot];
  // Only the first `count` slots are scanned, clamped to 0 through 128.
  const int count = SlotLimit(l.count);
  for (int q = 0; q < count; ++q) {
    // The slot itself never matches: its live position equals myEnd only when it also equals its
    // own end. Emptied slots have live equal to end, so they never match either. With slot 0
    // [0,100) and slot 1 [100,200) at live 100, slot 0 ends at 200 and slot 1 becomes total.
    if (l.live[q] == myEnd && l.live[q] != l.end[q]) {
      l.end[slot] = l.end[q];
      l.start[q] = total;
      l.end[q] = total;
      l.live[q] = total;
      result.taken = true;
      result.from = q;
      result.end = l.end[slot];
      return result;
    }
  }
  return result;
}

int64_t SegmentTable::Advance(int slot, int64_t expected, int64_t received) {
  if (!ValidSlot(slot) || received <= 0) return 0;
  std::lock_guard lock(mutex_);
  // A slot that was taken or reset has a live position other than `expected`, so the bytes are
  // refused.
  if (layout_.live[slot] != expected) return 0;
  const int64_t end = layout_.end[slot];
  if (expected >= end) return 0;
  // End 200, expected 150, received 80: 50 are accepted and live becomes 200.
  const int64_t accepted = std::min(received, end - expected);
  layout_.live[slot] = expected + accepted;
  return accepted;
}

int64_t SegmentTable::BeginReceive(int slot) {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard lock(mutex_);
  layout_.live[slot] = layout_.start[slot];
  return layout_.live[slot];
}

void SegmentTable::PublishStart(int slot) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  // Copies live into start under the lock; an emptied slot's live equals total, so its start stays
  // at total.
  layout_.start[slot] = layout_.live[slot];
}

void SegmentTable::KeepOnlyWritten(int slot, int64_t expectedLive, int64_t written) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  // A taken slot keeps the total it was given, instead of being pulled back to `written`.
  if (layout_.live[slot] != expectedLive) return;
  layout_.live[slot] = written;
  layout_.start[slot] = written;
}

void SegmentTable::Grow(int slot, int64_t now) {
  if (!ValidSlot(slot)) return;
  std::lock_guard lock(mutex_);
  // The start, what is on disk, is left alone; only the live position and end follow the body.
  layout_.live[slot] = now;
  layout_.end[slot] = now;
}

int64_t SegmentTable::EndUnknownLength(int slot, bool complete) {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard lock(mutex_);
  // The on-disk position is returned as the size even when it is not complete. Start 5000 and
  // incomplete give end 5000, start 0 and live 0, and a return value of 5000.
  const int64_t received = layout_.start[slot];
  layout_.end[slot] = received;
  if (!complete) {
    layout_.start[slot] = 0;
    layout_.live[slot] = 0;
  }
  return received;
}

}  // namespace kestrix
