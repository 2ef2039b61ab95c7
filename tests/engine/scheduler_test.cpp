/*
 * Exercises the Scheduler, which runs once-a-second passes over a TaskList. In each pass it saves
 * records, fills job slots from the queue, measures speed and time left, settles tasks as complete
 * or failed, and finishes them. It also writes tray and drop-zone texts and gives up on tasks that
 * receive nothing. The SchedulerTest fixture wires a real TaskList to a RecordingHost that logs
 * every engine call tagged with the current pass number, and hands the scheduler a clock that
 * reads the fixture's `now`. Passes(n) bumps host.pass before each Pass, so recorded pass numbers
 * start at 1. SettleTaskState, UpdateTaskProgress and TrayTooltip are also tested on their own,
 * without a scheduler.
 */
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/settings.h"
#include "engine/task_list.h"

namespace kestrix {
namespace {

// The list's own callbacks are not under test, so each one does nothing.
class QuietListHost : public TaskListHost {
 public:
  void AppendToDatabase(const Task&) override {}
  void SaveToDatabase(const Task&) override {}
  void TaskAdded(const std::shared_ptr<Task>&, int) override {}
  void TaskSelected(const std::shared_ptr<Task>&) override {}
  void StartFirstConnection(const std::shared_ptr<Task>&) override {}
  void TaskRemoved(const std::shared_ptr<Task>&) override {}
};

// Records what the scheduler asks of the engine; a finished task leaves the list and a queued
// one starts, as in the engine.
class RecordingHost : public SchedulerHost {
 public:
  explicit RecordingHost(TaskList& list) : list_(list) {}

  // Each record is tagged with the pass that caused it, so tests can check when saves happen, not
  // only whether they do.
  void SaveTask(const Task& task) override { saves.push_back({pass, task.id}); }
  void SavePositions(const std::shared_ptr<Task>& task) override {
    positionSaves.push_back({pass, task->id});
  }
  void RowChanged(const std::shared_ptr<Task>& task) override { rows.push_back(task->id); }
  // Removing the task here shrinks the list in the middle of a pass, as the engine does.
  // FinishingATaskDoesNotSkipTheNextRow depends on this.
  void FinishTask(const std::shared_ptr<Task>& task) override {
    finished.push_back({pass, task->id});
    list_.RemoveTask(task->id);
  }
  // -1 means no task is previewed. A matching id keeps that task from being finished.
  int32_t PreviewTaskId() const override { return preview; }
  void PreviewProgress(int32_t id, int64_t bytes) override { previewed.push_back({id, bytes}); }
  int StartQueued(int32_t id) override {
    started.push_back({pass, id});
    // Marking the task downloading makes it occupy a job slot from then on, so later passes do not
    // start it again.
    if (auto t = list_.FindTask(id)) t->state = kStateDownloading;
    return 1;
  }
  void DropZone(const std::string& p, const std::string& tip, bool ran) override {
    progress = p;
    tooltip = tip;
    anyRan = ran;
  }
  void TrayText(const std::string& text) override { tray = text; }
  void BlockMap(const std::shared_ptr<Task>& task) override { blockMaps.push_back(task->id); }
  void Backup() override { backups.push_back(pass); }
  // As the engine does: the task fails.
  void GiveUp(const std::shared_ptr<Task>& task, int32_t seconds) override {
    gaveUp.push_back({pass, task->id});
    gaveUpSeconds = seconds;
    // The failed state takes the task out of the running set, as the engine's own give-up does.
    task->state = kStateFailed;
  }

  // Set by Passes before each Scheduler::Pass; every recorded call copies it.
  int pass = 0;
  // -1: no preview.
  int32_t preview = -1;
  std::vector<std::pair<int, int32_t>> saves;
  std::vector<std::pair<int, int32_t>> positionSaves;
  std::vector<int32_t> rows;
  std::vector<std::pair<int, int32_t>> finished;
  std::vector<std::pair<int32_t, int64_t>> previewed;
  std::vector<std::pair<int, int32_t>> started;
  std::vector<int32_t> blockMaps;
  std::vector<int> backups;
  std::vector<std::pair<int, int32_t>> gaveUp;
  int32_t gaveUpSeconds = 0;
  std::string progress;
  std::string tooltip;
  bool anyRan = false;
  std::string tray;

