// The user's operations on a task's life: delete, fetch again, properties, comment, restore,
// move to a category, and the queue order. Each one keeps the task list, the record file and
// the files on disk in step, so that no front end writes either of them itself.

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/connection_record.h"
#include "core/stored_record_check.h"
#include "engine/engine.h"
#include "engine/task_files.h"

namespace kestrix {

bool Engine::ReadStoredTask(int32_t id, TaskRecord& task) {
  return database_.IsOpen() && database_.ReadStoredTask(id, task);
}

bool Engine::KnowsAddress(std::string_view address) {
  return database_.IsOpen() && database_.FindByAddress(address);
}

bool Engine::DeleteTask(int32_t id, bool forGood, int flags) {
  // RemoveTask stops the task and waits for its connections before it leaves the list.
  RemoveTask(id);
  if (!database_.IsOpen()) return false;
  return forGood ? DeleteStoredTask(id, flags) : database_.MoveToRecycleBin(id);
}

std::shared_ptr<Task> Engine::DownloadAgain(int32_t id) {
  TaskRecord copy;
  if (FindTask(id) || !ReadStoredTask(id, copy)) return nullptr;
  DeleteStoredTask(id, kDeleteDataFiles | kDeleteTargetFile);
  copy.category = -std::abs(copy.category);
  copy.deletedMark = 0;
  return AddTask(Task(copy));
}

namespace {

// What the properties dialog may change; the rest of the record (positions, state, times) is
// the engine's.
void TakeProperties(Task& target, const Task& edited, bool listed) {
  target.url = edited.url.view();
  target.referrer = edited.referrer.view();
  target.saveDir = edited.saveDir.view();
  target.fileName = edited.fileName.view();
  target.splitCount = edited.splitCount.load();
  if (target.segments.Count() < target.splitCount.load()) {
    target.segments.SetCount(target.splitCount.load());
  }
  target.login = edited.login;
  target.userName = edited.userName.view();
  target.password = edited.password.view();
  target.startStyle = edited.startStyle;
  target.comment = edited.comment.view();
  target.doneSize = edited.doneSize.load();
  target.proxy = edited.proxy;
  target.mirrorSet = edited.mirrorSet;
  target.deletedMark = edited.deletedMark;
  target.shownConnection = 0;
  // An unfinished task stores its category negated.
  const int32_t category = std::abs(edited.category);
  target.category = listed ? -category : category;
}

}  // namespace

std::string Engine::ChangeProperties(int32_t id, const Task& edited) {
  std::shared_ptr<Task> live = FindTask(id);
  Task stored;
  if (!live) {
    TaskRecord record;
    if (!ReadStoredTask(id, record)) return "No such task.";
    stored.Assign(record);
  }
  std::string oldFolder;
  std::string oldName;
  {
    const Task& current = live ? *live : stored;
    oldFolder = current.saveDir.str();
    oldName = current.fileName.str();
  }
  if (!HoldsStorableTexts(edited)) {
    return "The texts of a task must be UTF-8 without control characters.";
  }
  const std::string newFolder = edited.saveDir.str();
  const std::string newName = edited.fileName.str();
  if (newFolder != oldFolder || newName != oldName) {
    // The record changes only with its file: a refused name leaves both as they were.
    std::string refusal = RenameTaskFiles(id, newFolder, newName);
    if (!refusal.empty()) return refusal;
  }
  if (live) {
    TakeProperties(*live, edited, true);
    // The running connections work from their own copy of the texts.
    ShareTexts(*live);
    SaveTask(*live);
    return {};
  }
  TakeProperties(stored, edited, false);
  SaveTask(stored);
  return {};
}

bool Engine::ChangeComment(int32_t id, const std::string& typed) {
  const std::string comment = WithoutControls(typed);
  if (std::shared_ptr<Task> live = FindTask(id)) live->comment = comment;
  return database_.IsOpen() && database_.ChangeComment(id, comment);
}

std::shared_ptr<Task> Engine::RestoreTask(int32_t id) {
  TaskRecord stored;
  if (FindTask(id) || !ReadStoredTask(id, stored) || stored.category > 0) return nullptr;
  stored.deletedMark = 0;
  database_.SaveTask(stored);
  auto task = std::make_shared<Task>(stored);
  for (auto& c : task->connections) c.reset();
  task->shownConnection = 0;
  task->secondsLeft = 0;
  if (task->state.load() == kStateDownloading) task->state = kStateStopped;
  list_->Append(task);
  observer_->TaskAdded(task, list_->Size() - 1);
  return task;
}

bool Engine::MoveToCategory(int32_t id, int32_t category, const std::string& folder) {
  TaskRecord stored;
  if (FindTask(id) || !ReadStoredTask(id, stored) || stored.category < 0) return false;
  stored.category = category;
  stored.deletedMark = 0;
  // The record follows the file: when the file cannot be moved it keeps naming the folder the
  // file is in.
  if (!folder.empty() && MoveFinishedFile(stored.saveDir.str(), stored.fileName.str(), folder)) {
    stored.saveDir = folder;
  }
  return database_.SaveTask(stored);
}

std::vector<std::shared_ptr<Task>> Engine::MoveInQueue(int from, int to) {
  std::vector<std::shared_ptr<Task>> changed;
  if (!list_->MoveRow(from, to)) return changed;
  for (int row = 0; row < list_->Size(); ++row) {
    const std::shared_ptr<Task>& task = list_->At(row);
    if (task->item == row) continue;
    task->item = row;
    SaveTask(*task);
    changed.push_back(task);
  }
  return changed;
}

void Engine::OrderQueueByItem() {
  const auto& tasks = list_->Tasks();
  if (!std::is_sorted(tasks.begin(), tasks.end(),
                      [](const auto& a, const auto& b) { return a->item < b->item; })) {
    // Insertion by moves keeps equal items in their list order.
    for (int i = 1; i < list_->Size(); ++i) {
      int j = i;
      const int32_t item = list_->At(i)->item;
      while (j > 0 && list_->At(j - 1)->item > item) --j;
      if (j != i) list_->MoveRow(i, j);
    }
  }
  list_->RenumberItems();
}

}  // namespace kestrix
