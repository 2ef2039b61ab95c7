#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kestrix {

// The one thread that owns the engine state. Workers reach it through send (synchronous) and
// post (later); the scheduler's tick comes through timer. The Qt program implements it with its
// event loop; the command-line twin and the tests use PlainMainLoop.
class MainLoop {
 public:
  using Task = std::function<void()>;
  virtual ~MainLoop() = default;

  // Runs fn on the main thread and waits for it. Called on the main thread, runs fn at once.
  virtual void send(Task fn) = 0;
  // Runs fn on the main thread later.
  virtual void post(Task fn) = 0;
  // Calls fn every period on the main thread until the timer is cancelled; returns its id.
  virtual int timer(std::chrono::milliseconds period, Task fn) = 0;
  virtual void cancelTimer(int id) = 0;
  virtual bool isMainThread() const = 0;
  // Serves pending sends and posts for up to `wait` while the main thread itself waits for
  // something (for example for worker threads that may be blocked in send).
  virtual void processPending(std::chrono::milliseconds wait) = 0;
};

// A plain event loop on the thread that calls run().
class PlainMainLoop : public MainLoop {
 public:
  PlainMainLoop();

  void send(Task fn) override;
  void post(Task fn) override;
  int timer(std::chrono::milliseconds period, Task fn) override;
  void cancelTimer(int id) override;
  bool isMainThread() const override;
  void processPending(std::chrono::milliseconds wait) override;

  // Makes the calling thread the main thread (the constructor's thread is the default).
  void adoptCurrentThread();
  // Runs until quit() is called.
  void run();
  // Runs until pred() is true or the time runs out; true when pred() became true.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  void quit();

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point due;
    Task fn;
  };
  // Runs what is due; waits at most `wait` for new work. Returns after one round.
  void runOnce(std::chrono::milliseconds wait);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::map<int, Timer> timers_;
  int nextTimer_ = 1;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace kestrix
