// Any 6128 bytes as a stored task, taken through what the program does with it after a start:
// decode, repair the stored positions, start connection 0, divide the file on its size and
// hand out segments as connections receive, take over and finish. No step may overflow, read
// or write outside the 128 slots, or leave a position outside the file. The record also
// survives its own encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/segment_table.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/task_record.h"
#include "core/task_record_codec.h"
#include "engine/segment_planner.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

namespace {

// Every slot in use holds a range inside [0, high].
void CheckPositions(const Task& task) {
  const SegmentLayout s = task.segments.Copy();
  FUZZ_CHECK(s.count >= 0 && s.count <= kMaxSegments);
  const int64_t high = task.sizeUnknown.load() != 0 ? kMaxStoredPosition : task.totalSize.load();
  for (int i = 0; i < s.count; ++i) {
    FUZZ_CHECK(s.start[i] >= 0 && s.start[i] <= high);
    FUZZ_CHECK(s.end[i] >= 0 && s.end[i] <= high);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kTaskRecordSize) return 0;
  const std::span<const uint8_t, kTaskRecordSize> stored(data, kTaskRecordSize);
  fuzz::FuzzInput in(data + kTaskRecordSize, size - kTaskRecordSize);

  TaskRecord record;
  DecodeTaskRecord(stored, record);
  const auto encoded = EncodeTaskRecord(record);
  TaskRecord copy;
  DecodeTaskRecord(encoded, copy);
  FUZZ_CHECK(EncodeTaskRecord(copy) == encoded);

  // What loading the unfinished tasks does with each of them.
  RepairStoredPositions(record);
  FUZZ_CHECK(!RepairStoredPositions(record));
  Task task(record);
  CheckPositions(task);

  FUZZ_CHECK(EffectiveBlockSize(task) > 0);
  IsSequentialMode(task);
  AllSegmentsComplete(task);
  SortSegments(task);
  const FirstSegment first = PrepareFirstSegment(task);
  FUZZ_CHECK(first.from >= 0);
  for (int slot = 0; slot < kMaxSegments; ++slot) SegmentAlreadyComplete(task, slot);

  // Connection 0 reports the file; the rest of the input says what it found.
  FileInfoNotice notice;
  notice.taskId = task.id;
  notice.size = in.I64();
  notice.resume = in.Byte() & 1;
  notice.address = "http://127.0.0.1/file";
  notice.name = "file";
  const int64_t minSegmentKb = static_cast<int32_t>(in.U32());
  if (notice.size < 0 || notice.size > kMaxStoredPosition) notice.size = 0;
  const FileInfoPlan plan = PlanFileInfo(task, notice, minSegmentKb);
  for (const ConnectionStart& start : plan.starts) {
    FUZZ_CHECK(start.slot >= 0 && start.slot < kMaxSegments);
  }

  // Connections receive bytes, take over what follows them and finish, in the input's order.
  for (int step = 0; step < 256 && !in.Rest().empty(); ++step) {
    const uint8_t pick = in.Byte();
    const uint8_t what = in.Byte();
    // Clients run only on the slots of the plan; the planner is also asked about any other.
    const int planned = std::clamp(task.segments.Count(), 1, kMaxSegments);
    const int slot = what < 160 ? pick % planned : pick % kMaxSegments;
    if (what < 128) {
      const int64_t live = task.segments.Live(slot);
      FUZZ_CHECK(task.segments.Advance(slot, live, static_cast<int64_t>(what) << 12) >= 0);
    } else if (what < 160) {
      task.segments.TakeOverFollowing(slot, task.totalSize.load());
    } else if (what < 250) {
      const SegmentGrant grant =
          OnSegmentDone(task, slot, what < 240 ? ClientResult::kComplete : ClientResult::kError);
      if (!grant.end) FUZZ_CHECK(grant.from >= 0 && grant.from <= grant.to);
    } else {
      task.ResetToSingleSegment();
    }
    CheckPositions(task);
  }
  return 0;
}
