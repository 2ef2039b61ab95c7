/*
 * Tests the segment planner one rule at a time, using tables of cases. MakeTask builds a Task
 * whose slots hold given ranges. Each test then calls one planner entry point (PlanFileInfo,
 * OnSegmentDone, AllSegmentsComplete, SortSegments, PrepareFirstSegment, ChooseWorker,
 * IsSequentialMode, TakeOverFollowing or Advance). It compares the slots' (start, end) pairs
 * through Segments, plus the returned plan, grant or choice. Every test builds its own task, so no
 * state is shared between tests and the order of tests does not matter.
 */
#include "engine/segment_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/connection_record.h"

namespace kestrix {
namespace {

using Range = std::pair<int64_t, int64_t>;

// Binary units: the planner's 200 KB Min Segment Size is 200 * kKb = 204800 bytes, the figure the
// division tables use.
constexpr int64_t kKb = 1024;
constexpr int64_t kMb = 1024 * 1024;

// A task whose first slots hold `ranges` (start, end); live positions follow the starts.
std::unique_ptr<Task> MakeTask(int64_t total, const std::vector<Range>& ranges) {
  auto task = std::make_unique<Task>();
  task->url = "http://127.0.0.1/file.bin";
  // A total of 0 is the state before any file information arrived; the division cases start from
  // it, and PlanFileInfo fills it in.
  task->totalSize = total;
  // splitCount and segment count both equal the number of ranges; tests that need them to differ
  // set them again afterwards.
  task->splitCount = static_cast<int32_t>(ranges.size());
  task->segments.SetCount(static_cast<int32_t>(ranges.size()));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    task->segments.SetStart(i, ranges[i].first);
    task->segments.SetEnd(i, ranges[i].second);
    // Live equals start, so every slot looks untouched until a test moves its live position.
    task->segments.SetLive(i, ranges[i].first);
  }
  return task;
}

void SetRunning(Task& task, int slot, bool running) {
  // A slot with no ConnectionRecord stays null; the DoneCase tables use that state to mean a
  // segment that never had a connection.
  if (!task.connections[slot]) task.connections[slot] = std::make_shared<ConnectionRecord>();
  task.connections[slot]->running = running ? 1 : 0;
}

std::vector<Range> Segments(const Task& task) {
  // Only slots below Count are listed, and only start and end; live positions are checked
  // separately where they matter.
  std::vector<Range> out;
  for (int i = 0; i < task.segments.Count(); ++i) {
    out.emplace_back(task.segments.Start(i), task.segments.End(i));
  }
  return out;
}

FileInfoNotice FreshNotice(int64_t size) {
  // resume is left at its default, so this notice plans a fresh division; resumed tests set resume
  // and from themselves.
  FileInfoNotice n;
  n.taskId = 7;
  n.size = size;
  // The address and name differ from the task's URL, so a test can see whether they are copied
  // into effectiveUrl and fileName.
  n.address = "http://127.0.0.1/after/redirect.bin";
  n.name = "redirect.bin";
  return n;
}

// ---- the first division ---------------------------------------------------------------

struct DivisionCase {
  const char* name;
  int64_t size;
  int32_t split;
  // Kilobytes; the table row MinSegmentZeroIs200Kb shows 0 is read as 200.
  int64_t minSegmentKb;
  bool play;
  // blockSizeAfter is the expected block size: the segment length when dividing evenly, and
  // unchanged in play mode or when the length is too large.
  int32_t blockSizeBefore;
  // Expected ranges in slot order; the number of them is also the expected splitCount.
  std::vector<Range> expected;
  int32_t blockSizeAfter;
};

class FreshDivision : public ::testing::TestWithParam<DivisionCase> {};

TEST_P(FreshDivision, DividesAsTheRulesSay) {
  const DivisionCase& c = GetParam();
  // Every slot is {0, 0} on a zero total, the state of a task that was never divided.
  auto task = MakeTask(0, std::vector<Range>(c.split, Range{0, 0}));
  task->playWhileDownloading = c.play ? 1 : 0;
  task->blockSize = c.blockSizeBefore;

  // The notice has no resume flag, so the existing ranges are discarded and the file is divided
  // anew.
  FileInfoPlan plan = PlanFileInfo(*task, FreshNotice(c.size), c.minSegmentKb);

  EXPECT_EQ(task->totalSize.load(), c.size);
  EXPECT_EQ(task->effectiveUrl.view(), "http://127.0.0.1/after/redirect.bin");
  EXPECT_EQ(task->fileName.view(), "redirect.bin");
  EXPECT_EQ(task->splitCount.load(), static_cast<int32_t>(c.expected.size()));
  EXPECT_EQ(Segments(*task), c.expected);
  EXPECT_EQ(task->blockSize, c.blockSizeAfter);

  // Every slot but the reporting one is handed to a new connection at its start.
  ASSERT_EQ(plan.starts.size(), c.expected.size() - 1);
  // Slot 0 belongs to the reporting connection, so starts list slots 1, 2, ... in order, each from
  // its range start, with its live position set to that start.
  for (std::size_t i = 0; i < plan.starts.size(); ++i) {
    EXPECT_EQ(plan.starts[i].slot, static_cast<int>(i + 1));
    EXPECT_EQ(plan.starts[i].from, c.expected[i + 1].first);
    EXPECT_EQ(task->segments.Live(i + 1), c.expected[i + 1].first);
  }
}

const int64_t k10Mb = 10 * kMb;
// 10 MB is 10,485,760 bytes, which divides by 5 exactly, so each of the five even segments is
// 2,097,152 bytes and that also becomes the block size.
const int64_t kFifth = k10Mb / 5;  // 2,097,152

// Worked rows: Small150Kb has 153600 bytes, less than two 204800 segments, so one slot takes the
// file and the block size becomes 153600. PlayTenMb gives the first slot one 512000 block, then
// 204800 each: 716800, 921600, 1126400, and the last slot runs to the end. In PlayRunsPastEnd the
// second cut would land at 716800, past 614400, so the division stops with two slots. Row names
// become the test names.
INSTANTIATE_TEST_SUITE_P(
    Table, FreshDivision,
    ::testing::Values(
        // 150 KB is below one 200 KB segment: one connection fetches it all.
        DivisionCase{"Small150Kb", 150 * kKb, 5, 200, false, 512000, {{0, 150 * kKb}}, 153600},
        DivisionCase{"TenMbFiveWay",
                     k10Mb,
                     5,
                     200,
                     false,
                     512000,
                     {{0, kFifth},
                      {kFifth, 2 * kFifth},
                      {2 * kFifth, 3 * kFifth},
                      {3 * kFifth, 4 * kFifth},
                      {4 * kFifth, k10Mb}},
                     static_cast<int32_t>(kFifth)},
        // Min Segment Size 0 means 200 KB.
        DivisionCase{"MinSegmentZeroIs200Kb",
                     409600,
                     5,
                     0,
                     false,
                     512000,
                     {{0, 204800}, {204800, 409600}},
                     204800},
        DivisionCase{
            "OneByteShortOfTwoSegments", 409599, 5, 0, false, 512000, {{0, 409599}}, 409599},
        // The remainder of an uneven division goes to the last segment.
        DivisionCase{"RemainderToLast",
                     k10Mb + 3,
                     5,
                     200,
                     false,
                     512000,
                     {{0, kFifth},
                      {kFifth, 2 * kFifth},
                      {2 * kFifth, 3 * kFifth},
                      {3 * kFifth, 4 * kFifth},
                      {4 * kFifth, k10Mb + 3}},
                     static_cast<int32_t>(kFifth)},
        DivisionCase{"ZeroSize", 0, 5, 200, false, 512000, {{0, 0}}, 0},
        // A quotient of 2,000,000,000 or more is not a block size.
        DivisionCase{
            "HugeSingle", 5'000'000'000, 1, 200, false, 512000, {{0, 5'000'000'000}}, 512000},
        // Play mode: the first segment is one block, the others Min Segment Size long, and
        // the last takes the rest.
        DivisionCase{
            "PlayTenMb",
            k10Mb,
            5,
            200,
            true,
            512000,
            {{0, 512000}, {512000, 716800}, {716800, 921600}, {921600, 1126400}, {1126400, k10Mb}},
            512000},
        // Play mode where the blocks run past the file: the division stops there.
        DivisionCase{"PlayRunsPastEnd",
                     614400,
                     5,
                     200,
                     true,
                     512000,
                     {{0, 512000}, {512000, 614400}},
                     512000},
        DivisionCase{
            "PlayFirstBlockIsWholeFile", 512000, 5, 200, true, 512000, {{0, 512000}}, 512000},
        DivisionCase{
            "PlayBlockBiggerThanFile", 450000, 5, 200, true, 512000, {{0, 450000}}, 512000},
        // A stored split count out of range is read as 1..128.
        DivisionCase{"SplitCountZeroIsOne",
                     1 * kMb,
                     0,
                     200,
                     false,
                     512000,
                     {{0, kMb}},
                     static_cast<int32_t>(kMb)}),
    [](const ::testing::TestParamInfo<DivisionCase>& info) { return info.param.name; });

