/*
 * Turns a download snapshot into a strip of cells and paints it as a scrollable grid.
 * ComputeBlockCells maps byte ranges to pending, active or fetched cells; BlockMapView keeps the
 * last snapshot and its cells, and recomputes them when the snapshot or the cell size changes. The
 * vertical scroll bar counts rows, not pixels, and paintEvent draws only the rows that cross the
 * damaged rectangle. Colours are fitted to the palette again whenever it changes.
 */
#include "ui/block_map.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

#include "ui/icons.h"

namespace kestrix {

// For example, 64 gives 65536 bytes per cell, and 0 or a negative value falls back to 4096.
int64_t BlockCellBytes(int32_t blockSizeKb) {
  return blockSizeKb < 1 ? 4096 : static_cast<int64_t>(blockSizeKb) * 1024;
}

std::vector<BlockCell> ComputeBlockCells(const BlockMapSnapshot& snapshot, int64_t cellBytes) {
  const int64_t total = snapshot.totalSize;
  const int32_t count = snapshot.segmentCount;
  if (total <= 0 || count < 1 || count > kMaxSegments || cellBytes <= 0) return {};

  // Live positions and ends are copied and sorted separately, so they are paired by rank. A live
  // position past its end is first clamped to that end.
  std::array<int64_t, kMaxSegments> live{};
  std::array<int64_t, kMaxSegments> ends{};
  for (int i = 0; i < count; ++i) {
    ends[i] = snapshot.segmentEnds[i];
    live[i] = std::min(snapshot.livePositions[i], ends[i]);
  }
  std::sort(live.begin(), live.begin() + count);
  std::sort(ends.begin(), ends.begin() + count);

  // Rounds up so a partial last cell still counts: a total of 10000 with 4096-byte cells gives 3
  // cells.
  const int64_t cellCount = (total + cellBytes - 1) / cellBytes;
  // Every cell starts as fetched; the loops below only overwrite the ranges that are pending or
  // being written.
  std::vector<BlockCell> cells(static_cast<std::size_t>(cellCount), BlockCell::kFetched);
  auto cellOf = [&](int64_t position) {
    // Clamps to cellCount rather than cellCount-1, so that a position at or past the end yields an
    // empty range in fill.
    return std::clamp<int64_t>(position / cellBytes, 0, cellCount);
  };
  auto fill = [&](int64_t from, int64_t to, BlockCell what) {
    from = std::clamp<int64_t>(from, 0, cellCount);
    to = std::clamp<int64_t>(to, 0, cellCount);
    for (int64_t c = from; c < to; ++c) cells[static_cast<std::size_t>(c)] = what;
  };

  // A segment's end is exclusive: the cell holding its last byte is still its own. Counting
  // the end's cell as the first cell after it would show the partial last cell of a file as
  // fetched while its bytes are still to come.
  auto cellAfter = [&](int64_t end) {
    return std::clamp<int64_t>((end + cellBytes - 1) / cellBytes, 0, cellCount);
  };
  fill(0, cellOf(live[0]), BlockCell::kFetched);
  // Worked case: total 10000, cell 4096, one segment with live 5000 and end 10000. Cell 0 stays
  // fetched, cells 1..2 become pending, and the second loop marks cell 1 active, giving fetched,
  // active, pending.
  for (int j = 0; j < count; ++j) {
    if (live[j] < ends[j]) fill(cellOf(live[j]), cellAfter(ends[j]), BlockCell::kPending);
    const int64_t next = j + 1 < count ? cellOf(live[j + 1]) : cellCount;
    fill(cellAfter(ends[j]), next, BlockCell::kFetched);
  }
  for (int j = 0; j < count; ++j) {
    // A segment whose live position has reached its end has no cell being written, so none is
    // marked active.
    if (live[j] == ends[j]) continue;
    const int64_t c = cellOf(live[j]);
    if (c < cellCount) cells[static_cast<std::size_t>(c)] = BlockCell::kActive;
  }
  return cells;
}

BlockColors FitBlockColors(const QColor& configuredBack, const QPalette& palette) {
  BlockColors colors{configuredBack, QColor(0xfa, 0xfa, 0xfa), QColor(0x9a, 0x9a, 0x9a)};
  const QColor base = palette.color(QPalette::Active, QPalette::Base);
  // Lightness runs 0..255, so a base at 128 or above counts as light and keeps the fixed
  // near-white pending colours.
  if (base.lightness() >= 128) return colors;
  constexpr double kTint = 0.18;
  colors.back = MixColors(base, configuredBack, kTint);
  const QColor text = palette.color(QPalette::Active, QPalette::Text);
  colors.pending = MixColors(base, text, 0.25);
  colors.pendingEdge = MixColors(base, text, 0.45);
  return colors;
}

BlockMapView::BlockMapView(QWidget* parent) : QAbstractScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The scroll value is a row index, so one step moves one row.
  verticalScrollBar()->setSingleStep(1);
  configuredBack_ = ColorFromOption(0xC6C3C6);
  colors_ = FitBlockColors(configuredBack_, palette());
}

void BlockMapView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  // A theme switch between light and dark re-runs the colour fitting, so the background and
  // pending cells follow the new base.
  if (event->type() == QEvent::PaletteChange) {
    colors_ = FitBlockColors(configuredBack_, palette());
    viewport()->update();
  }
}

