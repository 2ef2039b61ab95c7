/*
 * Shows one task's connections as "Thread n" rows on the left and the log of one chosen connection
 * on the right. LogModel holds split log lines and colours them by their kind character.
 * ThreadView maps rows to connection slots in rowSlots_ and remembers which slot is shown and how
 * many of its log lines the model already holds. ShowTask, LogLineAdded, ConnectionsChanged and
 * the once-a-second RefreshConnections therefore only append new lines, or rebuild rows when the
 * set of connections changes. The rebuilding_ flag keeps selection changes made by the code itself
 * from being stored as the user's choice in the task.
 */
#include "ui/thread_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

#include "app/language_file.h"
#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "ui/commands.h"
#include "ui/icons.h"

namespace kestrix {

namespace {

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Kinds '0' to '3' pick their colour pair; any other character uses the pair of kind '0'.
int KindIndex(char kind) {
  return kind >= '0' && kind <= '3' ? kind - '0' : 0;
}

QString ThreadRowText(int number) {
  const std::string format = GetLangString(lang::kThreadRow);
  // The language file's text must hold exactly one "%d"; anything else falls back to English.
  const std::string safe =
      std::count(format.begin(), format.end(), '%') == 1 && format.find("%d") != std::string::npos
          ? format
          : std::string(lang::kThreadRow.builtIn);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, safe.c_str(), number);
  return Q(buffer);
}

}  // namespace

// Character 0 is the kind, characters 1 to 19 the time and the rest the information; a shorter
// line leaves the later fields short or empty, so a one-character line gives only a kind.
LogRow SplitLogLine(const std::string& line) {
  LogRow row;
  if (line.empty()) return row;
  row.kind = line[0];
  if (line.size() > 1) row.time = line.substr(1, 19);
  if (line.size() > 20) row.information = line.substr(20);
  return row;
}

LogModel::LogModel(QObject* parent) : QAbstractTableModel(parent) {}

void LogModel::SetColors(const std::array<QColor, 4>& back, const std::array<QColor, 4>& text) {
  back_ = back;
  text_ = text;
  // With no rows index(-1, 1) would be invalid, so the signal is sent only for a nonempty model,
  // over both columns.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 1));
}

void LogModel::SetHeaders(const QString& time, const QString& information) {
  timeHeader_ = time;
  informationHeader_ = information;
  emit headerDataChanged(Qt::Horizontal, 0, 1);
}

void LogModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void LogModel::Append(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const int first = rowCount();
  // An empty batch returns earlier because beginInsertRows needs last >= first.
  beginInsertRows({}, first, first + static_cast<int>(lines.size()) - 1);
  for (const std::string& line : lines) rows_.push_back(SplitLogLine(line));
  endInsertRows();
}

int LogModel::rowCount(const QModelIndex& parent) const {
  // A flat table: no index has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 2;
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LogRow& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return Q(index.column() == 0 ? row.time : row.information);
    case Qt::ToolTipRole:
      // The tooltip gives the whole information text, which may be wider than its column.
      return index.column() == 1 ? Q(row.information) : QVariant();
    case Qt::BackgroundRole:
      return back_[static_cast<std::size_t>(KindIndex(row.kind))];
    case Qt::ForegroundRole:
      return text_[static_cast<std::size_t>(KindIndex(row.kind))];
    default:
      return {};
  }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Every section but 0 takes the information header.
  return section == 0 ? timeHeader_ : informationHeader_;
}