TEST(FreshDivisionLimits, HundredTwentyEightSegmentsCoverTheFile) {
  // An odd size cannot divide by 128, so the remainder lands in the last segment; the loop checks
  // every segment is non-empty and follows the previous one.
  const int64_t size = 1'000'000'007;
  auto task = MakeTask(0, std::vector<Range>(128, Range{0, 0}));
  FileInfoPlan plan = PlanFileInfo(*task, FreshNotice(size), 200);
  ASSERT_EQ(task->splitCount.load(), 128);
  ASSERT_EQ(task->segments.Count(), 128);
  EXPECT_EQ(plan.starts.size(), 127u);
  int64_t next = 0;
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(task->segments.Start(i), next) << i;
    EXPECT_GT(task->segments.End(i), next) << i;
    next = task->segments.End(i);
  }
  EXPECT_EQ(next, size);
}

// Connection 0 reports a fresh start (it saved nothing) for a record that was divided before:
// it had taken over slots 1 to 3 and emptied them. Dividing again while keeping those emptied
// slots would leave most of the file to nobody; the old ranges must not survive.
TEST(FreshDivisionLimits, FreshStartDiscardsRangesOfAnEarlierDivision) {
  const int64_t size = 4 * 204800;
  // Slots 1 to 3 sit at {size, size}, the emptied form; a division that kept them would leave only
  // slot 0 working.
  auto task = MakeTask(size, {{0, size}, {size, size}, {size, size}, {size, size}});
  task->splitCount = 4;
  PlanFileInfo(*task, FreshNotice(size), 200);
  // 819200 bytes over 4 slots gives four 204800 segments, exactly the Min Segment Size.
  std::vector<Range> expected = {{0, 204800}, {204800, 409600}, {409600, 614400}, {614400, size}};
  EXPECT_EQ(Segments(*task), expected);
}