 private:
  TaskList& list_;
};

// A task of `size` bytes in `segments` equal segments, each with a connection.
std::shared_ptr<Task> MakeTask(int32_t id, int64_t size, int segments, TaskState state,
                               bool running = true) {
  // The size is split evenly, and the last segment takes the remainder. With 1000 bytes and 3
  // segments, starts are 0, 333, 666 and ends are 333, 666, 1000. Live equals start, so nothing is
  // fetched yet. With 0 segments the task has no segments and no connections.
  auto t = std::make_shared<Task>();
  t->id = id;
  t->url = "http://127.0.0.1/f" + std::to_string(id);
  t->fileName = "file" + std::to_string(id) + ".bin";
  t->totalSize = size;
  t->splitCount = segments;
  t->segments.SetCount(segments);
  t->state = state;
  for (int i = 0; i < segments; ++i) {
    t->segments.SetStart(i, size / segments * i);
    t->segments.SetEnd(i, i == segments - 1 ? size : size / segments * (i + 1));
    t->segments.SetLive(i, t->segments.Start(i));
    auto c = std::make_shared<ConnectionRecord>();
    c->index = i;
    c->running = running ? 1 : 0;
    t->connections[i] = c;
  }
  return t;
}

void Advance(Task& t, int slot, int64_t bytes) {
  // Clamped at the segment's end, so an oversized step marks the segment finished instead of
  // running past it.
  t.segments.SetLive(slot, std::min(t.segments.Live(slot) + bytes, t.segments.End(slot)));
}

// Every segment fetched and every connection ended.
void Complete(Task& t) {
  for (int i = 0; i < t.segments.Count(); ++i) {
    t.segments.SetLive(i, t.segments.End(i));
    // Start is moved to the end as well, so the segment leaves no range at all.
    t.segments.SetStart(i, t.segments.End(i));
    if (t.connections[i]) {
      t.connections[i]->running = 0;
      t.connections[i]->status = ClientResult::kComplete;
    }
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so settings and both hosts exist before the list,
  // recorder and scheduler that refer to them. The clock lambda reads `now` through this, so tests
  // move time by assigning `now`.
  SchedulerTest()
      : list(settings, listHost),
        host(list),
        scheduler(list, settings, host, [this] { return now; }) {
    // Every test starts with three job slots unless it sets its own limit.
    settings.SetOptionString(Option::kMaxJobs, "3");
  }

  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      // The pass number is raised before the pass, so anything recorded during pass n carries n.
      ++host.pass;
      scheduler.Pass();
    }
  }

  Settings settings;
  QuietListHost listHost;
  TaskList list;
  RecordingHost host;
  int64_t now = 0;
  Scheduler scheduler;
};

// ---- auto-save ------------------------------------------------------------------------------

TEST_F(SchedulerTest, SaveListTimerBelowTenCountsAsTen) {
  // A timer of 5 acts as 10. A full save falls on two consecutive passes, and the next pair comes
  // 11 passes later: 10, 11, then 21, 22, then 32, 33.
  settings.SetOptionString(Option::kSaveListTimer, "5");
  list.Append(MakeTask(1, 1000000, 1, kStateDownloading));
  Passes(34);
  std::vector<int> passes;
  for (auto& [pass, id] : host.saves) passes.push_back(pass);
  EXPECT_EQ(passes, (std::vector<int>{10, 11, 21, 22, 32, 33}));
}

TEST_F(SchedulerTest, SaveListTimerAboveTenIsUsed) {
  settings.SetOptionString(Option::kSaveListTimer, "12");
  list.Append(MakeTask(1, 1000000, 1, kStateDownloading));
  list.Append(MakeTask(2, 1000000, 1, kStateStopped));  // not running: never saved here
  Passes(27);
  // With 12 the cycle is 13 passes long: 12, 13, then 25, 26. Only the downloading task is saved.
  EXPECT_EQ(host.saves, (std::vector<std::pair<int, int32_t>>{{12, 1}, {13, 1}, {25, 1}, {26, 1}}));
}

TEST_F(SchedulerTest, EveryPassSavesTheRunningTasksPositionsBetweenFullSaves) {
  settings.SetOptionString(Option::kSaveListTimer, "10");
  list.Append(MakeTask(1, 1000000, 1, kStateDownloading));
  list.Append(MakeTask(2, 1000000, 1, kStateStopped));
  // Only running tasks get position saves, one per pass, except on the passes that write the whole
  // record.
  Passes(12);
  std::vector<int> passes;
  for (auto& [pass, id] : host.positionSaves) {
    EXPECT_EQ(id, 1);
    passes.push_back(pass);
  }
  // Passes 10 and 11 write the whole record instead.
  EXPECT_EQ(passes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12}));
}

