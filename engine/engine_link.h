#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/main_loop.h"
#include "core/task_events.h"

namespace kestrix {

class Engine;

// The bridge from worker threads to the engine on its main thread. Workers hold it by shared
// ownership; Close cuts it, after which nothing a late worker sends reaches the engine. It is
// also the MainLoop the protocol clients post their log notifications to.
class EngineLink final : public TaskEventSink,
                         public MainLoop,
                         public std::enable_shared_from_this<EngineLink> {
 public:
  EngineLink(MainLoop& loop, Engine& engine) : loop_(&loop), engine_(&engine) {}

  // Main thread. No call reaches the engine afterwards; queued ones are dropped when they run.
  void Close() {
    std::lock_guard lock(mutex_);
    engine_.store(nullptr);
  }

  // ---- MainLoop -------------------------------------------------------------------------
  void send(Task fn) override {
    std::unique_lock lock(mutex_);
    if (!engine_.load()) return;
    if (loop_->isMainThread()) {
      lock.unlock();
      fn();
      return;
    }
    // The promise travels with the queued call: when the loop drops the call without running
    // it, the broken promise still releases this thread.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    loop_->post([self = shared_from_this(), fn = std::move(fn), done] {
      if (self->engine_.load()) fn();
      done->set_value();
    });
    lock.unlock();
    future.wait();
  }

  void post(Task fn) override {
    std::lock_guard lock(mutex_);
    if (!engine_.load()) return;
    loop_->post([self = shared_from_this(), fn = std::move(fn)] {
      if (self->engine_.load()) fn();
    });
  }

  int timer(std::chrono::milliseconds, Task) override { return 0; }
  void cancelTimer(int) override {}
  bool isMainThread() const override {
    std::lock_guard lock(mutex_);
    return engine_.load() && loop_->isMainThread();
  }
  void processPending(std::chrono::milliseconds wait) override {
    std::this_thread::sleep_for(wait);
  }

  // ---- TaskEventSink --------------------------------------------------------------------
  void PostLogLine(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendLogLine(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) override;
  void SendFileInfo(const FileInfoNotice& notice) override;
  void SendRestart(const std::shared_ptr<ConnectionRecord>& connection) override;
  void PostConnectionEnded(const std::shared_ptr<ConnectionRecord>& connection) override;

  // The engine, on the main thread while the link is open.
  Engine* Target() const { return engine_.load(); }

 private:
  mutable std::mutex mutex_;
  MainLoop* loop_;
  std::atomic<Engine*> engine_;
};

}  // namespace kestrix