ThreadView::ThreadView(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
  connections_ = new QTreeWidget(this);
  connections_->setColumnCount(1);
  connections_->setRootIsDecorated(false);
  connections_->setUniformRowHeights(true);
  connections_->setHeaderLabels({Q(lang::kConnectionsHeader.builtIn)});
  logView_ = new QTreeView(this);
  logView_->setModel(&log_);
  logView_->setRootIsDecorated(false);
  logView_->setUniformRowHeights(true);
  logView_->setAlternatingRowColors(false);
  logView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  logView_->header()->setStretchLastSection(false);
  logView_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The viewport's resize events refit the information column.
  logView_->viewport()->installEventFilter(this);
  // The time column fits a 19-character timestamp in the view's font, plus 16 pixels.
  logView_->setColumnWidth(
      0, logView_->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16);
  addWidget(connections_);
  addWidget(logView_);
  // Extra width goes to the log, while the connection list keeps its size.
  setStretchFactor(0, 0);
  setStretchFactor(1, 1);
  setSizes({120, 600});

  connections_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(connections_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = connections_->itemAt(at);
    if (!item) return;
    QMenu* menu = ConnectionMenu(connections_->indexOfTopLevelItem(item));
    menu->exec(connections_->viewport()->mapToGlobal(at));
    // The menu is deleted with deleteLater once exec returns.
    menu->deleteLater();
  });
  connect(connections_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            // Ignored while the code itself changes rows or the selection; a selection by the user
            // is stored in the task, so showing the task again returns to that connection.
            if (rebuilding_ || !current || !task_) return;
            const int slot = current->data(0, Qt::UserRole).toInt();
            task_->shownConnection = slot;
            ShowSlot(slot);
          });
}

QMenu* ThreadView::ConnectionMenu(int row) {
  auto* menu = new QMenu(this);
  QAction* stop = menu->addAction(Q(GetLangString(lang::kStopConnection)));
  // A row outside rowSlots_ gives slot -1; with slot 0 or -1 no record is looked up, so the action
  // stays disabled.
  const int slot = row >= 0 && row < static_cast<int>(rowSlots_.size())
                       ? rowSlots_[static_cast<std::size_t>(row)]
                       : -1;
  std::shared_ptr<ConnectionRecord> connection;
  if (task_ && slot > 0) connection = task_->connections[static_cast<std::size_t>(slot)];
  stop->setEnabled(connection && connection->running.load() != 0);
  // The shared_ptr copy ties the action to the task shown when the menu was built, even if another
  // task is shown before it fires.
  const std::shared_ptr<Task> task = task_;
  connect(stop, &QAction::triggered, this, [this, task, slot] {
    if (task) emit stopConnectionRequested(task->id, slot);
  });
  return menu;
}

LogColors FitLogColors(const LogColors& configured, const QPalette& palette) {
  const QColor base = palette.color(QPalette::Active, QPalette::Base);
  // Lightness runs from 0 to 255, so 128 and above counts as a light palette.
  if (base.lightness() >= 128) return configured;
  const QColor text = palette.color(QPalette::Active, QPalette::Text);
  LogColors fitted;
  for (std::size_t i = 0; i < fitted.back.size(); ++i) {
    constexpr double kTint = 0.18;
    fitted.back[i] = MixColors(base, configured.back[i], kTint);
    fitted.text[i] = text;
  }
  return fitted;
}

void ThreadView::ReadColors(const Settings& settings) {
  // Ordered as the kinds '0' to '3': state, command, error, server.
  std::array<QColor, 4> back = {
      ColorFromOption(settings.GetOptionNumber(Option::kStateBackColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kCommandBackColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kErrorBackColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kServerBackColour))};
  std::array<QColor, 4> text = {
      ColorFromOption(settings.GetOptionNumber(Option::kStateTxtColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kCommandTxtColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kErrorTxtColour)),
      ColorFromOption(settings.GetOptionNumber(Option::kServerTxtColour))};
  // Fitted against the widget's palette as it is at this call.
  const LogColors fitted = FitLogColors({back, text}, palette());
  log_.SetColors(fitted.back, fitted.text);
}

void ThreadView::Relabel() {
  log_.SetHeaders(
      Q(GetLangString(lang::kLogTime.section, lang::kLogTime.key, lang::kNotFound)),
      Q(GetLangString(lang::kLogInformation.section, lang::kLogInformation.key, lang::kNotFound)));
  connections_->setHeaderLabels({Q(GetLangString(lang::kConnectionsHeader.section,
                                                 lang::kConnectionsHeader.key, lang::kNotFound))});
  for (int row = 0; row < connections_->topLevelItemCount(); ++row) {
    // Rows are numbered by position, not by slot.
    connections_->topLevelItem(row)->setText(0, ThreadRowText(row + 1));
  }
}

