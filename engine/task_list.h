#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"

namespace kestrix {

class Settings;
class TaskIdGenerator;

// What the task list needs from its owner: the database, the list view and the start of a
// task. The engine implements it; tests use a recording fake.
class TaskListHost {
 public:
  virtual ~TaskListHost() = default;
  // A new task's record is appended to the database.
  virtual void AppendToDatabase(const Task& task) = 0;
  // The record is written over its copy in the database.
  virtual void SaveToDatabase(const Task& task) = 0;
  // A task entered the list at `row`; the view adds a row when the download list is shown.
  virtual void TaskAdded(const std::shared_ptr<Task>& task, int row) = 0;
  // A new task in state 0 becomes the selected task.
  virtual void TaskSelected(const std::shared_ptr<Task>& task) = 0;
  // Opens connection 0 of a task that AddTask put in state 0.
  virtual void StartFirstConnection(const std::shared_ptr<Task>& task) = 0;
  // The task left the list: drop the selected and previewed references to it.
  virtual void TaskRemoved(const std::shared_ptr<Task>& task) = 0;
  // True when `id` already names a record of the database (a finished or deleted task).
  virtual bool IdentifierTaken(int32_t id) const {
    (void)id;
    return false;
  }
};

// The unfinished tasks of this run, in the order of the rows of the task list view, which is
// also the order in which queued tasks start. Used on the main thread only.
class TaskList {
 public:
  using TimeText = std::function<std::string()>;

  // `ids` defaults to the process-wide generator, `timeText` to the current local time text.
  TaskList(const Settings& settings, TaskListHost& host, TaskIdGenerator* ids = nullptr,
           TimeText timeText = {});

  // Creates a task from a filled-in template, appends it to the list and the database, and
  // starts it when it may run now. Returns the new record.
  std::shared_ptr<Task> AddTask(const Task& templ);
  // Appends a record as it is (a task loaded from the database).
  void Append(std::shared_ptr<Task> task);

  std::shared_ptr<Task> FindTask(int32_t id) const;
  // Takes the task out of the list and frees its connection records and live positions.
  // False when no task has this id.
  bool RemoveTask(int32_t id);

  // Tasks in state 0.
  int RunningCount() const;
  // The first task in row order that waits in the queue (state 1), skipping held tasks;
  // null when none.
  std::shared_ptr<Task> NextQueued() const;

  void SaveTask(const Task& task);
  // Every task's `item` becomes its current row.
  void RenumberItems();

  // Row moves; they change the queue order. False when a row is out of range.
  bool MoveRow(int from, int to);
  bool MoveUp(int32_t id);
  bool MoveDown(int32_t id);
  bool MoveToTop(int32_t id);
  bool MoveToBottom(int32_t id);

  int Size() const { return static_cast<int>(tasks_.size()); }
  std::shared_ptr<Task> At(int row) const;
  // Row of the task with this id, -1 when none.
  int RowOf(int32_t id) const;
  const std::vector<std::shared_ptr<Task>>& Tasks() const { return tasks_; }

 private:
  int32_t NewIdentifier() const;

  const Settings& settings_;
  TaskListHost& host_;
  TaskIdGenerator& ids_;
  TimeText timeText_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace kestrix