// ---- queue ----------------------------------------------------------------------------------

TEST_F(SchedulerTest, EveryFreeJobSlotFillsAtOnceInQueueOrder) {
  settings.SetOptionString(Option::kMaxJobs, "3");
  for (int id = 1; id <= 5; ++id) list.Append(MakeTask(id, 1000000, 1, kStateQueued));
  // Three slots and five queued tasks: one pass starts three in row order. With task 4 moved to
  // the top, that order is 4, 1, 2.
  list.MoveToTop(4);  // the queue follows the rows
  Passes(1);
  EXPECT_EQ(host.started, (std::vector<std::pair<int, int32_t>>{{1, 4}, {1, 1}, {1, 2}}));
  Passes(3);
  EXPECT_EQ(host.started.size(), 3u) << "no slot was free";
  // Without a pass: the engine fills the slots whenever a task ends.
  list.FindTask(1)->state = kStateStopped;
  EXPECT_EQ(scheduler.FillJobSlots(), 1);
  EXPECT_EQ(host.started.back(), (std::pair<int, int32_t>{4, 3}));
}

TEST_F(SchedulerTest, ACompletedTasksSlotRefillsInTheSamePass) {
  settings.SetOptionString(Option::kMaxJobs, "3");
  auto a = MakeTask(1, 500000, 1, kStateDownloading);
  list.Append(a);
  list.Append(MakeTask(2, 500000, 1, kStateDownloading));
  list.Append(MakeTask(3, 500000, 1, kStateDownloading));
  list.Append(MakeTask(4, 500000, 1, kStateQueued));
  list.Append(MakeTask(5, 500000, 1, kStateQueued));
  // Three downloading tasks occupy all three slots, so neither queued task starts.
  Passes(2);
  EXPECT_TRUE(host.started.empty());

  Complete(*a);
  Passes(1);  // pass 3: a completes, is finished and frees its slot for the first queued task
  EXPECT_EQ(host.finished, (std::vector<std::pair<int, int32_t>>{{3, 1}}));
  EXPECT_EQ(host.started, (std::vector<std::pair<int, int32_t>>{{3, 4}}));
}

// SettleTaskState returns true only when it moves the task to complete or failed.
TEST(SettleTaskState, CompleteOrFailedOnceTheConnectionsEndedElseUnchanged) {
  auto done = MakeTask(1, 1000, 2, kStateDownloading);
  Complete(*done);
  done->doneSize = 10;
  EXPECT_TRUE(SettleTaskState(*done));
  EXPECT_EQ(done->state.load(), kStateComplete);
  // On completion the done size is overwritten with the total size, replacing the stale 10.
  EXPECT_EQ(done->doneSize.load(), 1000);
  EXPECT_EQ(done->elapsedSeconds, 0) << "the pass's own work is left to the pass";

  auto oneRunning = MakeTask(2, 1000, 2, kStateDownloading);
  Complete(*oneRunning);
  oneRunning->connections[1]->running = 1;
  EXPECT_FALSE(SettleTaskState(*oneRunning));
  EXPECT_EQ(oneRunning->state.load(), kStateDownloading);

  // Every connection is ended, the segments are unfetched, and each ended in an error status, so
  // the task fails.
  auto failed = MakeTask(3, 1000, 2, kStateDownloading, false);
  failed->connections[0]->status = ClientResult::kError;
  failed->connections[1]->status = ClientResult::kCannotResume;
  EXPECT_TRUE(SettleTaskState(*failed));
  EXPECT_EQ(failed->state.load(), kStateFailed);
}

