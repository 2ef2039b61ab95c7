#pragma once

// The non-visual half of the main window: it owns the task list, the task database and every
// connection record, starts and stops tasks and connections, answers the worker threads'
// TaskEvents and runs the scheduler. Everything here runs on the main thread of a MainLoop,
// except the TaskEventSink calls, which worker threads make and which are carried over to the
// main thread. The Qt main window and kestrix-cli are observers of it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/new_task.h"
#include "core/task.h"
#include "core/task_events.h"
#include "engine/durable_saves.h"
#include "engine/scheduler.h"
#include "engine/task_database.h"
#include "engine/task_list.h"
#include "platform/power.h"

namespace kestrix {

class MainLoop;
class Settings;
class SpeedLimiter;
class TaskIdGenerator;
class StopEvent;
class ProtocolClientFactory;
class EngineLink;
struct ConnectionRecord;
struct FinishedFile;

// What the block map draws for the selected running task.
struct BlockMapSnapshot {
  int32_t taskId = 0;
  int64_t totalSize = 0;
  int32_t segmentCount = 0;
  std::array<int64_t, kMaxSegments> livePositions{};
  std::array<int64_t, kMaxSegments> segmentEnds{};
};

// How the speed-limit controls look after SetLimitMode (status bar panes 1 and 2 and the
// limit slider).
struct LimitModeView {
  int32_t mode = 0;
  bool sliderShown = false;
  int32_t sliderMin = 200;
  int32_t sliderMax = 0;
  int32_t sliderPosition = 0;
  int32_t paneWidth = 5;       // pixels of panes 1 and 2
  std::string paneText = " ";  // pane 2: " " or "%.2fKb/s"
};

// Reports of the engine to its views. Called on the main thread; every method has an empty
// default so that an observer overrides only what it shows.
class EngineObserver {
 public:
  virtual ~EngineObserver() = default;

