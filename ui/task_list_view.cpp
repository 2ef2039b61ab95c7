/*
 * Shows tasks in a table over a TaskTableModel: either the engine's live download list, or the
 * stored tasks of one category or of the recycle bin, as chosen by Refill. The engine reports
 * (TaskAdded, TaskRemoved, RowChanged, TaskFinished) change rows only in the kind of view they
 * apply to. Commands read ids from the selection, pass them to the engine, then rewrite or remove
 * rows. Questions, dialogs and desktop actions go through TaskViewHost. Column widths are fitted
 * to headers and sample texts unless the user resized the column.
 */
#include "ui/task_list_view.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyle>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/language_file.h"
#include "app/language_keys.h"
#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "ui/commands.h"

namespace kestrix {

namespace {

constexpr int32_t kRecycleBinView = kCategoryDeleted;
constexpr int32_t kDownloadListView = kCategoryDownloadList;

}  // namespace

TaskListView::TaskListView(Engine& engine, Settings& settings, TaskViewHost& host, QWidget* parent)
    : QTableView(parent), engine_(engine), settings_(settings), host_(host) {
  setModel(&model_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalHeader()->hide();
  // One fixed row height: the view then never measures rows, which keeps thousands of rows
  // cheap.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (int c = 0; c < kTaskColumnCount; ++c) setColumnWidth(c, TaskColumnWidth(c));
  // The reason column sits after the kTaskColumnCount columns; it keeps this width, since
  // FitColumns never touches it.
  setColumnWidth(TaskTableModel::kReasonColumn, 200);
  // The state column holds the row image: a little wider than its 20 pixels on large fonts.
  setColumnWidth(kColumnImage, std::max(TaskColumnWidth(kColumnImage), iconSize().width() + 8));
  setIconSize(QSize(16, 16));
  model_.SetDisplayInKb(settings_.GetOptionNumber(Option::kDisplayInKb) != 0);
  setShowGrid(settings_.GetOptionNumber(Option::kDisplayGrid) != 0);

  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
    // fitting_ is set while FitColumns resizes, so only the user's resizes mark a column. A marked
    // column is never fitted again.
    if (!fitting_ && column >= 0 && column < kTaskColumnCount) userSized_[column] = true;
  });
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            // Emits the current row's task id, or 0 when there is no current row.
            emit currentTaskChanged(current.isValid() ? model_.IdAt(current.row()) : 0);
          });
}

void TaskListView::Relabel(bool fromLanguage) {
  QStringList headers;
  // Captions depend on whether the view is the download list or a stored view. Built-in texts are
  // used without a language, and always for the image column.
  const bool finished = !IsDownloadList();
  for (int c = 0; c < kTaskColumnCount; ++c) {
    const LanguageKey key = TaskColumnKey(c, finished);
    if (!fromLanguage || c == kColumnImage) {
      headers << QString::fromUtf8(key.builtIn);
    } else {
      // Columns the language files have always had show "Not found" when missing; the later
      // ones keep their built-in text.
      const bool original = c <= kColumnComment;
      headers << ToQString(
          GetLangString(key.section, key.key, original ? lang::kNotFound : key.builtIn));
    }
  }
  // The reason header is always read from the language, with its own default.
  headers << ToQString(GetLangString(lang::kTaskListReason));
  model_.SetHeaders(headers);
  FitColumns();
}

