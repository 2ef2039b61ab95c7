#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "engine/download_worker.h"
#include "engine/engine_link.h"
#include "engine/finish_task.h"
#include "engine/mirror_file.h"
#include "engine/record_file_repair.h"
#include "engine/segment_planner.h"
#include "engine/task_files.h"
#include "net/auth.h"
#include "net/http_client.h"
#include "net/proxy_list.h"
#include "net/speed_limiter.h"
#include "net/transfer_client.h"
#include "platform/local_time.h"
#include "platform/profile_dir.h"

namespace kestrix {

// Log texts of the engine.
namespace {
constexpr const char* kLogNoBlock = "Nothing is left to download; the connection ends.";
// An address no protocol client serves; the connection ends at once instead of staying marked
// running with no thread behind it.
constexpr const char* kLogUnsupported = "The protocol of this address is not supported.";
// Files of this size or more keep the time of their download (the limit of the record's
// time field in the original file API).
constexpr int64_t kFileTimeSizeLimit = 4000000000LL;
}  // namespace

// A worker thread of a connection, and whether it has left its procedure.
struct Engine::WorkerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionRecord> connection;
};

namespace {

std::string Printf(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

int64_t LineSpeed(const Settings& settings) {
  const int32_t type = settings.GetOptionNumber(Option::kNetworkType);
  if (type >= 0 && type <= 9) return kLineSpeeds[type];
  return settings.GetOptionNumber(Option::kNetworkBandwidth);
}

}  // namespace

Engine::Engine(MainLoop& loop, Settings& settings, EngineConfig config)
    : loop_(loop), settings_(settings), config_(std::move(config)) {
  if (config_.profileDir.empty()) config_.profileDir = ProfileDirectory().path;
  if (!config_.clients) config_.clients = MakeDefaultClientFactory(&settings_);
  if (!config_.limiter) {
    config_.limiter = std::shared_ptr<SpeedLimiter>(&SpeedLimiter::Global(), [](SpeedLimiter*) {});
  }
  if (!config_.power.powerOff) config_.power.powerOff = &RequestPowerOff;
  if (!config_.power.hangUp) config_.power.hangUp = &HangUpDialUpConnections;
  if (!config_.timeText) config_.timeText = [] { return LocalTimeText(); };
  observer_ = &nullObserver_;
  link_ = std::make_shared<EngineLink>(loop_, *this);
  TaskListHost& listHost = *this;
  SchedulerHost& schedulerHost = *this;
  list_ = std::make_unique<TaskList>(settings_, listHost, config_.ids, config_.timeText);
  scheduler_ = std::make_unique<Scheduler>(*list_, settings_, schedulerHost, config_.tickMs,
                                           config_.limiter);
}

Engine::~Engine() {
  if (!closed_) Close();
  link_->Close();
  if (timerId_ != 0) loop_.cancelTimer(timerId_);
  for (auto& [key, worker] : workers_) {
    if (worker->thread.joinable()) {
      if (worker->exited->load()) {
        worker->thread.join();
      } else {
        worker->thread.detach();
      }
    }
  }
  workers_.clear();
  // Connection records point back at their tasks; break the cycles of the tasks still listed.
  for (const auto& task : list_->Tasks()) {
    for (auto& connection : task->connections) connection.reset();
  }
}

void Engine::SetObserver(EngineObserver* observer) {
  observer_ = observer ? observer : &nullObserver_;
}

// ---- life ---------------------------------------------------------------------------------

bool Engine::Open() {
  const std::string configured = settings_.GetOptionString(Option::kDatabasePath);
  openMessages_.clear();
  std::string refusal;
  databasePath_ = ResolveDatabasePath(configured, config_.profileDir.string(), &refusal);
  if (!refusal.empty()) Note(refusal);
  if (databasePath_ != configured) settings_.SetOptionString(Option::kDatabasePath, databasePath_);

  const std::string records = RecordFilePathFor(databasePath_);
  open_ = database_.Open(records);
  closed_ = false;
  recordsSound_ = false;
  if (open_ && database_.RestoredRecords() > 0) {
    Note(records + ": " + std::to_string(database_.RestoredRecords()) +
         " record(s) whose last save was cut short were put back from " + JournalPathFor(records) +
         ".");
  }
  // Checked once the journal has put back what it holds: a record it completes is no loss.
  RecordFileRepair repair;
  if (open_) {
    database_.Close();
    repair = RepairRecordFile(records);
    if (repair.Damaged()) Note(DescribeRepair(repair, records));
    open_ = database_.Open(records);
  }
  if (open_) {
    for (auto& task : database_.LoadUnfinishedTasks()) {
      // A process that ended between the final rename and the save of the record left a
      // record that still says unfinished: the file under its final name, of its size, is
      // the finished download, which the first pass (or a start) completes.
      if (task->sizeUnknown.load() == 0 &&
          FinishedFileInPlace(task->saveDir.view(), task->fileName.view(),
                              task->totalSize.load())) {
        task->state = kStateComplete;
        task->doneSize = task->totalSize.load();
        task->segments.ResetToSingle(task->totalSize.load());
        task->segments.Complete(0);
        task->splitCount = 1;
      }
      list_->Append(task);
      observer_->TaskAdded(task, list_->Size() - 1);
    }
    recordsSound_ = database_.DamagedRecords() == 0 && repair.MayBackUp();
  }
  treeSound_ = !config_.treeIsSound || config_.treeIsSound(databasePath_);
  // A file that did not load cleanly is copied aside before a save can change it, and never
  // replaces its backup.
  if (open_ && database_.DamagedRecords() > 0) {
    const std::string copy = repair.keptAs.empty() ? KeepDamagedCopy(records) : repair.keptAs;
    Note(records + " holds " + std::to_string(database_.DamagedRecords()) + " damaged record(s)" +
         (copy.empty() ? "" : "; a copy is kept as " + copy) + "; its backup is not replaced.");
  }
  if (!treeSound_) {
    const std::string copy = KeepDamagedCopy(databasePath_);
    Note(databasePath_ + " did not load" + (copy.empty() ? "" : "; a copy is kept as " + copy) +
         "; its backup is not replaced.");
  }

  // The stored mode with its limit: in share mode that is the line speed less the share, not
  // the fixed width, which only mode 1 uses.
  ApplyLimitMode(settings_.GetOptionNumber(Option::kLimitSpeedType), false);

  if (config_.startTimer && timerId_ == 0) {
    timerId_ = loop_.timer(std::chrono::milliseconds(kTickPeriodMs), [this] { Tick(); });
  }
  return open_;
}

void Engine::Close() {
  if (closed_) return;
  closed_ = true;
  if (timerId_ != 0) {
    loop_.cancelTimer(timerId_);
    timerId_ = 0;
  }

  // Every running task at once, so that the exit waits stopWaitMs in all rather than per task.
  // Their state stays as it is: the next start turns it into stopped.
  std::vector<std::shared_ptr<ConnectionRecord>> stopping;
  for (const auto& task : list_->Tasks()) {
    if (task->state.load() != kStateDownloading) continue;
    for (const auto& c : task->connections) {
      if (!c) continue;
      c->stopRequest = 1;
      c->wakeEvent.Signal();
      stopping.push_back(c);
    }
  }
  // A task whose state is no longer 0 may still have a late thread; it gets the stop too.
  for (auto& [key, worker] : workers_) {
    if (worker->exited->load()) continue;
    const auto& c = worker->connection;
    if (std::find(stopping.begin(), stopping.end(), c) != stopping.end()) continue;
    c->stopRequest = 1;
    c->wakeEvent.Signal();
    stopping.push_back(c);
  }
  WaitForWorkers(stopping, config_.stopWaitMs);

  saves_.Hold();
  for (const auto& task : list_->Tasks()) SaveTask(*task);
  saves_.Flush();
  database_.Close();
  open_ = false;
  if (shutdownRequested_) config_.power.powerOff();
}

// ---- tasks --------------------------------------------------------------------------------

std::shared_ptr<Task> Engine::AddTask(const Task& templ) {
  lastAdded_ = list_->AddTask(templ);
  return lastAdded_;
}

NewTaskResult Engine::AddTaskFromDefaults(std::string_view address, std::string_view referrer,
                                          std::string_view comment) {
  NewTaskResult result =
      TemplateFromDefaults(address, referrer, settings_, config_.folders, comment);
  lastAdded_.reset();
  if (result.ok()) AddTask(*result.task);
  return result;
}

std::shared_ptr<Task> Engine::FindTask(int32_t id) const {
  return list_->FindTask(id);
}

std::shared_ptr<Task> Engine::FindTaskByAddress(std::string_view address) const {
  const std::string wanted = NormalizeTaskAddress(address);
  for (const auto& task : list_->Tasks()) {
    if (NormalizeTaskAddress(task->url.view()) == wanted) return task;
  }
  return nullptr;
}

std::string Engine::RenameTaskFiles(int32_t id, const std::string& newFolder,
                                    const std::string& newName) {
  TaskFileName from;
  std::vector<TaskFileName> others;
  bool found = false;
  for (const TaskRecord& stored : StoredTasks()) {
    if (stored.id == id) {
      from = {stored.saveDir.str(), stored.fileName.str()};
      found = true;
    } else {
      others.push_back({stored.saveDir.str(), stored.fileName.str()});
    }
  }
  // A listed task's own record is the newest word on its name.
  for (const auto& task : list_->Tasks()) {
    TaskFileName file{task->saveDir.str(), task->fileName.str()};
    if (task->id == id) {
      from = std::move(file);
      found = true;
    } else {
      others.push_back(std::move(file));
    }
  }
  if (!found) return "No such task.";
  return kestrix::RenameTaskFiles(from, {newFolder, newName}, others);
}

int Engine::RunningCount() const {
  return list_->RunningCount();
}

std::vector<TaskRecord> Engine::StoredTasks() {
  std::vector<TaskRecord> out;
  if (!database_.IsOpen()) return out;
  out.reserve(static_cast<std::size_t>(database_.Count()));
  for (database_.First(); !database_.AtEnd(); database_.Next()) {
    if (!database_.CurrentIsTask()) continue;
    out.emplace_back();
    database_.GetCurrent(out.back());
  }
  return out;
}

int Engine::StartTask(int32_t id) {
  std::shared_ptr<Task> t = FindTask(id);
  if (!t) return 0;
  if (t->state.load() == kStateDownloading) return 1;
  if (t->hold != 0) return 1;
  if (t->state.load() == kStateComplete) {
    if (t->id != previewTaskId_) FinishTask(t);
    return 1;
  }

  if (RunningCount() >= std::max(settings_.GetOptionAtoi(Option::kMaxJobs), 1)) {
    t->state = kStateQueued;
    RowChanged(t);
    return 1;
  }

  if (AllSegmentsComplete(*t)) {
    t->state = kStateComplete;
    t->doneSize = t->totalSize.load();
    FinishTask(t);
    return 1;
  }

  t->shownConnection = 0;
  const int split = std::clamp<int32_t>(t->splitCount.load(), 0, kMaxSegments);
  for (int slot = 0; slot < split; ++slot) {
    const auto& c = t->connections[slot];
    if (!c) continue;
    if (c->running.load() != 0) {
      t->state = kStateDownloading;
      RowChanged(t);
      return 0;
    }
    c->stopRequest = 0;
    c->wakeEvent.Reset();
  }

  SortSegments(*t);
  t->state = kStateDownloading;
  scheduler_->Restarted(t->id);
  UpdateFailureReason(*t);
  StartFirstConnection(t);
  return 1;
}

std::shared_ptr<ConnectionRecord> Engine::EnsureConnection(const std::shared_ptr<Task>& task,
                                                           int slot) {
  std::shared_ptr<ConnectionRecord>& c = task->connections[slot];
  // A record whose thread outlived a stop stays with that thread; the slot gets a new one, so
  // that the late thread never shares flags, texts or log with its successor.
  if (!c || !WorkerExited(c.get())) {
    if (c) ReleaseThread(c, true);
    c = std::make_shared<ConnectionRecord>();
    c->proxy = task->proxy;
  }
  c->taskId = task->id;
  c->task = task;
  c->index = slot;
  return c;
}

void Engine::StartFirstConnection(const std::shared_ptr<Task>& task) {
  const FirstSegment first = PrepareFirstSegment(*task);
  const std::string cookie = task->browserCookie;
  std::shared_ptr<ConnectionRecord> c = EnsureConnection(task, 0);
  c->running = 1;
  c->SetAddress(task->url.str());
  c->SetCookie(cookie);
  c->requestFrom = first.from;
  c->requestTo = -1;
  c->extra = 0;
  c->stopRequest = 0;
  c->infoPending = 1;
  c->proxy = task->proxy;
  c->status = ClientResult::kStarting;
  c->wakeEvent.Reset();
  StartConnection(c);
}

void Engine::AppendLog(const std::shared_ptr<ConnectionRecord>& connection, char kind,
                       std::string_view text) {
  connection->log.Append(static_cast<LogKind>(kind), text);
  if (static_cast<LogKind>(kind) == LogKind::Error) connection->failure.NoteError(text);
  OnLogLine(connection);
}

void Engine::StartConnection(const std::shared_ptr<ConnectionRecord>& connection) {
  ConnectionRecord& c = *connection;
  std::shared_ptr<Task> t = c.task;
  if (!t) return;
  c.running = 1;
  c.stopRequest = 0;
  c.failure.Reopen();

  if (SegmentAlreadyComplete(*t, c.index)) {
    c.running = 0;
    c.stopRequest = 1;
    c.status = ClientResult::kComplete;
    OnSegmentDone(connection);
    if (c.stopRequest.load() == 1) {
      AppendLog(connection, '0', kLogNoBlock);
      return;
    }
  }

  c.wakeEvent.Reset();
  c.SetTexts(t->Texts());
  std::string anonymous = settings_.GetOptionString(Option::kFtpAnonymousMail);
  if (anonymous.empty()) anonymous = kDefaultFtpAnonymousMail;
  ProxyRecord entry;
  const bool httpProxy = c.proxy != 0 && FindProxy(config_.profileDir, c.proxy, &entry) == 1 &&
                         entry.type == kProxyHttpGet;
  const WorkerChoice choice = ChooseWorker(c.Address(), c.proxy, *t, anonymous, httpProxy);
  if (!choice.start) {
    c.status = ClientResult::kError;
    c.running = 0;
    c.stopRequest = 1;
    AppendLog(connection, '2', kLogUnsupported);
    if (t->splitCount.load() == 1) {
      t->state = kStateFailed;
      RowChanged(t);
    }
    return;
  }
  // A slot restarted for another server keeps no login that was meant for the one before.
  c.SetUser(choice.setLogin ? choice.user : std::string());
  c.SetPass(choice.setLogin ? choice.pass : std::string());
  LaunchWorker(connection, static_cast<int>(choice.kind));
}

void Engine::LaunchWorker(const std::shared_ptr<ConnectionRecord>& connection, int kind) {
  // A thread that still holds this record (it sent the restart and ends right after) goes
  // its own way.
  ReleaseThread(connection, true);

  WorkerEnvironment env;
  env.sink = link_;
  env.notifyLoop = link_;
  env.notify = [link = link_.get()](int32_t, const std::shared_ptr<ConnectionRecord>& c) {
    // Runs on the main thread through the link, only while the engine lives.
    if (Engine* engine = link->Target()) engine->OnLogLine(c);
  };
  env.clients = config_.clients;
  env.settings = &settings_;
  env.limiter = config_.limiter;
  env.profileDir = config_.profileDir;
  env.retryWait = config_.retryWait;

  auto worker = std::make_shared<WorkerThread>();
  worker->connection = connection;
  worker->thread = std::thread([env = std::move(env), connection,
                                kind = static_cast<WorkerKind>(kind), exited = worker->exited] {
    RunDownloadWorker(env, connection, kind);
    exited->store(true);
  });
  workers_[connection.get()] = std::move(worker);
}

bool Engine::WorkerExited(const ConnectionRecord* connection) const {
  auto it = workers_.find(connection);
  return it == workers_.end() || it->second->exited->load();
}

void Engine::ReleaseThread(const std::shared_ptr<ConnectionRecord>& connection,
                           bool detachRunning) {
  auto it = workers_.find(connection.get());
  if (it == workers_.end()) return;
  WorkerThread& w = *it->second;
  if (w.exited->load()) {
    if (w.thread.joinable()) w.thread.join();
    workers_.erase(it);
    return;
  }
  // A thread that is still running goes its own way; its entry stays until it has left its
  // procedure, so that its record is known to be in use.
  if (detachRunning && w.thread.joinable()) w.thread.detach();
}

void Engine::ReapThreads() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->exited->load()) {
      if (it->second->thread.joinable()) it->second->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::WaitForWorkers(const std::vector<std::shared_ptr<ConnectionRecord>>& connections,
                            int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto allExited = [&] {
    return std::all_of(connections.begin(), connections.end(),
                       [&](const auto& c) { return WorkerExited(c.get()); });
  };
  // A worker may be blocked in a synchronous TaskEvent; serving the loop lets it through.
  ++stopWaits_;
  while (!allExited() && std::chrono::steady_clock::now() < deadline) {
    loop_.processPending(std::chrono::milliseconds(5));
  }
  --stopWaits_;
  for (const auto& c : connections) {
    ReleaseThread(c, true);
    c->running = 0;
  }
}

void Engine::StopTask(int32_t id) {
  std::shared_ptr<Task> t = FindTask(id);
  if (!t || t->hold != 0) return;
  const int32_t split = t->splitCount.load();
  if (split > 0 && split <= kMaxSegments) {
    t->state = kStateStopped;
    WaitForWorkers(SignalStop(*t), config_.stopWaitMs);
    SaveTask(*t);
  } else {
    t->state = kStateStopped;
  }
  RowChanged(t);
}

std::vector<std::shared_ptr<ConnectionRecord>> Engine::SignalStop(Task& task) {
  // Every slot with a connection, not only those below splitCount: a server that cannot
  // resume cuts the task to one segment while later connections still run.
  std::vector<std::shared_ptr<ConnectionRecord>> stopping;
  for (const auto& c : task.connections) {
    if (!c) continue;
    c->stopRequest = 1;
    c->wakeEvent.Signal();
    stopping.push_back(c);
  }
  return stopping;
}

void Engine::GiveUp(const std::shared_ptr<Task>& task, int32_t seconds) {
  if (!task || FindTask(task->id) != task || task->state.load() != kStateDownloading) return;
  const std::string text = NoProgressText(seconds);
  bool reasoned = false;
  for (const auto& c : task->connections) {
    if (!c) continue;
    const ConnectionFailure failure = c->failure.Get();
    reasoned |= !failure.error.empty() && !failure.errorIsSummary;
  }
  // Failed before the stops, so that the workers take them for the engine's, not the user's.
  task->state = kStateFailed;
  for (const auto& c : task->connections) {
    if (!c) continue;
    c->log.Append(reasoned ? LogKind::State : LogKind::Error, text);
    c->failure.Settle(reasoned ? std::string_view() : std::string_view(text));
    OnLogLine(c);
  }
  WaitForWorkers(SignalStop(*task), config_.stopWaitMs);
  SaveTask(*task);
  RowChanged(task);
}

void Engine::StopConnection(int32_t id, int index) {
  std::shared_ptr<Task> t = FindTask(id);
  if (!t || t->hold != 0 || index <= 0 || index >= kMaxSegments) return;
  const auto& c = t->connections[index];
  if (!c) return;
  c->wakeEvent.Signal();
  c->stopRequest = 1;
}

void Engine::StopAll() {
  std::vector<std::shared_ptr<Task>> running;
  for (const auto& task : list_->Tasks()) {
    if (task->state.load() == kStateDownloading && task->hold == 0) running.push_back(task);
  }
  std::vector<std::shared_ptr<ConnectionRecord>> stopping;
  for (const auto& t : running) {
    t->state = kStateStopped;
    for (const auto& c : t->connections) {
      if (!c) continue;
      c->stopRequest = 1;
      c->wakeEvent.Signal();
      stopping.push_back(c);
    }
  }
  WaitForWorkers(stopping, config_.stopWaitMs);
  for (const auto& t : running) {
    SaveTask(*t);
    RowChanged(t);
  }
}

bool Engine::RemoveTask(int32_t id) {
  std::shared_ptr<Task> t = FindTask(id);
  if (!t) return false;
  if (t->state.load() == kStateDownloading) StopTask(id);
  for (const auto& c : t->connections) {
    if (c) ReleaseThread(c, true);
  }
  return list_->RemoveTask(id);
}

void Engine::SavePositions(const std::shared_ptr<Task>& task) {
  if (!database_.IsOpen()) return;
  // One copy: the segment table hands out every start with its own end from one moment, and
  // only the main thread writes the text fields.
  TaskRecord snapshot = task->Record();
  // Segment starts move only once their bytes were written; the done size the record keeps
  // is counted from them, not from the live positions, which run ahead of the buffer.
  const int count = std::clamp<int32_t>(snapshot.segmentCount, 0, kMaxSegments);
  const int64_t total = snapshot.totalSize;
  if (snapshot.sizeUnknown != 0) {
    snapshot.doneSize = snapshot.segmentStart[0];
  } else if (total > 0 && count > 0) {
    int64_t rest = 0;
    for (int i = 0; i < count; ++i) {
      rest += std::max<int64_t>(snapshot.segmentEnd[i] - snapshot.segmentStart[i], 0);
    }
    snapshot.doneSize = std::clamp<int64_t>(total - rest, 0, total);
  }
  saves_.Save(snapshot);
}

void Engine::ShareTexts(const Task& task) {
  for (const auto& c : task.connections) {
    if (c) c->SetTexts(task.Texts());
  }
}

void Engine::SaveTask(const Task& task) {
  saves_.Save(task.Record());
}

void Engine::AddFollowUpTask(const std::string& address, const std::string& referrer) {
  if (settings_.GetOptionNumber(Option::kMonitorDownloadConfirm) != 0 &&
      observer_->ConfirmNewTask(address, referrer)) {
    return;
  }
  NewTaskResult result = TemplateFromDefaults(address, referrer, settings_, config_.folders);
  if (result.ok()) AddTask(*result.task);
}

void Engine::FinishTask(const std::shared_ptr<Task>& task) {
  if (!task || task->state.load() != kStateComplete) return;

  // The data file takes its name first, so that the record saved below names the file that
  // is really there (a numbered one when the name was taken meanwhile). A task is complete
  // only with its file where the record says.
  const std::string folder = task->saveDir.str();
  FinishedFile finished = RenameDataFile(folder, task->fileName.view(), task->totalSize.load());
  if (!finished.placed) {
    FailFinish(task, finished);
    return;
  }
  if (finished.fileName != task->fileName.view()) task->fileName = finished.fileName;

  RowChanged(task);
  if (selected_ == task) {
    selected_.reset();
    observer_->SelectionChanged(nullptr);
  }

  task->category = std::abs(task->category);
  task->completeTime = config_.timeText();

  if (settings_.GetOptionNumber(Option::kDeleteTaskOnFinish) != 0) {
    DeleteStoredTask(task->id, 0);
  } else {
    SaveTask(*task);
  }

  if (previewTaskId_ == task->id) {
    observer_->StopPreview(task->id);
    previewTaskId_ = -1;
  }

  const int32_t remoteTime = task->remoteFileTime.load();
  if (remoteTime > 0 && task->totalSize.load() < kFileTimeSizeLimit) {
    SetModificationTime(finished.path, remoteTime);
  }

  observer_->TaskFinished(task, finished.path);

  if (config_.virusScan) config_.virusScan(folder, finished.fileName);

  for (const auto& address : PlaylistAddresses(finished.path, finished.fileName)) {
    AddFollowUpTask(address, task->url.str());
  }

  for (const auto& c : task->connections) {
    if (c) ReleaseThread(c, true);
  }
  list_->RemoveTask(task->id);
  AfterFinish();
}

void Engine::FailFinish(const std::shared_ptr<Task>& task, const FinishedFile& finished) {
  task->state = kStateFailed;
  // Positions that name bytes of a file which is gone promise nothing: a restart fetches the
  // file again instead of finishing at once into the same failure.
  if (finished.error == ENOENT || finished.error == ENOTDIR) {
    task->ResetToSingleSegment();
    task->doneSize = 0;
  }
  std::shared_ptr<ConnectionRecord>& c = task->connections[0];
  if (!c) {
    c = std::make_shared<ConnectionRecord>();
    c->taskId = task->id;
    c->task = task;
  }
  AppendLog(c, '2', FileFaultText(kLogFileWriteError, finished.failed, finished.error));
  SaveTask(*task);
  RowChanged(task);
}

void Engine::AfterFinish() {
  if (RunningCount() != 0 || list_->NextQueued()) return;
  if (settings_.GetOptionNumber(Option::kShutDownWhenDone) != 0) {
    link_->post([this] { observer_->ShutdownRequested(); });
  } else if (settings_.GetOptionNumber(Option::kHungUpWhenDone) != 0) {
    config_.power.hangUp();
  }
}

// ---- selection ----------------------------------------------------------------------------

void Engine::SelectTask(int32_t id) {
  selected_ = FindTask(id);
  observer_->SelectionChanged(selected_);
}

// ---- scheduler ----------------------------------------------------------------------------

void Engine::Tick() {
  // Inside a stop's wait the loop is served only for the workers' sake.
  if (stopWaits_ > 0 || closed_) return;
  ReapThreads();
  // The pass saves every running task: one flush of the record file for all of them.
  saves_.Hold();
  scheduler_->Tick(selected_);
  saves_.Flush();
}

void Engine::UpdateFailureReason(Task& task) {
  // The reason is taken once, when the failure is first shown; any other state has none.
  const std::string before = ExtraText(task.extras, extra_name::kFailureReason);
  std::string reason = before;
  if (task.state.load() != kStateFailed) {
    reason.clear();
  } else if (reason.empty()) {
    reason = TaskFailureReason(task);
  }
  if (reason == before) return;
  if (reason.empty()) {
    task.extras.erase(extra_name::kFailureReason);
  } else {
    task.extras[extra_name::kFailureReason] = reason;
  }
  SaveToDatabase(task);
}

void Engine::RowChanged(const std::shared_ptr<Task>& task) {
  UpdateFailureReason(*task);
  observer_->RowChanged(task);
}

void Engine::PreviewProgress(int32_t taskId, int64_t contiguousBytes) {
  observer_->PreviewProgress(taskId, contiguousBytes);
}

void Engine::DropZone(const std::string& progress, const std::string& tooltip, bool anyRan) {
  observer_->DropZone(progress, tooltip, anyRan);
}

void Engine::TrayText(const std::string& text) {
  observer_->TrayText(text);
}

void Engine::SecondEnded(int64_t trafficBytes) {
  observer_->SecondEnded(trafficBytes);
}

void Engine::BlockMap(const std::shared_ptr<Task>& task) {
  BlockMapSnapshot snapshot;
  snapshot.taskId = task->id;
  snapshot.totalSize = task->totalSize.load();
  const SegmentLayout layout = task->segments.Copy();
  snapshot.segmentCount = layout.count;
  snapshot.livePositions = layout.live;
  snapshot.segmentEnds = layout.end;
  observer_->BlockMap(snapshot);
}

void Engine::Note(const std::string& text) {
  std::fprintf(stderr, "kestrix: %s\n", text.c_str());
  openMessages_.push_back(text);
}

void Engine::Backup() {
  if (open_ && !databasePath_.empty()) {
    if (BackupDatabaseFiles(databasePath_, treeSound_, recordsSound_, recordsDeleted_)
            .recordsCopied) {
      recordsDeleted_ = false;
    }
  }
}

bool Engine::DeleteStoredTask(int32_t id, int32_t fileFlags) {
  if (!database_.DeleteForGood(id, fileFlags)) return false;
  recordsDeleted_ = true;
  Backup();
  return true;
}

// ---- speed limit --------------------------------------------------------------------------

void Engine::SetLimitMode(int32_t mode) {
  ApplyLimitMode(mode, true);
}

void Engine::ApplyLimitMode(int32_t mode, bool store) {
  SpeedLimiter& limiter = Limiter();
  LimitModeView view;
  view.mode = mode;
  switch (mode) {
    case SpeedLimiter::kNoLimit:
      limiter.SetMode(SpeedLimiter::kNoLimit);
      break;
    case SpeedLimiter::kFixed: {
      const int32_t width = settings_.GetOptionNumber(Option::kBandLimitWidth);
      view.sliderShown = true;
      view.paneWidth = 80;
      view.paneText = Printf("%.2fKb/s", width / 1024.0);
      view.sliderMin = 200;
      view.sliderMax = static_cast<int32_t>(LineSpeed(settings_));
      view.sliderPosition = width;
      limiter.SetMode(SpeedLimiter::kFixed);
      limiter.SetLimit(width);
      break;
    }
    case SpeedLimiter::kShare: {
      // The line speed less what is kept free for others; the limiter raises a result below
      // its minimum.
      const int64_t d = LineSpeed(settings_) - settings_.GetOptionNumber(Option::kBandLimitShare);
      limiter.SetMode(SpeedLimiter::kShare);
      limiter.SetLimit(d);
      break;
    }
    default:
      return;
  }
  if (store) settings_.SetOptionNumber(Option::kLimitSpeedType, mode);
  limitView_ = view;
  observer_->LimitModeChanged(limitView_);
}

void Engine::SetBandLimit(int32_t position) {
  settings_.SetOptionNumber(Option::kBandLimitWidth, position);
  limitView_.sliderPosition = position;
  limitView_.paneText = Printf("%.2fKb/s", position / 1024.0);
  Limiter().SetLimit(std::max<int64_t>(position, SpeedLimiter::kMinimumLimit));
  observer_->LimitModeChanged(limitView_);
}

void Engine::SetShutDownWhenDone(bool on) {
  settings_.SetOptionNumber(Option::kShutDownWhenDone, on ? 1 : 0);
}

void Engine::SetHangUpWhenDone(bool on) {
  settings_.SetOptionNumber(Option::kHungUpWhenDone, on ? 1 : 0);
}

// ---- TaskEventSink ------------------------------------------------------------------------

void Engine::PostLogLine(const std::shared_ptr<ConnectionRecord>& connection) {
  link_->PostLogLine(connection);
}
void Engine::SendLogLine(const std::shared_ptr<ConnectionRecord>& connection) {
  link_->SendLogLine(connection);
}
void Engine::SendSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) {
  link_->SendSegmentDone(connection);
}
void Engine::SendFileInfo(const FileInfoNotice& notice) {
  link_->SendFileInfo(notice);
}
void Engine::SendRestart(const std::shared_ptr<ConnectionRecord>& connection) {
  link_->SendRestart(connection);
}

