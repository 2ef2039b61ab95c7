// The main window's views on Qt's offscreen platform: cell texts, row updates, queue moves,
// the block map's cells, the thread view's log, drops, relabelling and closing.
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/handover.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "core/connection_record.h"
#include "core/new_task.h"
#include "core/settings.h"
#include "core/size_units.h"
#include "core/task.h"
#include "engine/engine.h"
#include "net/speed_limiter.h"
#include "platform/registry_store.h"
#include "support/sandbox.h"
#include "ui/block_map.h"
#include "ui/category_view.h"
#include "ui/commands.h"
#include "ui/dialogs/link_list_dialog.h"
#include "ui/drop_zone.h"
#include "ui/main_window.h"
#include "ui/main_window_fixture.h"
#include "ui/qt_main_loop.h"
#include "ui/speed_graph.h"
#include "ui/task_table_model.h"
#include "ui/task_texts.h"
#include "ui/thread_view.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::WriteFile;

// ---- the Qt main loop -----------------------------------------------------------------------

TEST(QtMainLoop, SendsRunOnTheMainThreadAndWaitsServeThem) {
  // The test body runs on the thread that created the suite's QApplication, so the loop sees it as
  // the main thread and the worker below as not.
  QtMainLoop loop;
  EXPECT_TRUE(loop.isMainThread());
  std::thread::id ranOn;
  bool ran = false;
  // A worker's send waits until the main thread ran it; the main thread, itself waiting for
  // the worker, serves it through processPending.
  std::thread worker([&] {
    EXPECT_FALSE(loop.isMainThread());
    loop.send([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  // The five-second deadline keeps a broken send from hanging the suite; without this polling the
  // worker's send would block for good and join would never return.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < end) {
    // Each call serves queued sends with a 5 ms wait, so the flag is checked again after each
    // short pass.
    loop.processPending(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_TRUE(ran);
  // The closure ran on this thread, not on the worker that sent it.
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A send on the main thread runs at once; a post runs in the event loop.
  int order = 0;
  loop.send([&] { order = 1; });
  EXPECT_EQ(order, 1);
  // post only queues the closure, so order stays 1 until processEvents runs the event loop once.
  loop.post([&] { order = 2; });
  EXPECT_EQ(order, 1);
  QApplication::processEvents();
  EXPECT_EQ(order, 2);

  // The timer calls until it is cancelled.
  int ticks = 0;
  // A 5 ms period polled with 10 ms event passes needs several passes for three ticks; the 5 s
  // bound guards against a timer that never fires.
  const int id = loop.timer(std::chrono::milliseconds(5), [&] { ++ticks; });
  const auto timerEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticks < 3 && std::chrono::steady_clock::now() < timerEnd) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_GE(ticks, 3);
  loop.cancelTimer(id);
  // Five further event passes after cancelTimer must add no tick.
  const int after = ticks;
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(ticks, after);
}

TEST(QtMainLoop, ALoopThatGoesAwayReleasesItsSenders) {
  auto loop = std::make_unique<QtMainLoop>();
  std::atomic<bool> returned{false};
  bool ran = false;
  std::thread worker([&] {
    loop->send([&] { ran = true; });
    returned = true;
  });
  while (loop->PendingCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  loop.reset();  // never served
  // join returns only because destroying the loop woke the blocked send; ran stays false because
  // the closure was dropped unrun.
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ran);
}

// ---- text formats ---------------------------------------------------------------------------

TEST(TaskTexts, SizesInHumanUnitsAndKb) {
  struct Case {
    int64_t bytes;
    bool inKb;
    const char* text;
  };
  // In human units, counts below 1024 show as whole bytes; fractions are cut, not rounded: 1234567
  // / 1048576 ≈ 1.177 shows as 1.17, and 2000000000000 / 2^40 ≈ 1.819 as 1.81.
  const Case cases[] = {
      {0, false, "0 B"},
      {999, false, "999 B"},
      {1023, false, "1023 B"},
      {1024, false, "1.00 KiB"},
      {524288, false, "512 KiB"},
      {209715200, false, "200 MiB"},
      {1048575, false, "1023 KiB"},  // rounded down, never "1.00 MiB" one byte short
      {1234567, false, "1.17 MiB"},
      {2000000000000LL, false, "1.81 TiB"},
      {-42, false, "0 B"},
      {512, true, "0.51KB"},
      {1024, true, "1.02KB"},
      {1025, true, "1KB"},
      {1048576, true, "1,024KB"},
      {1024LL * 1000 * 1001, true, "1,001,000KB"},
      {0, true, "0.00KB"},
  };
  // In the KB style, counts up to 1024 divide by 1000 with two decimals (512 gives 0.51, 1024
  // gives 1.02); larger ones divide by 1024 as a whole number with separators (1025 gives 1,
  // 1048576 gives 1,024, 1024·1000·1001 gives 1,001,000).
  for (const Case& c : cases) {
    EXPECT_EQ(SizeText(c.bytes, c.inKb), c.text) << c.bytes << (c.inKb ? " KB" : "");
  }
  // SpeedText appends "/s" to the same formats that SizeText produces.
  EXPECT_EQ(SpeedText(524288, false), "512 KiB/s");
  EXPECT_EQ(SpeedText(512, true), "0.51KB/s");
}

TEST(TaskTexts, ExactBytesForTooltips) {
  // Tooltip counts use the singular only for exactly 1, thousands separators from 1,000 on, and
  // clamp negatives to 0.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1,000 bytes"},
      {209715200, "209,715,200 bytes"},
      {-5, "0 bytes"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ExactBytesText(bytes), text) << bytes;
}

TEST(TaskTexts, TimeSpansAndDates) {
  // 3725 s is 1 h 2 min 5 s; hours do not wrap at 24, so 360000 s shows as 100 hours.
  EXPECT_EQ(TimeSpanText(3725), "01:02:05");
  EXPECT_EQ(TimeSpanText(0), "00:00:00");
  EXPECT_EQ(TimeSpanText(59), "00:00:59");
  EXPECT_EQ(TimeSpanText(360000), "100:00:00");
  EXPECT_EQ(TimeSpanText(-3), "00:00:00");
  // DateText reorders day/month/year into year-month-day and pads a one-digit month; text already
  // in that order passes unchanged, and empty stays empty.
  EXPECT_EQ(DateText("25/12/2003 10:20:30"), "2003-12-25 10:20:30");
  EXPECT_EQ(DateText("05/7/2004 08:00:01"), "2004-07-05 08:00:01");
  EXPECT_EQ(DateText("2026-12-12 16:20:00"), "2026-12-12 16:20:00");
  EXPECT_EQ(DateText(""), "");
}

// Every field gets a distinct value, so a cell that shows the wrong field is caught.
TaskRecord SampleTask() {
  TaskRecord t;
  t.id = 77;
  t.fileName = "file.iso";
  t.url = "http://127.0.0.1/file.iso";
  t.saveDir = "/tmp/x";
  t.comment = "note";
  t.referrer = "http://127.0.0.1/";
  t.category = -2;
  t.login = 1;
  t.userName = "u";
  t.password = "p";
  t.proxy = 3;
  t.item = 4;
  t.segmentCount = 5;
  t.state = kStateDownloading;
  return t;
}

TEST(TaskTexts, RowCellsOfTheDownloadListAndTheFinishedViews) {
  TaskRecord t = SampleTask();
  t.totalSize = 2000;
  t.doneSize = 1000;
  t.elapsedSeconds = 3725;
  t.secondsLeft = 61;
  t.speed = 1234567;
  t.startTime = "25/12/2003 10:20:30";
  t.completeTime = "2003-12-26 11:00:00";

  // The second argument picks the download-list layout over the finished views; the third picks
  // the KB style.
  TaskRowTexts row = TaskRowCells(t, true, false);
  EXPECT_EQ(row[kColumnImage], "");
  EXPECT_EQ(row[kColumnName], "file.iso");
  // 2000 / 1024 ≈ 1.953 shows as 1.95 KiB; 1000 done bytes stay below 1024 and show as bytes, and
  // 1000 of 2000 gives 50%.
  EXPECT_EQ(row[kColumnSize], "1.95 KiB");
  EXPECT_EQ(row[kColumnCompleted], "1000 B");
  EXPECT_EQ(row[kColumnPercent], "50%");
  EXPECT_EQ(row[kColumnElapsed], "01:02:05");
  EXPECT_EQ(row[kColumnLeft], "00:01:01");
  EXPECT_EQ(row[kColumnSpeed], "1.17 MiB/s");
  EXPECT_EQ(row[kColumnNum], "5");
  EXPECT_EQ(row[kColumnRetry], "0");
  EXPECT_EQ(row[kColumnCategory], "-2");
  EXPECT_EQ(row[kColumnLogin], "1");
  EXPECT_EQ(row[kColumnProxy], "3");
  EXPECT_EQ(row[kColumnItem], "4");

  // In the finished layout the elapsed and left columns carry the start and completion dates, and
  // the speed column is an average of done bytes over elapsed seconds.
  row = TaskRowCells(t, false, false);
  EXPECT_EQ(row[kColumnElapsed], "2003-12-25 10:20:30");
  EXPECT_EQ(row[kColumnLeft], "2003-12-26 11:00:00");
  EXPECT_EQ(row[kColumnSpeed], "0 B/s") << "1000 bytes in 3725 seconds";
  t.elapsedSeconds = 0;
  EXPECT_EQ(TaskRowCells(t, false, false)[kColumnSpeed], "1000 B/s") << "no time counts as 1 s";
  EXPECT_EQ(TaskRowCells(t, false, true)[kColumnSpeed], "1.00KB/s") << "up to 1024 bytes: /1000";

  // Unknown sizes: blanks for a size of 0, "??%" for a size that cannot be known.
  t.totalSize = 0;
  t.doneSize = 0;
  row = TaskRowCells(t, true, false);
  // A size of 0 yields blanks, two spaces for the size and one for the others, rather than 0 B or
  // 0%.
  EXPECT_EQ(row[kColumnSize], "  ");
  EXPECT_EQ(row[kColumnCompleted], " ");
  EXPECT_EQ(row[kColumnPercent], " ");
  t.sizeUnknown = 1;
  EXPECT_EQ(TaskRowCells(t, true, false)[kColumnPercent], "??%");
}

TEST(TaskTexts, SpeedAndTimeLeftOnlyWhileATaskRuns) {
  struct Case {
    const char* name;
    int32_t state;
    int32_t speed;
    int64_t total;
    int32_t sizeUnknown;
    const char* speedText;
    const char* leftText;
  };
  // Only kStateDownloading shows speed and time left; stopped, queued and failed tasks get empty
  // cells whatever speed is stored. While running, time left is empty when no speed was measured
  // or the size is unknown.
  const Case cases[] = {
      {"running with an estimate", kStateDownloading, 524288, 1000000000, 0, "512 KiB/s",
       "00:01:01"},
      {"running, nothing measured yet", kStateDownloading, 0, 1000000000, 0, "0 B/s", ""},
      {"running, size unknown", kStateDownloading, 2048, 0, 1, "2.00 KiB/s", ""},
      {"stopped with a speed left over", kStateStopped, 524288, 1000000000, 0, "", ""},
      {"queued", kStateQueued, 0, 1000000000, 0, "", ""},
      {"failed", kStateFailed, 1000, 1000000000, 0, "", ""},
  };
  for (const Case& c : cases) {
    TaskRecord t = SampleTask();
    t.state = c.state;
    t.speed = c.speed;
    t.totalSize = c.total;
    t.sizeUnknown = c.sizeUnknown;
    t.secondsLeft = 61;
    const TaskRowTexts row = TaskRowCells(t, true, false);
    EXPECT_EQ(row[kColumnSpeed], c.speedText) << c.name;
    EXPECT_EQ(row[kColumnLeft], c.leftText) << c.name;
    // RunningSpeedText and TimeLeftText must agree with the row cells, so both paths are checked
    // against one expected text.
    EXPECT_EQ(RunningSpeedText(t, false), c.speedText) << c.name;
    EXPECT_EQ(TimeLeftText(t), c.leftText) << c.name;
  }
}

TEST(TaskTableModel, UpdatesOnlyWhatChanged) {
  TaskTableModel model;
  model.SetView(1);
  TaskRecord t = SampleTask();
  t.totalSize = 1000;
  t.doneSize = 400;
  model.InsertRow(t);
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.Cell(0, kColumnPercent), "40%");

  // The spy counts dataChanged only from here on, so the insert above is not counted.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // UpdateRow returns true because a row shows this id, even when no cell changed.
  EXPECT_TRUE(model.UpdateRow(t));
  EXPECT_EQ(changed.count(), 0) << "nothing changed, nothing repaints";

  t.doneSize = 500;
  t.speed = 10;
  // Completed, percent and speed change together but arrive as a single dataChanged whose range
  // runs from the completed cell to the speed cell.
  EXPECT_TRUE(model.UpdateRow(t));
  ASSERT_EQ(changed.count(), 1);
  const QModelIndex from = changed[0][0].toModelIndex();
  const QModelIndex to = changed[0][1].toModelIndex();
  EXPECT_EQ(from.column(), kColumnCompleted);
  EXPECT_EQ(to.column(), kColumnSpeed);
  EXPECT_EQ(model.Cell(0, kColumnCompleted), "500 B");
  // The exact numbers are in the tooltips.
  EXPECT_EQ(model.data(model.index(0, kColumnSize), Qt::ToolTipRole).toString(), "1,000 bytes");
  EXPECT_EQ(model.data(model.index(0, kColumnCompleted), Qt::ToolTipRole).toString(), "500 bytes");
  EXPECT_EQ(model.data(model.index(0, kColumnSpeed), Qt::ToolTipRole).toString(), "10 bytes/s");

  // The completed cell never goes back; a percentage above 100 shows as 0.
  t.doneSize = 100;
  model.UpdateRow(t);
  EXPECT_EQ(model.Cell(0, kColumnCompleted), "500 B");
  // 1500 of 1000 bytes would be 150%.
  t.doneSize = 1500;
  model.UpdateRow(t);
  EXPECT_EQ(model.Cell(0, kColumnPercent), "0%");
  t.sizeUnknown = 1;
  model.UpdateRow(t);
  EXPECT_EQ(model.Cell(0, kColumnPercent), "??%");

  // Without a size only the image follows the state.
  TaskRecord fresh = SampleTask();
  fresh.id = 78;
  fresh.state = kStateQueued;
  model.InsertRow(fresh);
  fresh.state = kStateStopped;
  fresh.speed = 99;
  model.UpdateRow(fresh);
  EXPECT_EQ(model.StateAt(1), kStateStopped);
  EXPECT_EQ(model.Cell(1, kColumnSpeed), "") << "a stopped task has no speed";
  // With no speed text there is no tooltip either: the tooltip role returns an invalid QVariant
  // rather than 0 bytes/s.
  EXPECT_FALSE(model.data(model.index(1, kColumnSpeed), Qt::ToolTipRole).isValid());

  // A running task that stops loses its speed and its time left at once.
  t.sizeUnknown = 0;
  t.speed = 2048;
  t.secondsLeft = 30;
  model.UpdateRow(t);
  EXPECT_EQ(model.Cell(0, kColumnSpeed), "2.00 KiB/s");
  EXPECT_EQ(model.Cell(0, kColumnLeft), "00:00:30");
  t.state = kStateStopped;
  model.UpdateRow(t);
  EXPECT_EQ(model.Cell(0, kColumnSpeed), "");
  EXPECT_EQ(model.Cell(0, kColumnLeft), "");

  TaskRecord other;
  other.id = 12345;
  EXPECT_FALSE(model.UpdateRow(other)) << "no row shows it";
}

// A failed task says why in its own column and in the tooltips of its image and its name.
TEST(TaskTableModel, ReasonOfAFailure) {
  TaskTableModel model;
  model.SetView(1);
  // The failure reason is one extra column after the shared task columns, at kReasonColumn.
  ASSERT_EQ(model.columnCount(), kTaskColumnCount + 1);
  EXPECT_EQ(model.headerData(TaskTableModel::kReasonColumn, Qt::Horizontal, Qt::DisplayRole),
            QStringLiteral("Reason"));
  TaskRecord t = SampleTask();
  t.state = kStateFailed;
  auto live = std::make_shared<Task>();
  live->id = t.id;
  live->extras[extra_name::kFailureReason] = "HTTP 404 Not Found";
  // The reason is read from the live Task's extras, not from the record, so the live object is
  // passed along with the row.
  model.InsertRow(t, live);
  const int reason = TaskTableModel::kReasonColumn;
  EXPECT_EQ(model.Cell(0, reason), "HTTP 404 Not Found");
  EXPECT_EQ(model.data(model.index(0, reason), Qt::DisplayRole).toString(), "HTTP 404 Not Found");
  EXPECT_EQ(model.data(model.index(0, kColumnImage), Qt::ToolTipRole).toString(),
            "HTTP 404 Not Found");
  // The name tooltip keeps its own text and gets the reason as a new last line.
  EXPECT_TRUE(model.data(model.index(0, kColumnName), Qt::ToolTipRole)
                  .toString()
                  .endsWith("\nHTTP 404 Not Found"));

  // Started again: the reason goes, and only the cells that changed repaint.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  t.state = kStateDownloading;
  live->extras.clear();
  EXPECT_TRUE(model.UpdateRow(t));
  EXPECT_EQ(model.Cell(0, reason), "");
  EXPECT_FALSE(model.data(model.index(0, kColumnImage), Qt::ToolTipRole).isValid());
  ASSERT_EQ(changed.count(), 1);
  // The changed range ends at the reason column, so the cleared reason is part of the one
  // emission.
  EXPECT_EQ(changed[0][1].toModelIndex().column(), reason);
}

TEST(TaskTableModel, FinishedViewsInsertAtTheTop) {
  TaskTableModel model;
  // View 2 inserts each row at row 0, so the later id 2 sits above id 1, and removing id 2 shifts
  // id 1 up to row 0.
  model.SetView(2);
  TaskRecord a = SampleTask();
  a.id = 1;
  TaskRecord b = SampleTask();
  b.id = 2;
  model.InsertRow(a);
  model.InsertRow(b);
  EXPECT_EQ(model.IdAt(0), 2);
  EXPECT_EQ(model.IdAt(1), 1);
  EXPECT_EQ(model.RowOf(1), 1);
  EXPECT_TRUE(model.RemoveTaskRow(2));
  EXPECT_EQ(model.RowOf(1), 0);
}

// ---- block map ------------------------------------------------------------------------------

BlockMapSnapshot HalfDone(int segments, int64_t segmentBytes) {
  // Every segment is segmentBytes long with its live position at half its length; segmentEnds and
  // livePositions are indexed per segment.
  BlockMapSnapshot s;
  s.totalSize = segments * segmentBytes;
  s.segmentCount = segments;
  for (int i = 0; i < segments; ++i) {
    s.segmentEnds[i] = (i + 1) * segmentBytes;
    s.livePositions[i] = i * segmentBytes + segmentBytes / 2;
  }
  return s;
}

// The cells as a string: F fetched, A active, P pending.
std::string Pattern(const std::vector<BlockCell>& cells) {
  std::string out;
  for (BlockCell c : cells) {
    out += c == BlockCell::kFetched ? 'F' : c == BlockCell::kActive ? 'A' : 'P';
  }
  return out;
}

TEST(BlockMapCells, FiveSegmentsHalfDone) {
  // The argument is a block size in KB: 4 gives 4 × 1024 = 4096 bytes a cell.
  const int64_t cell = BlockCellBytes(4);
  EXPECT_EQ(cell, 4096);
  // Each segment spans 10 cells with its live position 5 cells in: cells 0 to 4 are fetched, cell
  // 5 holds the live position and is active, cells 6 to 9 are pending, giving FFFFFAPPPP five
  // times.
  const std::vector<BlockCell> cells = ComputeBlockCells(HalfDone(5, 10 * cell), cell);
  const std::string run = "FFFFFAPPPP";
  EXPECT_EQ(Pattern(cells), run + run + run + run + run);

  // The segment ends arrive in any order; they are sorted before drawing.
  BlockMapSnapshot shuffled = HalfDone(5, 10 * cell);
  // Swapping entry 0 with entry 4 in both arrays keeps each live position paired with its own end,
  // so only the order changes.
  std::swap(shuffled.segmentEnds[0], shuffled.segmentEnds[4]);
  std::swap(shuffled.livePositions[0], shuffled.livePositions[4]);
  EXPECT_EQ(Pattern(ComputeBlockCells(shuffled, cell)), run + run + run + run + run);
}

TEST(BlockMapCells, EdgesOfTheSnapshot) {
  const int64_t cell = 4096;
  BlockMapSnapshot s = HalfDone(2, 4 * cell);
  // A live position past its end is lowered to the end: that segment is complete.
  s.livePositions[1] = s.segmentEnds[1] + 100;
  // Segment 0 has 4 cells with its live position 2 cells in, FFAP; segment 1, lowered to its end,
  // is all fetched.
  EXPECT_EQ(Pattern(ComputeBlockCells(s, cell)), "FFAPFFFF");
  // A partial last cell is a cell of its own, pending until its bytes come.
  BlockMapSnapshot odd = HalfDone(1, 3 * cell + 1);
  odd.livePositions[0] = 0;
  EXPECT_EQ(Pattern(ComputeBlockCells(odd, cell)), "APPP");
  odd.livePositions[0] = odd.totalSize;
  // A live position at totalSize marks all four cells fetched, the one-byte cell included.
  EXPECT_EQ(Pattern(ComputeBlockCells(odd, cell)), "FFFF");
  // Nothing but the background: no size, no segments, too many segments.
  for (int count : {0, 129, -1}) {
    BlockMapSnapshot bad = HalfDone(2, cell);
    bad.segmentCount = count;
    EXPECT_TRUE(ComputeBlockCells(bad, cell).empty()) << count;
  }
  BlockMapSnapshot empty = HalfDone(2, cell);
  empty.totalSize = 0;
  EXPECT_TRUE(ComputeBlockCells(empty, cell).empty());
  // "Block Size" below 1 means 4096 bytes.
  EXPECT_EQ(BlockCellBytes(0), 4096);
  EXPECT_EQ(BlockCellBytes(-3), 4096);
  EXPECT_EQ(BlockCellBytes(16), 16384);
}

TEST(BlockMapView, DrawsOnlyTheRowsInSight) {
  BlockMapView view;
  view.resize(200 + 30, 110);  // 20 cells a row (plus the scroll bar), 10 rows in sight
  // Configured with 1 here, the view cuts 1024-byte cells, as the comparison with
  // ComputeBlockCells below shows.
  view.Configure(1, 0xC6C3C6, {});
  view.show();
  const BlockMapSnapshot big = HalfDone(4, 1024 * 500);  // 2000 cells of 1 KB
  view.SetSnapshot(big);
  EXPECT_EQ(view.Cells(), ComputeBlockCells(big, 1024));
  EXPECT_GE(view.CellsPerRow(), 18);
  // grab renders the widget into a pixmap, which runs its paint code and records how many rows it
  // painted.
  view.grab();
  EXPECT_GT(view.LastPaintedRows(), 0);
  // At most the 10 rows in sight plus one partly shown are painted, out of about 100 rows (2000
  // cells at roughly 20 a row).
  EXPECT_LE(view.LastPaintedRows(), 11);
  EXPECT_GT(view.RowCount(), 50);
  view.Clear();
  view.grab();
  // After Clear there are no cells, so a repaint draws no row.
  EXPECT_EQ(view.LastPaintedRows(), 0);
}

// ---- thread view ----------------------------------------------------------------------------

TEST(ThreadView, SplitsLinesAndFollowsTheLog) {
  // A log line is one kind character, then a 19-character time, then the text, with no separators
  // between them.
  const LogRow row = SplitLogLine("22026-12-12 16:20:00Connect failed");
  EXPECT_EQ(row.kind, '2');
  EXPECT_EQ(row.time, "2026-12-12 16:20:00");
  EXPECT_EQ(row.information, "Connect failed");

  auto task = std::make_shared<Task>();
  task->id = 5;
  task->splitCount = 3;
  // Only slots 0 and 2 get a connection; slot 1 stays empty although splitCount is 3.
  for (int slot : {0, 2}) {
    auto c = std::make_shared<ConnectionRecord>();
    c->index = slot;
    c->task = task;
    task->connections[slot] = c;
  }
  task->shownConnection = 2;
  task->connections[2]->log.Append(FormatLogLine(LogKind::State, "2026-12-12 16:20:00", "one"));

  ThreadView view;
  view.ShowTask(task);
  ASSERT_EQ(view.ConnectionRows(), 2);
  // Rows are labelled by their position among present connections, so slot 2 shows as Thread 2.
  EXPECT_EQ(view.ConnectionRowText(0), "Thread 1");
  EXPECT_EQ(view.ConnectionRowText(1), "Thread 2");
  // The view opens on the task's shownConnection and loads its one existing log line.
  EXPECT_EQ(view.ShownSlot(), 2);
  EXPECT_EQ(view.Log().rowCount(), 1);

  // New lines of the shown connection are added; another connection's lines are not.
  auto& shown = task->connections[2];
  shown->log.Append(FormatLogLine(LogKind::CommandSent, "2026-12-12 16:20:01", "GET /"));
  shown->log.Append(FormatLogLine(LogKind::ServerReply, "2026-12-12 16:20:02", "HTTP/1.1 206"));
  // LogLineAdded appends only the lines the view has not yet shown, two here.
  view.LogLineAdded(task, shown);
  ASSERT_EQ(view.Log().rowCount(), 3);
  EXPECT_EQ(view.Log().At(2).kind, '3');
  EXPECT_EQ(view.Log().At(1).information, "GET /");
  task->connections[0]->log.Append(FormatLogLine(LogKind::Error, "2026-12-12 16:20:03", "x"));
  // Slot 0 is not the shown connection, so its line does not reach the log model.
  view.LogLineAdded(task, task->connections[0]);
  EXPECT_EQ(view.Log().rowCount(), 3);

  // A log that shrank (a new start) is shown again from its start.
  shown->log.Clear();
  shown->log.Append(FormatLogLine(LogKind::State, "2026-12-12 16:21:00", "again"));
  // The log now has fewer lines than the view showed, so the view drops its rows and reloads from
  // the first line.
  view.LogLineAdded(task, shown);
  ASSERT_EQ(view.Log().rowCount(), 1);
  EXPECT_EQ(view.Log().At(0).information, "again");

  // Colours by kind come from the settings.
  Settings settings;
  // Default settings supply the colours; column 1 of row 0, a State line, is checked.
  view.ReadColors(settings);
  const QModelIndex index = view.Log().index(0, 1);
  EXPECT_EQ(view.Log().data(index, Qt::BackgroundRole).value<QColor>(), QColor(0x9C, 0xFB, 0x9C));
  EXPECT_EQ(view.Log().data(index, Qt::ForegroundRole).value<QColor>(), QColor(0x00, 0x92, 0x00));

  // A null task clears both the connection list and the log.
  view.ShowTask(nullptr);
  EXPECT_EQ(view.ConnectionRows(), 0);
  EXPECT_EQ(view.Log().rowCount(), 0);
  // Task and connections hold each other; the engine breaks that when a task leaves its list,
  // here the test does, or LeakSanitizer reports them.
  for (auto& c : task->connections) c.reset();
}

// ---- drops ----------------------------------------------------------------------------------

TEST(DropZone, HtmlListsAndPlainText) {
  EXPECT_EQ(ParseDropZoneProgress("#50&#??&#100&"), (std::vector<int>{50, -1, 100}));
  EXPECT_TRUE(ParseDropZoneProgress("").empty());

  DropZone zone;
  QSignalSpy many(&zone, &DropZone::linksDropped);
  QSignalSpy one(&zone, &DropZone::linkDropped);

  QMimeData selection;
  // The SourceURL header line is the base address and the first signal argument; relative hrefs
  // resolve against it, a bare name into /page/, a leading slash to the host root.
  selection.setHtml(QStringLiteral(
      "Version:0.9\r\nSourceURL:http://127.0.0.1/page/index.html\r\n<html><body>"
      "<a href=\"a.zip\">first file</a> <a href=\"http://127.0.0.1/b.zip\">second</a>"
      " <a href=\"/c.zip\">third one</a></body></html>"));
  // An HTML selection emits linksDropped once with all links, not linkDropped per link.
  zone.TakeDrop(selection);
  ASSERT_EQ(many.count(), 1);
  EXPECT_EQ(many[0][0].toString(), "http://127.0.0.1/page/index.html");
  const auto links = many[0][1].value<std::vector<HarvestedLink>>();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].address, "http://127.0.0.1/page/a.zip");
  EXPECT_EQ(links[2].address, "http://127.0.0.1/c.zip");

  QMimeData link;
  // A single URL emits linkDropped instead.
  link.setUrls({QUrl(QStringLiteral("http://127.0.0.1/one.iso"))});
  zone.TakeDrop(link);
  ASSERT_EQ(one.count(), 1);
  EXPECT_EQ(one[0][0].toString(), "http://127.0.0.1/one.iso");

  QMimeData text;
  text.setText(QStringLiteral("ftp://127.0.0.1/pub/file.bin"));
  // Plain text holding one address takes the same path, with an empty second argument.
  zone.TakeDrop(text);
  ASSERT_EQ(one.count(), 2);
  EXPECT_EQ(one[1][0].toString(), "ftp://127.0.0.1/pub/file.bin");
  EXPECT_EQ(one[1][1].toString(), "");

  zone.SetTransparent(true);
  EXPECT_TRUE(zone.Transparent());
  // Transparent mode shrinks the zone to 36 × 32.
  EXPECT_EQ(zone.size(), QSize(36, 32));
  // The progress string is parsed as above and the text becomes the tooltip; empty strings and
  // false reset the tooltip to the program name.
  zone.SetProgress("#40&", "a->1.00M(40%)", true);
  EXPECT_EQ(zone.Progress(), (std::vector<int>{40}));
  EXPECT_EQ(zone.toolTip(), "a->1.00M(40%)");
  zone.SetProgress("", "", false);
  EXPECT_EQ(zone.toolTip(), "Kestrix");
}

// ---- the language keys of the windows -------------------------------------------------------

TEST(MainWindowTexts, EveryKeyIsInTheProgramsList) {
  // Each key the main window looks up must appear in the program-wide list with the same built-in
  // text; find_if compares section and key as std::string because the fields are C strings.
  std::set<std::pair<std::string, std::string>> listed;
  for (const LanguageKey& key : LanguageKeys()) listed.insert({key.section, key.key});
  for (const LanguageKey& key : MainWindowLanguageKeys()) {
    EXPECT_TRUE(listed.count({key.section, key.key}))
        << key.section << "/" << key.key << " is looked up but not listed";
    const auto it =
        std::find_if(LanguageKeys().begin(), LanguageKeys().end(), [&](const LanguageKey& k) {
          return std::string(k.section) == key.section && std::string(k.key) == key.key;
        });
    if (it != LanguageKeys().end()) {
      EXPECT_STREQ(it->builtIn, key.builtIn) << key.section << "/" << key.key;
    }
  }
  // The seven accelerators of the menu.
  std::set<std::string> accelerators;
  // Entries without an accelerator are skipped; the collected set must equal exactly the seven
  // listed.
  for (const MenuEntry& e : MainMenuTable()) {
    if (e.accelerator) accelerators.insert(e.accelerator);
  }
  EXPECT_EQ(accelerators, (std::set<std::string>{"F2", "Ctrl+Del", "Ctrl+F", "Del", "Enter",
                                                 "Ctrl+Enter", "Alt+Ctrl+O"}));
}

// ---- the main window with an engine ---------------------------------------------------------

TEST_F(MainWindowTest, RowMovesDecideWhichQueuedTaskStartsNext) {
  // The fixture's Max Jobs of 0 keeps all three tasks queued, so queue order alone decides what
  // starts next.
  MainWindow& w = Make();
  auto a = Add("a.bin");
  auto b = Add("b.bin");
  auto c = Add("c.bin");
  TaskListView& list = w.TaskList();
  ASSERT_EQ(list.Model().rowCount(), 3);
  for (const auto& t : {a, b, c}) ASSERT_EQ(t->state.load(), kStateQueued);
  // Before any move, the first task added is next.
  EXPECT_EQ(engine->Tasks().NextQueued(), a);

  // MoveRow reorders the engine's queue as well as the list, and leaves the moved row selected.
  list.MoveRow(2, 0);  // c to the top
  EXPECT_EQ(list.Model().IdAt(0), c->id);
  EXPECT_EQ(engine->Tasks().NextQueued(), c);
  EXPECT_EQ(list.SelectedIds(), std::vector<int32_t>{c->id});

  // "Move to &Bottom" on c, then b one up: b, a, c -> the queue starts with b.
  list.MoveToBottom();
  list.SelectRow(1);
  list.MoveUp();
  EXPECT_EQ(engine->Tasks().NextQueued(), b);
  std::vector<int32_t> order;
  for (int r = 0; r < 3; ++r) order.push_back(list.Model().IdAt(r));
  EXPECT_EQ(order, (std::vector<int32_t>{b->id, a->id, c->id}));

  // Every task's item is its row, in the list and in the database.
  for (int r = 0; r < 3; ++r) {
    TaskRecord stored;
    // ReadStoredTask reads the database copy, so this checks that the item number was written, not
    // only shown.
    ASSERT_TRUE(engine->ReadStoredTask(order[r], stored));
    EXPECT_EQ(stored.item, r);
    EXPECT_EQ(list.Model().Cell(r, kColumnItem), QString::number(r));
  }
  // "to" is clamped to the rows present.
  list.MoveRow(0, 99);
  // Row 0, b, goes to the last row, 2.
  EXPECT_EQ(list.Model().IdAt(2), b->id);

  // After a restart of the view the saved items give the same order.
  list.Refill(2);
  list.Refill(1);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(list.Model().IdAt(r), engine->Tasks().At(r)->id);
}

TEST_F(MainWindowTest, StopStartAndDeleteToTheRecycleBin) {
  MainWindow& w = Make();
  auto a = Add("a.bin");
  auto b = Add("b.bin");
  TaskListView& list = w.TaskList();
  // Both rows are selected, so StopSelected stops both tasks.
  list.SelectAllRows();
  list.StopSelected();
  EXPECT_EQ(a->state.load(), kStateStopped);
  EXPECT_EQ(list.Model().StateAt(0), kStateStopped);
  list.StartAll();  // Max Jobs 0: back into the queue
  EXPECT_EQ(b->state.load(), kStateQueued);

  list.SelectRow(0);
  // DeleteSelected removes row 0, task a, from the engine's live list but keeps its database
  // record with the deleted mark and its stopped state.
  list.DeleteSelected();
  EXPECT_EQ(list.Model().rowCount(), 1);
  EXPECT_EQ(engine->FindTask(a->id), nullptr);
  TaskRecord stored;
  ASSERT_TRUE(engine->ReadStoredTask(a->id, stored));
  EXPECT_EQ(stored.deletedMark, kDeletedMark);
  EXPECT_EQ(stored.state, kStateStopped);

  // The recycle bin shows it; from there it moves back into the download list.
  list.Refill(kCategoryDeleted);
  ASSERT_EQ(list.Model().rowCount(), 1);
  EXPECT_EQ(list.Model().IdAt(0), a->id);
  // Moving a to the download list takes it out of the recycle-bin view and back into the engine.
  list.MoveToNode({a->id}, kCategoryDownloadList);
  EXPECT_EQ(list.Model().rowCount(), 0);
  ASSERT_NE(engine->FindTask(a->id), nullptr);
  list.Refill(kCategoryDownloadList);
  // Refilled, the download list holds a and b again.
  EXPECT_EQ(list.Model().rowCount(), 2);
}

TEST_F(MainWindowTest, LimitModesShowInTheStatusBar) {
  // 50000 bytes a second: 50000 / 1024 ≈ 48.83, the status text expected below.
  settings.SetOptionNumber(Option::kBandLimitWidth, 50000);
  MainWindow& w = Make();
  w.RunCommand(command::kLimitFixed);
  // The fixed mode shows the slider, widens pane 1 to 80 and stores limit type 1; none hides the
  // slider, narrows the pane to 5 and stores 0.
  EXPECT_TRUE(w.LimitSliderShown());
  EXPECT_EQ(w.StatusPaneText(2), "48.83Kb/s");
  EXPECT_EQ(w.StatusPaneWidth(1), 80);
  EXPECT_TRUE(w.Action(command::kLimitFixed)->isChecked());
  EXPECT_EQ(settings.GetOptionNumber(Option::kLimitSpeedType), 1);
  w.RunCommand(command::kLimitNone);
  EXPECT_FALSE(w.LimitSliderShown());
  EXPECT_EQ(w.StatusPaneText(2), " ");
  EXPECT_EQ(w.StatusPaneWidth(1), 5);
  EXPECT_EQ(settings.GetOptionNumber(Option::kLimitSpeedType), 0);
}

TEST_F(MainWindowTest, EverySecondStartsANewLimiterBudget) {
  MainWindow& w = Make();
  w.RunCommand(command::kLimitFixed);
  SpeedLimiter& limiter = engine->Limiter();
  LimiterShare share;
  // Asks for the whole limit in one grant and records it as traffic, so the granted and traffic
  // counters are both non-zero before the pass.
  const int64_t granted = limiter.Allowance(limiter.Limit(), share);
  ASSERT_GT(granted, 0);
  limiter.AddTraffic(granted, share);
  ASSERT_GT(limiter.GrantedThisSecond(), 0);
  // The pass's end: the budget is spent no longer, and the second's bytes are drawn.
  engine->GetScheduler().Pass();
  EXPECT_EQ(limiter.GrantedThisSecond(), 0);
  EXPECT_EQ(limiter.Traffic(), 0);
  ASSERT_FALSE(w.Graph().Samples().empty());
  // The graph's newest sample is the traffic of the second just ended, which is the bytes granted
  // above.
  EXPECT_EQ(w.Graph().Samples().back(), granted);
  w.RunCommand(command::kLimitNone);
}

TEST_F(MainWindowTest, RelabelsFromTheLanguageFile) {
  // The remark after the semicolon is stripped from the menu text; aa.ini has no size header and
  // no second tab text, so those show Not found.
  WriteFile(Path("resources/language/aa.ini"),
            "[Info]\nLanguage=Alpha\n[Menu]\nM1000=&Alpha File ; a remark\n"
            "[MenuInfo]\n32773=Alpha prompt\n[ToolBtnName]\n32773=AlphaNew\n"
            "[TaskList]\nT1001=AlphaName\nT10050=AlphaElapsed\nT1012=AlphaSave\n"
            "[TabCtrl]\nT1001=AlphaThreads\nH1001=AlphaTime\n"
            "[Tray]\nQueue=alpha queued\nDownloading=alpha running\n");
  WriteFile(Path("resources/language/bb.ini"),
            "[Info]\nLanguage=Beta\n[Menu]\nM1000=&Beta File\n[TaskList]\nT1001=BetaName\n");
  settings.SetOptionString(Option::kDefaultLanguage, "aa.ini");
  MainWindow& w = Make();

  const auto header = [&](int column) {
    return w.TaskList().Model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  };
  // aa.ini, the stored default language, has id 11000; selecting 11001 below stores bb.ini.
  ASSERT_EQ(w.Languages().CurrentId(), 11000);
  EXPECT_EQ(w.menuBar()->actions()[0]->text(), "&Alpha File");
  EXPECT_EQ(w.Action(command::kNewTask)->statusTip(), "Alpha prompt");
  EXPECT_EQ(header(kColumnName), "AlphaName");
  EXPECT_EQ(header(kColumnElapsed), "AlphaElapsed");
  EXPECT_EQ(header(kColumnSaveTo), "AlphaSave");
  EXPECT_EQ(header(kColumnSize), "Not found") << "a key the file lacks";
  EXPECT_EQ(header(kColumnRefUrl), "Referrer") << "a later column keeps its text";
  EXPECT_EQ(w.LowerTabs().tabText(0), "AlphaThreads");
  EXPECT_EQ(w.LowerTabs().tabText(1), "Not found");
  // The tray words reach the scheduler's tooltip.
  Add("x.bin");
  engine->GetScheduler().Pass();
  EXPECT_EQ(engine->GetScheduler().LastTrayText(), "Kestrix - 1 alpha queued");

  // Another language relabels everything again and is stored.
  w.SelectLanguage(11001);
  EXPECT_EQ(w.menuBar()->actions()[0]->text(), "&Beta File");
  EXPECT_EQ(header(kColumnName), "BetaName");
  EXPECT_EQ(w.Action(command::kNewTask)->statusTip(), "Not found");
  EXPECT_EQ(settings.GetOptionString(Option::kDefaultLanguage), "bb.ini");

  // The finished views use the other variant of columns 5 to 7.
  w.Categories().SelectNumber(kCategoryDownloaded);
  // The downloaded view reads another key for this column; bb.ini lacks it, and aa.ini has only
  // T10050, so both languages give Not found.
  EXPECT_EQ(header(kColumnElapsed), "Not found");
  w.SelectLanguage(11000);
  EXPECT_EQ(header(kColumnElapsed), "Not found") << "T10051 is not in the file";
}

TEST_F(MainWindowTest, CloseAsksWhileTasksRun) {
  MainWindow& w = Make();
  auto a = Add("a.bin");
  a->state = kStateDownloading;  // as if it ran; it has no connection to stop
  answer = QMessageBox::No;
  // close() returns false when the question is answered No: the window stays open and the engine
  // keeps running.
  EXPECT_FALSE(w.close());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Some downloads are running. Exit anyway?");
  EXPECT_FALSE(w.Closed());
  EXPECT_TRUE(engine->IsOpen());

  answer = QMessageBox::Yes;
  // Yes lets the close go on and shuts the engine.
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(w.Closed());
  EXPECT_FALSE(engine->IsOpen());
  asked.clear();
  a->state = kStateStopped;
}

TEST_F(MainWindowTest, ADropOfThreeLinksOpensTheLinkListWithThreeRows) {
  DropZone zone;
  Make([&zone](MainWindowParts& parts) { parts.dropZone = &zone; });

  int rows = -1;
  // TakeDrop opens the link list modally and waits until it closes; this timer fires inside that
  // dialog's event loop, reads its row count and rejects it. If no dialog opens, rows stays -1.
  QTimer::singleShot(50, [&] {
    if (auto* dialog = qobject_cast<LinkListDialog*>(QApplication::activeModalWidget())) {
      rows = dialog->RowCount();
      dialog->reject();
    }
  });
  QMimeData selection;
  selection.setHtml(
      QStringLiteral("SourceURL:http://127.0.0.1/page/\r\n<a href=\"a.zip\">file a</a>"
                     "<a href=\"b.zip\">file b</a><a href=\"c.zip\">file c</a>"));
  zone.TakeDrop(selection);
  EXPECT_EQ(rows, 3);
  // The list went through the hand-over file, in the address-list layout.
  const std::optional<std::vector<std::string>> lines = ReadHandoverFile();
  ASSERT_TRUE(lines.has_value());
  // The file holds the page address first, then an address and a link text for each link.
  EXPECT_EQ(*lines,
            (std::vector<std::string>{"http://127.0.0.1/page/", "http://127.0.0.1/page/a.zip",
                                      "file a", "http://127.0.0.1/page/b.zip", "file b",
                                      "http://127.0.0.1/page/c.zip", "file c"}));
}

TEST_F(MainWindowTest, DownloadAgainAsksItsTwoPartQuestion) {
  TaskRecord finished;
  finished.id = 4242;
  finished.url = "http://127.0.0.1:9/done.bin";
  finished.fileName = "done.bin";
  finished.saveDir = Path("downloads").string();
  finished.category = kCategoryDownloaded;
  finished.state = kStateComplete;
  // Stored before Make, so the window opens with the finished task already in the downloaded view.
  StoreBeforeStart(finished);
  MainWindow& w = Make();
  w.Categories().SelectNumber(kCategoryDownloaded);
  TaskListView& list = w.TaskList();
  ASSERT_EQ(list.Model().rowCount(), 1);
  list.SelectRow(0);

  answer = QMessageBox::No;
  // No leaves both the row and the stored record in place.
  list.DownloadAgain();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Downloading again deletes what was downloaded.\nDo you want to go on?");
  EXPECT_EQ(list.Model().rowCount(), 1);

  answer = QMessageBox::Yes;
  // Yes deletes record 4242 and adds a fresh task for the same address.
  list.DownloadAgain();
  EXPECT_EQ(list.Model().rowCount(), 0);
  TaskRecord gone;
  EXPECT_FALSE(engine->ReadStoredTask(4242, gone));
  // A new task with a new id, unfinished again, in the download list.
  ASSERT_EQ(engine->Tasks().Size(), 1);
  const auto again = engine->Tasks().At(0);
  EXPECT_NE(again->id, 4242);
  EXPECT_EQ(again->url.str(), "http://127.0.0.1:9/done.bin");
  // The new task's category is the negated downloaded category.
  EXPECT_EQ(again->category, -kCategoryDownloaded);
}

TEST_F(MainWindowTest, ClipboardCatchesWantedAddressesOnly) {
  // The wanted extensions come from the registry and match regardless of case: .ZIP here matches
  // file.zip.
  registry->SetString(RegistryStore::kProgramKey, "File Type", ".ZIP;.ISO;");
  MainWindow& w = Make();
  // The dialog that opens is noted and closed again.
  auto watch = [&](const QString& text) {
    QString seen;
    // When a dialog opens, ClipboardChanged waits on it and this timer fires inside its event
    // loop, notes its class name and closes it.
    QTimer::singleShot(50, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        seen = QString::fromLatin1(modal->metaObject()->className());
        modal->close();
      }
    });
    w.ClipboardChanged(text);
    QApplication::processEvents();
    return seen;
  };
  // A wanted http address opens the new-task dialog.
  EXPECT_EQ(watch("http://127.0.0.1/file.zip"), "kestrix::NewTaskDialog");
  EXPECT_EQ(watch("mmsh://127.0.0.1/file.zip"), "") << "left to the browser side";
  // .txt is not among the wanted extensions.
  EXPECT_EQ(watch("http://127.0.0.1/file.txt"), "");
  // With clipboard monitoring off nothing opens, even for a wanted address; it is turned back on
  // for the last case.
  settings.SetOptionNumber(Option::kMonitorClipboard, 0);
  EXPECT_EQ(watch("http://127.0.0.1/file.zip"), "");
  settings.SetOptionNumber(Option::kMonitorClipboard, 1);
  // An address the database knows is not offered again.
  Add("known.iso");
  EXPECT_EQ(watch("http://127.0.0.1:9/known.iso"), "");
}

}  // namespace
}  // namespace kestrix