void TaskListView::FitColumns() {
  // The widest text a cell of each kind can show, so that the columns stay put.
  auto sample = [this](int column) -> QString {
    const bool finished = !IsDownloadList();
    switch (column) {
      case kColumnSize:
      case kColumnCompleted:
        return model_.DisplayInKb() ? QStringLiteral("999,999KB") : QStringLiteral("1023 MiB");
      case kColumnPercent:
        return QStringLiteral("100%");
      case kColumnElapsed:
      case kColumnLeft:
        // Finished views size these columns for a date and time; the download list sizes them for
        // a duration of up to three hour digits.
        return finished ? QStringLiteral("0000-00-00 00:00:00") : QStringLiteral("000:00:00");
      case kColumnSpeed:
        return model_.DisplayInKb() ? QStringLiteral("999,999KB/s") : QStringLiteral("1023 KiB/s");
      default:
        return {};
    }
  };
  auto limit = [](int column) {
    switch (column) {
      case kColumnName:
        return 360;
      case kColumnUrl:
        return 480;
      case kColumnSaveTo:
        return 320;
      default:
        return 240;
    }
  };
  fitting_ = true;
  // Padding is both focus-frame margins plus 12 pixels.
  const int padding = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 12;
  for (int c = 0; c < kTaskColumnCount; ++c) {
    if (userSized_[c] || c == kColumnImage) continue;
    int width = horizontalHeader()->sectionSizeHint(c);
    width = std::max(width, fontMetrics().horizontalAdvance(sample(c)) + padding);
    // Content counts only up to a per-column cap. For example, names needing 500 pixels get 360,
    // unless the header or sample needs more.
    width = std::max(width, std::min(sizeHintForColumn(c), limit(c)));
    // Names and addresses get room even before the first task comes.
    if (c == kColumnName || c == kColumnUrl) width = std::max(width, TaskColumnWidth(c));
    setColumnWidth(c, width);
  }
  fitting_ = false;
}

void TaskListView::SetDisplayInKb(bool inKb) {
  if (model_.DisplayInKb() == inKb) return;
  model_.SetDisplayInKb(inKb);
  Refill(model_.View());
}

void TaskListView::SetGridLines(bool on) {
  setShowGrid(on);
}

void TaskListView::Refill(int32_t viewNumber) {
  // Headers are relabelled only when switching between the download list and a stored view, since
  // only then do the captions change.
  const bool sameKind = (viewNumber == kDownloadListView) == IsDownloadList();
  model_.SetView(viewNumber);
  // The host clears its dependent views before the new rows arrive.
  host_.ClearTaskViews();
  if (!sameKind) Relabel(LanguageLoaded());
  if (viewNumber == kDownloadListView) {
    // The queue is ordered first so the rows come in queue order. Completing tasks are left out.
    engine_.OrderQueueByItem();
    for (const auto& task : engine_.Tasks().Tasks()) {
      if (task->state.load() == kStateCompleting) continue;
      model_.InsertRow(task->Record(), task);
    }
  } else {
    for (const TaskRecord& task : engine_.StoredTasks()) {
      const bool deleted = task.deletedMark == kDeletedMark;
      // The recycle bin shows every deleted task of any category. Other views show undeleted tasks
      // of exactly that category.
      if (viewNumber == kRecycleBinView ? deleted : (!deleted && task.category == viewNumber)) {
        model_.InsertRow(task);
      }
    }
  }
  FitColumns();
}

// ---- engine reports ------------------------------------------------------------------------

void TaskListView::TaskAdded(const std::shared_ptr<Task>& task) {
  // Ignored outside the download list, for null, and when the id already has a row, so a repeated
  // report adds nothing.
  if (!IsDownloadList() || !task || model_.RowOf(task->id) >= 0) return;
  model_.InsertRow(task->Record(), task);
  // The first rows of an empty list show what the columns hold.
  if (model_.rowCount() <= 3) FitColumns();
}

void TaskListView::TaskRemoved(const std::shared_ptr<Task>& task) {
  if (task && IsDownloadList()) model_.RemoveTaskRow(task->id);
}

void TaskListView::RowChanged(const std::shared_ptr<Task>& task) {
  if (!task || !IsDownloadList()) return;
  // The row is updated first and then dropped if the task is complete.
  model_.UpdateRow(task->Record());
  // A completed task leaves the download list.
  if (task->state.load() == kStateComplete) model_.RemoveTaskRow(task->id);
}

void TaskListView::TaskFinished(const Task& task) {
  // Only a finished view of the task's own category gains the row, never for a deleted task. The
  // RowOf check stops duplicates.
  if (IsDownloadList() || task.category != model_.View() || task.deletedMark == kDeletedMark) {
    return;
  }
  if (model_.RowOf(task.id) < 0) model_.InsertRow(task.Record());
}

