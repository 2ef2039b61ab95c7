#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/connection_failure.h"
#include "core/connection_log.h"
#include "core/file_validators.h"
#include "platform/stop_event.h"

namespace kestrix {

struct Task;

// Result of one download attempt of a protocol client, also kept as a connection's status.
enum class ClientResult : int32_t {
  kComplete = 0,
  kStopped = 2,
  kFailed = 3,
  kError = 4,
  kRedirectScheme = 5,
  kStarting = 6,
  kRedirectRtsp = 7,
  kCannotResume = 8,
};

// The texts of a task that its connection's client works with. The engine copies them from
// the task on its main thread when it starts the connection; a worker never reads the task's
// own texts, which the main thread changes while workers run.
struct TaskTexts {
  std::string url;
  std::string referrer;
  std::string saveDir;
  std::string fileName;
  std::string userName;
  std::string password;
  int32_t login = 0;
  int32_t keepFileName = 0;
  // The file's version as the task first saw it; empty when it knows none yet.
  FileValidators validators;
};
// A step of a download attempt either lets the attempt go on or ends it with a result, so that
// "complete" is never mistaken for "nothing happened yet".
using StepResult = std::optional<ClientResult>;
inline constexpr std::nullopt_t kGoOn = std::nullopt;

// One per segment slot of a running task: the link between a worker thread, its protocol
// client and the task. Shared between the engine and the worker so that a worker that
// outlives a stop never touches freed memory.
struct ConnectionRecord {
  int32_t taskId = 0;
  std::shared_ptr<Task> task;
  int32_t index = 0;
  std::atomic<int64_t> requestFrom{0};
  std::atomic<int32_t> requestTo{0};
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> infoPending{0};
  std::atomic<int32_t> stopRequest{0};
  int32_t extra = 0;
  std::atomic<ClientResult> status{ClientResult::kStarting};
  // Seconds the last answer's Retry-After asked to wait before the next attempt, -1 for none:
  // the client notes it, the worker takes it for its retry wait.
  std::atomic<int64_t> retryAfterAsked{-1};
  // While the worker waits for its next attempt: when the wait ends (RetryWaitClockMs) and
  // whether a Retry-After made it; 0 while it does not wait.
  std::atomic<int64_t> retryWaitEndMs{0};
  std::atomic<bool> retryWaitAsked{false};
  int32_t proxy = 0;
  StopEvent wakeEvent;
  // The worker thread; detached when it outlives a stop (it owns shared references only).
  std::thread thread;

  // Texts the worker may change while the views read them.
  std::string User() const {
    std::lock_guard l(textLock);
    return user;
  }
  std::string Pass() const {
    std::lock_guard l(textLock);
    return pass;
  }
  std::string Cookie() const {
    std::lock_guard l(textLock);
    return cookie;
  }
  std::string Address() const {
    std::lock_guard l(textLock);
    return address;
  }
  void SetUser(std::string v) {
    std::lock_guard l(textLock);
    user = std::move(v);
  }
  void SetPass(std::string v) {
    std::lock_guard l(textLock);
    pass = std::move(v);
  }
  void SetCookie(std::string v) {
    std::lock_guard l(textLock);
    cookie = std::move(v);
  }
  void SetAddress(std::string v) {
    std::lock_guard l(textLock);
    address = std::move(v);
  }
  TaskTexts Texts() const {
    std::lock_guard l(textLock);
    return texts;
  }
  void SetTexts(TaskTexts v) {
    std::lock_guard l(textLock);
    texts = std::move(v);
  }
  // A client that learned another name for the file (an RTSP redirect) uses it from then on.
  void SetFileName(std::string v) {
    std::lock_guard l(textLock);
    texts.fileName = std::move(v);
  }

  ConnectionLog log;
  // What the log's last failure was, as data (filled where the failure is logged).
  FailureRecord failure;

 private:
  mutable std::mutex textLock;
  std::string user;
  std::string pass;
  std::string cookie;
  std::string address;
  TaskTexts texts;
};

}  // namespace kestrix