void ThreadView::ShowTask(const std::shared_ptr<Task>& task) {
  // A different task, null included, starts from scratch: no slot shown, no lines counted, the
  // widest line reset, and RebuildConnectionRows picks the slot. The same task only gets its shown
  // connection's new lines.
  if (task != task_) {
    task_ = task;
    shownSlot_ = -1;
    shownLines_ = 0;
    widestLine_ = 0;
    log_.Clear();
    RebuildConnectionRows();
    return;
  }
  if (task_) AppendNewLines();
}

std::shared_ptr<ConnectionRecord> ThreadView::ShownConnection() const {
  // Slot bounds are checked against kMaxSegments; an empty slot gives null too.
  if (!task_ || shownSlot_ < 0 || shownSlot_ >= kMaxSegments) return nullptr;
  return task_->connections[static_cast<std::size_t>(shownSlot_)];
}

void ThreadView::RebuildConnectionRows() {
  // Kept set through the row changes and RefreshConnections, so neither currentItemChanged nor
  // RefreshConnections' own row count check reacts to them.
  rebuilding_ = true;
  std::vector<int> found;
  if (task_) {
    // Only slots below the clamped split count that hold a record get a row; slots 0 and 2 give
    // rowSlots_ {0, 2}, shown as "Thread 1" and "Thread 2".
    const int split = std::clamp(task_->splitCount.load(), 0, kMaxSegments);
    for (int slot = 0; slot < split; ++slot) {
      if (task_->connections[static_cast<std::size_t>(slot)]) found.push_back(slot);
    }
  }
  if (found != rowSlots_) {
    // Rows are added or taken away at the end, so the selection of a kept row stays.
    while (connections_->topLevelItemCount() > static_cast<int>(found.size())) {
      delete connections_->takeTopLevelItem(connections_->topLevelItemCount() - 1);
    }
    for (int row = 0; row < static_cast<int>(found.size()); ++row) {
      QTreeWidgetItem* item = connections_->topLevelItem(row);
      if (!item) {
        item = new QTreeWidgetItem(connections_);
        item->setText(0, ThreadRowText(row + 1));
      }
      // Kept items are retagged with their new slot; their text stays because numbering follows
      // the row.
      item->setData(0, Qt::UserRole, found[static_cast<std::size_t>(row)]);
    }
    rowSlots_ = std::move(found);
  }
  RefreshConnections();
  rebuilding_ = false;

  if (!task_) {
    shownSlot_ = -1;
    log_.Clear();
    shownLines_ = 0;
    return;
  }
  const int wanted = task_->shownConnection;
  auto it = std::find(rowSlots_.begin(), rowSlots_.end(), wanted);
  // The task's stored slot if it has a row, else the first row, else -1 when there are no rows.
  const int row = it == rowSlots_.end() ? (rowSlots_.empty() ? -1 : 0)
                                        : static_cast<int>(it - rowSlots_.begin());
  // Set again so that this selection does not overwrite the task's stored slot with the fallback.
  rebuilding_ = true;
  connections_->setCurrentItem(row >= 0 ? connections_->topLevelItem(row) : nullptr);
  rebuilding_ = false;
  // Without rows the wanted slot is still recorded as shown, so LogLineAdded appends its lines
  // even before it gets a row.
  ShowSlot(row >= 0 ? rowSlots_[static_cast<std::size_t>(row)] : wanted);
}

void ThreadView::ShowSlot(int slot) {
  // A new slot refills the log from its first line; the same slot only appends.
  if (slot != shownSlot_) {
    shownSlot_ = slot;
    RefillLog();
  } else {
    AppendNewLines();
  }
}

void ThreadView::RefillLog() {
  log_.Clear();
  shownLines_ = 0;
  AppendNewLines();
}

