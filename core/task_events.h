#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file_validators.h"

namespace kestrix {

struct ConnectionRecord;

// File information reported by the first connection of a start, on which the planner divides
// the file and starts the other connections.
struct FileInfoNotice {
  int32_t taskId = 0;
  int64_t size = 0;
  int64_t from = 0;
  int64_t to = 0;
  std::string address;
  std::string cookie;
  std::string name;
  int32_t extra = 0;
  int32_t resume = 0;
  // The validators of the answer: the task keeps them when this start fetches the file from
  // zero (resume 0), or when it had none.
  FileValidators validators;
};

// How worker threads and protocol clients reach the engine on its main thread. The engine
// implements it; every call with "synchronous" waits until the main thread has answered in the
// connection record (or in the task's segment arrays).
class TaskEventSink {
 public:
  virtual ~TaskEventSink() = default;
  // A log line was appended to the connection's log. Posted (does not wait).
  virtual void PostLogLine(const std::shared_ptr<ConnectionRecord>& connection) = 0;
  // Same, but waits until the main thread has handled it (the worker's own log lines).
  virtual void SendLogLine(const std::shared_ptr<ConnectionRecord>& connection) = 0;
  // The segment is done or the connection ended with an error; synchronous.
  virtual void SendSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) = 0;
  // File information of the first connection; synchronous.
  virtual void SendFileInfo(const FileInfoNotice& notice) = 0;
  // Restart this connection with a new thread (after a redirect to another protocol).
  virtual void SendRestart(const std::shared_ptr<ConnectionRecord>& connection) = 0;
  // The connection's worker left its loop (`running` is 0, its client and file are closed).
  // Posted (does not wait).
  virtual void PostConnectionEnded(const std::shared_ptr<ConnectionRecord>& connection) {
    (void)connection;
  }
};

}  // namespace kestrix