// A held task is skipped by the pass: it is not finished, its row is not redrawn, and no time is
// counted. It still counts as listed in the tray text but not as downloading.
TEST_F(SchedulerTest, HeldTasksAreSkipped) {
  auto held = MakeTask(1, 500000, 1, kStateDownloading);
  held->hold = 1;
  Complete(*held);
  held->state = kStateDownloading;
  list.Append(held);
  Passes(3);
  EXPECT_TRUE(host.finished.empty());
  EXPECT_TRUE(host.rows.empty());
  EXPECT_EQ(held->elapsedSeconds, 0);
  EXPECT_EQ(host.tray, "Kestrix - 1 file(s) in queue");
}

// ---- progress, speed, states ----------------------------------------------------------------

TEST_F(SchedulerTest, SpeedAndTimeLeftFromTheFirstSecondOfARun) {
  // A resumed run's speed counts only bytes fetched during this run. The pass also keeps doneSize
  // and elapsedSeconds, adding one second per pass.
  auto t = MakeTask(1, 10000000, 1, kStateDownloading);
  // A run that resumes at 2,000,000 bytes: what came before is no part of its speed.
  Advance(*t, 0, 2000000);
  t->doneSize = 2000000;
  list.Append(t);
  std::vector<int32_t> speeds;
  std::vector<int32_t> lefts;
  for (int s = 1; s <= 12; ++s) {
    Advance(*t, 0, s <= 6 ? 10000 : 20000);
    Passes(1);
    speeds.push_back(t->speed.load());
    lefts.push_back(t->secondsLeft);
  }
  EXPECT_EQ(speeds[0], 10000);
  // Time left is rounded up: (7,990,000 + 9,999) / 10,000 = 799 seconds.
  EXPECT_EQ(lefts[0], (10000000 - 2010000 + 9999) / 10000);
  EXPECT_EQ(speeds[5], 10000);
  // Five seconds after the change the speed is the new one.
  EXPECT_EQ(speeds[11], 20000);
  // (7,820,000 + 19,999) / 20,000 = 391 seconds.
  EXPECT_EQ(lefts[11], (10000000 - 2180000 + 19999) / 20000);
  // 2,000,000 + 6 × 10,000 + 6 × 20,000 = 2,180,000.
  EXPECT_EQ(t->doneSize.load(), 2180000);
  EXPECT_EQ(t->elapsedSeconds, 12);

  // A stopped task shows no speed, and its next run measures afresh.
  t->state = kStateStopped;
  Passes(1);
  EXPECT_EQ(t->speed.load(), 0);
  t->state = kStateDownloading;
  Advance(*t, 0, 5000);
  Passes(1);
  // After the restart only the 5,000 new bytes count, unmixed with the speed of the earlier run.
  EXPECT_EQ(t->speed.load(), 5000);
}

TEST_F(SchedulerTest, NoSpeedBeforeTheFileIsDividedNorWhileNothingArrives) {
  // A task with size 0 and no segments has no bytes to measure yet.
  auto t = MakeTask(1, 0, 0, kStateDownloading);
  list.Append(t);
  Passes(2);
  EXPECT_EQ(t->speed.load(), 0);
  // The file information came: the division starts at 0 and the first bytes arrive.
  t->totalSize = 100000;
  t->segments.SetCount(1);
  t->segments.SetEnd(0, 100000);
  t->segments.SetLive(0, 3000);
  Passes(1);
  EXPECT_EQ(t->speed.load(), 3000);
  // (97,000 + 2,999) / 3,000 = 33 seconds, rounded up.
  EXPECT_EQ(t->secondsLeft, (97000 + 2999) / 3000);
  // A stall: once the window has passed, nothing arrives and nothing is estimated.
  Passes(8);
  EXPECT_EQ(t->speed.load(), 0);
  EXPECT_EQ(t->secondsLeft, 0);
}

struct StateCase {
  const char* name;
  // 0 means the size is unknown.
  int64_t size;
  std::vector<int> running;            // per connection: running flag
  std::vector<ClientResult> statuses;  // per connection: status
  bool complete;                       // all segments fetched
  int32_t expected;
};

