#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QSplitter>

#include <array>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QPalette;
class QTreeWidget;
class QTreeView;

namespace kestrix {

struct Task;
struct ConnectionRecord;
class Settings;

// One line of a connection log as the thread view shows it: the kind character, the 19
// characters of the time and the text from character 20 on.
struct LogRow {
  char kind = '0';
  std::string time;
  std::string information;
};
LogRow SplitLogLine(const std::string& line);

// The log list: "Time" and "Information", each line coloured by its kind.
class LogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit LogModel(QObject* parent = nullptr);

  // Colours per kind '0' to '3' (state, command, error, server): background and text.
  void SetColors(const std::array<QColor, 4>& back, const std::array<QColor, 4>& text);
  void SetHeaders(const QString& time, const QString& information);

  void Clear();
  void Append(const std::vector<std::string>& lines);
  const LogRow& At(int row) const { return rows_[static_cast<std::size_t>(row)]; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<LogRow> rows_;
  std::array<QColor, 4> back_;
  std::array<QColor, 4> text_;
  QString timeHeader_ = QStringLiteral("Time");
  QString informationHeader_ = QStringLiteral("Information");
};

// The thread view: the selected task's connections ("Thread 1", "Thread 2", ...) and the log
// of the shown one. Choosing a row stores it as the task's shown connection.
// The log's row colours as configured (light pastel rows on dark text by default), fitted to
// `palette`: unchanged on a light palette; on a dark one every background becomes the
// palette's base tinted with the configured colour and every text the palette's text colour,
// so that rows stay readable and keep their hue.
struct LogColors {
  std::array<QColor, 4> back;
  std::array<QColor, 4> text;
};
LogColors FitLogColors(const LogColors& configured, const QPalette& palette);

class ThreadView : public QSplitter {
  Q_OBJECT

 public:
  explicit ThreadView(QWidget* parent = nullptr);

  // Log colours from the settings ("state back colour" ...).
  void ReadColors(const Settings& settings);
  void Relabel();

  // The task whose connections are shown; null empties both lists.
  void ShowTask(const std::shared_ptr<Task>& task);
  std::shared_ptr<Task> ShownTask() const { return task_; }
  // A log line arrived for `connection` of `task`: the shown log grows by the new lines.
  void LogLineAdded(const std::shared_ptr<Task>& task,
                    const std::shared_ptr<ConnectionRecord>& connection);
  // The task's connections changed (started, or the file information arrived).
  void ConnectionsChanged(const std::shared_ptr<Task>& task);
  // Once a second: the connection rows' pictures follow their state.
  void RefreshConnections();

  int ConnectionRows() const;
  QString ConnectionRowText(int row) const;
  // The context menu of the connection rows for `row`: "Stop This Connection", enabled for a
  // running connection other than the first (the first one carries the task).
  QMenu* ConnectionMenu(int row);

 signals:
  // The user stopped one connection of `taskId`.
  void stopConnectionRequested(int32_t taskId, int slot);

 public:
  int ShownSlot() const { return shownSlot_; }
  LogModel& Log() { return log_; }

 private:
  void RebuildConnectionRows();
  void ShowSlot(int slot);
  void RefillLog();
  void AppendNewLines();
  std::shared_ptr<ConnectionRecord> ShownConnection() const;
  // The "Information" column fills the view, or is as wide as its longest line (a
  // certificate's fingerprint, an address) with a scroll bar, so that no line is cut.
  void FitLogColumns();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QTreeWidget* connections_;
  QTreeView* logView_;
  LogModel log_;
  std::shared_ptr<Task> task_;
  std::vector<int> rowSlots_;  // slot of each connection row
  int shownSlot_ = -1;
  std::size_t shownLines_ = 0;
  bool rebuilding_ = false;
  int widestLine_ = 0;  // pixels of the longest "Information" shown for this task
};

}  // namespace kestrix