TEST(FreshDivisionLimits, FreshStartDiscardsASplitOffRange) {
  // Slot 0 had been cut in two for slot 1 before the stop; now it starts from scratch.
  const int64_t size = 2 * 204800;
  auto task = MakeTask(size, {{0, 102400}, {102400, 204800}, {204800, size}});
  task->splitCount = 2;
  // Three slots exist but splitCount is 2; after the fresh division only two remain, each 409600 /
  // 2 = 204800 bytes.
  task->segments.SetCount(3);
  PlanFileInfo(*task, FreshNotice(size), 200);
  std::vector<Range> expected = {{0, 204800}, {204800, size}};
  EXPECT_EQ(Segments(*task), expected);
}

TEST(ResumedFileInfo, KeepsTheDivisionAndStartsIdleSlots) {
  const int64_t size = 1000000;
  // Slot 1 has no start (0, 0), so the resume treats it as finished and empties it.
  auto task = MakeTask(size, {{100, 300000}, {0, 0}, {600000, 700000}, {800000, size}});
  task->effectiveUrl = "http://127.0.0.1/old";
  SetRunning(*task, 3, true);
  // The notice reports size 999, but a resumed start keeps the stored total of 1,000,000 and the
  // old effectiveUrl.
  FileInfoNotice n = FreshNotice(999);
  n.resume = 1;
  n.from = 100;
  FileInfoPlan plan = PlanFileInfo(*task, n, 200);

  EXPECT_EQ(task->totalSize.load(), size);
  EXPECT_EQ(task->effectiveUrl.view(), "http://127.0.0.1/old");
  // Slot 1 had no start: emptied. Slot 3's connection still runs: not started again.
  std::vector<Range> expected = {{100, 300000}, {size, size}, {600000, 700000}, {800000, size}};
  EXPECT_EQ(Segments(*task), expected);
  // Slot 0 reports and slot 3 still runs, so only slots 1 and 2 are started. Slot 1 starts at the
  // file end, and SegmentAlreadyComplete lets its connection ask for work at once.
  ASSERT_EQ(plan.starts.size(), 2u);
  EXPECT_EQ(plan.starts[0].slot, 1);
  EXPECT_EQ(plan.starts[0].from, size);
  EXPECT_EQ(plan.starts[1].slot, 2);
  EXPECT_EQ(plan.starts[1].from, 600000);
  EXPECT_TRUE(SegmentAlreadyComplete(*task, 1));
  EXPECT_FALSE(SegmentAlreadyComplete(*task, 2));
}

TEST(ResumedFileInfo, SlotsBeyondThePlanAreClearedNotStartedOnOldRanges) {
  // The split count was raised above segmentCount; slot 2 still holds a range of an older
  // division that overlaps slot 0.
  auto task = MakeTask(kMb, {{1000, kMb}, {kMb, kMb}, {5000, 9000}});
  // Count 2 with splitCount 4: the resume raises the count to 4 and resets slots 2 and 3 to the
  // file end rather than reviving the stale 5000..9000 range.
  task->segments.SetCount(2);
  task->splitCount = 4;
  FileInfoNotice n = FreshNotice(kMb);
  n.resume = 1;
  n.from = 1000;
  FileInfoPlan plan = PlanFileInfo(*task, n, 200);
  EXPECT_EQ(task->segments.Count(), 4);
  std::vector<Range> expected = {{1000, kMb}, {kMb, kMb}, {kMb, kMb}, {kMb, kMb}};
  EXPECT_EQ(Segments(*task), expected);
  ASSERT_EQ(plan.starts.size(), 3u);
  // Each of the three started slots begins at kMb, so each asks for work as soon as it runs.
  for (const auto& s : plan.starts) EXPECT_EQ(s.from, kMb) << s.slot;
}

