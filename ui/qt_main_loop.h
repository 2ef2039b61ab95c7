#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/main_loop.h"

class QTimer;

namespace kestrix {

// The engine's main thread is the Qt GUI thread. Work from other threads goes into a queue of
// this loop, which the Qt event loop drains; while the main thread itself waits for workers
// (a stop), processPending drains the same queue directly, so a worker blocked in send is
// answered without running the rest of the event loop (no user input, no repaints, no
// re-entered commands). Functions still queued when the loop goes away are destroyed without
// running, which releases any sender waiting for them.
class QtMainLoop : public QObject, public MainLoop {
  Q_OBJECT

 public:
  // The calling thread becomes the main thread; it must be the thread of the QApplication.
  explicit QtMainLoop(QObject* parent = nullptr);
  ~QtMainLoop() override;

  void send(Task fn) override;
  void post(Task fn) override;
  int timer(std::chrono::milliseconds period, Task fn) override;
  void cancelTimer(int id) override;
  bool isMainThread() const override;
  void processPending(std::chrono::milliseconds wait) override;

  // Queued functions not yet run (for tests).
  std::size_t PendingCount() const;

 private:
  // Runs queued functions one by one until the queue is empty; re-entrant.
  void Drain();
  // Asks the Qt event loop to drain soon (at most one request outstanding).
  void ScheduleDrainLocked();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool drainScheduled_ = false;
  bool closing_ = false;
  std::map<int, QTimer*> timers_;
  int nextTimer_ = 1;
};

}  // namespace kestrix
