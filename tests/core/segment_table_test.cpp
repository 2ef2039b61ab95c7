#include "core/segment_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/task_record_codec.h"

namespace kestrix {
namespace {

// Slots 0..kSlots-1 start as equal ranges of kPiece bytes over [0, kCovered). The emptied mark
// (the size handed to a take-over) lies past the last range, so that an emptied slot never
// looks like a finished one.
constexpr int kSlots = 48;
constexpr int64_t kPiece = 4096;
constexpr int64_t kCovered = kSlots * kPiece;
constexpr int64_t kEmptied = kCovered + 1000;

void StartLayout(SegmentTable& table) {
  SegmentLayout l;
  l.count = kSlots;
  for (int i = 0; i < kSlots; ++i) {
    l.start[i] = l.live[i] = i * kPiece;
    l.end[i] = (i + 1) * kPiece;
  }
  table.Assign(l);
}

// Empty when the division is one that can exist: walking from 0, each slot reached at its own
// first byte owns [its first byte, its end) with start <= live <= end inside that range, every
// slot its range swallowed is emptied, and the walk ends exactly at kCovered. A copy made value
// by value during a take-over fails it: the taker's end already moved but the taken slot is not
// emptied yet (two owners), or the slot is emptied while the taker's end is still the old one
// (bytes nobody fetches).
std::string CheckLayout(const SegmentLayout& l, bool withLive) {
  if (l.count != kSlots) return "count " + std::to_string(l.count);
  int64_t pos = 0;
  while (pos < kCovered) {
    const int slot = static_cast<int>(pos / kPiece);
    const int64_t start = l.start[slot];
    const int64_t end = l.end[slot];
    const std::string at = "slot " + std::to_string(slot) + ": ";
    if (pos % kPiece != 0 || start == kEmptied) return at + "reached but emptied";
    if (start < pos || start > end || end <= pos || end > kCovered || end % kPiece != 0) {
      return at + "range [" + std::to_string(start) + ", " + std::to_string(end) + ")";
    }
    if (withLive && (l.live[slot] < start || l.live[slot] > end)) {
      return at + "live " + std::to_string(l.live[slot]) + " outside its range";
    }
    for (int swallowed = slot + 1; swallowed < end / kPiece; ++swallowed) {
      const bool emptied = l.start[swallowed] == kEmptied && l.end[swallowed] == kEmptied &&
                           (!withLive || l.live[swallowed] == kEmptied);
      if (!emptied) return at + "swallowed slot " + std::to_string(swallowed) + " still owns";
    }
    pos = end;
  }
  return {};
}

// The connections begin once the saver has made its first copy, so that the two overlap.
void AwaitFirst(const std::atomic<int>& copies) {
  while (copies.load() == 0) std::this_thread::yield();
}

// A connection: fetches its slot in random pieces, now and then writes what it fetched, and
// at the end of its range continues into the untouched slot behind it.
void Fetch(SegmentTable& table, int slot, unsigned seed) {
  std::mt19937 rng(seed);
  for (;;) {
    const SlotRange r = table.Slot(slot);
    if (r.live < r.end) {
      const int64_t want = 1 + static_cast<int64_t>(rng() % 64);
      table.Advance(slot, r.live, want);
      if (rng() % 3 == 0) table.PublishStart(slot);
      continue;
    }
    table.PublishStart(slot);
    if (!table.TakeOverFollowing(slot, kEmptied).taken) return;
  }
}

// Late connections: each begins an untouched slot, racing the take-overs that would empty it.
void StartLate(SegmentTable& table, unsigned seed) {
  std::mt19937 rng(seed);
  for (int n = 0; n < 6; ++n) {
    const int slot = 1 + static_cast<int>(rng() % (kSlots - 1));
    if (table.Advance(slot, slot * kPiece, 1) == 1) Fetch(table, slot, seed + n);
  }
}

TEST(SegmentTableRace, CopiesDuringTakeOversAreDivisionsThatExisted) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SegmentTable table;
    StartLayout(table);
    std::atomic<bool> done{false};
    std::vector<std::string> faults;
    std::atomic<int> copies{0};
    std::thread saver([&] {
      while (!done.load()) {
        const std::string fault = CheckLayout(table.Copy(), true);
        if (!fault.empty()) faults.push_back(fault);
        ++copies;
      }
    });
    AwaitFirst(copies);
    std::vector<std::thread> fetchers;
    fetchers.emplace_back(Fetch, std::ref(table), 0, 11u + round);
    fetchers.emplace_back(Fetch, std::ref(table), kSlots / 2, 23u + round);
    fetchers.emplace_back(StartLate, std::ref(table), 37u + round);
    for (auto& t : fetchers) t.join();
    done = true;
    saver.join();
    EXPECT_TRUE(faults.empty()) << faults.front();

    // At the end every byte is fetched and written, by exactly one slot.
    const SegmentLayout end = table.Copy();
    EXPECT_EQ(CheckLayout(end, true), "");
    for (int i = 0; i < kSlots; ++i) {
      EXPECT_EQ(end.start[i], end.end[i]) << i;
      EXPECT_EQ(end.live[i], end.end[i]) << i;
    }
  }
}

// The save of a running task: what the record file receives is a division that existed, even
// while its connections take over segments.
TEST(SegmentTableRace, ASavedRecordDuringTakeOversHoldsADivisionThatExisted) {
  Task task;
  task.totalSize = kEmptied;
  StartLayout(task.segments);
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!done.load()) {
      TaskRecord stored;
      DecodeTaskRecord(EncodeTaskRecord(task.Record()), stored);
      SegmentLayout l;
      l.count = stored.segmentCount;
      l.start = stored.segmentStart;
      l.end = stored.segmentEnd;
      const std::string fault = CheckLayout(l, false);
      if (!fault.empty()) faults.push_back(fault);
      ++saves;
    }
  });
  AwaitFirst(saves);
  std::thread first(Fetch, std::ref(task.segments), 0, 5u);
  std::thread second(Fetch, std::ref(task.segments), kSlots / 3, 7u);
  std::thread late(StartLate, std::ref(task.segments), 9u);
  first.join();
  second.join();
  late.join();
  done = true;
  saver.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
}  // namespace kestrix