// ---- TaskEvent handlers -------------------------------------------------------------------

void Engine::OnLogLine(const std::shared_ptr<ConnectionRecord>& connection) {
  if (!connection || !connection->task) return;
  observer_->LogLine(connection->task, connection);
}

void Engine::OnSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) {
  ConnectionRecord& c = *connection;
  std::shared_ptr<Task> t = c.task;
  // A task that is being stopped, or that left the list, hands out no more work: the
  // connection ends as its stop asks.
  if (!t || FindTask(t->id) != t || t->state.load() != kStateDownloading ||
      t->connections[std::clamp(c.index, 0, kMaxSegments - 1)] != connection) {
    c.running = 0;
    c.stopRequest = 1;
    return;
  }
  const SegmentGrant grant = kestrix::OnSegmentDone(*t, c.index, c.status.load());
  if (grant.failTask) {
    t->state = kStateFailed;
    RowChanged(t);
  }
  if (grant.end) {
    c.stopRequest = 1;
    c.running = 0;
    return;
  }
  c.requestFrom = grant.from;
  c.infoPending = 0;
  c.stopRequest = 0;
  c.running = 1;
}

void Engine::OnFileInfo(const FileInfoNotice& notice) {
  std::shared_ptr<Task> t = FindTask(notice.taskId);
  if (!t) return;
  // A file fetched from zero is the version this answer names; a resumed one was checked
  // against the kept validators by the client. Saved with the record, so that a resume after
  // a kill is checked too.
  if (notice.resume == 0 || ReadValidators(t->extras).empty()) {
    WriteValidators(notice.validators, t->extras);
  }
  database_.RefreshTask(t->Record());

  const FileInfoPlan plan =
      PlanFileInfo(*t, notice, settings_.GetOptionNumber(Option::kMinSegmentSize));
  // The data file exists from now on: the record names it at once, so that a process killed
  // before the next save resumes in it instead of making another one.
  if (notice.resume == 0) SavePositions(t);
  // The reporting connection retries under the name the task has now.
  ShareTexts(*t);
  // A stop that came while the first connection reported: the division is kept for the
  // restart, but no connection starts.
  if (t->state.load() != kStateDownloading) {
    RowChanged(t);
    return;
  }

  const std::filesystem::path mirrors = MirrorFilePath(config_.profileDir);
  for (const ConnectionStart& start : plan.starts) {
    std::shared_ptr<ConnectionRecord> c = EnsureConnection(t, start.slot);
    std::string address;
    if (t->mirrorSet != 0) address = MirrorAddress(mirrors, t->mirrorSet, start.slot);
    if (address.empty()) address = notice.address;
    c->SetAddress(address);
    // A mirror on another server never receives the cookie that the first server set or the
    // browser handed over for it.
    c->SetCookie(LoginBelongsTo(notice.address, address) ? notice.cookie : std::string());
    c->requestFrom = start.from;
    c->extra = notice.extra;
    c->stopRequest = 0;
    c->infoPending = 0;
    c->running = 1;
    c->status = ClientResult::kStarting;
    StartConnection(c);
  }
  RowChanged(t);
  observer_->ConnectionsChanged(t);
}

