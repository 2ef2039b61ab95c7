#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/connection_record.h"
#include "core/fixed_text.h"
#include "core/settings.h"
#include "engine/segment_planner.h"
#include "engine/task_list.h"
#include "net/speed_limiter.h"

namespace kestrix {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Printf(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

namespace {

// Connections and segments of a running task, read without changing it.
struct Measure {
  TaskProgress p;
  int completed = 0;        // connections that ended with their segment done
  bool reachesEnd = false;  // some segment ends at the size: the file was divided
};

Measure MeasureTask(const Task& task) {
  Measure m;
  TaskProgress& p = m.p;
  const int split = std::clamp<int32_t>(task.splitCount.load(), 0, kMaxSegments);
  for (int i = 0; i < split; ++i) {
    const auto& c = task.connections[i];
    if (!c) continue;
    ++p.connections;
    if (c->running.load() == 0) {
      ++p.ended;
      const ClientResult status = c->status.load();
      if (status == ClientResult::kFailed || status == ClientResult::kError ||
          status == ClientResult::kCannotResume) {
        ++p.failed;
      }
      if (status == ClientResult::kComplete) ++m.completed;
    }
  }

  const int count = std::clamp<int32_t>(task.segments.Count(), 0, kMaxSegments);
  bool haveLowest = false;
  for (int i = 0; i < count; ++i) {
    m.reachesEnd |= task.segments.End(i) == task.totalSize.load();
    const int64_t live = task.segments.Live(i);
    const int64_t rest = task.segments.End(i) - live;
    p.rest += rest;
    p.largestRest = std::max(p.largestRest, rest);
    if (!haveLowest || live < p.lowestLive) {
      p.lowestLive = live;
      haveLowest = true;
    }
  }
  return m;
}

// The done size the live positions give; `keep` when the file was not divided yet.
int64_t DoneSize(const Task& task, const Measure& m, int64_t keep) {
  const int64_t total = task.totalSize.load();
  // A client marks out its first segment a moment before its file information brings the
  // size: the rest of that moment is no debt.
  if (m.p.rest != 0 || m.p.largestRest != 0) return std::max<int64_t>(total - m.p.rest, 0);
  // Every segment is done. Before the file is divided (a first connection that failed
  // before its file information) no segment reaches the size and nothing was written,
  // whatever the size says.
  if (!m.reachesEnd) return keep;
  return (m.p.ended > 0 || task.sizeUnknown.load() != 0) ? total : 0;
}

// Complete, failed, or the state as it was.
int32_t EndState(const Task& task, const Measure& m, int64_t done) {
  const TaskProgress& p = m.p;
  const int64_t total = task.totalSize.load();
  int32_t state = task.state.load();
  if (done == total && total != 0) {
    if (p.ended == p.connections || p.connections == 0) state = kStateComplete;
  }
  // An empty file has nothing whose arrival could mark it complete: it is complete once the
  // file information came and every connection ended with its segment done. Without this a
  // 0-byte download would stay "downloading" forever.
  if (total == 0 && p.connections > 0 && m.completed == p.connections &&
      !task.effectiveUrl.empty()) {
    state = kStateComplete;
  }
  if (p.failed == p.connections && p.failed > 0) {
    state = kStateFailed;
  } else if (state != kStateComplete && p.failed > 0 && p.failed + m.completed == p.connections) {
    // The others ended with their own segments done: nobody is left to fetch what the failed
    // ones could not, and the task would stay "downloading" with nothing running, for ever.
    state = kStateFailed;
  }
  return state;
}

}  // namespace

uint64_t ReceivedMark(const Task& task) {
  const SegmentLayout layout = task.segments.Copy();
  const int count = std::clamp<int32_t>(layout.count, 0, kMaxSegments);
  uint64_t mark = 0;
  for (int i = 0; i < count; ++i) mark += static_cast<uint64_t>(layout.live[i]);
  return mark;
}

bool SettleTaskState(Task& task) {
  const Measure m = MeasureTask(task);
  const int64_t done = DoneSize(task, m, task.doneSize.load());
  const int32_t before = task.state.load();
  const int32_t after = EndState(task, m, done);
  if (after == before) return false;
  if (after == kStateComplete) task.doneSize = done;
  task.state = after;
  return true;
}

std::string TaskFailureReason(const Task& task) {
  std::string any;
  for (const auto& c : task.connections) {
    if (!c) continue;
    std::string reason = c->failure.Get().reason;
    if (reason.empty()) continue;
    const ClientResult status = c->status.load();
    if (c->running.load() == 0 &&
        (status == ClientResult::kFailed || status == ClientResult::kError ||
         status == ClientResult::kCannotResume)) {
      return reason;
    }
    if (any.empty()) any = std::move(reason);
  }
  return any;
}

TaskProgress UpdateTaskProgress(Task& task) {
  const Measure m = MeasureTask(task);
  const TaskProgress& p = m.p;
  if (!AddressIsRtsp(task.url.view()) && task.segments.Count() > 0) {
    task.contiguousBytes = p.lowestLive;
  }

  const int64_t total = task.totalSize.load();
  if (task.sampleTick < 0 || task.sampleTick >= 15) task.sampleTick = 0;
  const int64_t doneBefore = task.doneSize.load();
  task.doneSize = DoneSize(task, m, doneBefore);
  const bool fetching = p.rest != 0 || p.largestRest != 0;
  if (fetching) {
    // The stored samples keep their five-second rhythm for the record; the speed shown comes
    // from the rate meter.
    task.sampleTick = (task.sampleTick + 1) % 15;
    if (task.sampleTick % 5 == 0) {
      task.speedSamples[task.sampleTick / 5] = static_cast<int32_t>(task.doneSize.load());
    }
    // The run's first measured second starts from where the run began.
    if (task.rate.Empty()) task.rate.Add(int64_t{task.elapsedSeconds} * 1000, doneBefore);
  } else {
    task.speed = 0;
  }

  task.elapsedSeconds += 1;

  // A rate from the first second of a run on, over the last few seconds, rather than the
  // difference of samples ten seconds apart (0 for the first ten to fifteen seconds).
  if (fetching) {
    task.rate.Add(int64_t{task.elapsedSeconds} * 1000, task.doneSize.load());
    const int64_t speed = std::min<int64_t>(task.rate.BytesPerSecond(), INT32_MAX);
    task.speed = static_cast<int32_t>(speed);
    if (speed >= 1) {
      const int64_t left = (p.rest + speed - 1) / speed;
      task.secondsLeft = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
    } else {
      task.secondsLeft = 0;
    }
  }

  const int64_t done = task.doneSize.load();
  task.state = EndState(task, m, done);

  TaskProgress out = p;
  out.percent = total != 0 ? static_cast<int32_t>(static_cast<__int128>(done) * 100 / total) : 0;
  return out;
}

int Scheduler::FillJobSlots() {
  const int maxJobs = std::max(settings_.GetOptionAtoi(Option::kMaxJobs), 1);
  int started = 0;
  while (list_.RunningCount() < maxJobs) {
    std::shared_ptr<Task> queued = list_.NextQueued();
    if (!queued) break;
    host_.StartQueued(queued->id);
    // A start that left the task queued would be tried again without end.
    if (queued->state.load() == kStateQueued) break;
    ++started;
  }
  return started;
}

std::string TrayTooltip(int listed, int running, const std::string& queueWord,
                        const std::string& downloadingWord) {
  std::string text = "Kestrix";
  if (listed > 0) text += Printf(" - %d %s", listed, queueWord.c_str());
  if (running > 0) text += Printf(" %d %s", running, downloadingWord.c_str());
  text.resize(Utf8SafePrefix(text, kTrayTextCapacity));
  return text;
}

Scheduler::Scheduler(TaskList& list, const Settings& settings, SchedulerHost& host, TickClock clock,
                     std::shared_ptr<SpeedLimiter> limiter)
    : list_(list),
      settings_(settings),
      host_(host),
      clock_(clock ? std::move(clock) : TickClock(&SteadyMs)),
      limiter_(std::move(limiter)) {}

void Scheduler::SetWords(std::string queueWord, std::string downloadingWord) {
  queueWord_ = std::move(queueWord);
  downloadingWord_ = std::move(downloadingWord);
}

void Scheduler::Tick(const std::shared_ptr<Task>& selected) {
  const int64_t now = clock_();
  if (now - lastBackupTick_ > kBackupIntervalMs) {
    lastBackupTick_ = now;
    host_.Backup();
  }
  if (now - lastPassTick_ > kPassIntervalMs) {
    lastPassTick_ = now;
    Pass();
  }
  if (selected && selected->state.load() == kStateDownloading && selected->hold == 0) {
    host_.BlockMap(selected);
  }
}

bool Scheduler::Stalled(const Task& task, int64_t now,
                        std::unordered_map<int32_t, Progress>& seen) {
  const uint64_t mark = ReceivedMark(task);
  auto it = progress_.find(task.id);
  Progress p{mark, now};
  if (it != progress_.end() && it->second.mark == mark) p.sinceMs = it->second.sinceMs;
  seen[task.id] = p;
  const int64_t limitMs = int64_t{settings_.GetOptionAtoi(Option::kNoProgressTimeout)} * 1000;
  return limitMs > 0 && now - p.sinceMs >= limitMs;
}

void Scheduler::Pass() {
  const int32_t interval =
      std::max(settings_.GetOptionAtoi(Option::kSaveListTimer), kMinSaveInterval);
  const int64_t now = clock_();
  std::unordered_map<int32_t, Progress> watched;
  saveCounter_ += 1;
  std::string progress;
  std::string tooltip;
  int running = 0;
  const int32_t preview = host_.PreviewTaskId();

  for (int row = 0; row < list_.Size();) {
    std::shared_ptr<Task> t = list_.At(row);
    if (t->state.load() == kStateDownloading && t->hold == 0) {
      ++running;
      if (saveCounter_ >= interval) {
        host_.SaveTask(*t);
      } else {
        host_.SavePositions(t);
      }
      const TaskProgress p = UpdateTaskProgress(*t);
      if (t->state.load() == kStateDownloading && Stalled(*t, now, watched)) {
        host_.GiveUp(t, settings_.GetOptionAtoi(Option::kNoProgressTimeout));
      }
      if (t->id == preview) host_.PreviewProgress(t->id, t->contiguousBytes.load());
      host_.RowChanged(t);
      if (p.percent >= 0 && p.percent <= 100 && t->sizeUnknown.load() == 0) {
        progress += Printf("#%d&", p.percent);
      } else {
        progress += "#??&";
      }
      if (!tooltip.empty()) tooltip += "\r\n";
      tooltip += Printf("%s->%.2fM(%d%%)", t->fileName.str().c_str(),
                        static_cast<double>(t->totalSize.load()) / 1048576.0, p.percent);
    }
    if (t->state.load() != kStateDownloading) {
      // A task that does not run has no speed; its next run measures afresh.
      t->rate.Clear();
      t->speed = 0;
    }
    if (t->state.load() == kStateComplete && t->id != preview) host_.FinishTask(t);
    // A finished task left the list: the next task now stands at this row.
    if (row < list_.Size() && list_.At(row) == t) ++row;
  }

  host_.DropZone(progress, tooltip, running > 0);
  lastRunning_ = running;
  // Only the tasks that run now are watched; one that stopped starts afresh when it runs again.
  progress_ = std::move(watched);

  // A task that finished in this pass no longer holds its slot.
  FillJobSlots();

  if (saveCounter_ > interval) saveCounter_ = 0;

  lastTraffic_ = limiter_ ? limiter_->Tick() : 0;
  host_.SecondEnded(lastTraffic_);

  lastTray_ = TrayTooltip(list_.Size(), running, queueWord_, downloadingWord_);
  host_.TrayText(lastTray_);
}

}  // namespace kestrix