// ---- selection -----------------------------------------------------------------------------

std::vector<int> TaskListView::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  // Rows come back sorted ascending, so callers can rely on top-to-bottom order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<int32_t> TaskListView::SelectedIds() const {
  std::vector<int32_t> ids;
  for (int row : SelectedRows()) ids.push_back(model_.IdAt(row));
  return ids;
}

int TaskListView::CurrentRow() const {
  const std::vector<int> rows = SelectedRows();
  // Prefers the topmost selected row over the current index; -1 when neither exists.
  if (!rows.empty()) return rows.front();
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

void TaskListView::SelectRow(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  const QModelIndex index = model_.index(row, kColumnName);
  selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(index);
}

void TaskListView::SelectAllRows() {
  selectAll();
}

void TaskListView::InvertSelection() {
  if (model_.rowCount() == 0) return;
  QItemSelection all(model_.index(0, 0), model_.index(model_.rowCount() - 1, kTaskColumnCount - 1));
  // Toggling every row of the whole table flips the selection row by row.
  selectionModel()->select(all, QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
}

void TaskListView::ToggleGridLines() {
  const bool on = !showGrid();
  setShowGrid(on);
  // The new state is stored as an option as well as shown.
  settings_.SetOptionNumber(Option::kDisplayGrid, on ? 1 : 0);
}

// ---- start and stop ------------------------------------------------------------------------

void TaskListView::StartSelected() {
  if (!IsDownloadList()) return;
  for (int32_t id : SelectedIds()) {
    const int row = model_.RowOf(id);
    // Ids without a row and tasks already downloading are skipped.
    if (row >= 0 && model_.StateAt(row) != kStateDownloading) engine_.StartTask(id);
  }
}

void TaskListView::StopSelected() {
  if (!IsDownloadList()) return;
  for (int32_t id : SelectedIds()) {
    const int row = model_.RowOf(id);
    const int32_t state = model_.StateAt(row);
    // Only downloading or queued tasks get a stop.
    if (row >= 0 && (state == kStateDownloading || state == kStateQueued)) engine_.StopTask(id);
  }
}

void TaskListView::StartAll() {
  if (!IsDownloadList()) return;
  std::vector<int32_t> ids;
  for (int row = 0; row < model_.rowCount(); ++row) {
    const int32_t state = model_.StateAt(row);
    if (state != kStateDownloading && state != kStateQueued) ids.push_back(model_.IdAt(row));
  }
  // Ids are all gathered first and started afterwards, so no engine call runs during the walk over
  // model rows.
  for (int32_t id : ids) engine_.StartTask(id);
}

void TaskListView::StopAll() {
  if (!IsDownloadList()) return;
  // The running ones together, so the wait for their threads is paid once.
  engine_.StopAll();
  // Rows the model still shows as downloading or queued after StopAll are then stopped one by one.
  std::vector<int32_t> queued;
  for (int row = 0; row < model_.rowCount(); ++row) {
    const int32_t state = model_.StateAt(row);
    if (state == kStateDownloading || state == kStateQueued) queued.push_back(model_.IdAt(row));
  }
  for (int32_t id : queued) engine_.StopTask(id);
}

// ---- moves ---------------------------------------------------------------------------------

void TaskListView::MoveRow(int from, int to) {
  if (!IsDownloadList()) return;
  const int rows = model_.rowCount();
  if (from < 0 || from >= rows || rows == 0) return;
  // The target is clamped: with 10 rows, to = 99 becomes 9.
  to = std::clamp(to, 0, rows - 1);
  const int32_t id = model_.IdAt(from);
  const int listFrom = engine_.Tasks().RowOf(id);
  // The download list shows the engine's list row for row; a task left out of the view (one
  // that is completing) keeps its place around the moved one.
  const int listTo = engine_.Tasks().RowOf(model_.IdAt(to));
  // The view row moves first. The engine's queue moves only when both ids are found in its list,
  // and each task MoveInQueue returns gets its row rewritten from its record.
  model_.MoveRow(from, to);
  if (listFrom >= 0 && listTo >= 0) {
    for (const auto& task : engine_.MoveInQueue(listFrom, listTo)) {
      model_.RewriteRow(task->Record());
    }
  }
  // The selection follows the moved row.
  SelectRow(to);
}

void TaskListView::MoveToTop() {
  const int row = CurrentRow();
  if (row >= 0) MoveRow(row, 0);
}

void TaskListView::MoveUp() {
  const int row = CurrentRow();
  // The top row has nowhere to move up.
  if (row > 0) MoveRow(row, row - 1);
}

void TaskListView::MoveDown() {
  const int row = CurrentRow();
  if (row >= 0 && row + 1 < model_.rowCount()) MoveRow(row, row + 1);
}

void TaskListView::MoveToBottom() {
  const int row = CurrentRow();
  if (row >= 0) MoveRow(row, model_.rowCount() - 1);
}

// ---- delete --------------------------------------------------------------------------------

void TaskListView::DeleteSelected() {
  std::vector<int> rows = SelectedRows();
  if (rows.empty()) return;
  const int32_t view = model_.View();
  const bool noRecycle = settings_.GetOptionNumber(Option::kDeleteNoRecycle) != 0;

  int flags = 1;
  bool forGood = false;
  // Three cases. In the recycle bin, or a stored view with the no-recycle option, the host asks
  // for flags, and cancelling deletes nothing. In the download list with that option, data files
  // go too, without a question. Otherwise, flags 1 send tasks to the recycle bin.
  if (view == kRecycleBinView || (view != kDownloadListView && noRecycle)) {
    std::optional<int> asked = host_.AskDeleteFlags();
    if (!asked) return;
    flags = *asked;
    forGood = true;
  } else if (view == kDownloadListView && noRecycle) {
    flags = 1 + kDeleteDataFiles;
    forGood = true;
  }

  const std::shared_ptr<Task> selected = engine_.SelectedTask();
  std::vector<int32_t> ids;
  // Ids are read from the bottom row up before any row is removed, so later removals cannot shift
  // rows still to be read.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) ids.push_back(model_.IdAt(*it));
  for (int32_t id : ids) {
    // Deleting the engine's selected task clears the host's views first.
    if (selected && selected->id == id) host_.ClearTaskViews();
    engine_.DeleteTask(id, forGood, flags);
    model_.RemoveTaskRow(id);
  }
}

// ---- download again ------------------------------------------------------------------------

void TaskListView::DownloadAgain() {
  if (IsDownloadList()) return;
  const std::vector<int32_t> ids = SelectedIds();
  if (ids.empty()) return;
  DialogMessage question;
  question.text = LangText(lang::kMsgDownloadAgain) + "\n" + LangText(lang::kMsgAreYouSure);
  question.buttons = QMessageBox::Yes | QMessageBox::No;
  question.icon = QMessageBox::Question;
  // Only an explicit Yes goes on.
  if (host_.Ask(question) != QMessageBox::Yes) return;
  for (int32_t id : ids) {
    // A row goes only when the engine accepts the task again. The views are cleared afterwards in
    // every case that got this far.
    if (engine_.DownloadAgain(id)) model_.RemoveTaskRow(id);
  }
  host_.ClearTaskViews();
}

// ---- folder, properties, comment -----------------------------------------------------------

bool TaskListView::FinishedView() const {
  // True for category views, false for the download list and the recycle bin.
  return View() != kCategoryDownloadList && View() != kCategoryDeleted;
}

void TaskListView::OpenFile() {
  const int row = CurrentRow();
  if (row < 0 || !FinishedView()) return;
  // The path is built from the displayed save-folder and name cells.
  host_.OpenFile((std::filesystem::path(ToStd(model_.Cell(row, kColumnSaveTo))) /
                  ToStd(model_.Cell(row, kColumnName)))
                     .string());
}

void TaskListView::CopyAddress() {
  const int row = CurrentRow();
  if (row < 0) return;
  QApplication::clipboard()->setText(model_.Cell(row, kColumnUrl));
}

void TaskListView::Activate() {
  if (FinishedView()) {
    // Finished views open the file; the download list and the recycle bin show properties.
    OpenFile();
  } else {
    Properties();
  }
}

void TaskListView::OpenFolder() {
  const int row = CurrentRow();
  if (row < 0) return;
  if (IsDownloadList()) {
    std::shared_ptr<Task> task = model_.LiveAt(row);
    if (!task) return;
    // A live download is shown by its partial file: the name with ".ks!" appended, in its save
    // folder.
    host_.OpenFolder(task->saveDir.str(), task->fileName.str() + ".ks!");
    return;
  }
  host_.OpenFolder(ToStd(model_.Cell(row, kColumnSaveTo)), ToStd(model_.Cell(row, kColumnName)));
}

void TaskListView::Properties() {
  const int row = CurrentRow();
  if (row < 0) return;
  const int32_t id = model_.IdAt(row);
  // A live task is copied only in the download list. Elsewhere the stored record is read, and with
  // neither nothing happens.
  std::shared_ptr<Task> live = IsDownloadList() ? engine_.FindTask(id) : nullptr;
  Task edited;
  if (live) {
    edited = *live;
  } else if (TaskRecord record; engine_.ReadStoredTask(id, record)) {
    edited.Assign(record);
  } else {
    return;
  }
  // The dialog gets the absolute value of the category number, which can be negative in stored
  // records.
  edited.category = std::abs(edited.category);
  if (!host_.EditProperties(edited)) return;
  const std::string refusal = engine_.ChangeProperties(id, edited);
  // A non-empty refusal is shown through Ask, and the row keeps its old text.
  if (!refusal.empty()) {
    DialogMessage message;
    message.text = ToQString(refusal);
    host_.Ask(message);
    return;
  }
  RewriteRowOf(id);
}

void TaskListView::RewriteRowOf(int32_t id) {
  // Prefers the live record in the download list, else the stored one. With neither, the row stays
  // unchanged.
  if (std::shared_ptr<Task> live = IsDownloadList() ? engine_.FindTask(id) : nullptr) {
    model_.RewriteRow(live->Record());
    return;
  }
  TaskRecord stored;
  if (engine_.ReadStoredTask(id, stored)) model_.RewriteRow(stored);
}

void TaskListView::EditComment() {
  const int row = CurrentRow();
  if (row < 0) return;
  const int32_t id = model_.IdAt(row);
  std::optional<std::string> comment = host_.EditComment(ToStd(model_.Cell(row, kColumnComment)));
  // No value means the edit was cancelled.
  if (!comment) return;
  engine_.ChangeComment(id, *comment);
  RewriteRowOf(id);
}

// ---- move to a node of the tree ------------------------------------------------------------

void TaskListView::MoveToNode(const std::vector<int32_t>& ids, int32_t target) {
  // A target equal to the current view, or not positive, does nothing. For each id: the recycle
  // bin soft-deletes, clearing the views for the selected task. Any other target skips tasks still
  // live in the engine. The download list restores the task; another category takes only stored
  // tasks whose category is not negative, into the folder the host gives. A row is removed only
  // when the engine call succeeds.
  if (target == model_.View() || target <= 0) return;
  const std::shared_ptr<Task> selected = engine_.SelectedTask();
  for (int32_t id : ids) {
    if (target == kRecycleBinView) {
      if (selected && selected->id == id) host_.ClearTaskViews();
      engine_.DeleteTask(id, false, 0);
      model_.RemoveTaskRow(id);
      continue;
    }
    if (engine_.FindTask(id)) continue;
    if (target == kDownloadListView) {
      if (engine_.RestoreTask(id)) model_.RemoveTaskRow(id);
      continue;
    }
    TaskRecord stored;
    if (!engine_.ReadStoredTask(id, stored) || stored.category < 0) continue;
    if (engine_.MoveToCategory(id, target, host_.CategoryFolder(target))) model_.RemoveTaskRow(id);
  }
}

}  // namespace kestrix