TEST(ResetToSingle, OneSegmentOverTheWholeFileAndNoLeftovers) {
  auto task = MakeTask(kMb, {{300000, 400000}, {500000, 600000}, {700000, kMb}});
  // Live is moved inside slot 0 to show that the reset also discards it, returning live to 0.
  task->segments.SetLive(0, 350000);
  task->ResetToSingleSegment();
  EXPECT_EQ(task->splitCount.load(), 1);
  EXPECT_EQ(task->segments.Count(), 1);
  EXPECT_EQ(task->segments.Start(0), 0);
  EXPECT_EQ(task->segments.Live(0), 0);
  EXPECT_EQ(task->segments.End(0), kMb);
  // Raising the split count later brings no old range back.
  task->splitCount = 3;
  FileInfoNotice n = FreshNotice(kMb);
  n.resume = 1;
  // A resumed plan with splitCount 3 gives the new slots only the emptied {kMb, kMb} range, never
  // the discarded 500000..600000 or 700000..kMb.
  PlanFileInfo(*task, n, 200);
  std::vector<Range> expected = {{0, kMb}, {kMb, kMb}, {kMb, kMb}};
  EXPECT_EQ(Segments(*task), expected);
}

// ---- a connection finished its segment ------------------------------------------------

struct DoneCase {
  const char* name;
  std::vector<Range> segments;  // start, end per slot
  // Same length as segments; each entry overrides the live position MakeTask gave that slot.
  std::vector<int64_t> live;    // live positions (same length)
  // -1 skips SetRunning, leaving the slot without a ConnectionRecord.
  std::vector<int> running;     // 1 running, 0 ended, -1 no connection
  bool play;
  int slot;
  // An orphan or split of -1 in these tables means no slot was taken whole or cut.
  SegmentGrant expected;
  // A slot whose connection ended without work is shown at {T, T}, emptied to the file end.
  std::vector<Range> after;
};

class SegmentDone : public ::testing::TestWithParam<DoneCase> {};

TEST_P(SegmentDone, GrantsAsTheRulesSay) {
  const DoneCase& c = GetParam();
  const int64_t total = 10 * kMb;
  auto task = MakeTask(total, c.segments);
  task->playWhileDownloading = c.play ? 1 : 0;
  for (std::size_t i = 0; i < c.live.size(); ++i) {
    task->segments.SetLive(i, c.live[i]);
    // The running flag is only set for slots that have a connection, so -1 entries stay null.
    if (c.running[i] >= 0) SetRunning(*task, static_cast<int>(i), c.running[i] == 1);
  }
  SegmentGrant g = OnSegmentDone(*task, c.slot, ClientResult::kComplete);
  EXPECT_EQ(g.end, c.expected.end);
  EXPECT_EQ(g.slot, c.slot);
  EXPECT_EQ(g.from, c.expected.from);
  EXPECT_EQ(g.to, c.expected.to);
  EXPECT_EQ(g.orphan, c.expected.orphan);
  EXPECT_EQ(g.split, c.expected.split);
  EXPECT_FALSE(g.failTask);
  EXPECT_EQ(Segments(*task), c.after);
  // A grant that continues also sets the slot's live position to the granted start, so the
  // connection resumes publishing from there.
  if (!g.end) {
    EXPECT_EQ(task->segments.Live(c.slot), g.from);
  }
}

// Every SegmentDone row uses this 10 MB total; an emptied slot therefore reads {T, T}.
constexpr int64_t T = 10 * kMb;  // total size of the SegmentDone cases

