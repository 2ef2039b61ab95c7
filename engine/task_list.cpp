/*
 * Keeps the ordered list of unfinished tasks and turns filled-in templates into new task records,
 * handing database writes, view updates and connection starts to the TaskListHost. AddTask picks a
 * fresh identifier, copies the user-chosen fields, zeroes progress, then chooses downloading,
 * queued or stopped against the "Max Jobs" setting before telling the host. Row order is queue
 * order. The move methods reorder the vector in place without touching each task's item, and
 * RenumberItems brings item back in line with the row.
 */
#include "engine/task_list.h"

#include <algorithm>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task_id.h"
#include "platform/local_time.h"

namespace kestrix {

// A null generator or an empty time function falls back to ProcessTaskIds() and LocalTimeText, so
// tests can inject both.
TaskList::TaskList(const Settings& settings, TaskListHost& host, TaskIdGenerator* ids,
                   TimeText timeText)
    : settings_(settings),
      host_(host),
      ids_(ids ? *ids : ProcessTaskIds()),
      timeText_(timeText ? std::move(timeText) : TimeText([] { return LocalTimeText(); })) {}

int32_t TaskList::NewIdentifier() const {
  // Identifiers of an earlier run can meet this run's when many tasks were made shortly
  // before a restart; 0 and -1 read as "no task" elsewhere.
  for (;;) {
    int32_t id = ids_.Next();
    // Retries until the id is not a "no task" value, is not used in this list and is not in the
    // host's database.
    if (id != 0 && id != -1 && !FindTask(id) && !host_.IdentifierTaken(id)) return id;
  }
}

std::shared_ptr<Task> TaskList::AddTask(const Task& templ) {
  auto task = std::make_shared<Task>();
  task->id = NewIdentifier();

  task->url = templ.url;
  task->referrer = templ.referrer;
  task->category = templ.category;
  task->saveDir = templ.saveDir;
  task->fileName = templ.fileName;
  // A split of 0 becomes 1, and one above kMaxSegments becomes kMaxSegments, so the segment count
  // always has room.
  int split = std::clamp(templ.splitCount.load(), 1, kMaxSegments);
  task->splitCount = split;
  task->segments.SetCount(split);
  task->login = templ.login;
  task->userName = templ.userName;
  task->password = templ.password;
  task->startStyle = templ.startStyle;
  task->comment = templ.comment;
  task->proxy = templ.proxy;
  task->playWhileDownloading = templ.playWhileDownloading;
  task->keepFileName = templ.keepFileName;
  task->mirrorSet = templ.mirrorSet;
  task->browserCookie = templ.browserCookie;
  task->browserUserAgent = templ.browserUserAgent;

  // Everything else starts from zero; a fresh record already is, these are the ones that
  // matter when a template is reused.
  task->doneSize = 0;
  task->shownConnection = 0;
  task->reserved3324 = 0;
  task->totalSize = 0;
  task->contiguousBytes = 0;
  task->reserved12 = 0;
  task->reserved8 = 0;
  task->speed = 0;
  task->elapsedSeconds = 0;
  task->secondsLeft = 0;
  task->speedSamples = {};
  task->sampleTick = 0;
  task->remoteFileTime = 0;
  task->hold = 0;
  task->deletedMark = 0;
  task->sizeUnknown = 0;
  // Clears every slot up to kMaxSegments, not only the first `split`, so no connection or position
  // survives from a reused template.
  for (int i = 0; i < kMaxSegments; ++i) {
    task->connections[i].reset();
    task->segments.SetStart(i, 0);
    task->segments.SetEnd(i, 0);
    task->segments.SetLive(i, 0);
  }
  task->blockSize = kInitialBlockSize;

  // item is the row the task is about to take: with 3 tasks listed, both item and row are 3.
  task->item = std::max(Size(), 0);
  task->startTime = timeText_();
  task->completeTime = "";

  int row = Size();
  tasks_.push_back(task);

  if (task->startStyle != 0) {
    // A start-now task runs only under the limit: with "Max Jobs" at 2 and 2 running, it is queued
    // instead.
    if (RunningCount() < settings_.GetOptionAtoi("Max Jobs")) {
      task->state = kStateDownloading;
      host_.TaskSelected(task);
    } else {
      task->state = kStateQueued;
    }
  } else {
    task->state = kStateStopped;
  }

  // The record reaches the database before the view sees it and before its first connection opens.
  host_.AppendToDatabase(*task);
  host_.TaskAdded(task, row);
  if (task->state == kStateDownloading) host_.StartFirstConnection(task);
  return task;
}

void TaskList::Append(std::shared_ptr<Task> task) {
  if (task) tasks_.push_back(std::move(task));
}

std::shared_ptr<Task> TaskList::FindTask(int32_t id) const {
  for (const auto& task : tasks_) {
    if (task->id == id) return task;
  }
  return nullptr;
}

bool TaskList::RemoveTask(int32_t id) {
  int row = RowOf(id);
  if (row < 0) return false;
  // The copy keeps the task alive after the erase, so the host and the cleanup below still get a
  // valid record.
  std::shared_ptr<Task> task = tasks_[row];
  tasks_.erase(tasks_.begin() + row);
  host_.TaskRemoved(task);
  // Connection records point back at the task; dropping the task's side breaks that cycle.
  // A worker that still runs keeps its own references until it ends.
  for (auto& connection : task->connections) connection.reset();
  task->segments.Edit([](SegmentLayout& l) { l.live.fill(0); });
  return true;
}

int TaskList::RunningCount() const {
  return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
    return task->state == kStateDownloading;
  }));
}

std::shared_ptr<Task> TaskList::NextQueued() const {
  // A held task cannot be started; returning it would stall every task queued behind it.
  for (const auto& task : tasks_) {
    if (task->state == kStateQueued && task->hold == 0) return task;
  }
  return nullptr;
}

void TaskList::SaveTask(const Task& task) {
  host_.SaveToDatabase(task);
}

void TaskList::RenumberItems() {
  for (int row = 0; row < Size(); ++row) tasks_[row]->item = row;
}

bool TaskList::MoveRow(int from, int to) {
  if (from < 0 || from >= Size() || to < 0 || to >= Size()) return false;
  if (from == to) return true;
  auto first = tasks_.begin();
  if (from < to) {
    // Moving row 1 to 3 in [A,B,C,D] gives [A,C,D,B]; the rows in between shift up by one.
    std::rotate(first + from, first + from + 1, first + to + 1);
  } else {
    // Moving row 3 to 1 in [A,B,C,D] gives [A,D,B,C].
    std::rotate(first + to, first + from, first + from + 1);
  }
  return true;
}

bool TaskList::MoveUp(int32_t id) {
  int row = RowOf(id);
  // At row 0, row - 1 is -1, which MoveRow rejects, so the top task reports false.
  return row >= 0 && MoveRow(row, row - 1);
}

bool TaskList::MoveDown(int32_t id) {
  int row = RowOf(id);
  return row >= 0 && MoveRow(row, row + 1);
}

bool TaskList::MoveToTop(int32_t id) {
  int row = RowOf(id);
  return row >= 0 && MoveRow(row, 0);
}

bool TaskList::MoveToBottom(int32_t id) {
  int row = RowOf(id);
  return row >= 0 && MoveRow(row, Size() - 1);
}

std::shared_ptr<Task> TaskList::At(int row) const {
  if (row < 0 || row >= Size()) return nullptr;
  return tasks_[row];
}

int TaskList::RowOf(int32_t id) const {
  for (int row = 0; row < Size(); ++row) {
    if (tasks_[row]->id == id) return row;
  }
  return -1;
}

}  // namespace kestrix
