#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ui/task_texts.h"

namespace kestrix {

struct Task;
struct TaskRecord;

// The rows of the task list: per row the task's id, its state (the row image) and the twenty
// cell texts. The download list keeps the live record of each row; the finished views keep
// only what they show. Updates compare texts and report only the cells that changed, so a
// second's pass over thousands of rows repaints only what moved.
class TaskTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TaskTableModel(QObject* parent = nullptr);

  // The view number of the main window: 1 the download list, 3 the recycle bin, any other
  // number a category. Setting it empties the model.
  void SetView(int32_t viewNumber);
  int32_t View() const { return view_; }
  bool IsDownloadList() const { return view_ == 1; }
  void SetDisplayInKb(bool inKb) { inKb_ = inKb; }
  bool DisplayInKb() const { return inKb_; }
  void SetHeaders(const QStringList& headers);

  void Clear();
  // Adds a row with all its cells: at the end in the download list, at the top elsewhere.
  // `live` is the listed task (download list) or null. Returns the row.
  int InsertRow(const TaskRecord& task, std::shared_ptr<Task> live = nullptr);
  // The once-a-second refresh of a row (found by id): image, and when the size is known the
  // progress cells. False when no row shows the task.
  bool UpdateRow(const TaskRecord& task);
  // Rewrites every cell of the task's row (after properties or a comment changed).
  bool RewriteRow(const TaskRecord& task);
  bool RemoveTaskRow(int32_t id);
  // Moves the row `from` to `to` ("to" clamped to the rows present); returns the new row.
  int MoveRow(int from, int to);

  int RowOf(int32_t id) const;
  int32_t IdAt(int row) const;
  int32_t StateAt(int row) const;
  std::shared_ptr<Task> LiveAt(int row) const;
  QString Cell(int row, int column) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override;

  // After the twenty columns of the record: why a failed task failed (also the tooltip of its
  // row image and name).
  static constexpr int kReasonColumn = kTaskColumnCount;

  // The mime type of dragged task ids (a list of 32-bit ids).
  static constexpr const char* kTaskIdsMime = "application/x-kestrix-task-ids";

 private:
  struct Row {
    int32_t id = 0;
    int32_t state = 0;
    int64_t shownDone = 0;  // the number the "Completed" cell shows
    // The exact numbers behind the "Size" and "Speed" cells, for their tooltips.
    int64_t total = 0;
    int64_t speed = 0;
    std::array<QString, kTaskColumnCount> cells;
    std::shared_ptr<Task> live;
    QString reason;
  };

  void IndexRows() const;
  // Fills every cell and the numbers behind them.
  void WriteRow(Row& row, const TaskRecord& task) const;
  QVariant ToolTip(const Row& row, int column) const;
  // Takes the live task's failure reason into the row; true when it changed.
  static bool TakeReason(Row& row);
  void SetCell(Row& row, int column, const std::string& text, int& first, int& last);

  int32_t view_ = 1;
  bool inKb_ = false;
  QStringList headers_;
  std::vector<Row> rows_;
  mutable std::unordered_map<int32_t, int> rowOfId_;
  mutable bool indexValid_ = false;
};

}  // namespace kestrix