void ThreadView::AppendNewLines() {
  std::shared_ptr<ConnectionRecord> c = ShownConnection();
  if (!c) return;
  const std::size_t size = c->log.Size();
  if (size < shownLines_) {
    // The log was cleared (a new start): show it again from its first line.
    log_.Clear();
    shownLines_ = 0;
  }
  if (size == shownLines_) return;
  // The lines from shownLines_ on are fetched and added, and shownLines_ grows by their count.
  std::vector<std::string> lines = c->log.Lines(shownLines_);
  shownLines_ += lines.size();
  log_.Append(lines);
  const QFontMetrics metrics = logView_->fontMetrics();
  // widestLine_ only grows while the task stays shown, across its connections too, and measures
  // only the information text.
  for (const std::string& line : lines) {
    widestLine_ =
        std::max(widestLine_, metrics.horizontalAdvance(Q(SplitLogLine(line).information)));
  }
  FitLogColumns();
  logView_->scrollToBottom();
}

void ThreadView::FitLogColumns() {
  // A 600-pixel viewport with a 150-pixel time column leaves 450; a widest line of 700 pixels
  // makes the column 716 and brings a horizontal scroll bar.
  const int room = logView_->viewport()->width() - logView_->columnWidth(0);
  logView_->setColumnWidth(1, std::max(room, widestLine_ + 16));
}

bool ThreadView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == logView_->viewport() && event->type() == QEvent::Resize) FitLogColumns();
  // The event is always passed on; the filter only watches.
  return QSplitter::eventFilter(watched, event);
}

void ThreadView::LogLineAdded(const std::shared_ptr<Task>& task,
                              const std::shared_ptr<ConnectionRecord>& connection) {
  // Lines of other tasks, or lines arriving while no task is shown, are ignored.
  if (!task_ || task != task_ || !connection) return;
  if (connection->index != shownSlot_) {
    // A connection the list does not show yet gets its row.
    if (std::find(rowSlots_.begin(), rowSlots_.end(), connection->index) == rowSlots_.end()) {
      RebuildConnectionRows();
    }
    return;
  }
  // A record that is no longer the one stored in the shown slot is ignored.
  if (ShownConnection() != connection) return;
  AppendNewLines();
}

void ThreadView::ConnectionsChanged(const std::shared_ptr<Task>& task) {
  // Both null also passes, and the rebuild then clears the view.
  if (task != task_) return;
  RebuildConnectionRows();
}

void ThreadView::RefreshConnections() {
  for (int row = 0; row < connections_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = connections_->topLevelItem(row);
    // Running wins over failed (status kFailed or kError); a missing record or a row past
    // rowSlots_ counts as ended.
    ConnectionLook look = ConnectionLook::kEnded;
    if (task_ && row < static_cast<int>(rowSlots_.size())) {
      const auto& c = task_->connections[static_cast<std::size_t>(rowSlots_[row])];
      if (c && c->running.load() != 0) {
        look = ConnectionLook::kRunning;
      } else if (c && (c->status.load() == ClientResult::kFailed ||
                       c->status.load() == ClientResult::kError)) {
        look = ConnectionLook::kFailed;
      }
    }
    const int lookValue = static_cast<int>(look);
    // The look is stored plus one, so an item with no data yet (0) always gets its first icon;
    // after that the icon is set only on a change.
    if (item->data(0, Qt::UserRole + 1).toInt() != lookValue + 1) {
      item->setData(0, Qt::UserRole + 1, lookValue + 1);
      item->setIcon(0, ConnectionIcon(look));
    }
  }
  if (task_) {
    // Rows follow the slots that have a connection.
    const int split = std::clamp(task_->splitCount.load(), 0, kMaxSegments);
    int present = 0;
    for (int slot = 0; slot < split; ++slot) {
      if (task_->connections[static_cast<std::size_t>(slot)]) ++present;
    }
    // Only the counts are compared; RebuildConnectionRows calls this with rebuilding_ set, which
    // stops a second rebuild.
    if (present != static_cast<int>(rowSlots_.size()) && !rebuilding_) RebuildConnectionRows();
  }
}

int ThreadView::ConnectionRows() const {
  return connections_->topLevelItemCount();
}

QString ThreadView::ConnectionRowText(int row) const {
  QTreeWidgetItem* item = connections_->topLevelItem(row);
  // An out-of-range row gives an empty text.
  return item ? item->text(0) : QString();
}

}  // namespace kestrix
