#pragma once

// The worker thread of one connection, the same loop for every protocol family: it drives the
// connection's protocol client, retries failures after "Retry Delay", asks the main thread for
// more work when its segment is done, follows redirects to another protocol by handing the
// slot to a new thread, and writes every step into the connection's log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/segment_planner.h"
#include "net/transfer_client.h"

namespace kestrix {

class MainLoop;
class ProtocolClient;
class Settings;
class SpeedLimiter;
class TaskEventSink;
struct ConnectionRecord;

// Makes the protocol client a worker drives; the seam through which tests plug in a client
// that needs no sockets.
class ProtocolClientFactory {
 public:
  virtual ~ProtocolClientFactory() = default;
  // A new client for `kind`; null when this build has no client for that protocol.
  virtual std::unique_ptr<ProtocolClient> Create(WorkerKind kind) = 0;
};

// The clients of this build. They read their options from `settings` (null: the built-in
// defaults), which must outlive them.
std::shared_ptr<ProtocolClientFactory> MakeDefaultClientFactory(const Settings* settings = nullptr);

// What a worker thread works with. Everything is held by shared ownership, so a thread that
// outlives a stop (or the engine) touches nothing that was freed.
struct WorkerEnvironment {
  // Synchronous TaskEvents 1, 3, 5 and the client's file information.
  std::shared_ptr<TaskEventSink> sink;
  // The loop the client's log notifications are posted to, with the callback that handles
  // them on the main thread (TransferClient::SetNotify).
  std::shared_ptr<MainLoop> notifyLoop;
  ConnectionNotify notify;
  std::shared_ptr<ProtocolClientFactory> clients;
  // Options of the worker ("Link Timeout", "Data Timeout", "Retry Delay", "Max Retries",
  // "Always Retry", "Stop Retry99", "Error Stop") and of its client, read at each use. Null:
  // the client's own (the built-in defaults unless the factory gave it some).
  const Settings* settings = nullptr;
  // The byte allowance the client draws from; null: none.
  std::shared_ptr<SpeedLimiter> limiter;
  // Folder of "proxy.dat" and "MirrorUrl.dat".
  std::filesystem::path profileDir;
  // The retry wait: `ms` milliseconds, or until `stop` is signalled (then true). Null: a real
  // wait on the stop event (tests count the waits instead of sleeping through them).
  std::function<bool(StopEvent& stop, int64_t ms)> retryWait;
};

// Log texts of the worker.
// A stop (the user's, or the program's at exit) is no failure: a state line.
inline constexpr const char* kLogStopped = "Stopped.";
inline constexpr const char* kLogDownloadFailed = "Download failed.";
inline constexpr const char* kLogDownloadError = "Download error.";
inline constexpr const char* kLogRedirectTo = "Redirect to:";
inline constexpr const char* kLogCannotResume =
    "The download cannot be resumed; the connection stops.";
inline constexpr const char* kLogThreadComplete = "This connection's part is complete.";
inline constexpr const char* kLogNoClient = "No download client for this protocol.";
// The stop of a connection whose task the engine gave up on.
inline constexpr const char* kLogTaskGaveUp = "Stopped: the task failed.";

// "Proxy entry <n> cannot be used: <problem>", the error that ends a connection whose proxy
// entry is missing or damaged.
std::string ProxyEntryErrorText(int32_t entry, const std::string& problem);

// The text of the retry line, "Waiting %d seconds before retrying.".
std::string RetryWaitText(int64_t seconds);
// "No progress for <seconds> seconds: the task gives up.", the line of a task that received
// nothing for "No Progress Time-out".
std::string NoProgressText(int seconds);

// Why a connection makes no further attempt although retries are left: the waits would pass
// what the retries may wait in all (`allowedSeconds`); `askedSeconds` is the server's
// Retry-After, if it asked.
std::string RetryTimeUsedUpText(std::optional<int64_t> askedSeconds, int64_t allowedSeconds);

// Runs the worker loop for `connection` with a client of `kind` until the segment and every
// further range are done, the retries are used up, a stop arrives or a redirect hands the slot
// to a new thread. Returns 0.
int RunDownloadWorker(const WorkerEnvironment& env, std::shared_ptr<ConnectionRecord> connection,
                      WorkerKind kind);

}  // namespace kestrix
