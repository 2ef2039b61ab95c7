#include "engine/download_worker.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/retry_wait.h"
#include "core/segment_table.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "engine/mirror_file.h"
#include "net/ftp_client.h"
#include "net/http_client.h"
#include "net/protocol_client.h"
#include "net/proxy_list.h"
#include "streaming/mms_http_session.h"
#include "streaming/mms_tcp_session.h"
#include "streaming/rtsp_session.h"

namespace kestrix {

namespace {

class BuildClientFactory final : public ProtocolClientFactory {
 public:
  explicit BuildClientFactory(const Settings* settings) : settings_(settings) {}

  std::unique_ptr<ProtocolClient> Create(WorkerKind kind) override {
    std::unique_ptr<ProtocolClient> client = Make(kind);
    if (client) client->SetSettings(settings_);
    return client;
  }

 private:
  static std::unique_ptr<ProtocolClient> Make(WorkerKind kind) {
    switch (kind) {
      case WorkerKind::Http:
        return std::make_unique<HttpClient>();
      case WorkerKind::Ftp:
        return std::make_unique<FtpClient>();
      case WorkerKind::Rtsp:
        return std::make_unique<RtspSession>();
      case WorkerKind::MmsTcp:
        return std::make_unique<MmsTcpSession>();
      case WorkerKind::MmsHttp:
        return std::make_unique<MmsHttpSession>();
    }
    return nullptr;
  }