class PassStateTest : public ::testing::TestWithParam<StateCase> {};

// UpdateTaskProgress alone decides the state, from the segments and the connections' running flags
// and statuses.
TEST_P(PassStateTest, DetectsCompleteAndFailed) {
  const StateCase& c = GetParam();
  auto t = MakeTask(1, c.size, static_cast<int>(c.running.size()), kStateDownloading);
  if (c.complete) Complete(*t);
  for (std::size_t i = 0; i < c.running.size(); ++i) {
    t->connections[i]->running = c.running[i];
    t->connections[i]->status = c.statuses[i];
  }
  UpdateTaskProgress(*t);
  EXPECT_EQ(t->state.load(), c.expected) << c.name;
}

// From the cases: a task is complete only when every segment is fetched, nothing runs, and the
// size is known, even if a connection failed late. A task has failed only when nothing runs and
// segments remain. A stopped connection, or any running one, keeps the task downloading.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassStateTest,
    ::testing::Values(
        StateCase{"all fetched, all ended",
                  300000,
                  {0, 0},
                  {ClientResult::kComplete, ClientResult::kComplete},
                  true,
                  kStateComplete},
        StateCase{"all fetched, one still running",
                  300000,
                  {0, 1},
                  {ClientResult::kComplete, ClientResult::kStarting},
                  true,
                  kStateDownloading},
        StateCase{"every connection failed or erred",
                  300000,
                  {0, 0},
                  {ClientResult::kFailed, ClientResult::kError},
                  false,
                  kStateFailed},
        StateCase{"one failed, one still running",
                  300000,
                  {0, 1},
                  {ClientResult::kFailed, ClientResult::kStarting},
                  false,
                  kStateDownloading},
        StateCase{"one failed, one stopped",
                  300000,
                  {0, 0},
                  {ClientResult::kFailed, ClientResult::kStopped},
                  false,
                  kStateDownloading},
        // A server that cannot send the last bytes: the connection on them
        // gives up, the others ended with their segments done. Nothing runs, so
        // the task has failed.
        StateCase{"one failed, the others done",
                  300000,
                  {0, 0, 0},
                  {ClientResult::kComplete, ClientResult::kFailed, ClientResult::kComplete},
                  false,
                  kStateFailed},
        StateCase{"one failed, one done, one running",
                  300000,
                  {0, 0, 1},
                  {ClientResult::kComplete, ClientResult::kFailed, ClientResult::kStarting},
                  false,
                  kStateDownloading},
        StateCase{"all fetched, one failed late",
                  300000,
                  {0, 0},
                  {ClientResult::kComplete, ClientResult::kFailed},
                  true,
                  kStateComplete},
        StateCase{"unknown size never completes",
                  0,
                  {0},
                  {ClientResult::kComplete},
                  true,
                  kStateDownloading}));

// Four segments of 250,000 bytes each. Rest adds the unfetched bytes: 249,000 + 0 + 200,000 +
// 250,000 = 699,000. doneSize is therefore 301,000, and percent truncates 30.1 to 30.
// contiguousBytes is the 1,000 bytes fetched from the file's start.
TEST(UpdateTaskProgress, SizesAndContiguousBytes) {
  auto t = MakeTask(1, 1000000, 4, kStateDownloading);
  Advance(*t, 0, 1000);
  Advance(*t, 1, 250000);  // finished
  Advance(*t, 2, 50000);
  const TaskProgress p = UpdateTaskProgress(*t);
  EXPECT_EQ(p.connections, 4);
  EXPECT_EQ(p.ended, 0);
  EXPECT_EQ(p.rest, 249000 + 0 + 200000 + 250000);
  EXPECT_EQ(p.largestRest, 250000);
  EXPECT_EQ(p.lowestLive, 1000);
  EXPECT_EQ(t->doneSize.load(), 1000000 - p.rest);
  EXPECT_EQ(p.percent, 30);
  EXPECT_EQ(t->contiguousBytes.load(), 1000);

  // For an RTSP address, matched in any letter case, contiguousBytes is left as it was.
  auto rtsp = MakeTask(2, 1000000, 2, kStateDownloading);
  rtsp->url = "RTSP://127.0.0.1/stream";
  rtsp->contiguousBytes = 77;
  Advance(*rtsp, 0, 5000);
  UpdateTaskProgress(*rtsp);
  EXPECT_EQ(rtsp->contiguousBytes.load(), 77);
}