void Engine::OnConnectionEnded(const std::shared_ptr<ConnectionRecord>& connection) {
  std::shared_ptr<Task> t = connection->task;
  // A stop in progress decides the task's state itself.
  if (!t || stopWaits_ > 0 || closed_ || FindTask(t->id) != t) return;
  if (t->state.load() != kStateDownloading || t->hold != 0) return;
  if (!SettleTaskState(*t)) return;
  RowChanged(t);
  if (t->state.load() == kStateComplete && t->id != previewTaskId_) FinishTask(t);
  scheduler_->FillJobSlots();
}

void Engine::OnRestart(const std::shared_ptr<ConnectionRecord>& connection) {
  std::shared_ptr<Task> t = connection->task;
  if (!t || FindTask(t->id) != t || t->state.load() != kStateDownloading) {
    connection->running = 0;
    return;
  }
  StartConnection(connection);
}

// ---- TaskListHost -------------------------------------------------------------------------

void Engine::AppendToDatabase(const Task& task) {
  database_.AddTask(task.Record());
}

void Engine::SaveToDatabase(const Task& task) {
  database_.SaveTask(task.Record());
}

void Engine::TaskAdded(const std::shared_ptr<Task>& task, int row) {
  observer_->TaskAdded(task, row);
}

void Engine::TaskSelected(const std::shared_ptr<Task>& task) {
  selected_ = task;
  observer_->SelectionChanged(task);
}

void Engine::TaskRemoved(const std::shared_ptr<Task>& task) {
  if (selected_ == task) {
    selected_.reset();
    observer_->SelectionChanged(nullptr);
  }
  if (previewTaskId_ == task->id) previewTaskId_ = -1;
  observer_->TaskRemoved(task);
}

bool Engine::IdentifierTaken(int32_t id) const {
  return database_.IsOpen() && database_.FindById(id);
}

}  // namespace kestrix
