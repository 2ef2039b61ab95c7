#pragma once

// The 40 ms tick of the main thread and the one-second pass over the task list: progress,
// speed and time left of every running task, completed and failed tasks, the auto-save and
// the saved positions of running tasks, the
// start of queued tasks, the speed limiter's new second, the tray and drop-zone texts, and the
// database backup every ten minutes. The clock is injected, so tests drive passes without
// sleeping.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/task.h"

namespace kestrix {

class Settings;
class SpeedLimiter;
class TaskList;

// How often the database files are copied to their ".bak2" names.
inline constexpr int64_t kBackupIntervalMs = 600000;
// The pass runs when more than this has passed since the last one.
inline constexpr int64_t kPassIntervalMs = 1000;
// The tick's period.
inline constexpr int64_t kTickPeriodMs = 40;
// "Save List Timer" values below this count as this.
inline constexpr int32_t kMinSaveInterval = 10;
// Room of the tray icon's tooltip (bytes, without the terminating NUL).
inline constexpr std::size_t kTrayTextCapacity = 127;

// What the scheduler asks of the engine. All calls on the main thread.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  // Writes the task over its stored copy in the database.
  virtual void SaveTask(const Task& task) = 0;
  // Writes the positions of a running task (segment starts and ends, done size) that name
  // bytes in its data file, over its stored copy, so that a killed program resumes from there.
  virtual void SavePositions(const std::shared_ptr<Task>& task) = 0;
  virtual void RowChanged(const std::shared_ptr<Task>& task) = 0;
  // The finish step of a task in state 2; takes it out of the task list.
  virtual void FinishTask(const std::shared_ptr<Task>& task) = 0;
  // Id of the task the media preview plays, -1 when none.
  virtual int32_t PreviewTaskId() const = 0;
  virtual void PreviewProgress(int32_t taskId, int64_t contiguousBytes) = 0;
  // Starts a queued task (StartTask).
  virtual int StartQueued(int32_t id) = 0;
  virtual void DropZone(const std::string& progress, const std::string& tooltip, bool anyRan) = 0;
  virtual void TrayText(const std::string& text) = 0;
  // The pass started the limiter's new second; `trafficBytes` arrived in the one that ended.
  virtual void SecondEnded(int64_t trafficBytes) { (void)trafficBytes; }
  // The selected task runs: hand the block map a snapshot of it.
  virtual void BlockMap(const std::shared_ptr<Task>& task) = 0;
  // Copies the database files to their ".bak2" names (failures ignored).
  virtual void Backup() = 0;
  // A running task received nothing for "No Progress Time-out" (`seconds`): it fails with the
  // reason of its last failure.
  virtual void GiveUp(const std::shared_ptr<Task>& task, int32_t seconds) {
    (void)task;
    (void)seconds;
  }
};

// The bytes a running task has received so far over all its segments: what grows while it
// makes progress (wraps, compared only for change).
uint64_t ReceivedMark(const Task& task);

// What one pass found for one running task (steps 2 to 9 of the pass).
struct TaskProgress {
  int connections = 0;  // k: slots below splitCount that have a connection
  int ended = 0;        // m: of those, not running
  int failed = 0;       // f: not running with status 3, 4 or 8 (cannot resume)
  int64_t rest = 0;     // bytes still to fetch over segmentCount slots
  int64_t largestRest = 0;
  int64_t lowestLive = 0;
  int32_t percent = 0;  // doneSize * 100 / totalSize (0 for an unknown size)
};

// One running task's share of the pass: sizes, the five-second speed samples, speed, time
// left, elapsed time, contiguousBytes, and the state 2 (complete) or 3 (failed) it reaches.
// Pure: reads the live positions and connection flags, writes the task's progress fields.
TaskProgress UpdateTaskProgress(Task& task);

// The pass's decision for one running task, made at once when one of its connections ended:
// complete (every byte is there and every connection ended) or failed (every connection
// failed). Touches neither the speed samples nor the elapsed time. True when the state changed.
bool SettleTaskState(Task& task);

// Why a failed task failed: the reason of the first connection that ended with a failure,
// else of any connection that noted one; empty when none did.
std::string TaskFailureReason(const Task& task);

// The tray icon's tooltip: "Kestrix", " - <listed> <queueWord>" when tasks are listed,
// " <running> <downloadingWord>" when some run; cut to kTrayTextCapacity bytes.
std::string TrayTooltip(int listed, int running, const std::string& queueWord,
                        const std::string& downloadingWord);

class Scheduler {
 public:
  using TickClock = std::function<int64_t()>;

  // `clock` gives milliseconds of a monotonic clock; null: the steady clock. Every pass renews
  // the per-second budget of `limiter` (null: no limiter to renew): the budget belongs to the
  // engine, so a front end that forgets it cannot stall a limited download.
  Scheduler(TaskList& list, const Settings& settings, SchedulerHost& host, TickClock clock = {},
            std::shared_ptr<SpeedLimiter> limiter = {});

  // The 40 ms tick: the backup when ten minutes passed, the pass when a second passed, the
  // block-map snapshot of the selected running task.
  void Tick(const std::shared_ptr<Task>& selected);
  // The one-second pass itself.
  void Pass();
  // Starts queued tasks in queue order while fewer than "Max Jobs" tasks run. Returns how
  // many were started.
  int FillJobSlots();

  // Words of the tray text (the language file replaces them).
  void SetWords(std::string queueWord, std::string downloadingWord);
  // The task starts (again): its time without progress counts from its next pass.
  void Restarted(int32_t id) { progress_.erase(id); }

  int32_t SaveCounter() const { return saveCounter_; }
  int64_t LastBackupTick() const { return lastBackupTick_; }
  int64_t LastPassTick() const { return lastPassTick_; }
  // Running tasks counted by the last pass.
  int LastRunning() const { return lastRunning_; }
  const std::string& LastTrayText() const { return lastTray_; }
  // Bytes the limiter counted in the second the last pass ended.
  int64_t LastTraffic() const { return lastTraffic_; }

 private:
  TaskList& list_;
  const Settings& settings_;
  SchedulerHost& host_;
  TickClock clock_;
  std::shared_ptr<SpeedLimiter> limiter_;
  int64_t lastBackupTick_ = 0;
  int64_t lastTraffic_ = 0;
  int64_t lastPassTick_ = 0;
  int32_t saveCounter_ = 0;
  int lastRunning_ = 0;
  std::string lastTray_;
  // Per running task: what it had received when that last changed, and when.
  struct Progress {
    uint64_t mark = 0;
    int64_t sinceMs = 0;
  };
  // Whether the task has gone without progress for "No Progress Time-out"; `seen` collects the
  // tasks watched in this pass.
  bool Stalled(const Task& task, int64_t now, std::unordered_map<int32_t, Progress>& seen);
  std::unordered_map<int32_t, Progress> progress_;
  std::string queueWord_ = "file(s) in queue";
  std::string downloadingWord_ = "file(s) downloading";
};

}  // namespace kestrix
