#pragma once

#include <QTableView>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialogs/dialog_support.h"
#include "ui/task_table_model.h"

namespace kestrix {

class Engine;
class Settings;
struct Task;
struct TaskRecord;

// What the task list's commands need from the window around them: dialogs, the file manager,
// the category folders and the other views. The main window implements it; tests answer in
// its place.
class TaskViewHost {
 public:
  virtual ~TaskViewHost() = default;
  // The delete confirmation with its two boxes: 1 + 4 x (unfinished data) + 8 x (finished
  // file), or nullopt when cancelled.
  virtual std::optional<int> AskDeleteFlags() = 0;
  // A message box titled "Kestrix".
  virtual QMessageBox::StandardButton Ask(const DialogMessage& message) = 0;
  // The properties dialog on a copy of a task (category shown positive); true on OK, with the
  // boxes written into `task` (category positive).
  virtual bool EditProperties(Task& task) = 0;
  // The comment editor; nullopt when cancelled.
  virtual std::optional<std::string> EditComment(const std::string& comment) = 0;
  // The block map and the thread view let go of the task they show.
  virtual void ClearTaskViews() = 0;
  // The download folder of a category (the category folders' rules).
  virtual std::string CategoryFolder(int32_t category) = 0;
  // Opens `folder` in the file manager with `file` selected.
  virtual void OpenFolder(const std::string& folder, const std::string& file) = 0;
  // Opens a finished file with the desktop's program for it.
  virtual void OpenFile(const std::string& path) { (void)path; }
};

// The task list: the rows of the view shown (download list, a category, the recycle bin) and
// the user's commands on them. The download list mirrors the engine's task list row for row,
// so its order is the queue order.
class TaskListView : public QTableView {
  Q_OBJECT

 public:
  TaskListView(Engine& engine, Settings& settings, TaskViewHost& host, QWidget* parent = nullptr);

  TaskTableModel& Model() { return model_; }
  int32_t View() const { return model_.View(); }

  // Empties the view and the thread view and fills it for `viewNumber`: the download list from
  // the engine's list (sorted by "Item" and renumbered), other views from the database.
  void Refill(int32_t viewNumber);
  // Header texts of the current view from "TaskList" (after a language change, or built-in
  // ones before any language file is loaded).
  void Relabel(bool fromLanguage);
  // "Display in KB" changed: every row is written again.
  void SetDisplayInKb(bool inKb);
  void SetGridLines(bool on);

  // ---- engine reports (download list) -------------------------------------------------
  void TaskAdded(const std::shared_ptr<Task>& task);
  void TaskRemoved(const std::shared_ptr<Task>& task);
  void RowChanged(const std::shared_ptr<Task>& task);
  // A task finished; when its category is the view shown it gets a row there.
  void TaskFinished(const Task& task);

  // ---- commands -----------------------------------------------------------------------
  std::vector<int> SelectedRows() const;
  std::vector<int32_t> SelectedIds() const;
  // The first selected row, -1 when none.
  int CurrentRow() const;
  void SelectRow(int row);

  void StartSelected();
  void StopSelected();
  void StartAll();
  void StopAll();
  void SelectAllRows();
  void InvertSelection();
  void ToggleGridLines();
  // Moves a row of the download list; the queue follows and every task's "Item" is saved.
  void MoveRow(int from, int to);
  void MoveToTop();
  void MoveUp();
  void MoveDown();
  void MoveToBottom();
  void DeleteSelected();
  void DownloadAgain();
  void OpenFolder();
  // The finished file of the current row (finished views only).
  void OpenFile();
  // The address of the current row to the clipboard.
  void CopyAddress();
  // A double click: a finished file opens, anything else shows its properties.
  void Activate();
  // The view shows finished tasks (a category other than the download list and the bin).
  bool FinishedView() const;
  void Properties();
  void EditComment();
  // Moves the tasks to a node of the category tree (1 download list, 3 recycle bin, any
  // other number a category).
  void MoveToNode(const std::vector<int32_t>& ids, int32_t target);

 signals:
  // The row the user works on changed (the download list's task for the thread view).
  void currentTaskChanged(int32_t id);

 private:
  bool IsDownloadList() const { return model_.IsDownloadList(); }
  // Every column as wide as its header and the texts it shows (room for the widest figure
  // a number column can take, so that it does not widen with each second), long texts up to
  // a limit; a column the user sized keeps its width.
  void FitColumns();
  // The row of task `id` written again from the engine's record of it.
  void RewriteRowOf(int32_t id);

  Engine& engine_;
  Settings& settings_;
  TaskViewHost& host_;
  TaskTableModel model_;
  std::array<bool, kTaskColumnCount> userSized_{};
  bool fitting_ = false;
};

}  // namespace kestrix
