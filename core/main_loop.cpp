/*
 * Implements an event loop owned by one thread. Other threads queue closures and timers under a
 * single mutex, and the owner drains the queue and fires due timers in runOnce. run, runUntil and
 * processPending are loops around runOnce with different stop conditions. The owner's thread id
 * decides whether send runs a closure at once or queues it and blocks until the loop has run it.
 */
#include "core/main_loop.h"

#include <future>
#include <vector>

namespace kestrix {

PlainMainLoop::PlainMainLoop() : owner_(std::this_thread::get_id()) {}

void PlainMainLoop::adoptCurrentThread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

bool PlainMainLoop::isMainThread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void PlainMainLoop::send(Task fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // The captured references stay valid because send does not return before this closure has set
  // the promise.
  post([&fn, &done] {
    fn();
    done.set_value();
  });
  future.wait();
}

void PlainMainLoop::post(Task fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

int PlainMainLoop::timer(std::chrono::milliseconds period, Task fn) {
  std::lock_guard lock(mutex_);
  int id = nextTimer_++;
  timers_[id] = Timer{period, Clock::now() + period, std::move(fn)};
  wake_.notify_all();
  return id;
}

void PlainMainLoop::cancelTimer(int id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

void PlainMainLoop::processPending(std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A deadline already passed becomes a zero wait; the do-while still gives one round when
    // `wait` is 0.
    runOnce(left.count() > 0 ? left : std::chrono::milliseconds(0));
  } while (Clock::now() < end);
}

void PlainMainLoop::runOnce(std::chrono::milliseconds wait) {
  std::vector<Task> work;
  {
    std::unique_lock lock(mutex_);
    auto until = Clock::now() + wait;
    // The wait ends at the earliest timer deadline: with `wait` 100 ms and a timer due in 30 ms,
    // the loop wakes after 30 ms.
    for (auto& [id, t] : timers_) until = std::min(until, t.due);
    // Timers do not satisfy the predicate; their deadline ends the wait by timeout.
    wake_.wait_until(lock, until, [&] { return !queue_.empty() || quit_; });
    while (!queue_.empty()) {
      work.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Queued work runs without the lock, so it may post, set timers or cancel them.
  for (auto& fn : work) fn();

  // Timers run outside the lock; a timer may cancel itself or others while it runs.
  std::vector<int> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [id, t] : timers_)
      if (t.due <= now) due.push_back(id);
  }
  for (int id : due) {
    Task fn;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      // A timer cancelled by earlier work in this round is skipped.
      if (it == timers_.end()) continue;
      // The next due time is one period after the old one. If the loop fell more than a period
      // behind, it restarts from now instead of firing repeatedly to catch up: period 100, due
      // 1000, now 1350 gives 1100, which is past, so due becomes 1450.
      it->second.due += it->second.period;
      if (it->second.due < Clock::now()) it->second.due = Clock::now() + it->second.period;
      // fn is copied out, so the timer can cancel itself while it runs.
      fn = it->second.fn;
    }
    fn();
  }
}

void PlainMainLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) {
        // quit_ is reset so run can be called again later.
        quit_ = false;
        return;
      }
    }
    runOnce(std::chrono::milliseconds(100));
  }
}

bool PlainMainLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    runOnce(std::chrono::milliseconds(10));
  }
  return true;
}

void PlainMainLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

}  // namespace kestrix
