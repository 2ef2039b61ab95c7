#pragma once

// How a task's file is divided between its connections while it runs. One mutex guards the
// whole division, so a byte range is never handed to two slots and every copy taken of it is
// a division that existed: the planner on the main thread and the clients' segment writers on
// the worker threads change it only through this class.
//
// An emptied slot holds the task's total size in its start, end and live position.

#include <array>
#include <cstdint>
#include <mutex>

#include "core/task_record.h"

namespace kestrix {

// The division at one moment. `live` is where each slot's connection has got to (received,
// maybe not yet on disk); `start` is what is on disk.
struct SegmentLayout {
  int32_t count = 1;
  std::array<int64_t, kMaxSegments> start{};
  std::array<int64_t, kMaxSegments> end{};
  std::array<int64_t, kMaxSegments> live{};
};

struct SlotRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t live = 0;
};

struct TakeOver {
  bool taken = false;
  int from = -1;    // the slot that was emptied
  int64_t end = 0;  // the connection's new segment end
};

// Stored sizes and positions above this are taken as damage: the planner adds and halves
// positions, and nothing this large is a real file (4 EiB).
inline constexpr int64_t kMaxStoredPosition = int64_t{1} << 62;

// A record read from disk may hold any numbers. Positions the planner could not work with
// (negative, beyond the size, a segment count outside the 128 slots) restart the
// task from zero as one segment, which is always sound; a done size out of range is clamped.
// Returns true when something was changed. Call before the task is planned or started.
bool RepairStoredPositions(TaskRecord& task);

class SegmentTable {
 public:
  SegmentTable() = default;
  SegmentTable(const SegmentTable&) = delete;
  SegmentTable& operator=(const SegmentTable&) = delete;

  // A consistent copy of the whole division.
  SegmentLayout Copy() const;
  void Assign(const SegmentLayout& layout);
  // The stored part of a record (count, starts, ends); live positions are left as they are.
  void AssignStored(const TaskRecord& record);

  // One value each; a slot outside the 128 reads as 0 and is never written.
  int32_t Count() const;
  SlotRange Slot(int slot) const;
  int64_t Start(int slot) const { return Slot(slot).start; }
  int64_t End(int slot) const { return Slot(slot).end; }
  int64_t Live(int slot) const { return Slot(slot).live; }
  void SetCount(int32_t count);
  void SetStart(int slot, int64_t value);
  void SetEnd(int slot, int64_t value);
  void SetLive(int slot, int64_t value);
  // One slot at once: its range, and its live position when given.
  void SetSlot(int slot, int64_t start, int64_t end);
  void SetSlot(int slot, int64_t start, int64_t end, int64_t live);
  // Everything of the slot is on disk: start and live position move to its end.
  void Complete(int slot);

  // The first connection found that the server ignores ranges (or the size changed): the whole
  // file is fetched again by one connection. Slot 0 becomes [0, total) with live position 0,
  // and the other slots are cleared so that no range of the old division comes back when the
  // split count is raised again.
  void ResetToSingle(int64_t total);

  // A client that reached its segment end continues into the segment that starts right there
  // when nobody has fetched a byte of it yet (its live position equals this end and differs
  // from its own end). A connection still bound to the taken slot finds it emptied.
  TakeOver TakeOverFollowing(int slot, int64_t total);

  // Publishes `received` bytes fetched at `expected` (the live position the client last
  // published) for a known-length segment. Returns how many of them count: 0 when the slot no
  // longer continues at `expected` (its range was taken), otherwise at most up to its end.
  int64_t Advance(int slot, int64_t expected, int64_t received);

  // A body begins: the slot's live position restarts from what is on disk. Returns it.
  int64_t BeginReceive(int slot);
  // The bytes up to the live position reached the file. Read from the table, not from a
  // local copy, so that an emptied slot stays emptied.
  void PublishStart(int slot);
  // A write failed: unless the slot was taken away meanwhile (its live position is no longer
  // `expectedLive`), its positions go back to `written`, what is on disk.
  void KeepOnlyWritten(int slot, int64_t expectedLive, int64_t written);
  // A body of unknown length grew to `now`: its one slot ends there.
  void Grow(int slot, int64_t now);
  // A body of unknown length ended: the slot ends at what is on disk, which is returned as the
  // size. Unless it came `complete`, it cannot be resumed in the middle: the next attempt
  // fetches it from the start into the same file, and positions that claimed it complete
  // would leave a truncated file behind as finished.
  int64_t EndUnknownLength(int slot, bool complete);

  // The planner's decisions read and change several slots at once; `fn` runs under the lock
  // and must not call back into this table.
  template <class Fn>
  auto Edit(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(layout_);
  }
  template <class Fn>
  auto Read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(static_cast<const SegmentLayout&>(layout_));
  }

 private:
  mutable std::mutex mutex_;
  SegmentLayout layout_;
};

}  // namespace kestrix