void BlockMapView::Configure(int32_t blockSizeKb, int32_t backColor, const QString& imageFile) {
  cellBytes_ = BlockCellBytes(blockSizeKb);
  configuredBack_ = ColorFromOption(backColor);
  colors_ = FitBlockColors(configuredBack_, palette());
  haveImages_ = false;
  if (!imageFile.isEmpty()) {
    QPixmap strip(imageFile);
    // The strip must hold at least three cells side by side, 30 x 11 pixels; a smaller or
    // unreadable picture leaves the built-in look in use.
    if (strip.width() >= 3 * kBlockCellWidth && strip.height() >= kBlockCellHeight) {
      for (int i = 0; i < 3; ++i) {
        images_[i] = strip.copy(i * kBlockCellWidth, 0, kBlockCellWidth, kBlockCellHeight);
      }
      haveImages_ = true;
    }
  }
  // A new cell size changes the cell count, so the stored snapshot is recomputed and the row range
  // reset.
  cells_ = ComputeBlockCells(snapshot_, cellBytes_);
  UpdateScrollBar();
  viewport()->update();
}

void BlockMapView::SetSnapshot(const BlockMapSnapshot& snapshot) {
  std::vector<BlockCell> cells = ComputeBlockCells(snapshot, cellBytes_);
  // The scroll range depends only on the cell count, and a repaint is needed only when some cell
  // changed, so an unchanged snapshot costs no redraw.
  const bool sameSize = cells.size() == cells_.size();
  const bool changed = cells != cells_;
  snapshot_ = snapshot;
  cells_ = std::move(cells);
  if (!sameSize) UpdateScrollBar();
  if (changed) viewport()->update();
}

void BlockMapView::Clear() {
  snapshot_ = BlockMapSnapshot{};
  cells_.clear();
  UpdateScrollBar();
  viewport()->update();
}

int BlockMapView::CellsPerRow() const {
  // At least one cell per row, so a viewport narrower than one cell still yields rows; a width of
  // 105 gives 10.
  return std::max(1, viewport()->width() / kBlockCellWidth);
}

int BlockMapView::RowCount() const {
  const int perRow = CellsPerRow();
  // Rounds up: 25 cells at 10 per row give 3 rows.
  return static_cast<int>((static_cast<int64_t>(cells_.size()) + perRow - 1) / perRow);
}

void BlockMapView::UpdateScrollBar() {
  const int visibleRows = std::max(1, viewport()->height() / kBlockCellHeight);
  verticalScrollBar()->setPageStep(visibleRows);
  // The maximum is the first row that still fills the view: 25 rows with 10 visible give a range
  // of 0..15.
  verticalScrollBar()->setRange(0, std::max(0, RowCount() - visibleRows));
}

void BlockMapView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBar();
}

void BlockMapView::DrawCell(QPainter& p, int x, int y, BlockCell cell) const {
  if (haveImages_) {
    // The picture order pending, active, fetched matches the enum values 0, 1, 2 used as the
    // index.
    p.drawPixmap(x, y, images_[static_cast<int>(cell)]);
    return;
  }
  // Built-in look: a raised tile, white when pending, blue when fetched, green with a dark
  // edge where a connection writes.
  const QRect r(x + 1, y + 1, kBlockCellWidth - 2, kBlockCellHeight - 2);
  switch (cell) {
    case BlockCell::kPending:
      p.fillRect(r, colors_.pending);
      p.setPen(colors_.pendingEdge);
      break;
    case BlockCell::kFetched:
      p.fillRect(r, QColor(0x2f, 0x6f, 0xd0));
      p.setPen(QColor(0x1d, 0x46, 0x86));
      break;
    case BlockCell::kActive:
      p.fillRect(r, QColor(0x3c, 0xc8, 0x50));
      p.setPen(QColor(0x14, 0x64, 0x1e));
      break;
  }
  // Shrinking by one pixel keeps the one-pixel outline inside r, leaving a one-pixel gap to the
  // next cell.
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

void BlockMapView::paintEvent(QPaintEvent* event) {
  QPainter p(viewport());
  p.fillRect(event->rect(), colors_.back);
  lastPaintedRows_ = 0;
  if (cells_.empty()) return;
  const int perRow = CellsPerRow();
  // Rows are computed from the damaged rectangle plus the scroll row, so a partial update draws
  // only the rows it touches.
  const int firstRow = verticalScrollBar()->value() + event->rect().top() / kBlockCellHeight;
  const int lastRow = verticalScrollBar()->value() + event->rect().bottom() / kBlockCellHeight;
  const int rows = RowCount();
  for (int row = firstRow; row <= lastRow && row < rows; ++row) {
    const int y = (row - verticalScrollBar()->value()) * kBlockCellHeight;
    const int64_t first = static_cast<int64_t>(row) * perRow;
    for (int col = 0; col < perRow; ++col) {
      const int64_t c = first + col;
      // The last row may be partly filled; drawing stops at the final cell.
      if (c >= static_cast<int64_t>(cells_.size())) break;
      DrawCell(p, col * kBlockCellWidth, y, cells_[static_cast<std::size_t>(c)]);
    }
    ++lastPaintedRows_;
  }
}

}  // namespace kestrix