// Worked rows: with 102400 bytes left in slot 1, the cut is at the middle, 2kMb - 51200; slot 0
// takes the upper half and slot 1 keeps the lower. In SplitsLargestTieKeepsEarlier, slots 1 and 2
// both have kMb left, so slot 1 is cut at 2kMb + kMb/2. PlayCutsAtBlockBoundary rounds live 600000
// up to 1024000, the next multiple of 512000. In PlayNeedsTwoBlocks, 1024000 - 1000 bytes remain,
// below two blocks, so the connection ends.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentDone,
    ::testing::Values(
        // One byte short of 102400 left anywhere: the connection ends.
        DoneCase{"RestOneByteShortEnds",
                 {{kMb, kMb}, {kMb, 2 * kMb}},
                 {kMb, 2 * kMb - 102399},
                 {1, 1},
                 false,
                 0,
                 {true, 0, 0, 0, false, -1, -1},
                 {{T, T}, {kMb, 2 * kMb}}},
        // Exactly 102400 left: split at the middle of what is left.
        DoneCase{"RestExactlyMinimumSplits",
                 {{kMb, kMb}, {kMb, 2 * kMb}},
                 {kMb, 2 * kMb - 102400},
                 {1, 1},
                 false,
                 0,
                 {false, 0, 2 * kMb - 51200, 2 * kMb, false, -1, 1},
                 {{2 * kMb - 51200, 2 * kMb}, {kMb, 2 * kMb - 51200}}},
        // The largest remaining piece is split; ties keep the earlier slot.
        DoneCase{
            "SplitsLargestTieKeepsEarlier",
            {{0, kMb}, {kMb, 3 * kMb}, {3 * kMb, 5 * kMb}, {5 * kMb, 5 * kMb}},
            {500000, 2 * kMb, 4 * kMb, 5 * kMb},
            {1, 1, 1, 1},
            false,
            3,
            {false, 3, 2 * kMb + kMb / 2, 3 * kMb, false, -1, 1},
            {{0, kMb}, {kMb, 2 * kMb + kMb / 2}, {3 * kMb, 5 * kMb}, {2 * kMb + kMb / 2, 3 * kMb}}},
        // A segment whose connection ended is taken over whole before anything is split,
        // even when a running segment has more left.
        DoneCase{"OrphanBeforeSplit",
                 {{0, 0}, {0, 8 * kMb}, {8 * kMb + 10, 9 * kMb}},
                 {0, 1000, 8 * kMb + 20},
                 {1, 1, 0},
                 false,
                 0,
                 {false, 0, 8 * kMb + 10, 9 * kMb, false, 2, -1},
                 {{8 * kMb + 10, 9 * kMb}, {0, 8 * kMb}, {T, T}}},
        // A segment that never had a connection is an orphan too; the first one counts.
        DoneCase{"FirstOrphanWithoutConnection",
                 {{0, 0}, {kMb, 2 * kMb}, {2 * kMb, 3 * kMb}, {3 * kMb, 9 * kMb}},
                 {0, kMb, 2 * kMb, 3 * kMb},
                 {1, -1, -1, 1},
                 false,
                 0,
                 {false, 0, kMb, 2 * kMb, false, 1, -1},
                 {{kMb, 2 * kMb}, {T, T}, {2 * kMb, 3 * kMb}, {3 * kMb, 9 * kMb}}},
        // An ended connection whose segment is finished is no orphan.
        DoneCase{"FinishedSegmentIsNoOrphan",
                 {{0, 0}, {kMb, kMb}, {2 * kMb, 4 * kMb}},
                 {0, kMb, 2 * kMb},
                 {1, 0, 1},
                 false,
                 0,
                 {false, 0, 3 * kMb, 4 * kMb, false, -1, 2},
                 {{3 * kMb, 4 * kMb}, {kMb, kMb}, {2 * kMb, 3 * kMb}}},
        // Play mode cuts at the next block boundary after the live position.
        DoneCase{"PlayCutsAtBlockBoundary",
                 {{0, 0}, {1000, 4 * 512000}},
                 {0, 600000},
                 {1, 1},
                 true,
                 0,
                 {false, 0, 1024000, 4 * 512000, false, -1, 1},
                 {{1024000, 4 * 512000}, {1000, 1024000}}},
        // Play mode hands out nothing below two blocks.
        DoneCase{"PlayNeedsTwoBlocks",
                 {{0, 0}, {1000, 2 * 512000}},
                 {0, 1000},
                 {1, 1},
                 true,
                 0,
                 {true, 0, 0, 0, false, -1, -1},
                 {{T, T}, {1000, 2 * 512000}}}),
    [](const ::testing::TestParamInfo<DoneCase>& info) { return info.param.name; });

