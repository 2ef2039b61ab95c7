/*
 * Keeps the task list's rows as ready-made cell texts and serves them to a Qt table view.
 * InsertRow fills a row through WriteRow, and UpdateRow refreshes it each second. UpdateRow
 * compares each new text with the stored one and sends one dataChanged over the span of columns
 * that changed. Removals and moves use the matching begin/end notifications. A hash from task id
 * to row is rebuilt lazily: an insert at the end updates it in place, while any other insert, a
 * removal or a move marks it stale for the next RowOf. data() serves text, the state icon,
 * alignment, tooltips and the id, and mimeData packs the dragged rows' ids.
 */
#include "ui/task_table_model.h"

#include <QDataStream>
#include <QIODevice>
#include <QMimeData>

#include <algorithm>
#include <optional>

#include "core/size_units.h"
#include "core/retry_wait.h"
#include "core/task.h"
#include "ui/icons.h"

namespace kestrix {

namespace {

// Passes the explicit size, so the whole std::string is converted rather than stopping at a null
// byte.
QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Number columns align right so their figures line up by the last digit.
bool RightAligned(int column) {
  switch (column) {
    case kColumnSize:
    case kColumnCompleted:
    case kColumnPercent:
    case kColumnSpeed:
    case kColumnNum:
    case kColumnRetry:
      return true;
    default:
      return false;
  }
}

}  // namespace

TaskTableModel::TaskTableModel(QObject* parent) : QAbstractTableModel(parent) {
  for (int c = 0; c < kTaskColumnCount; ++c)
    headers_ << QString::fromUtf8(TaskColumnHeader(c, false));
  // One header more than the task columns, at kReasonColumn, so headerData covers every column
  // that columnCount reports.
  headers_ << QStringLiteral("Reason");
}

void TaskTableModel::SetView(int32_t viewNumber) {
  Clear();
  view_ = viewNumber;
}

void TaskTableModel::SetHeaders(const QStringList& headers) {
  headers_ = headers;
  // Announces sections 0 to kReasonColumn; a shorter list leaves the missing headers empty,
  // because headerData checks the bounds.
  emit headerDataChanged(Qt::Horizontal, 0, kReasonColumn);
}

void TaskTableModel::Clear() {
  beginResetModel();
  rows_.clear();
  rowOfId_.clear();
  // An empty model needs no index entries, so the hash counts as valid at once.
  indexValid_ = true;
  endResetModel();
}

void TaskTableModel::IndexRows() const {
  // Rebuilds only when stale; the mutable members let const lookups refresh it. If an id appeared
  // twice, emplace would keep its first row.
  if (indexValid_) return;
  rowOfId_.clear();
  rowOfId_.reserve(rows_.size());
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) rowOfId_.emplace(rows_[r].id, r);
  indexValid_ = true;
}

int TaskTableModel::RowOf(int32_t id) const {
  IndexRows();
  auto it = rowOfId_.find(id);
  return it == rowOfId_.end() ? -1 : it->second;
}

int32_t TaskTableModel::IdAt(int row) const {
  // Out-of-range rows give id 0 here, state -1 and a null live task below.
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].id : 0;
}

int32_t TaskTableModel::StateAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].state : -1;
}

std::shared_ptr<Task> TaskTableModel::LiveAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].live : nullptr;
}

QString TaskTableModel::Cell(int row, int column) const {
  if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column > kReasonColumn) {
    return {};
  }
  return column == kReasonColumn ? rows_[row].reason : rows_[row].cells[column];
}

void TaskTableModel::WriteRow(Row& row, const TaskRecord& task) const {
  row.state = task.state;
  row.shownDone = task.doneSize;
  row.total = task.totalSize;
  // The download list shows the current speed; finished views show an average over the task.
  row.speed = IsDownloadList() ? task.speed : AverageSpeed(task);
  const TaskRowTexts texts = TaskRowCells(task, IsDownloadList(), inKb_);
  for (int c = 0; c < kTaskColumnCount; ++c) row.cells[c] = Q(texts[c]);
}