  // A task entered the task list at `row` (added, or loaded at start).
  virtual void TaskAdded(const std::shared_ptr<Task>& task, int row) { (void)task, (void)row; }
  // The task left the task list (finished, removed or deleted).
  virtual void TaskRemoved(const std::shared_ptr<Task>& task) { (void)task; }
  // The task's row must be redrawn (state, sizes, speed, time left).
  virtual void RowChanged(const std::shared_ptr<Task>& task) { (void)task; }
  // The task completed: the finish step ran (data file renamed, record saved as finished).
  // Called right before TaskRemoved. `finalPath` is the finished file.
  virtual void TaskFinished(const std::shared_ptr<Task>& task, const std::string& finalPath) {
    (void)task, (void)finalPath;
  }
  // A line was appended to the connection's log (TaskEvent 1).
  virtual void LogLine(const std::shared_ptr<Task>& task,
                       const std::shared_ptr<ConnectionRecord>& connection) {
    (void)task, (void)connection;
  }
  // The connections of the task changed (file information arrived, connections started).
  virtual void ConnectionsChanged(const std::shared_ptr<Task>& task) { (void)task; }
  // The selected task changed; null clears the thread view and the block map.
  virtual void SelectionChanged(const std::shared_ptr<Task>& task) { (void)task; }
  // Every 40 ms while the selected task runs.
  virtual void BlockMap(const BlockMapSnapshot& snapshot) { (void)snapshot; }
  // Once a second: the tray icon's tooltip.
  virtual void TrayText(const std::string& text) { (void)text; }
  // Once a second, right before TrayText: the speed limiter began a new second, and
  // `trafficBytes` came in over every connection during the one that ended.
  virtual void SecondEnded(int64_t trafficBytes) { (void)trafficBytes; }
  // Once a second: the drop zone's progress text ("#%d&" per running task), its tooltip and
  // whether any task ran.
  virtual void DropZone(const std::string& progressText, const std::string& tooltip,
                        bool anyRunning) {
    (void)progressText, (void)tooltip, (void)anyRunning;
  }
  // Once a second for the previewed task: the length of its playable front part.
  virtual void PreviewProgress(int32_t taskId, int64_t contiguousBytes) {
    (void)taskId, (void)contiguousBytes;
  }
  // The previewed task finished: stop playing it.
  virtual void StopPreview(int32_t taskId) { (void)taskId; }
  // A playlist follow-up found an address while "Monitor download Confirm" is set: show the
  // new-task dialog for it. Return true when the observer took it over; false makes the
  // engine add the task with the defaults.
  virtual bool ConfirmNewTask(const std::string& address, const std::string& referrer) {
    (void)address, (void)referrer;
    return false;
  }
  // All work is done and "Shut Down When Done" is set (message 6030): ask the user, then call
  // Engine::ConfirmShutdown.
  virtual void ShutdownRequested() {}
  // The speed-limit controls changed.
  virtual void LimitModeChanged(const LimitModeView& view) { (void)view; }
};

// What the engine takes from its surroundings. Every member has a working default.
struct EngineConfig {
  // Folder of "MirrorUrl.dat", "proxy.dat" and the default database; empty: the profile
  // directory.
  std::filesystem::path profileDir;
  // The protocol clients; null: the clients of this build.
  std::shared_ptr<ProtocolClientFactory> clients;
  // Task identifiers; null: the process-wide generator.
  TaskIdGenerator* ids = nullptr;
  // Milliseconds of a monotonic clock, for the scheduler; null: the steady clock.
  std::function<int64_t()> tickMs;
  // Local time text for task start and completion times; null: the current local time.
  std::function<std::string()> timeText;
  // Start the 40 ms timer in Open (tests drive Tick themselves).
  bool startTimer = true;
  // How long a stop waits for a connection's thread before it counts the connection as ended
  // and leaves the thread behind (milliseconds).
  int stopWaitMs = 1000;
  // The workers' retry wait (WorkerEnvironment::retryWait); null: a real wait.
  std::function<bool(StopEvent& stop, int64_t ms)> retryWait;
  // Power-off and hang-up; null members: the system's (platform/power.h).
  PowerActions power;
  // The byte allowance of every connection, renewed by the scheduler's pass; null: the
  // process-wide one.
  std::shared_ptr<SpeedLimiter> limiter;
  // The after-download virus scan of a finished file (folder, name); null: none.
  std::function<void(const std::string& folder, const std::string& fileName)> virusScan;
  // Where tasks of a playlist follow-up are saved (as for the new-task defaults).
  NewTaskFolders folders;
  // Whether the category tree file loads cleanly (the tree is read above the engine); a tree
  // that does not is kept aside and never replaces its backup. Null: taken as sound.
  std::function<bool(const std::string& treePath)> treeIsSound;
};

class Engine : public TaskEventSink, private TaskListHost, private SchedulerHost {
 public:
  Engine(MainLoop& loop, Settings& settings, EngineConfig config = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetObserver(EngineObserver* observer);

  // ---- life --------------------------------------------------------------------------
  // Resolves "Database Path" (the profile's "default.tre" when the configured file is
  // missing, stored back), opens the task record file beside it, loads the unfinished tasks
  // into the task list, applies the stored speed-limit mode and starts the 40 ms timer.
  // False when the record file cannot be opened (the engine still runs, with no tasks).
  bool Open();
  // The exit sequence: stops the timer, stops every running task (waiting up to stopWaitMs for
  // its threads while serving the main loop), saves every task of the list, closes the
  // database and, when the user confirmed a shutdown, powers the system off.
  void Close();
  bool IsOpen() const { return open_; }
  // What the last Open had to tell the user (a refused "Database Path", a damaged file kept
  // aside); also written to the standard error.
  const std::vector<std::string>& OpenMessages() const { return openMessages_; }
  const std::string& DatabasePath() const { return databasePath_; }

  // ---- tasks -------------------------------------------------------------------------
  // Creates a task from a filled-in template (TemplateFromDefaults / TemplateFromForm) and
  // starts or queues it as its start style says.
  std::shared_ptr<Task> AddTask(const Task& templ);
  // The new-task path without a dialog: the defaults for `address`, then AddTask. The
  // result's task is the template; AddedTask() is the record in the list.
  NewTaskResult AddTaskFromDefaults(std::string_view address, std::string_view referrer = {},
                                    std::string_view comment = {});
  std::shared_ptr<Task> AddedTask() const { return lastAdded_; }

  std::shared_ptr<Task> FindTask(int32_t id) const;
  // The unfinished task whose address equals `address` (compared as the database does:
  // cut at a line break, lower case, trimmed); null when none.
  std::shared_ptr<Task> FindTaskByAddress(std::string_view address) const;
  const TaskList& Tasks() const { return *list_; }
  int RunningCount() const;
  // Every record of the task record file in file order (finished and deleted ones too).
  std::vector<TaskRecord> StoredTasks();
  // The stored record of task `id`; false when the file holds none.
  bool ReadStoredTask(int32_t id, TaskRecord& task);
  // Whether the task database holds a task for `address` (compared as FindTaskByAddress).
  bool KnowsAddress(std::string_view address);
  // errno of the last failed open of the record file (0 when it opened).
  int DatabaseOpenError() const { return database_.OpenError(); }

  // 1 started, queued or finished at once; 0 unknown task, or a connection of it still runs.
  int StartTask(int32_t id);
  void StartFirstConnection(const std::shared_ptr<Task>& task) override;
  void StartConnection(const std::shared_ptr<ConnectionRecord>& connection);
  // Stops the task's connections, waiting up to stopWaitMs for their threads (serving the main
  // loop meanwhile), and saves it. A thread still running after that counts as ended.
  void StopTask(int32_t id);
  // Stops one connection (index above 0) of a task; connection 0 cannot be stopped alone.
  void StopConnection(int32_t id, int index);
  // Stops every task in state 0.
  void StopAll();
  // The task received nothing for `seconds`: it fails, its connections are stopped, and each
  // keeps the reason of its last failure (the time-out itself when none of them failed).
  void GiveUp(const std::shared_ptr<Task>& task, int32_t seconds) override;
  // Gives the files of task `id` (listed or stored) a new folder and name before the caller
  // stores them in its record. Empty when done (or nothing was to be renamed), else why it was
  // refused: a name of another task's file or of a file on disk is never taken.
  std::string RenameTaskFiles(int32_t id, const std::string& newFolder, const std::string& newName);
  // Stops the task and takes it out of the task list (its record stays in the database).
  bool RemoveTask(int32_t id);
  // Hands the task's texts to its connections: their clients never read the task's own,
  // which only the main thread writes. Call after changing a running task's texts.
  void ShareTexts(const Task& task);

  // ---- task life: what the user does to a listed or a stored task ----------------------
  // Deletes task `id`: to the recycle bin, or for good with `flags` (1 plus kDeleteDataFiles
  // and kDeleteTargetFile of the files to remove). A listed task is stopped and leaves the
  // list first, so that its files are no longer written when they go and no later save takes
  // the recycle-bin mark away. False when the record file holds no such task.
  bool DeleteTask(int32_t id, bool forGood, int flags);
  // A finished or deleted task fetched once more: its record and its files go for good and a
  // new task with its address and settings is added (started or queued as its start style
  // says). Null when `id` is listed or not stored.
  std::shared_ptr<Task> DownloadAgain(int32_t id);
  // The properties dialog's answer for task `id`, listed or stored (`edited` holds the
  // category positive). A new folder or name moves the files first (RenameTaskFiles); a
  // refused rename changes nothing. Empty when done, else why it was refused.
  std::string ChangeProperties(int32_t id, const Task& edited);
  // A new comment for task `id`, listed or stored.
  bool ChangeComment(int32_t id, const std::string& comment);
  // An unfinished stored task (in the recycle bin or not) back into the download list,
  // stopped. Null when `id` is listed, finished or not stored.
  std::shared_ptr<Task> RestoreTask(int32_t id);
  // A finished stored task into category `category` (1000 and above, or "Downloaded"); its
  // file moves into `folder` when it can (an empty folder: it stays), and the record keeps
  // naming the folder the file is in. False for a listed, unfinished or unknown task.
  bool MoveToCategory(int32_t id, int32_t category, const std::string& folder);

  // ---- queue order -------------------------------------------------------------------
  // Moves the listed task at row `from` to row `to` (the queue order) and saves the "Item" of
  // every task whose row changed; returns those tasks.
  std::vector<std::shared_ptr<Task>> MoveInQueue(int from, int to);
  // Orders the list by "Item" (equal items keep their order) and numbers it from 0.
  void OrderQueueByItem();
  // Writes the task over its stored copy.
  void SaveTask(const Task& task) override;
  void SavePositions(const std::shared_ptr<Task>& task) override;
  // The finish step of a completed task (state 2); the task leaves the list.
  void FinishTask(const std::shared_ptr<Task>& task) override;

  // ---- selection and preview ---------------------------------------------------------
  void SelectTask(int32_t id);
  std::shared_ptr<Task> SelectedTask() const { return selected_; }
  void SetPreviewTask(int32_t id) { previewTaskId_ = id; }
  int32_t PreviewTaskId() const override { return previewTaskId_; }

  // ---- scheduler ---------------------------------------------------------------------
  // The 40 ms tick (the timer calls it; tests call it directly with their own clock).
  void Tick();
  Scheduler& GetScheduler() { return *scheduler_; }

  // ---- speed limit -------------------------------------------------------------------
  // The three speed-limit commands (0 none, 1 fixed, 2 share); stores "Limit Speed Type".
  void SetLimitMode(int32_t mode);
  // The limit slider was released at `position` bytes per second (mode 1).
  void SetBandLimit(int32_t position);
  LimitModeView LimitView() const { return limitView_; }
  SpeedLimiter& Limiter() { return *config_.limiter; }

  // ---- when all work is done ---------------------------------------------------------
  // The two menu switches; they store "Shut Down When Done" / "Hung Up When Done".
  void SetShutDownWhenDone(bool on);
  void SetHangUpWhenDone(bool on);
  // The user's answer to ShutdownRequested: when yes, Close powers the system off.
  void ConfirmShutdown(bool yes) { shutdownRequested_ = yes; }
  bool ShutdownConfirmed() const { return shutdownRequested_; }

  // ---- TaskEventSink: any thread -----------------------------------------------------
  void PostLogLine(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendLogLine(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendFileInfo(const FileInfoNotice& notice) override;
  void SendRestart(const std::shared_ptr<ConnectionRecord>& connection) override;

  // ---- TaskEvent handlers: main thread -----------------------------------------------
  void OnLogLine(const std::shared_ptr<ConnectionRecord>& connection);      // 1
  void OnSegmentDone(const std::shared_ptr<ConnectionRecord>& connection);  // 3
  void OnFileInfo(const FileInfoNotice& notice);                            // 4
  void OnRestart(const std::shared_ptr<ConnectionRecord>& connection);      // 5
  // A worker left its loop: the task completes or fails now, and its job slot is filled.
  void OnConnectionEnded(const std::shared_ptr<ConnectionRecord>& connection);

 private:
  struct WorkerThread;

  // TaskListHost
  void AppendToDatabase(const Task& task) override;
  void SaveToDatabase(const Task& task) override;
  void TaskAdded(const std::shared_ptr<Task>& task, int row) override;
  void TaskSelected(const std::shared_ptr<Task>& task) override;
  void TaskRemoved(const std::shared_ptr<Task>& task) override;
  bool IdentifierTaken(int32_t id) const override;

  // SchedulerHost
  void RowChanged(const std::shared_ptr<Task>& task) override;
  void PreviewProgress(int32_t taskId, int64_t contiguousBytes) override;
  int StartQueued(int32_t id) override { return StartTask(id); }
  void DropZone(const std::string& progress, const std::string& tooltip, bool anyRan) override;
  void TrayText(const std::string& text) override;
  void SecondEnded(int64_t trafficBytes) override;
  void BlockMap(const std::shared_ptr<Task>& task) override;
  void Backup() override;

  // Takes a failed task's reason from its connections into its extras, forgets it in any
  // other state, and saves the task when that changed (the companion store keeps it for the
  // next run and for kestrix-cli --list).
  void UpdateFailureReason(Task& task);
  std::shared_ptr<ConnectionRecord> EnsureConnection(const std::shared_ptr<Task>& task, int slot);
  void LaunchWorker(const std::shared_ptr<ConnectionRecord>& connection, int kind);
  // Waits up to `ms` for the threads of `connections` to leave their loops, serving the main
  // loop; detaches those that do not. Every connection counts as ended afterwards.
  void WaitForWorkers(const std::vector<std::shared_ptr<ConnectionRecord>>& connections, int ms);
  bool WorkerExited(const ConnectionRecord* connection) const;
  void ReleaseThread(const std::shared_ptr<ConnectionRecord>& connection, bool detachRunning);
  // Asks every connection of the task to stop and returns them (for WaitForWorkers).
  static std::vector<std::shared_ptr<ConnectionRecord>> SignalStop(Task& task);
  void ReapThreads();
  void AddFollowUpTask(const std::string& address, const std::string& referrer);
  void AfterFinish();
  // A completed task whose file is not where its record says: it fails, with the reason in
  // its log.
  void FailFinish(const std::shared_ptr<Task>& task, const FinishedFile& finished);
  // Sets the limiter and the controls for mode 0, 1 or 2 (anything else is ignored); stores
  // "Limit Speed Type" when `store`.
  void ApplyLimitMode(int32_t mode, bool store);
  void AppendLog(const std::shared_ptr<ConnectionRecord>& connection, char kind,
                 std::string_view text);
  void Note(const std::string& text);
  // Deletes the task's record for good; the backup then follows at once, since a file with
  // fewer records than its backup looks like one that lost them.
  bool DeleteStoredTask(int32_t id, int32_t fileFlags);

  MainLoop& loop_;
  Settings& settings_;
  EngineConfig config_;
  std::shared_ptr<EngineLink> link_;
  EngineObserver* observer_ = nullptr;
  EngineObserver nullObserver_;

  std::unique_ptr<TaskList> list_;
  // Finds move the cursor, also when only asked whether an id is taken.
  mutable TaskDatabase database_;
  DurableSaves saves_{database_};
  std::unique_ptr<Scheduler> scheduler_;
  bool open_ = false;
  bool closed_ = false;
  std::string databasePath_;
  std::vector<std::string> openMessages_;
  // The files loaded cleanly: only then are they backed up.
  bool recordsSound_ = false;
  // Records were deleted for good since the last backup: the file may be shorter than it.
  bool recordsDeleted_ = false;
  bool treeSound_ = false;
  int timerId_ = 0;
  // Depth of the waits inside StopTask: the tick does not run its pass from inside them.
  int stopWaits_ = 0;

  std::shared_ptr<Task> selected_;
  std::shared_ptr<Task> lastAdded_;
  int32_t previewTaskId_ = -1;
  bool shutdownRequested_ = false;
  LimitModeView limitView_;

  std::unordered_map<const ConnectionRecord*, std::shared_ptr<WorkerThread>> workers_;
};

}  // namespace kestrix