TEST(SegmentDoneStatus, ErrorsEndTheConnectionAndLeaveThePlan) {
  // Each status is paired with a splitCount; only kError on a single-connection task is expected
  // to fail the whole task.
  struct Case {
    ClientResult status;
    int32_t split;
    bool failTask;
  } cases[] = {{ClientResult::kError, 1, true},         {ClientResult::kError, 2, false},
               {ClientResult::kFailed, 1, false},       {ClientResult::kStopped, 1, false},
               {ClientResult::kCannotResume, 1, false}, {ClientResult::kRedirectScheme, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    auto task = MakeTask(2 * kMb, {{0, kMb}, {kMb, 2 * kMb}});
    task->splitCount = c.split;
    const auto before = Segments(*task);
    SegmentGrant g = OnSegmentDone(*task, 0, c.status);
    EXPECT_TRUE(g.end);
    EXPECT_EQ(g.failTask, c.failTask);
    // Whatever the status, the ranges stay exactly as before: a failed connection hands out and
    // gives back nothing.
    EXPECT_EQ(Segments(*task), before);
  }
}

// Slot 1 is beyond a one-slot plan, and -1 and 128 are outside any plan; all three just end, and
// slot 0's range is untouched.
TEST(SegmentDoneStatus, SlotOutsideThePlanGetsNothing) {
  auto task = MakeTask(4 * kMb, {{0, 4 * kMb}});
  SetRunning(*task, 0, true);
  SegmentGrant g = OnSegmentDone(*task, 1, ClientResult::kComplete);
  EXPECT_TRUE(g.end);
  EXPECT_EQ(task->segments.End(0), 4 * kMb);
  EXPECT_TRUE(OnSegmentDone(*task, -1, ClientResult::kComplete).end);
  EXPECT_TRUE(OnSegmentDone(*task, 128, ClientResult::kComplete).end);
}

TEST(SegmentDoneStatus, ContiguousBytesIsTheLowestStartExceptForRtsp) {
  for (const char* url : {"http://127.0.0.1/a", "RTSP://127.0.0.1/a"}) {
    SCOPED_TRACE(url);
    // After the grant the lowest start is slot 1's 300000, which becomes contiguousBytes; for an
    // RTSP address the stored 5 is left alone.
    auto task = MakeTask(4 * kMb, {{kMb, kMb}, {300000, kMb}, {2 * kMb, 4 * kMb}});
    task->url = url;
    task->contiguousBytes = 5;
    OnSegmentDone(*task, 0, ClientResult::kComplete);
    // The first letter marks the RTSP case: "RTSP" tests that the scheme is matched regardless of
    // case.
    EXPECT_EQ(task->contiguousBytes.load(), std::string(url)[0] == 'R' ? 5 : 300000);
  }
}

// RTSP counts as sequential mode, so the split from live 10 is cut at the first 512000 block
// boundary, as play mode does.
TEST(SegmentDoneStatus, RtspAddressHandsOutBlocks) {
  auto task = MakeTask(10 * kMb, {{0, 0}, {0, 3 * 512000}});
  task->url = "rtsp://127.0.0.1/live";
  task->segments.SetLive(1, 10);
  SetRunning(*task, 1, true);
  SegmentGrant g = OnSegmentDone(*task, 0, ClientResult::kComplete);
  EXPECT_FALSE(g.end);
  EXPECT_EQ(g.from, 512000);
}

// live + end here is 2^63 + 2^61, past the int64 range, so the midpoint must come from live plus
// half the distance: 2^62 + 2^60.
TEST(SegmentDoneStatus, HalvingDoesNotOverflowLargePositions) {
  const int64_t live = int64_t{1} << 62;
  const int64_t end = live + (int64_t{1} << 61);
  auto task = MakeTask(end, {{end, end}, {live, end}});
  task->segments.SetLive(1, live);
  SetRunning(*task, 1, true);
  SegmentGrant g = OnSegmentDone(*task, 0, ClientResult::kComplete);
  EXPECT_EQ(g.from, live + (int64_t{1} << 60));
  EXPECT_EQ(g.to, end);
}

// In play mode a block size of 0 falls back to kInitialBlockSize as the cut point.
TEST(SegmentDoneStatus, ZeroBlockSizeDoesNotDivideByZero) {
  auto task = MakeTask(10 * kMb, {{0, 0}, {0, 3 * kMb}});
  task->playWhileDownloading = 1;
  task->blockSize = 0;
  SetRunning(*task, 1, true);
  SegmentGrant g = OnSegmentDone(*task, 0, ClientResult::kComplete);
  EXPECT_FALSE(g.end);
  EXPECT_EQ(g.from, kInitialBlockSize);
}

// ---- restart -----------------------------------------------------------------------------

TEST(Restart, AllSegmentsComplete) {
  struct Case {
    const char* name;
    std::vector<Range> segments;
    bool complete;
  } cases[] = {
      {"FreshTask", {{0, 0}, {0, 0}}, false},
      {"AllFinished", {{100, 100}, {200, 200}, {300, 300}}, true},
      {"EmptiedSlots", {{300, 300}, {300, 300}}, true},
      {"OneByteLeft", {{100, 100}, {199, 200}}, false},
      {"SingleFinished", {{5, 5}}, true},
  };
  // Against a 300-byte total, two {0, 0} slots do not count as complete, yet a single {5, 5} slot
  // does; the table pins both results.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(300, c.segments);
    EXPECT_EQ(AllSegmentsComplete(*task), c.complete);
  }
}

// Slots are ordered by start and each end moves with its start, so {700, 800} stays a pair.
TEST(Restart, SortKeepsEachStartWithItsEnd) {
  auto task = MakeTask(1000, {{700, 800}, {1000, 1000}, {0, 100}, {300, 300}, {400, 600}});
  SortSegments(*task);
  std::vector<Range> expected = {{0, 100}, {300, 300}, {400, 600}, {700, 800}, {1000, 1000}};
  EXPECT_EQ(Segments(*task), expected);
}

TEST(Restart, FinishedSlotZeroTakesTheFirstUnfinishedSegment) {
  auto task =
      MakeTask(kMb, {{300000, 300000}, {500000, 500000}, {600000, 700000}, {800000, 900000}});
  // Live positions of 1 stand for positions left over from an earlier run; PrepareFirstSegment
  // resets every slot's live to its start.
  for (int i = 0; i < 4; ++i) task->segments.SetLive(i, 1);  // stale from the last run
  // Slot 0 is finished, so slot 2 (the first slot with start < end) is moved into slot 0 and slot
  // 2 is emptied to the file end.
  FirstSegment f = PrepareFirstSegment(*task);
  EXPECT_EQ(f.movedFrom, 2);
  EXPECT_EQ(f.from, 600000);
  std::vector<Range> expected = {{600000, 700000}, {500000, 500000}, {kMb, kMb}, {800000, 900000}};
  EXPECT_EQ(Segments(*task), expected);
  EXPECT_EQ(task->segments.Live(0), 600000);
  EXPECT_EQ(task->segments.Live(1), 500000);
  EXPECT_EQ(task->segments.Live(2), kMb);
  EXPECT_EQ(task->segments.Live(3), 800000);
}