TEST(UpdateTaskProgress, NothingLeftFollowsEndedConnectionsOrUnknownSize) {
  auto ended = MakeTask(1, 1000, 1, kStateDownloading);
  // With every connection ended and nothing left, doneSize becomes the full size and the speed
  // drops to 0.
  Complete(*ended);
  ended->speed = 55;
  UpdateTaskProgress(*ended);
  EXPECT_EQ(ended->doneSize.load(), 1000);
  EXPECT_EQ(ended->speed.load(), 0);

  // Nothing left while a connection still runs is not trusted, so doneSize keeps its old value of
  // 0.
  auto running = MakeTask(2, 1000, 1, kStateDownloading);
  Complete(*running);
  running->connections[0]->running = 1;
  UpdateTaskProgress(*running);
  EXPECT_EQ(running->doneSize.load(), 0);

  // With sizeUnknown set, the running connection does not block the update.
  auto stream = MakeTask(3, 1000, 1, kStateDownloading);
  Complete(*stream);
  stream->connections[0]->running = 1;
  stream->sizeUnknown = 1;
  UpdateTaskProgress(*stream);
  EXPECT_EQ(stream->doneSize.load(), 1000);
}

TEST(UpdateTaskProgress, ASegmentMarkedOutBeforeTheSizeIsKnownIsNoNegativeDoneSize) {
  // A recording's first connection has set its segment (header written, packets to come)
  // while the size still waits for the file information.
  auto t = MakeTask(1, 0, 1, kStateDownloading);
  // The slot spans 640,000 unfetched bytes. A total of 0 minus that rest would be negative, so the
  // done size stays 0 in both the task and its record.
  t->segments.SetSlot(0, 871, 640871, 871);
  t->connections[0]->running = 1;
  const TaskProgress p = UpdateTaskProgress(*t);
  EXPECT_EQ(p.rest, 640000);
  EXPECT_EQ(t->doneSize.load(), 0);
  EXPECT_EQ(t->Record().doneSize, 0);
}

TEST(UpdateTaskProgress, EmptyFileCompletesOnceItsConnectionsEndedDone) {
  // Before the file information arrives a size of 0 means "not known yet".
  auto waiting = MakeTask(1, 0, 1, kStateDownloading);
  // effectiveUrl is unset, so the size of 0 means unknown and the task cannot complete.
  Complete(*waiting);
  UpdateTaskProgress(*waiting);
  EXPECT_EQ(waiting->state.load(), kStateDownloading);

  auto empty = MakeTask(2, 0, 1, kStateDownloading);
  // With effectiveUrl set, a size of 0 is taken as an empty file. It completes once its
  // connections end with kComplete, and fails if one ends with kFailed.
  empty->effectiveUrl = empty->url.view();
  empty->connections[0]->running = 1;
  UpdateTaskProgress(*empty);
  EXPECT_EQ(empty->state.load(), kStateDownloading);
  Complete(*empty);
  UpdateTaskProgress(*empty);
  EXPECT_EQ(empty->state.load(), kStateComplete);

  auto failed = MakeTask(3, 0, 1, kStateDownloading);
  failed->effectiveUrl = failed->url.view();
  Complete(*failed);
  failed->connections[0]->status = ClientResult::kFailed;
  UpdateTaskProgress(*failed);
  EXPECT_EQ(failed->state.load(), kStateFailed);
}

// ---- texts ----------------------------------------------------------------------------------

TEST_F(SchedulerTest, TrayTextCountsListedAndRunningTasks) {
  // The tray text counts all listed tasks (2) and the running ones (1). LastRunning returns the
  // running count.
  list.Append(MakeTask(1, 1000000, 1, kStateDownloading));
  list.Append(MakeTask(2, 1000000, 1, kStateStopped));
  Passes(1);
  EXPECT_EQ(host.tray, "Kestrix - 2 file(s) in queue 1 file(s) downloading");
  EXPECT_EQ(scheduler.LastRunning(), 1);
}

