#pragma once

// The decisions a protocol client makes on its own segment while it downloads: publishing the
// bytes it received, continuing into the segment that follows its own, and falling back to one
// segment when the server cannot resume. They live below the network layer so that the
// clients and the segment planner share one implementation.
//
// Locking: every function here is called with `task.planLock` held, the same lock under which
// the planner decides; that one lock keeps a byte range from ever being handed to two slots.
// An emptied slot holds totalSize in segmentStart, segmentEnd and livePositions.

#include <cstdint>

#include "core/task_record.h"

namespace kestrix {

// The first connection found that the server ignores ranges (or the size changed): the whole
// file is fetched again by one connection. Slot 0 becomes [0, totalSize) with live position 0,
// and the other slots are cleared so that no range of the old division comes back when the
// split count is raised again. Changes segmentCount, splitCount, segmentStart, segmentEnd,
// livePositions. Caller holds planLock.
void ResetToSingleSegment(TaskRecord& task);

// Stored sizes and positions above this are taken as damage: the planner adds and halves
// positions, and nothing this large is a real file (4 EiB).
inline constexpr int64_t kMaxStoredPosition = int64_t{1} << 62;

// A record read from disk may hold any numbers. Positions the planner could not work with
// (negative, beyond the size, a segment count outside the 128 slots) restart the
// task from zero as one segment, which is always sound; a done size out of range is clamped.
// Returns true when something was changed. Call before the task is planned or started.
bool RepairStoredPositions(TaskRecord& task);

struct TakeOver {
  bool taken = false;
  int from = -1;    // the slot that was emptied
  int64_t end = 0;  // the connection's new segmentEnd
};

// A client that reached its segmentEnd continues into the segment that starts right there
// when nobody has fetched a byte of it yet (its live position equals this end and differs from
// its own end). Changes segmentEnd[slot]; the taken slot's start, end and live position.
// Caller holds planLock; a connection still bound to the taken slot finds it emptied.
TakeOver TakeOverFollowingSegment(TaskRecord& task, int slot);

// Publishes `received` bytes fetched at `expected` (the live position the client last
// published) for a known-length segment. Returns how many of them count: 0 when the slot no
// longer continues at `expected` (its range was taken), otherwise at most up to segmentEnd.
// Changes livePositions[slot]. Caller holds planLock.
int64_t AdvanceLivePosition(TaskRecord& task, int slot, int64_t expected, int64_t received);

}  // namespace kestrix
