#include "ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <future>
#include <memory>

namespace kestrix {

QtMainLoop::QtMainLoop(QObject* parent) : QObject(parent) {}

QtMainLoop::~QtMainLoop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // Destroying the functions outside the lock: a sender's promise breaks and frees it.
  dropped.clear();
  for (auto& [id, timer] : timers_) delete timer;
  timers_.clear();
}

bool QtMainLoop::isMainThread() const {
  return QThread::currentThread() == thread();
}

void QtMainLoop::ScheduleDrainLocked() {
  if (drainScheduled_ || closing_) return;
  drainScheduled_ = true;
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

void QtMainLoop::post(Task fn) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back(std::move(fn));
    ScheduleDrainLocked();
  }
  wake_.notify_all();
}

void QtMainLoop::send(Task fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The queued call owns the only reference to the promise, so that a loop closing before it
  // runs breaks the promise.
  post([fn = std::move(fn), done = std::move(done)] {
    fn();
    done->set_value();
  });
  // A loop that closes destroys the queued call: the broken promise ends this wait too.
  finished.wait();
}

void QtMainLoop::Drain() {
  {
    std::lock_guard lock(mutex_);
    drainScheduled_ = false;
  }
  for (;;) {
    Task fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void QtMainLoop::processPending(std::chrono::milliseconds wait) {
  if (!isMainThread()) {
    std::this_thread::sleep_for(wait);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      wake_.wait_for(lock, wait, [this] { return !queue_.empty() || closing_; });
    }
  }
  Drain();
}

std::size_t QtMainLoop::PendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

int QtMainLoop::timer(std::chrono::milliseconds period, Task fn) {
  const int id = nextTimer_++;
  auto* t = new QTimer(this);
  t->setTimerType(Qt::PreciseTimer);
  t->setInterval(static_cast<int>(period.count()));
  QObject::connect(t, &QTimer::timeout, this, [fn = std::move(fn)] { fn(); });
  t->start();
  timers_[id] = t;
  return id;
}

void QtMainLoop::cancelTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // The timer may be the one whose timeout is running this call.
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace kestrix