TEST(Restart, NoMoveWhenSlotZeroHasWorkOrSizeIsUnknown) {
  auto unfinished = MakeTask(kMb, {{1000, 2000}, {3000, 4000}});
  EXPECT_EQ(PrepareFirstSegment(*unfinished).movedFrom, -1);
  EXPECT_EQ(unfinished->segments.Start(0), 1000);

  // A zero total gives nothing to move, even though slot 0 is empty; the first connection starts
  // from 0.
  auto unknown = MakeTask(0, {{0, 0}, {3000, 4000}});
  FirstSegment f = PrepareFirstSegment(*unknown);
  EXPECT_EQ(f.movedFrom, -1);
  EXPECT_EQ(f.from, 0);
}

// ---- worker choice -----------------------------------------------------------------------

TEST(WorkerChoiceTable, SchemeDecidesTheProcedure) {
  struct Case {
    const char* address;
    int32_t connectionProxy;
    int32_t taskProxy;
    bool start;
    WorkerKind kind;
    // Passed as ChooseWorker's last argument; the rows show it only matters when a proxy entry
    // applies.
    bool httpProxy = false;  // the entry is an HTTP (full-URL) proxy
  } cases[] = {
      {"http://h/a", 0, 0, true, WorkerKind::Http},
      {"HTTP://h/a", 0, 0, true, WorkerKind::Http},
      {"ftp://h/a", 0, 0, true, WorkerKind::Ftp},
      {"FTP://h/a", 0, 0, true, WorkerKind::Ftp},
      {"mms://h/a", 0, 0, true, WorkerKind::MmsTcp},
      {"mmst://h/a", 0, 0, true, WorkerKind::MmsTcp},
      {"mmsh://h/a", 0, 0, true, WorkerKind::MmsHttp},
      {"rtsp://h/a", 0, 0, true, WorkerKind::Rtsp},
      {"Rtsp://h/a", 0, 0, true, WorkerKind::Rtsp},
      {"https://h/a", 0, 0, true, WorkerKind::Http},
      {"HTTPS://h/a", 0, 0, true, WorkerKind::Http},
      {"httpx://h/a", 0, 0, false, WorkerKind::Http},
      {"gopher://h", 0, 0, false, WorkerKind::Http},
      {"", 0, 0, false, WorkerKind::Http},
      {" http://h/a", 0, 0, false, WorkerKind::Http},
      {"x http:", 0, 0, false, WorkerKind::Http},
      // Proxy entry 1 on the connection, or 2 on the task, goes through HTTP when it is an
      // HTTP (full-URL) proxy ...
      {"ftp://h/a", 1, 0, true, WorkerKind::Http, true},
      {"rtsp://h/a", 0, 2, true, WorkerKind::Http, true},
      {"gopher://h", 1, 0, true, WorkerKind::Http, true},
      {"ftp://h/a", 2, 1, true, WorkerKind::Ftp, true},
      // ... and through a SOCKS or CONNECT entry each address keeps its own client.
      {"ftp://h/a", 1, 0, true, WorkerKind::Ftp, false},
      {"ftp://h/a", 0, 2, true, WorkerKind::Ftp, false},
      {"gopher://h", 1, 0, false, WorkerKind::Http, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Task task;
    task.proxy = c.taskProxy;
    // The address is passed in directly rather than read from the task, as it would be after a
    // redirect.
    WorkerChoice w =
        ChooseWorker(c.address, c.connectionProxy, task, "me@example.org", c.httpProxy);
    EXPECT_EQ(w.start, c.start);
    // Kind is compared only for a started worker; rows that do not start list Http as a
    // placeholder.
    if (c.start) {
      EXPECT_EQ(w.kind, c.kind);
    }
  }
}

TEST(WorkerChoiceTable, Credentials) {
  Task task;
  task.userName = "alice";
  task.password = "secret";

  // Anonymous FTP uses the address passed to ChooseWorker as the password, even though the task
  // holds a user and password.
  WorkerChoice ftpAnon = ChooseWorker("ftp://h/a", 0, task, "me@example.org");
  EXPECT_TRUE(ftpAnon.setLogin);
  EXPECT_EQ(ftpAnon.user, "anonymous");
  EXPECT_EQ(ftpAnon.pass, "me@example.org");

  WorkerChoice httpAnon = ChooseWorker("http://h/a", 0, task, "me@example.org");
  EXPECT_FALSE(httpAnon.setLogin);

  // With login set, the task's user and password go to FTP, HTTP and HTTPS addresses of its own
  // server.
  task.login = 1;
  for (const char* a : {"ftp://h/a", "http://h/a", "https://h/a"}) {
    WorkerChoice w = ChooseWorker(a, 0, task, "me@example.org");
    EXPECT_TRUE(w.setLogin) << a;
    EXPECT_EQ(w.user, "alice") << a;
    EXPECT_EQ(w.pass, "secret") << a;
  }
  EXPECT_FALSE(ChooseWorker("mms://h/a", 0, task, "x").setLogin);

  // The login of the task's address never goes to another server a redirect names: not to
  // another host, nor to another port (or scheme) of the same host.
  task.url = "http://H:8080/a";
  const struct {
    const char* address;
    bool own;
  } servers[] = {{"http://h:8080/b", true},      {"ftp://h:8080/b", true},
                 {"http://other:8080/a", false}, {"ftp://other/a", false},
                 {"ftp://h/a", false},           {"https://h:8080/a", true},
                 {"http://h/a", false}};
  for (const auto& c : servers) {
    WorkerChoice w = ChooseWorker(c.address, 0, task, "me@example.org");
    // An address on another server gets the anonymous FTP login when it is FTP and no login at all
    // otherwise.
    const bool ftp = std::string_view(c.address).starts_with("ftp");
    EXPECT_EQ(w.setLogin, c.own || ftp) << c.address;
    EXPECT_EQ(w.user, c.own ? "alice" : (ftp ? "anonymous" : "")) << c.address;
    EXPECT_EQ(w.pass, c.own ? "secret" : (ftp ? "me@example.org" : "")) << c.address;
  }
}

TEST(SequentialModeTable, PlayFlagOrRtsp) {
  Task task;
  task.url = "http://h/a";
  EXPECT_FALSE(IsSequentialMode(task));
  task.playWhileDownloading = 1;
  EXPECT_TRUE(IsSequentialMode(task));
  task.playWhileDownloading = 0;
  task.url = "rTsP://h/a";
  EXPECT_TRUE(IsSequentialMode(task));
  // "rtsp:" inside the path does not count; only the address's own scheme or the play flag selects
  // sequential mode.
  task.url = "mms://h/rtsp:";
  EXPECT_FALSE(IsSequentialMode(task));
}

// ---- take-over of the following segment and the live position -------------------------

TEST(TakeOverFollowing, TakesOnlyAnUntouchedSegmentRightBehind) {
  struct Case {
    const char* name;
    std::vector<Range> segments;
    std::vector<int64_t> live;
    TakeOver expected;
    std::vector<Range> after;
  } cases[] = {
      {"Untouched",
       {{100, 200}, {200, 300}, {300, 400}},
       {200, 200, 350},
       {true, 1, 300},
       {{100, 300}, {1000, 1000}, {300, 400}}},
      {"AlreadyStarted",
       {{100, 200}, {200, 300}, {300, 400}},
       {200, 201, 350},
       {false, -1, 0},
       {{100, 200}, {200, 300}, {300, 400}}},
      {"FinishedIsNotTaken",
       {{100, 200}, {200, 200}},
       {200, 200},
       {false, -1, 0},
       {{100, 200}, {200, 200}}},
      {"NotAdjacent",
       {{100, 200}, {250, 300}},
       {200, 250},
       {false, -1, 0},
       {{100, 200}, {250, 300}}},
  };
  // Slot 0's live sits at its end of 200 in every case, so only the state of slot 1 decides the
  // take-over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(1000, c.segments);
    for (std::size_t i = 0; i < c.live.size(); ++i) task->segments.SetLive(i, c.live[i]);
    // The total is passed so a taken slot can be emptied to {1000, 1000}, as the Untouched row
    // shows.
    TakeOver t = task->segments.TakeOverFollowing(0, task->totalSize.load());
    EXPECT_EQ(t.taken, c.expected.taken);
    EXPECT_EQ(t.from, c.expected.from);
    EXPECT_EQ(t.end, c.expected.end);
    EXPECT_EQ(Segments(*task), c.after);
  }
}