QVariant TaskTableModel::ToolTip(const Row& row, int column) const {
  switch (column) {
    case kColumnName:
    case kColumnUrl:
    case kColumnComment:
    case kColumnSaveTo:
      return row.cells[column];
    case kColumnSize:
      // Size and completed tooltips give the exact byte count, and only when it is above zero.
      if (row.total > 0) return Q(ExactBytesText(row.total));
      return {};
    case kColumnCompleted:
      if (row.shownDone > 0) return Q(ExactBytesText(row.shownDone));
      return {};
    case kColumnSpeed:
      // A blank speed cell gets no tooltip, so a stopped task never shows an old speed.
      if (row.cells[column].trimmed().isEmpty()) return {};
      return Q(ExactBytesText(row.speed) + "/s");
    default:
      return {};
  }
}

int TaskTableModel::InsertRow(const TaskRecord& task, std::shared_ptr<Task> live) {
  Row row;
  row.id = task.id;
  row.live = std::move(live);
  WriteRow(row, task);
  TakeReason(row);

  // Inserting at row 0 of a view with 3 rows shifts the old rows 0..2 to 1..3, so the hash goes
  // stale.
  const int at = IsDownloadList() ? static_cast<int>(rows_.size()) : 0;
  beginInsertRows({}, at, at);
  rows_.insert(rows_.begin() + at, std::move(row));
  // Only an append onto a valid hash can be recorded without a rebuild.
  if (at == static_cast<int>(rows_.size()) - 1 && indexValid_) {
    rowOfId_[task.id] = at;
  } else {
    indexValid_ = false;
  }
  endInsertRows();
  return at;
}

// Widens first/last to take in a changed column; an unchanged text leaves them as they are.
// Changes in columns 5 and 9 give first 5 and last 9, one signal over 5..9.
void TaskTableModel::SetCell(Row& row, int column, const std::string& text, int& first, int& last) {
  QString value = Q(text);
  if (row.cells[column] == value) return;
  row.cells[column] = std::move(value);
  first = std::min(first, column);
  last = std::max(last, column);
}

bool TaskTableModel::UpdateRow(const TaskRecord& task) {
  const int r = RowOf(task.id);
  if (r < 0) return false;
  Row& row = rows_[r];
  // first above last means nothing has changed yet; if last is still -1 at the end, no signal is
  // sent.
  int first = kTaskColumnCount;
  int last = -1;
  const int32_t state = task.state;
  if (row.state != state) {
    row.state = state;
    first = last = kColumnImage;
  }
  // Speed and time left follow the state whatever the size: a stopped task shows neither. A
  // task that waits for its next attempt says so, and for how long, where its time left
  // stands: its speed alone would read as a stall.
  row.speed = task.speed;
  std::optional<TaskWait> wait;
  // A retry wait is looked up only for a downloading task that has a live record.
  if (row.live && state == kStateDownloading) wait = TaskRetryWait(*row.live, RetryWaitClockMs());
  SetCell(row, kColumnLeft, wait ? TaskWaitText(*wait) : TimeLeftText(task), first, last);
  SetCell(row, kColumnSpeed, RunningSpeedText(task, inKb_), first, last);
  if (TakeReason(row)) {
    first = std::min(first, static_cast<int>(kReasonColumn));
    last = kReasonColumn;
  }
  // A size of zero leaves the size and progress cells as they were.
  if (task.totalSize != 0) {
    row.total = task.totalSize;
    SetCell(row, kColumnName, task.fileName.str(), first, last);
    SetCell(row, kColumnSize, SizeText(task.totalSize, inKb_), first, last);
    // The completed cell never goes back during a run.
    const int64_t done = task.doneSize;
    // If done is reported as 500 and then 480, the cell keeps showing 500.
    if (done > row.shownDone) {
      row.shownDone = done;
      SetCell(row, kColumnCompleted, SizeText(done, inKb_), first, last);
    }
    SetCell(row, kColumnPercent, UpdatedPercentText(task), first, last);
    SetCell(row, kColumnElapsed, TimeSpanText(task.elapsedSeconds), first, last);
    SetCell(row, kColumnNum, std::to_string(task.segmentCount), first, last);
    SetCell(row, kColumnSaveTo, task.saveDir.str(), first, last);
    SetCell(row, kColumnProxy, std::to_string(task.proxy), first, last);
    SetCell(row, kColumnItem, std::to_string(task.item), first, last);
  }
  if (last >= 0) emit dataChanged(index(r, first), index(r, last));
  return true;
}