TEST(TrayTooltip, Forms) {
  // With no tasks the text is only the name, and a running count of 0 leaves out the second part.
  // A 300-character word is cut to kTrayTextCapacity.
  EXPECT_EQ(TrayTooltip(0, 0, "q", "d"), "Kestrix");
  EXPECT_EQ(TrayTooltip(3, 0, "file(s) in queue", "d"), "Kestrix - 3 file(s) in queue");
  const std::string longWord(300, 'w');
  EXPECT_EQ(TrayTooltip(1, 1, longWord, "d").size(), kTrayTextCapacity);
}

TEST_F(SchedulerTest, DropZoneProgressAndTooltip) {
  auto half = MakeTask(1, 2097152, 1, kStateDownloading);
  half->fileName = "half.iso";
  Advance(*half, 0, 1048576);
  auto stream = MakeTask(2, 1000, 1, kStateDownloading);
  stream->fileName = "live.asf";
  stream->sizeUnknown = 1;
  list.Append(half);
  list.Append(MakeTask(3, 1000, 1, kStateStopped));
  list.Append(stream);
  Passes(1);
  EXPECT_EQ(host.progress, "#50&#??&");
  EXPECT_EQ(host.tooltip, "half.iso->2.00M(50%)\r\nlive.asf->0.00M(0%)");
  EXPECT_TRUE(host.anyRan);

  list.RemoveTask(1);
  list.RemoveTask(2);
  // Only a stopped task remains, so the progress string is empty and nothing counts as having run.
  Passes(1);
  EXPECT_EQ(host.progress, "");
  EXPECT_FALSE(host.anyRan);
}

// ---- preview --------------------------------------------------------------------------------

TEST_F(SchedulerTest, PreviewedTaskIsFinishedOnlyAfterThePreviewMovedOn) {
  // The previewed task's id and done bytes are reported on each pass. Once complete, it stays
  // complete but is finished only on pass 4, the first pass after the preview is cleared.
  auto t = MakeTask(1, 300000, 1, kStateDownloading);
  Advance(*t, 0, 1000);
  list.Append(t);
  host.preview = 1;
  Passes(1);
  EXPECT_EQ(host.previewed, (std::vector<std::pair<int32_t, int64_t>>{{1, 1000}}));
  Complete(*t);
  Passes(2);
  EXPECT_EQ(t->state.load(), kStateComplete);
  EXPECT_TRUE(host.finished.empty());
  host.preview = -1;
  Passes(1);
  EXPECT_EQ(host.finished, (std::vector<std::pair<int, int32_t>>{{4, 1}}));
}

TEST_F(SchedulerTest, FinishingATaskDoesNotSkipTheNextRow) {
  // Both completed tasks are finished in one pass even though each FinishTask removes its row, and
  // the third task stays.
  auto a = MakeTask(1, 1000, 1, kStateDownloading);
  auto b = MakeTask(2, 1000, 1, kStateDownloading);
  Complete(*a);
  Complete(*b);
  list.Append(a);
  list.Append(b);
  list.Append(MakeTask(3, 1000, 1, kStateDownloading));
  Passes(1);
  EXPECT_EQ(host.finished, (std::vector<std::pair<int, int32_t>>{{1, 1}, {1, 2}}));
  EXPECT_EQ(list.Size(), 1);
}

// ---- no progress ----------------------------------------------------------------------------

TEST_F(SchedulerTest, ATaskThatReceivesNothingForTheTimeOutIsGivenUpOnce) {
  // Each pass advances the clock by 1,000 ms. The stalled task's last byte arrives on pass 5, so
  // it is given up on pass 35, 30 seconds later. The host receives the timeout itself, and the
  // moving task is untouched.
  settings.SetOptionString(Option::kNoProgressTimeout, "30");
  auto moving = MakeTask(1, 100000000, 1, kStateDownloading);
  auto stalled = MakeTask(2, 100000000, 2, kStateDownloading);
  list.Append(moving);
  list.Append(stalled);
  for (int second = 1; second <= 45; ++second) {
    now += 1000;
    Advance(*moving, 0, 1000);
    if (second == 5) Advance(*stalled, 1, 1);  // its last byte
    Passes(1);
  }
  // Thirty seconds after the pass that saw its last byte.
  EXPECT_EQ(host.gaveUp, (std::vector<std::pair<int, int32_t>>{{35, 2}}));
  EXPECT_EQ(host.gaveUpSeconds, 30);
  EXPECT_EQ(moving->state.load(), kStateDownloading);
}