TEST(LivePosition, AdvanceStopsAtTheEndAndRefusesATakenSlot) {
  auto task = MakeTask(1000, {{0, 100}, {100, 200}});
  // Advance publishes the bytes only when the expected position equals live, and returns how many
  // it accepted.
  EXPECT_EQ(task->segments.Advance(0, 0, 60), 60);
  EXPECT_EQ(task->segments.Live(0), 60);
  // The planner lowered the end meanwhile: the surplus belongs to another slot.
  task->segments.SetEnd(0, 80);
  // From 60, 60 more bytes would reach 120, but the end is now 80, so only 20 are published and
  // live stops at 80.
  EXPECT_EQ(task->segments.Advance(0, 60, 60), 20);
  EXPECT_EQ(task->segments.Live(0), 80);
  EXPECT_EQ(task->segments.Advance(0, 80, 5), 0);
  // A stale expectation (the slot was emptied) publishes nothing.
  EXPECT_EQ(task->segments.Advance(1, 150, 10), 0);
  EXPECT_EQ(task->segments.Live(1), 100);
  EXPECT_EQ(task->segments.Advance(1, 100, 0), 0);
  // Slot 200 is outside the segment table, and a count of 0 on the line above publishes nothing
  // either.
  EXPECT_EQ(task->segments.Advance(200, 0, 10), 0);
}

}  // namespace
}  // namespace kestrix