bool TaskTableModel::TakeReason(Row& row) {
  QString reason;
  // Only a failed task with a live record carries a reason; any other state clears it.
  if (row.live && row.state == kStateFailed)
    reason = Q(ExtraText(row.live->extras, extra_name::kFailureReason));
  if (reason == row.reason) return false;
  row.reason = std::move(reason);
  return true;
}

bool TaskTableModel::RewriteRow(const TaskRecord& task) {
  const int r = RowOf(task.id);
  if (r < 0) return false;
  WriteRow(rows_[r], task);
  TakeReason(rows_[r]);
  // The whole row, including the reason column, is reported changed.
  emit dataChanged(index(r, 0), index(r, kReasonColumn));
  return true;
}

bool TaskTableModel::RemoveTaskRow(int32_t id) {
  const int r = RowOf(id);
  if (r < 0) return false;
  beginRemoveRows({}, r, r);
  rows_.erase(rows_.begin() + r);
  indexValid_ = false;
  endRemoveRows();
  return true;
}

int TaskTableModel::MoveRow(int from, int to) {
  const int count = static_cast<int>(rows_.size());
  if (from < 0 || from >= count) return -1;
  // With 5 rows, MoveRow(1, 9) clamps to 4 and passes destination 5 (after the last row);
  // MoveRow(3, 0) passes destination 0.
  to = std::clamp(to, 0, count - 1);
  if (from == to) return to;
  // Qt names the destination as the row before which the moved row lands.
  const int destination = to > from ? to + 1 : to;
  beginMoveRows({}, from, from, {}, destination);
  Row moved = std::move(rows_[from]);
  rows_.erase(rows_.begin() + from);
  rows_.insert(rows_.begin() + to, std::move(moved));
  indexValid_ = false;
  endMoveRows();
  return to;
}

int TaskTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kReasonColumn + 1;
}

QVariant TaskTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& row = rows_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == kReasonColumn ? row.reason : row.cells[index.column()];
    case Qt::DecorationRole:
      if (index.column() == kColumnImage) return TaskStateIcon(row.state);
      return {};
    case Qt::TextAlignmentRole:
      return RightAligned(index.column()) ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                          : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
      // The image and reason columns show the reason as their tooltip; without a reason they show
      // none.
      if (index.column() == kColumnImage || index.column() == kReasonColumn) {
        return row.reason.isEmpty() ? QVariant() : QVariant(row.reason);
      }
      if (index.column() == kColumnName && !row.reason.isEmpty()) {
        // The name tooltip puts the reason on a second line under the name.
        return row.cells[kColumnName] + QLatin1Char('\n') + row.reason;
      }
      return ToolTip(row, index.column());
    case Qt::UserRole:
      // UserRole gives the task id whatever the column.
      return row.id;
    default:
      return {};
  }
}

QVariant TaskTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section < 0 || section >= headers_.size()) return {};
  return headers_[section];
}

Qt::ItemFlags TaskTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList TaskTableModel::mimeTypes() const {
  return {QString::fromLatin1(kTaskIdsMime)};
}

QMimeData* TaskTableModel::mimeData(const QModelIndexList& indexes) const {
  std::vector<int32_t> ids;
  for (const QModelIndex& i : indexes) {
    const int32_t id = IdAt(i.row());
    // The list holds one index per selected cell, so a row selected across all its columns would
    // otherwise be written many times.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // QDataStream writes each qint32 in its default big-endian order; a reader must use the same
  // stream format.
  for (int32_t id : ids) out << static_cast<qint32>(id);
  // The caller takes ownership of the returned QMimeData.
  auto* mime = new QMimeData;
  mime->setData(QString::fromLatin1(kTaskIdsMime), bytes);
  return mime;
}

Qt::DropActions TaskTableModel::supportedDragActions() const {
  // Rows can only be moved by dragging, never copied.
  return Qt::MoveAction;
}

}  // namespace kestrix
