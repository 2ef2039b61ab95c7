#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QPalette>
#include <QPixmap>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace kestrix {

// What one cell of the block map shows.
enum class BlockCell : uint8_t { kPending, kActive, kFetched };

inline constexpr int kBlockCellWidth = 10;
inline constexpr int kBlockCellHeight = 11;

// Bytes per cell: "Block Size" KB, or 4096 when that is below 1.
int64_t BlockCellBytes(int32_t blockSizeKb);

// The cells of a snapshot, one per `cellBytes` of the file (the last one may be partial):
// the fetched parts before and between the segments, each segment's pending rest, and the
// cell each unfinished connection is writing as active. Empty for a task without a size or
// with a segment count outside 1..128 (only the background is drawn).
std::vector<BlockCell> ComputeBlockCells(const BlockMapSnapshot& snapshot, int64_t cellBytes);

// The colours the built-in look draws with. On a light palette the configured "Block back
// color" as it is; on a dark one the palette's base tinted with it, and pending cells a shade
// above the base instead of white, so that the map does not glare in a dark window.
struct BlockColors {
  QColor back;
  QColor pending;
  QColor pendingEdge;
};
BlockColors FitBlockColors(const QColor& configuredBack, const QPalette& palette);

// The block map: the selected task's file as rows of 10 x 11 pixel cells over the "Block back
// color" background, scrolled vertically by rows; only the rows in sight are drawn.
class BlockMapView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit BlockMapView(QWidget* parent = nullptr);

  // "Block Size" (KB), "Block back color" (0x00BBGGRR) and "Block Image File Name" (a picture
  // of three 10 x 11 cells side by side: pending, active, fetched; empty for the built-in look).
  void Configure(int32_t blockSizeKb, int32_t backColor, const QString& imageFile);
  void SetSnapshot(const BlockMapSnapshot& snapshot);
  void Clear();

  const std::vector<BlockCell>& Cells() const { return cells_; }
  int CellsPerRow() const;
  int RowCount() const;
  // Rows drawn by the last paint (for tests and the benchmark).
  int LastPaintedRows() const { return lastPaintedRows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateScrollBar();
  void DrawCell(QPainter& p, int x, int y, BlockCell cell) const;

  int64_t cellBytes_ = 4096;
  QColor configuredBack_;
  BlockColors colors_;
  std::array<QPixmap, 3> images_;
  bool haveImages_ = false;
  BlockMapSnapshot snapshot_;
  std::vector<BlockCell> cells_;
  int lastPaintedRows_ = 0;
};

}  // namespace kestrix
