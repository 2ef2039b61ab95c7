// How the desktop views cope with a large download list: 5,000 tasks of which 100 run with
// 128 segments each, the selected one with 128 connections. Measures, on Qt's offscreen
// platform, the refill of the download list, the one-second pass with the row updates it
// causes and the repaint of the visible rows, the block map of a 4 GB file in 4 KB cells, and
// the thread view with 128 connections. Prints the median and the worst of each.
#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "engine/scheduler.h"
#include "platform/registry_store.h"
#include "ui/block_map.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/task_list_view.h"
#include "ui/thread_view.h"

using namespace kestrix;

namespace {

// Collects one timing in milliseconds per run; Print sorts them, takes the element at index size/2
// as the median (the 16th smallest of 30 runs) and the last as the worst.
struct Stats {
  std::vector<double> ms;
  void Add(double v) { ms.push_back(v); }
  void Print(const char* what) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.2f ms   worst %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
  }
};

// Converts the timer's nanoseconds to milliseconds, e.g. 2,500,000 ns gives 2.5 ms.
double Elapsed(QElapsedTimer& t) {
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is set before QApplication is built, because Qt picks it then; a platform already
  // given in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The profile lives in a temporary folder named after the pid and is removed at the end;
  // KESTRIX_HOME points the program at it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrix-ui-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("KESTRIX_HOME", dir.c_str(), 1);

  Settings settings;
  settings.SetOptionsPath(dir / "Option.xml");
  // The job limit is 100, the same as kRunning below.
  settings.SetOptionString(Option::kMaxJobs, "100");
  RegistryStore registry(dir / "registry.txt");
  QtMainLoop loop;
  EngineConfig config;
  config.profileDir = dir;
  // With the engine's own timer off, the one-second pass runs only when the loop below calls Pass;
  // the engine reads time from the local clock, which moves only by what the loop adds.
  config.startTimer = false;
  int64_t clock = 0;
  config.tickMs = [&clock] { return clock; };
  Engine engine(loop, settings, config);
  MainWindowParts parts;
  parts.engine = &engine;
  parts.settings = &settings;
  parts.registry = &registry;
  parts.loop = &loop;
  parts.profileDir = dir;
  parts.resourceDir = dir;
  parts.trayIcon = false;
  MainWindow window(parts);
  window.Start();
  window.resize(1280, 800);
  window.show();

  constexpr int kTasks = 5000;
  constexpr int kRunning = 100;
  // 4 GiB split into 128 equal segments of kSize / 128 = 33,554,432 bytes each.
  constexpr int64_t kSize = 4LL << 30;
  for (int i = 0; i < kTasks; ++i) {
    auto t = std::make_shared<Task>();
    t->id = 1000 + i;
    t->item = i;
    t->fileName = "file-" + std::to_string(i) + ".iso";
    t->url = "http://127.0.0.1/file-" + std::to_string(i) + ".iso";
    t->saveDir = "/tmp";
    t->category = -2;
    t->totalSize = kSize;
    t->state = i < kRunning ? kStateDownloading : kStateStopped;
    t->splitCount = 128;
    t->segments.SetCount(128);
    // Each segment's live position starts at its start, so no bytes count as downloaded yet.
    for (int s = 0; s < kMaxSegments; ++s) {
      t->segments.SetStart(s, kSize / 128 * s);
      t->segments.SetLive(s, kSize / 128 * s);
      t->segments.SetEnd(s, kSize / 128 * (s + 1));
    }
    engine.Tasks().Append(t);
  }
  // The selected task has 128 connections with a log each.
  const std::shared_ptr<Task> selected = engine.Tasks().At(0);
  // Each connection gets 20 log lines, so the thread view has text to lay out for every row.
  for (int s = 0; s < kMaxSegments; ++s) {
    auto c = std::make_shared<ConnectionRecord>();
    c->index = s;
    c->task = selected;
    c->running = 1;
    for (int line = 0; line < 20; ++line)
      c->log.Append(LogKind::ServerReply, "HTTP/1.1 206 Partial Content");
    selected->connections[s] = c;
  }

  TaskListView& list = window.TaskList();
  Stats refill;
  // One run is two refills with different arguments, plus processEvents so that queued work counts
  // toward the time.
  for (int run = 0; run < 5; ++run) {
    QElapsedTimer t;
    t.start();
    list.Refill(2);
    list.Refill(1);
    QApplication::processEvents();
    refill.Add(Elapsed(t));
  }
  list.SelectRow(0);

  Stats pass;
  Stats repaint;
  for (int second = 0; second < 30; ++second) {
    for (int i = 0; i < kRunning; ++i) {
      const auto& task = engine.Tasks().Tasks()[static_cast<std::size_t>(i)];
      // Each running task gains 40000 + i bytes per segment per second, so the rows differ from
      // one another and change on every pass.
      task->segments.Edit([i](SegmentLayout& l) {
        for (auto& live : l.live) live += 40000 + i;
      });
    }
    // The engine's clock moves 1001 ms per iteration, one second plus one millisecond, before the
    // pass is timed.
    clock += 1001;
    QElapsedTimer t;
    t.start();
    engine.GetScheduler().Pass();
    pass.Add(Elapsed(t));
    t.restart();
    list.viewport()->repaint();
    window.Threads().repaint();
    repaint.Add(Elapsed(t));
  }

  BlockMapView& map = window.BlockMap();
  // Tab index 1 is shown while the block map is measured; index 0 is shown again for the thread
  // view.
  window.LowerTabs().setCurrentIndex(1);
  // The label printed below counts 4 GB / 4 KB = 1,048,576 cells.
  map.Configure(4, 0xC6C3C6, {});
  Stats blocks;
  for (int run = 0; run < 50; ++run) {
    BlockMapSnapshot snapshot;
    snapshot.taskId = selected->id;
    snapshot.totalSize = kSize;
    snapshot.segmentCount = 128;
    for (int s = 0; s < kMaxSegments; ++s) {
      // Each run moves every live position a further 8192 bytes, so no snapshot equals the one
      // before.
      snapshot.livePositions[s] = selected->segments.Live(s) + run * 8192;
      snapshot.segmentEnds[s] = selected->segments.End(s);
    }
    QElapsedTimer t;
    t.start();
    map.SetSnapshot(snapshot);
    map.viewport()->repaint();
    blocks.Add(Elapsed(t));
  }

  window.LowerTabs().setCurrentIndex(0);
  Stats threads;
  for (int run = 0; run < 30; ++run) {
    QElapsedTimer t;
    t.start();
    // Clearing the task first makes every run build the thread view again from nothing before the
    // 128 log lines are added.
    window.Threads().ShowTask(nullptr);
    window.Threads().ShowTask(selected);
    for (int s = 0; s < kMaxSegments; ++s) {
      selected->connections[s]->log.Append(LogKind::State, "Start receiving data!");
      window.Threads().LogLineAdded(selected, selected->connections[s]);
    }
    window.Threads().repaint();
    threads.Add(Elapsed(t));
  }

  std::printf("%d tasks, %d running with 128 segments, 128 connections on the selected one\n",
              kTasks, kRunning);
  refill.Print("refill of the download list");
  pass.Print("one-second pass (100 running rows updated)");
  repaint.Print("repaint of the list and the thread view");
  blocks.Print("block map: 1,048,576 cells, snapshot+paint");
  threads.Print("thread view: 128 connections, one line each");

  // The window is closed before its profile folder is deleted.
  window.QuitWithoutAsking();
  std::filesystem::remove_all(dir);
  return 0;
}