  const Settings* settings_;
};

// `summary`: the worker's own line about an attempt, which says less than the client's error
// before it.
void Log(ConnectionRecord& connection, LogKind kind, std::string_view text, bool summary = false) {
  connection.log.Append(kind, text);
  if (kind == LogKind::Error) connection.failure.NoteError(text, summary);
}

// A stop is the user's unless the engine gave the task up; then the reason it failed with
// stays the connection's last error.
void LogStopped(ConnectionRecord& connection) {
  if (connection.task && connection.task->state.load() == kStateFailed) {
    Log(connection, LogKind::State, kLogTaskGaveUp);
  } else {
    Log(connection, LogKind::State, kLogStopped);
  }
}

bool UnlimitedRetries(const Settings& settings) {
  return settings.GetOptionNumber(Option::kAlwaysRetry) != 0 &&
         settings.GetOptionNumber(Option::kStopRetry99) == 0;
}

bool RetriesLeft(int retries, const Settings& settings) {
  const int32_t maxRetries = settings.GetOptionAtoi(Option::kMaxRetries);
  if (retries <= maxRetries) return true;
  return UnlimitedRetries(settings);
}

RetryWaitRules RetryRules(const Settings& settings) {
  RetryWaitRules rules;
  rules.delaySeconds = settings.GetOptionAtoi(Option::kRetryDelay);
  rules.maxRetries = settings.GetOptionAtoi(Option::kMaxRetries);
  rules.unlimited = UnlimitedRetries(settings);
  return rules;
}

// The real wait: in pieces, so that a wait longer than an int of milliseconds holds.
bool WaitOnStopEvent(StopEvent& stop, int64_t ms) {
  constexpr int64_t kPieceMs = 3600 * 1000;
  const int64_t end = RetryWaitClockMs() + ms;
  for (;;) {
    const int64_t left = end - RetryWaitClockMs();
    if (left <= 0) return false;
    if (stop.Wait(static_cast<int>(std::min(left, kPieceMs)))) return true;
  }
}

// Makes the task one segment from 0 again and the connection its first one, so that the next
// attempt asks for the whole file, truncates the data file and plans the task afresh. Only
// connection 0 does: the others got nothing to write from such a server.
bool RestartFromZero(ConnectionRecord& c, int retries, const Settings& settings) {
  if (!c.task || c.index != 0 || !RetriesLeft(retries, settings)) return false;
  Task& task = *c.task;
  task.ResetToSingleSegment();
  c.infoPending = 1;
  return true;
}

}  // namespace

std::shared_ptr<ProtocolClientFactory> MakeDefaultClientFactory(const Settings* settings) {
  return std::make_shared<BuildClientFactory>(settings);
}

std::string ProxyEntryErrorText(int32_t entry, const std::string& problem) {
  return "Proxy entry " + std::to_string(entry) + " cannot be used: " + problem;
}

std::string RetryWaitText(int64_t seconds) {
  return "Waiting " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
         " before retrying.";
}

std::string NoProgressText(int seconds) {
  return "No progress for " + std::to_string(seconds) + " seconds: the task gives up.";
}

std::string RetryTimeUsedUpText(std::optional<int64_t> askedSeconds, int64_t allowedSeconds) {
  std::string text = "No more retries: ";
  if (askedSeconds) text += "the server asks to wait " + std::to_string(*askedSeconds) + " s, and ";
  return text + "the retries may wait " + std::to_string(allowedSeconds) + " s in all.";
}

int RunDownloadWorker(const WorkerEnvironment& env, std::shared_ptr<ConnectionRecord> connection,
                      WorkerKind kind) {
  ConnectionRecord& c = *connection;
  TaskEventSink& sink = *env.sink;
  // stopRequest is left as StartConnection set it: clearing it here would lose a stop that
  // arrived between the start of the connection and the start of this thread.
  c.running = 1;
  int retries = 0;
  // Seconds the retries since the last completed range have waited.
  int64_t waited = 0;

  std::unique_ptr<ProtocolClient> client = env.clients ? env.clients->Create(kind) : nullptr;
  if (!client) {
    c.status = ClientResult::kError;
    Log(c, LogKind::Error, kLogNoClient);
    sink.SendLogLine(connection);
    c.running = 0;
    sink.PostConnectionEnded(connection);
    return 0;
  }

  // The engine's options and limiter win over whatever the factory gave the client.
  if (env.settings) client->SetSettings(env.settings);
  client->SetSpeedLimiter(env.limiter.get());
  const Settings& settings = client->Options();
  client->SetRecords(connection, c.task);
  client->SetEventSink(env.sink.get());
  client->SetNotify(env.notifyLoop.get(), env.notify, true);
  client->SetDataBufferKb(settings.GetOptionAtoi(Option::kSaveDataPerBytesValue));
  // Seconds, kept to what a millisecond count of an int holds; 0 would end every wait at once.
  const auto seconds = [&](Option option) {
    return std::clamp<int32_t>(settings.GetOptionAtoi(option), 1, INT32_MAX / 1000);
  };
  const int32_t linkTimeout = seconds(Option::kLinkTimeout);
  const int32_t dataTimeout = seconds(Option::kDataTimeout);
  client->SetTimeouts(dataTimeout * 1000, dataTimeout * 1000, linkTimeout * 1000);
  client->ConfigureLogin(c.User(), c.Pass());

  ProxyRecord proxy;
  if (c.proxy != 0) {
    // A missing or damaged entry ends the connection: going direct instead would show the
    // servers an address the user meant to hide.
    std::string problem = FindProxy(env.profileDir, c.proxy, &proxy) == 1
                              ? ProxyRecordProblem(proxy)
                              : "not in the proxy list";
    if (!problem.empty()) {
      c.status = ClientResult::kError;
      Log(c, LogKind::Error, ProxyEntryErrorText(c.proxy, problem));
      sink.SendLogLine(connection);
      c.running = 0;
      sink.PostConnectionEnded(connection);
      return 0;
    }
    client->SetProxy(proxy.server.str(), proxy.port, true, proxy.auth != 0, proxy.user.str(),
                     proxy.password.str(), ProxyTypeOf(proxy));
  } else {
    client->SetProxy({}, 0, false, false, {}, {}, 0);
  }

  for (;;) {
    ClientResult status = client->Download(connection, c.extra);
    const int64_t asked = c.retryAfterAsked.exchange(-1);
    if (c.stopRequest.load() != 0) status = ClientResult::kStopped;
    c.status = status;
    if (status != ClientResult::kComplete) c.failure.NoteResult(status);

    bool end = false;
    switch (status) {
      case ClientResult::kStopped:
        LogStopped(c);
        sink.PostLogLine(connection);
        end = true;
        break;
      case ClientResult::kFailed:
        Log(c, LogKind::Error, kLogDownloadFailed, true);
        sink.SendLogLine(connection);
        ++retries;
        break;
      case ClientResult::kError:
        Log(c, LogKind::Error, kLogDownloadError, true);
        sink.SendLogLine(connection);
        if (settings.GetOptionNumber(Option::kErrorStop) < 1) {
          ++retries;
        } else {
          end = true;
        }
        break;
      case ClientResult::kRedirectScheme:
        Log(c, LogKind::State, std::string(kLogRedirectTo) + c.Address());
        // The new thread owns the slot from here; `running` stays set for it.
        sink.SendRestart(connection);
        client.reset();
        return 0;
      case ClientResult::kCannotResume:
        if (kind != WorkerKind::Http) break;
        // A server that cannot resume can still send the whole file again: the task's first
        // connection starts it over from zero, as a retry. Any other connection, or one whose
        // retries are used up, ends, and counts as failed.
        ++retries;
        if (!RestartFromZero(c, retries, settings)) {
          Log(c, LogKind::Error, kLogCannotResume);
          sink.PostLogLine(connection);
          end = true;
        }
        break;
      default:
        break;
    }
    if (end || c.stopRequest.load() != 0) break;

    if (status == ClientResult::kComplete) {
      sink.SendSegmentDone(connection);
      if (c.stopRequest.load() == 0) {
        retries = 0;
        waited = 0;
        continue;
      }
      Log(c, LogKind::State, kLogThreadComplete);
      sink.SendLogLine(connection);
      break;
    }

    if (!RetriesLeft(retries, settings)) break;

    const RetryWaitRules rules = RetryRules(settings);
    const std::optional<int64_t> askedSeconds =
        asked >= 0 ? std::optional<int64_t>(asked) : std::nullopt;
    const RetryWaitPlan plan = PlanRetryWait(rules, waited, askedSeconds);
    if (plan.giveUp) {
      Log(c, LogKind::Error, RetryTimeUsedUpText(askedSeconds, RetryWaitBudget(rules)));
      sink.SendLogLine(connection);
      break;
    }
    Log(c, LogKind::State, RetryWaitText(plan.seconds));
    sink.SendLogLine(connection);
    waited += plan.seconds;
    c.retryWaitAsked = plan.serverAsked;
    c.retryWaitEndMs = RetryWaitClockMs() + plan.seconds * 1000;
    const bool stopped = env.retryWait ? env.retryWait(c.wakeEvent, plan.seconds * 1000)
                                       : WaitOnStopEvent(c.wakeEvent, plan.seconds * 1000);
    c.retryWaitEndMs = 0;
    if (stopped || c.stopRequest.load() != 0) {
      LogStopped(c);
      sink.PostLogLine(connection);
      break;
    }

    const int32_t mirrorSet = c.task ? c.task->mirrorSet : 0;
    if (mirrorSet != 0) {
      std::string address = MirrorAddress(MirrorFilePath(env.profileDir), mirrorSet, c.index + 1);
      if (!address.empty()) c.SetAddress(std::move(address));
    }
  }

  c.running = 0;
  client.reset();
  // The task may be complete or failed now; the engine looks at once, not at its next pass.
  sink.PostConnectionEnded(connection);
  return 0;
}

}  // namespace kestrix