TEST_F(SchedulerTest, TimeWithoutProgressCountsOnlyWhileTheTaskRuns) {
  struct Case {
    const char* name;
    const char* timeout;
    std::function<void(Scheduler&, Task&)> pause;  // between passes 8 and 9
    int gaveUpAt;                                  // 0: never within 30 passes
  };
  // Timeout 10, with the clock running from 1,000 ms at pass 1. With no pause the task is given up
  // at pass 11. A stopped pass 9, run without moving the clock, restarts the count at pass 10,
  // giving pass 20. Restarted before pass 9 makes the count start at pass 9, giving pass 19. A
  // timeout of 0 never gives up.
  const Case cases[] = {
      {"no pause", "10", [](Scheduler&, Task&) {}, 11},
      {"stopped for a pass", "10",
       [this](Scheduler&, Task& t) {
         t.state = kStateStopped;
         Passes(1);
         t.state = kStateDownloading;
       },
       20},
      {"started again between passes", "10", [](Scheduler& s, Task& t) { s.Restarted(t.id); }, 19},
      {"zero never gives up", "0", [](Scheduler&, Task&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.SetOptionString(Option::kNoProgressTimeout, c.timeout);
    while (list.Size() > 0) list.RemoveTask(list.At(0)->id);
    host.gaveUp.clear();
    host.pass = 0;
    auto t = MakeTask(1, 1000000, 1, kStateDownloading);
    list.Append(t);
    for (int pass = 1; pass <= 30; ++pass) {
      now += 1000;
      Passes(1);
      // The pause runs right after pass 8 and before the loop's next pass.
      if (host.pass == 8) c.pause(scheduler, *t);
    }
    if (c.gaveUpAt == 0) {
      EXPECT_TRUE(host.gaveUp.empty());
    } else {
      EXPECT_EQ(host.gaveUp, (std::vector<std::pair<int, int32_t>>{{c.gaveUpAt, 1}}));
    }
  }
}

// ---- the tick -------------------------------------------------------------------------------

TEST_F(SchedulerTest, TickRunsBackupPassAndBlockMapOnTheirClocks) {
  auto t = MakeTask(1, 1000000, 1, kStateDownloading);
  list.Append(t);
  // At 600,001 ms both the backup and the once-a-second pass come due on the first tick. The pass
  // adds one elapsed second.
  now = 600001;
  scheduler.Tick(t);  // backup and pass are both due
  EXPECT_EQ(host.backups.size(), 1u);
  EXPECT_EQ(t->elapsedSeconds, 1);
  // 25 ticks of 40 ms end exactly 1,000 ms after the pass, which does not yet trigger another.
  for (int i = 1; i <= 25; ++i) {
    now += 40;
    scheduler.Tick(t);
  }
  // 1000 ms after the last pass is not yet "more than 1000 ms".
  EXPECT_EQ(t->elapsedSeconds, 1);
  now += 40;
  scheduler.Tick(t);
  EXPECT_EQ(t->elapsedSeconds, 2);
  // Each of the 27 ticks with a running task produced a block map, but only one backup.
  EXPECT_EQ(host.blockMaps.size(), 27u);
  EXPECT_EQ(host.backups.size(), 1u);
  now = 600001 + 600001;
  // A null task still gets its backup when due, but produces no block map.
  scheduler.Tick(nullptr);
  EXPECT_EQ(host.backups.size(), 2u);
  EXPECT_EQ(host.blockMaps.size(), 27u);

  t->state = kStateStopped;
  // A stopped task gets no block map.
  scheduler.Tick(t);
  EXPECT_EQ(host.blockMaps.size(), 27u);
}

}  // namespace
}  // namespace kestrix
