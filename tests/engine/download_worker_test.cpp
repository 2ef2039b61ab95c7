/*
 * Tests RunDownloadWorker by standing a scripted protocol client and a recording event sink in for
 * the network and the engine. Each test sets options in a Settings object and queues a script of
 * ClientResult values. It then runs the worker on the test thread and checks three things: the
 * trace the clients left, the connection's log lines, and its status and running flags. The
 * factory gives every client it makes the same trace, script and call hook, so they outlive the
 * client that the worker destroys. The tail of the file tests the mirror file reader, the mirror
 * record encoder and the retry-wait texts on their own.
 */
#include "engine/download_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "core/retry_wait.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "engine/mirror_file.h"
#include "net/protocol_client.h"
#include "net/proxy_list.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// What a scripted client saw of its configuration and of each call.
struct ClientTrace {
  // Guards every field below, because the client writes them from whatever thread runs the worker
  // while the test reads them; readers take it too, as Calls does.
  std::mutex mutex;
  std::vector<std::string> addresses;  // the connection's address at each Download
  int created = 0;
  int destroyed = 0;
  ProxySettings proxy;
  int32_t connectTimeout = 0;
  int32_t receiveTimeout = 0;
  int32_t sendTimeout = 0;
  bool login = false;
  std::string user;
  std::string password;
  bool sinkSet = false;

  // One address is pushed per Download call, so this count is the number of attempts the worker
  // made.
  int Calls() {
    std::lock_guard lock(mutex);
    return static_cast<int>(addresses.size());
  }
};

// A client whose Download returns the next result of a script (the last one repeats). A result
// of kBlock waits for the stop event and returns 2, as a real client does on a stop.
constexpr auto kBlock = static_cast<ClientResult>(-100);

class ScriptedClient : public ProtocolClient {
 public:
  // Counting creations and destructions lets the tests check that one worker run makes exactly one
  // client and releases it, even across many retries.
  ScriptedClient(std::shared_ptr<ClientTrace> trace,
                 std::shared_ptr<std::deque<ClientResult>> script,
                 std::function<void(ConnectionRecord&, int)> onCall)
      : trace_(std::move(trace)), script_(std::move(script)), onCall_(std::move(onCall)) {
    std::lock_guard lock(trace_->mutex);
    ++trace_->created;
  }
  ~ScriptedClient() override {
    std::lock_guard lock(trace_->mutex);
    ++trace_->destroyed;
  }

  // Records what the worker configured on the client as of this attempt, so the test sees the
  // settings actually in force when a request would go out.
  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int) override {
    ClientResult result = ClientResult::kComplete;
    int call = 0;
    {
      std::lock_guard lock(trace_->mutex);
      trace_->addresses.push_back(connection->Address());
      call = static_cast<int>(trace_->addresses.size());
      trace_->proxy = Proxy();
      trace_->connectTimeout = ConnectTimeout();
      trace_->receiveTimeout = ReceiveTimeout();
      trace_->sendTimeout = SendTimeout();
      trace_->login = HasLogin();
      trace_->user = User();
      trace_->password = Password();
      trace_->sinkSet = EventSink() != nullptr;
      // Pops only while more than one result is left, so the last result repeats for as long as
      // the worker calls; a script of {kFailed} fails every attempt.
      result = script_->front();
      if (script_->size() > 1) script_->pop_front();
    }
    // Runs outside the lock with the 1-based call number, so the hook can change the connection
    // (address, stop request, Retry-After) the way a server reply or the engine would during an
    // attempt.
    if (onCall_) onCall_(*connection, call);
    // Waits on the connection's wake event until it is signalled, then reports a stop.
    if (result == kBlock) {
      connection->wakeEvent.Wait(-1);
      return ClientResult::kStopped;
    }
    return result;
  }

 private:
  std::shared_ptr<ClientTrace> trace_;
  std::shared_ptr<std::deque<ClientResult>> script_;
  std::function<void(ConnectionRecord&, int)> onCall_;
};

// Every requested kind is recorded even when refusing, so a test can check which procedure the
// worker asked for.
class ScriptedFactory : public ProtocolClientFactory {
 public:
  // A null client is how the worker's missing-client path is reached.
  std::unique_ptr<ProtocolClient> Create(WorkerKind kind) override {
    kinds.push_back(kind);
    if (refuse) return nullptr;
    return std::make_unique<ScriptedClient>(trace, script, onCall);
  }

  // Shared with every client made, so a script set on the factory before Run is the one the next
  // client reads.
  std::shared_ptr<ClientTrace> trace = std::make_shared<ClientTrace>();
  std::shared_ptr<std::deque<ClientResult>> script = std::make_shared<std::deque<ClientResult>>();
  std::function<void(ConnectionRecord&, int)> onCall;
  std::vector<WorkerKind> kinds;
  bool refuse = false;
};

// Stands in for the engine: counts the TaskEvents and answers a finished segment as told.
class RecordingSink : public TaskEventSink {
 public:
  void PostLogLine(const std::shared_ptr<ConnectionRecord>&) override { ++posted; }
  void SendLogLine(const std::shared_ptr<ConnectionRecord>&) override { ++sentLog; }
  // The worker reads stopRequest and running after this call. While grants remain, it clears the
  // stop and keeps running set, so the worker fetches again. At zero, it sets the stop and clears
  // running. For example, grants = 2 with a script of {kComplete} gives three calls and three
  // notices.
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>& c) override {
    ++segmentDone;
    // Default answer: nothing more to fetch.
    if (grants > 0) {
      --grants;
      c->stopRequest = 0;
      c->running = 1;
    } else {
      c->stopRequest = 1;
      c->running = 0;
    }
  }
  void SendFileInfo(const FileInfoNotice&) override { ++fileInfo; }
  // Captures running at the moment of the restart, to show whether the slot was still marked busy
  // while the engine handled it.
  void SendRestart(const std::shared_ptr<ConnectionRecord>& c) override {
    ++restarts;
    runningAtRestart = c->running.load();
  }

  std::atomic<int> posted{0};
  std::atomic<int> sentLog{0};
  std::atomic<int> segmentDone{0};
  std::atomic<int> fileInfo{0};
  std::atomic<int> restarts{0};
  // Stays -1 unless SendRestart ran.
  std::atomic<int> runningAtRestart{-1};
  // Plain int: it is set before Run and then touched only by the worker's thread inside
  // SendSegmentDone.
  int grants = 0;
};

struct LogEntry {
  char kind;
  std::string text;
};

// Log lines split into their kind and text (the 19-character time sits between them).
std::vector<LogEntry> Entries(const ConnectionLog& log) {
  // Each line is the kind character at index 0, then the time, then the text from index 20. A line
  // shorter than that fails the expectation and yields empty text rather than throwing from
  // substr.
  std::vector<LogEntry> out;
  for (const auto& line : log.Lines()) {
    EXPECT_GE(line.size(), 20u) << line;
    out.push_back({line[0], line.size() >= 20 ? line.substr(20) : std::string()});
  }
  return out;
}

// Glues the kind back onto the text, which is why expected lines read like "2Download failed." or
// "0Stopped.".
std::vector<std::string> TextsOf(const ConnectionLog& log) {
  std::vector<std::string> out;
  for (const auto& e : Entries(log)) out.push_back(std::string(1, e.kind) + e.text);
  return out;
}

class DownloadWorkerTest : public test::Sandbox {
 protected:
  // Wires the task and connection as the engine would: the connection points at the task, and slot
  // 0 of the task holds the connection.
  void SetUp() override {
    Sandbox::SetUp();
    // A zero delay keeps retries from sleeping in real time; tests that need a wait set their own
    // delay or a retryWait hook.
    settings.SetOptionString(Option::kRetryDelay, "0");
    task = std::make_shared<Task>();
    task->id = 77;
    task->url = "http://127.0.0.1:1/file.bin";
    connection = std::make_shared<ConnectionRecord>();
    connection->task = task;
    connection->taskId = task->id;
    connection->SetAddress(task->url.str());
    connection->running = 1;
    task->connections[0] = connection;
    // The sink and the factory are members of the fixture and outlive every run, so the shared
    // pointers get no-op deleters instead of owning them.
    env.sink = std::shared_ptr<TaskEventSink>(&sink, [](TaskEventSink*) {});
    env.clients = std::shared_ptr<ProtocolClientFactory>(&factory, [](ProtocolClientFactory*) {});
    env.settings = &settings;
    env.profileDir = Dir();
  }

  void TearDown() override {
    // The task and its connection point at each other.
    task->connections[0].reset();
    Sandbox::TearDown();
  }

  // Replaces the whole queue in place; clients hold the same deque, so there is no need to rebuild
  // the factory.
  void Script(std::initializer_list<ClientResult> results) { factory.script->assign(results); }

  // Runs the worker on the calling thread and returns only when it has ended.
  int Run(WorkerKind kind = WorkerKind::Http) { return RunDownloadWorker(env, connection, kind); }

  Settings settings;
  RecordingSink sink;
  ScriptedFactory factory;
  WorkerEnvironment env;
  std::shared_ptr<Task> task;
  std::shared_ptr<ConnectionRecord> connection;
};

// ---- retry limits ---------------------------------------------------------------------------

struct RetryCase {
  const char* maxRetries;
  int alwaysRetry;
  int stopRetry99;
  int failures;  // failures scripted before a success
  int calls;     // Download calls made
  bool completed;
};

class RetryLimitTest : public DownloadWorkerTest,
                       public ::testing::WithParamInterface<RetryCase> {};

// The script holds `failures` kFailed results before one kComplete. With 50 or more failures, the
// limit ends the run before the success is reached.
TEST_P(RetryLimitTest, CountsFailuresAgainstTheOptions) {
  const RetryCase& c = GetParam();
  settings.SetOptionString(Option::kMaxRetries, c.maxRetries);
  settings.SetOptionNumber(Option::kAlwaysRetry, c.alwaysRetry);
  settings.SetOptionNumber(Option::kStopRetry99, c.stopRetry99);
  // The count is converted to size_t because the deque constructor takes a size.
  std::deque<ClientResult> script(static_cast<std::size_t>(c.failures), ClientResult::kFailed);
  script.push_back(ClientResult::kComplete);
  *factory.script = script;

  // The worker returns 0 whether it gives up or completes; the outcome shows only in status and
  // the log.
  EXPECT_EQ(Run(), 0);

  EXPECT_EQ(factory.trace->Calls(), c.calls);
  EXPECT_EQ(connection->running.load(), 0);
  EXPECT_EQ(factory.trace->created, 1);
  EXPECT_EQ(factory.trace->destroyed, 1);
  const auto texts = TextsOf(connection->log);
  const int failedLines =
      static_cast<int>(std::count(texts.begin(), texts.end(), "2Download failed."));
  // The "0 seconds" text comes from the zero retry delay set in SetUp.
  const int waitLines = static_cast<int>(
      std::count(texts.begin(), texts.end(), "0Waiting 0 seconds before retrying."));
  if (c.completed) {
    EXPECT_EQ(failedLines, c.failures);
    EXPECT_EQ(waitLines, c.failures);
    EXPECT_EQ(texts.back(), "0This connection's part is complete.");
    EXPECT_EQ(connection->status.load(), ClientResult::kComplete);
  } else {
    EXPECT_EQ(failedLines, c.calls);
    // The failure that passes the limit waits for nothing.
    EXPECT_EQ(waitLines, c.calls - 1);
    EXPECT_EQ(texts.back(), "2Download failed.");
    EXPECT_EQ(connection->status.load(), ClientResult::kFailed);
  }
  // Every failure and wait line was sent to the main thread.
  EXPECT_EQ(sink.sentLog.load(), failedLines + waitLines + (c.completed ? 1 : 0));
}

// Case {"2", 0, 0, 50, 3}: failures one and two stay within the limit of 2, and the third makes
// the count 3, which exceeds it, so there are 3 calls and 2 waits. Case {"0", 0, 1}: the first
// failure already exceeds the limit.
INSTANTIATE_TEST_SUITE_P(
    Options, RetryLimitTest,
    ::testing::Values(
        // Gives up after the failure that makes the count exceed "Max Retries".
        RetryCase{"2", 0, 0, 50, 3, false}, RetryCase{"2", 1, 1, 50, 3, false},
        RetryCase{"0", 0, 1, 50, 1, false},
        // The defaults: the 100th counted failure is the last.
        RetryCase{"99", 1, 1, 500, 100, false},
        // "Always Retry" without "Stop Retry99": no limit.
        RetryCase{"2", 1, 0, 150, 151, true},
        // Fewer failures than the limit: the download completes.
        RetryCase{"2", 0, 0, 2, 3, true}));

// ---- Retry-After ----------------------------------------------------------------------------

struct RetryAfterCase {
  const char* name;
  const char* retryDelay;
  int alwaysRetry;
  int stopRetry99;
  int64_t asked;  // what every failed attempt's Retry-After asks; -1 none
  int failures;   // failures scripted before a success
  int calls;
  std::vector<int64_t> waitsMs;
  bool timeUsedUp;  // ends with the line that no wait is left
};

class RetryAfterTest : public DownloadWorkerTest,
                       public ::testing::WithParamInterface<RetryAfterCase> {};

// A server's Retry-After lengthens the waits, but all the waits of a connection stay within
// "Retry Delay" x "Max Retries" (here 2 x 3 seconds): a wait beyond that ends the retries.
TEST_P(RetryAfterTest, WaitsWithinWhatAllTheRetriesMayWait) {
  const RetryAfterCase& c = GetParam();
  settings.SetOptionString(Option::kRetryDelay, c.retryDelay);
  settings.SetOptionString(Option::kMaxRetries, "3");
  settings.SetOptionNumber(Option::kAlwaysRetry, c.alwaysRetry);
  settings.SetOptionNumber(Option::kStopRetry99, c.stopRetry99);
  std::deque<ClientResult> script(static_cast<std::size_t>(c.failures), ClientResult::kFailed);
  script.push_back(ClientResult::kComplete);
  *factory.script = script;
  const int64_t asked = c.asked;
  // Every attempt sets the same Retry-After, including the one that succeeds.
  factory.onCall = [asked](ConnectionRecord& connection, int) {
    connection.retryAfterAsked = asked;
  };
  std::vector<int64_t> waits;
  std::vector<std::optional<TaskWait>> shown;
  // Replaces the real sleep. The hook returns false, and the cases show that the worker then goes
  // on to its next attempt; ms is the time it would have slept.
  env.retryWait = [&](StopEvent&, int64_t ms) {
    waits.push_back(ms);
    // What the task list and kestrix-cli show during the wait.
    shown.push_back(TaskRetryWait(*task, RetryWaitClockMs()));
    return false;
  };

  Run();

  EXPECT_EQ(factory.trace->Calls(), c.calls);
  EXPECT_EQ(waits, c.waitsMs);
  ASSERT_EQ(shown.size(), waits.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    ASSERT_TRUE(shown[i]) << i;
    EXPECT_EQ(shown[i]->seconds, waits[i] / 1000) << i;
    EXPECT_EQ(shown[i]->serverAsked, c.asked > std::atoi(c.retryDelay)) << i;
  }
  // Cleared once the worker ends, so the task list shows no wait left behind.
  EXPECT_EQ(connection->retryWaitEndMs.load(), 0);
  const auto texts = TextsOf(connection->log);
  for (const int64_t ms : c.waitsMs) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), "0" + RetryWaitText(ms / 1000)), texts.end());
  }
  if (c.timeUsedUp) {
    // The allowance is the delay times the Max Retries of 3: 2 x 3 = 6 seconds.
    EXPECT_EQ(texts.back(), "2" + RetryTimeUsedUpText(c.asked, std::atoi(c.retryDelay) * 3));
  }
  // Completion happened exactly when the scripted success was reached before the retries ran out.
  EXPECT_EQ(connection->status.load(),
            c.failures < c.calls ? ClientResult::kComplete : ClientResult::kFailed);
}

// "a little longer": a Retry-After of 3 beats the delay of 2, so each wait is 3000 ms. Two waits
// use the 6 s allowance, and the third failure would need more, so the run ends after 3 calls with
// the used-up line. "none": three 2 s waits fit, and the fourth failure exceeds the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterTest,
    ::testing::Values(
        RetryAfterCase{"none", "2", 0, 0, -1, 50, 4, {2000, 2000, 2000}, false},
        RetryAfterCase{"shorter than the delay", "2", 0, 0, 1, 2, 3, {2000, 2000}, false},
        RetryAfterCase{"a little longer", "2", 0, 0, 3, 50, 3, {3000, 3000}, true},
        // The whole allowance at once, then no more attempts: 6 seconds, not 495 x 4.
        RetryAfterCase{"far too long", "2", 0, 0, 100000, 50, 2, {6000}, true},
        // A server that asks for time from a connection that may not wait at all.
        RetryAfterCase{"no delay", "0", 0, 0, 30, 50, 1, {}, true},
        // Unlimited retries: each wait is cut, and the retries go on.
        RetryAfterCase{"unlimited", "2", 1, 0, 100000, 3, 4, {6000, 6000, 6000}, false}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so the spaces are
      // replaced.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(DownloadWorkerTest, NewRangeFromThePlannerResetsTheRetryCount) {
  // Two failures count 1 and 2, which stay within the limit of 2. The success ends the segment,
  // and the single grant starts a new range with the count back at 0. Three more failures then
  // reach 3 and end the run at call 6.
  settings.SetOptionString(Option::kMaxRetries, "2");
  settings.SetOptionNumber(Option::kAlwaysRetry, 0);
  sink.grants = 1;
  Script({ClientResult::kFailed, ClientResult::kFailed, ClientResult::kComplete,
          ClientResult::kFailed, ClientResult::kFailed, ClientResult::kFailed,
          ClientResult::kComplete});
  Run();
  // Without the reset the fourth call (third failure) would already end the loop.
  EXPECT_EQ(factory.trace->Calls(), 6);
  EXPECT_EQ(sink.segmentDone.load(), 1);
  EXPECT_EQ(TextsOf(connection->log).back(), "2Download failed.");
}

TEST_F(DownloadWorkerTest, SegmentDoneWithoutMoreWorkEndsWithThreadComplete) {
  // The completion line is written once, when no grant is left, and not once per finished segment.
  sink.grants = 2;
  Script({ClientResult::kComplete});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 3);
  EXPECT_EQ(sink.segmentDone.load(), 3);
  const auto entries = Entries(connection->log);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, '0');
  EXPECT_EQ(entries[0].text, "This connection's part is complete.");
  EXPECT_EQ(connection->running.load(), 0);
}

// ---- error stop -----------------------------------------------------------------------------

TEST_F(DownloadWorkerTest, ErrorStopEndsAtTheFirstError) {
  // With error stop on, kError ends the run at once, with no wait line and no retry.
  settings.SetOptionNumber(Option::kErrorStop, 1);
  Script({ClientResult::kError, ClientResult::kComplete});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 1);
  EXPECT_EQ(TextsOf(connection->log), std::vector<std::string>{"2Download error."});
  EXPECT_EQ(connection->status.load(), ClientResult::kError);
  EXPECT_EQ(connection->running.load(), 0);
}

TEST_F(DownloadWorkerTest, WithoutErrorStopAnErrorCountsAsARetry) {
  // A limit of 1: the first error is retried, and the second exceeds the limit, so the third
  // scripted error is never reached.
  settings.SetOptionNumber(Option::kErrorStop, 0);
  settings.SetOptionString(Option::kMaxRetries, "1");
  settings.SetOptionNumber(Option::kAlwaysRetry, 0);
  Script(
      {ClientResult::kError, ClientResult::kError, ClientResult::kError, ClientResult::kComplete});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 2);
  EXPECT_EQ(TextsOf(connection->log),
            (std::vector<std::string>{"2Download error.", "0Waiting 0 seconds before retrying.",
                                      "2Download error."}));
}

// ---- stops ----------------------------------------------------------------------------------

TEST_F(DownloadWorkerTest, StopDuringTheRetryWaitEndsAtOnce) {
  // No retryWait hook is set, so the worker really waits here; the long delay makes the stop the
  // only thing that can end the test quickly.
  settings.SetOptionString(Option::kRetryDelay, "30");
  Script({ClientResult::kFailed});
  std::thread worker([&] { Run(); });
  // Wait for the retry line, then stop as the engine does.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls until the failure line and the wait line are both in the log, which means the worker is
  // inside its wait; it gives up after ten seconds.
  while (connection->log.Size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(connection->log.Size(), 2u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  // The flag is set before the signal, so the worker sees the stop as soon as it wakes.
  connection->stopRequest = 1;
  connection->wakeEvent.Signal();
  worker.join();
  // Ended by the stop, not by the 30 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 20s);

  EXPECT_EQ(factory.trace->Calls(), 1);
  EXPECT_EQ(TextsOf(connection->log),
            (std::vector<std::string>{"2Download failed.", "0Waiting 30 seconds before retrying.",
                                      "0Stopped."}));
  EXPECT_EQ(connection->running.load(), 0);
  // Ending during the wait still releases the client.
  EXPECT_EQ(factory.trace->destroyed, 1);
}

TEST_F(DownloadWorkerTest, StopDuringDownloadIsReportedAsCancelledWhateverTheClientSaid) {
  // The client fails at the moment the stop comes; the stop wins and nothing is retried.
  factory.onCall = [](ConnectionRecord& c, int) { c.stopRequest = 1; };
  // kFailed would otherwise be retried, since the default retry options are left in place.
  Script({ClientResult::kFailed});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 1);
  EXPECT_EQ(connection->status.load(), ClientResult::kStopped);
  EXPECT_EQ(TextsOf(connection->log), std::vector<std::string>{"0Stopped."});
  // A stopped attempt does not report its segment as done.
  EXPECT_EQ(sink.segmentDone.load(), 0);
}

TEST_F(DownloadWorkerTest, StopThatCameBeforeTheThreadRanIsKept) {
  // StartConnection cleared stopRequest; a stop between that and the thread's start must not
  // be lost by the thread clearing it again (the failure would then be retried).
  settings.SetOptionString(Option::kMaxRetries, "1");
  settings.SetOptionNumber(Option::kAlwaysRetry, 0);
  // Set before Run. With Max Retries at 1, a lost stop would show as a second call.
  connection->stopRequest = 1;
  Script({ClientResult::kFailed});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 1);
  EXPECT_EQ(connection->status.load(), ClientResult::kStopped);
  EXPECT_EQ(TextsOf(connection->log), std::vector<std::string>{"0Stopped."});
}

// ---- redirects and resume -------------------------------------------------------------------

TEST_F(DownloadWorkerTest, RedirectToAnotherProtocolHandsTheSlotToANewThread) {
  // Stands in for a redirect reply: the connection's address changes during the attempt, and the
  // worker logs the new one.
  factory.onCall = [](ConnectionRecord& c, int) { c.SetAddress("ftp://127.0.0.1/pub/file.bin"); };
  Script({ClientResult::kRedirectScheme, ClientResult::kComplete});
  Run();
  EXPECT_EQ(factory.trace->Calls(), 1);
  EXPECT_EQ(sink.restarts.load(), 1);
  // The new thread owns the slot: the flag stays set for it while the restart is handled.
  EXPECT_EQ(sink.runningAtRestart.load(), 1);
  // The worker returns without clearing running, because the slot now belongs to the thread the
  // engine starts.
  EXPECT_EQ(connection->running.load(), 1);
  EXPECT_EQ(connection->status.load(), ClientResult::kRedirectScheme);
  EXPECT_EQ(TextsOf(connection->log),
            std::vector<std::string>{"0Redirect to:ftp://127.0.0.1/pub/file.bin"});
  // The old client is still destroyed.
  EXPECT_EQ(factory.trace->destroyed, 1);
}

TEST_F(DownloadWorkerTest, CannotResumeStartsAnHttpTaskOverWithinItsRetriesElseEnds) {
  struct Case {
    const char* name;
    int slot;
    const char* maxRetries;
    bool restarts;
  };
  const Case cases[] = {
      {"first connection, retries left", 0, "3", true},
      {"first connection, no retries left", 0, "0", false},
      {"another connection", 1, "3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.SetOptionString(Option::kMaxRetries, c.maxRetries);
    // Two segments, 300 to 500 and 700 to 1000, of a 1000-byte file, so a restart is visible as
    // the plan collapsing to one segment.
    task->totalSize = 1000;
    task->segments.SetCount(2);
    task->splitCount = 2;
    task->segments.SetStart(0, 300);
    task->segments.SetEnd(0, 500);
    task->segments.SetStart(1, 700);
    task->segments.SetEnd(1, 1000);
    // A fresh connection for each case keeps its log to that case's lines. The trace is shared by
    // all clients, so calls are counted from `before`.
    connection = std::make_shared<ConnectionRecord>();
    connection->task = task;
    connection->index = c.slot;
    connection->running = 1;
    const int before = factory.trace->Calls();
    Script({ClientResult::kCannotResume, ClientResult::kComplete});
    Run(WorkerKind::Http);
    // Only the first connection starts the task over, and only while retries remain. Any other
    // connection, or no retries left, ends with the cannot-resume line.
    if (c.restarts) {
      EXPECT_EQ(factory.trace->Calls() - before, 2);
      EXPECT_EQ(TextsOf(connection->log),
                (std::vector<std::string>{"0Waiting 0 seconds before retrying.",
                                          "0This connection's part is complete."}));
      // The next attempt is a first one again, over one segment of the whole file.
      EXPECT_EQ(connection->infoPending.load(), 1);
      EXPECT_EQ(task->segments.Count(), 1);
      EXPECT_EQ(task->segments.Start(0), 0);
      EXPECT_EQ(task->segments.End(0), 1000);
    } else {
      EXPECT_EQ(factory.trace->Calls() - before, 1);
      EXPECT_EQ(TextsOf(connection->log),
                std::vector<std::string>{"2The download cannot be resumed; the connection stops."});
      EXPECT_EQ(connection->status.load(), ClientResult::kCannotResume);
      EXPECT_EQ(task->segments.Start(0), 300) << "the plan is left as it was";
    }
  }
}

TEST_F(DownloadWorkerTest, CannotResumeMeansNothingToOtherProcedures) {
  Script({ClientResult::kCannotResume, ClientResult::kComplete});
  // For FTP, kCannotResume is retried like an ordinary failure.
  Run(WorkerKind::Ftp);
  EXPECT_EQ(factory.trace->Calls(), 2);
  EXPECT_EQ(TextsOf(connection->log),
            (std::vector<std::string>{"0Waiting 0 seconds before retrying.",
                                      "0This connection's part is complete."}));
}

TEST_F(DownloadWorkerTest, MissingClientEndsWithAnError) {
  // With no client, nothing is downloaded; the worker ends with kError and the no-client line.
  factory.refuse = true;
  Run(WorkerKind::Rtsp);
  ASSERT_EQ(factory.kinds.size(), 1u);
  EXPECT_EQ(factory.kinds[0], WorkerKind::Rtsp);
  EXPECT_EQ(connection->status.load(), ClientResult::kError);
  EXPECT_EQ(connection->running.load(), 0);
  EXPECT_EQ(TextsOf(connection->log), std::vector<std::string>{std::string("2") + kLogNoClient});
}

// ---- mirrors --------------------------------------------------------------------------------

void WriteMirrorFile(const std::filesystem::path& file,
                     const std::vector<std::vector<std::string>>& sets) {
  // Writes fixed-size records back to back; set numbers in the tests count these records from 1.
  std::ofstream out(file, std::ios::binary);
  for (const auto& set : sets) {
    // The test fails here if a set does not fit in one record.
    std::array<uint8_t, kMirrorRecordSize> record{};
    ASSERT_TRUE(EncodeMirrorRecord(set, &record));
    out.write(reinterpret_cast<const char*>(record.data()), record.size());
  }
}

struct MirrorCase {
  int32_t mirrorSet;
  int index;
  std::vector<std::string> expected;  // addresses of the four calls
};

class MirrorSwitchTest : public DownloadWorkerTest,
                         public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorSwitchTest, EveryRetrySwitchesToTheSlotsMirror) {
  const MirrorCase& c = GetParam();
  WriteMirrorFile(MirrorFilePath(Dir()),
                  {{"http://127.0.0.1/one/a", "http://127.0.0.1/one/b"},
                   {"http://127.0.0.1/two/a", "http://127.0.0.1/two/b", "http://127.0.0.1/two/c"}});
  // The task's set picks the record, and the connection's index picks the address within it.
  task->mirrorSet = c.mirrorSet;
  connection->index = c.index;
  // The first attempt always uses the task's own address, and each of the three retries switches
  // to the slot's mirror.
  Script({ClientResult::kFailed, ClientResult::kFailed, ClientResult::kFailed,
          ClientResult::kComplete});
  Run();
  std::lock_guard lock(factory.trace->mutex);
  EXPECT_EQ(factory.trace->addresses, c.expected);
}

const std::string kOrigin = "http://127.0.0.1:1/file.bin";

INSTANTIATE_TEST_SUITE_P(Sets, MirrorSwitchTest,
                         ::testing::Values(
                             // Connection i takes address i + 1 of the set.
                             MirrorCase{2,
                                        0,
                                        {kOrigin, "http://127.0.0.1/two/a",
                                         "http://127.0.0.1/two/a", "http://127.0.0.1/two/a"}},
                             MirrorCase{2,
                                        2,
                                        {kOrigin, "http://127.0.0.1/two/c",
                                         "http://127.0.0.1/two/c", "http://127.0.0.1/two/c"}},
                             // Past the count the number wraps: 3 mod (2 + 1) = 0 means no mirror.
                             MirrorCase{1, 2, {kOrigin, kOrigin, kOrigin, kOrigin}},
                             // No set, or a set the file does not hold: the address stays.
                             MirrorCase{0, 0, {kOrigin, kOrigin, kOrigin, kOrigin}},
                             MirrorCase{3, 0, {kOrigin, kOrigin, kOrigin, kOrigin}}));

// ---- configuration --------------------------------------------------------------------------

TEST_F(DownloadWorkerTest, ClientGetsTimeoutsLoginAndSink) {
  settings.SetOptionString(Option::kLinkTimeout, "7");
  settings.SetOptionString(Option::kDataTimeout, "9");
  connection->SetUser("alice");
  connection->SetPass("secret");
  Script({ClientResult::kComplete});
  Run();
  std::lock_guard lock(factory.trace->mutex);
  // The option values are in seconds and reach the client in milliseconds. The data timeout serves
  // both receive and send.
  EXPECT_EQ(factory.trace->connectTimeout, 7000);
  EXPECT_EQ(factory.trace->receiveTimeout, 9000);
  EXPECT_EQ(factory.trace->sendTimeout, 9000);
  EXPECT_TRUE(factory.trace->login);
  EXPECT_EQ(factory.trace->user, "alice");
  EXPECT_EQ(factory.trace->password, "secret");
  EXPECT_TRUE(factory.trace->sinkSet);
}

TEST_F(DownloadWorkerTest, ProxyEntryOfTheListIsUsed) {
  ProxyRecord first;
  first.server = "127.0.0.1";
  first.port = 3128;
  first.type = kProxyHttpGet;
  ProxyRecord second;
  second.server = "127.0.0.2";
  second.port = 1080;
  second.type = kProxySocks5;
  second.auth = 1;
  second.user = "bob";
  second.password = "pw";
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Dir()), {first, second}));
  // Proxy entries are numbered from 1, so 2 selects the SOCKS5 entry with its login.
  connection->proxy = 2;
  Script({ClientResult::kComplete});
  Run();
  std::lock_guard lock(factory.trace->mutex);
  EXPECT_TRUE(factory.trace->proxy.on);
  EXPECT_EQ(factory.trace->proxy.host, "127.0.0.2");
  EXPECT_EQ(factory.trace->proxy.port, 1080);
  EXPECT_EQ(factory.trace->proxy.type, kProxyTypeSocks5);
  EXPECT_TRUE(factory.trace->proxy.login);
  EXPECT_EQ(factory.trace->proxy.user, "bob");
  // Using the entry does not change the number stored on the connection.
  EXPECT_EQ(connection->proxy, 2);
}

TEST_F(DownloadWorkerTest, ProxyEntryMissingOrDamagedEndsTheConnectionNeverGoesDirect) {
  ProxyRecord good;
  good.server = "127.0.0.1";
  good.port = 3128;
  ProxyRecord badType = good;
  badType.type = 9;
  ProxyRecord noServer = good;
  noServer.server = "";
  ProxyRecord badPort = good;
  badPort.port = 70000;
  // Entries 2 to 4 are each damaged in one way; entry 5 is past the four in the file.
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Dir()), {good, badType, noServer, badPort}));
  const struct {
    int32_t entry;
    const char* problem;
  } cases[] = {{2, "unknown proxy type 9"},
               {3, "no proxy server"},
               {4, "proxy port 70000 out of range"},
               {5, "not in the proxy list"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A fresh connection per case, so each log holds only that entry's error line.
    auto other = std::make_shared<ConnectionRecord>();
    other->task = task;
    other->SetAddress(task->url.str());
    other->running = 1;
    other->proxy = c.entry;
    Script({ClientResult::kComplete});
    RunDownloadWorker(env, other, WorkerKind::Http);
    EXPECT_EQ(other->status.load(), ClientResult::kError);
    EXPECT_EQ(other->running.load(), 0);
    EXPECT_EQ(TextsOf(other->log),
              std::vector<std::string>{"2" + ProxyEntryErrorText(c.entry, c.problem)});
  }
  // Not one attempt went out, direct or otherwise.
  EXPECT_EQ(factory.trace->Calls(), 0);
}

// ---- mirror file ----------------------------------------------------------------------------

class MirrorFileTest : public test::Sandbox {};

// The number is taken mod (count + 1), and 0 means no mirror. Sets count from 1, so 0, -1 and any
// set past the file's records give "".
TEST_F(MirrorFileTest, AddressesByNumber) {
  const auto file = MirrorFilePath(Dir());
  // Set 1 holds two addresses and set 2 holds three, so the mods below are by 3 and by 4.
  WriteMirrorFile(file, {{"a1", "a2"}, {"b1", "b2", "b3"}});
  struct Case {
    int32_t set;
    int32_t n;
    const char* expected;
  } cases[] = {
      {1, 1, "a1"}, {1, 2, "a2"}, {2, 3, "b3"},  {1, 3, ""},  // 3 mod 3 = 0
      {1, 4, "a1"},                                           // 4 mod 3 = 1
      {2, 5, "b1"},                                           // 5 mod 4 = 1
      {1, 0, ""},   {3, 1, ""},                               // no third record
      {0, 1, ""},   {-1, 1, ""},  {2001, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MirrorAddress(file, c.set, c.n), c.expected) << c.set << "/" << c.n;
  }
  EXPECT_EQ(MirrorAddress(Dir() / "missing.dat", 1, 1), "");
}

TEST_F(MirrorFileTest, DamagedRecordsGiveNothing) {
  const auto file = MirrorFilePath(Dir());
  std::array<uint8_t, kMirrorRecordSize> empty{};  // count 0
  std::array<uint8_t, kMirrorRecordSize> negative{};
  negative.fill(0);
  // All four count bytes set to 0xff read as -1 whatever the byte order; the 'x' after them must
  // not be read as an address.
  negative[0] = negative[1] = negative[2] = negative[3] = 0xff;  // count -1
  negative[4] = 'x';
  std::array<uint8_t, kMirrorRecordSize> unterminated{};
  unterminated.fill('y');
  // A count of 2 is written in bytes 0 to 3, and addresses start at byte 4. Bytes 4 to 9 are six
  // 'y' before the zero at byte 10.
  unterminated[0] = 2;
  unterminated[1] = unterminated[2] = unterminated[3] = 0;
  // The second address has no terminator before the end of the record, so it gives nothing, while
  // the first still reads.
  unterminated[10] = 0;  // first address "yyyyyy", the second runs to the record's end
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto* r : {&empty, &negative, &unterminated}) {
      out.write(reinterpret_cast<const char*>(r->data()), r->size());
    }
    out.write("partial", 7);
  }
  EXPECT_EQ(MirrorAddress(file, 1, 1), "");
  EXPECT_EQ(MirrorAddress(file, 2, 1), "");
  EXPECT_EQ(MirrorAddress(file, 3, 1), "yyyyyy");
  EXPECT_EQ(MirrorAddress(file, 3, 2), "");
  EXPECT_EQ(MirrorAddress(file, 4, 1), "");  // only 7 bytes of a fourth record
}

TEST(MirrorRecord, RefusesAddressesThatDoNotFit) {
  std::array<uint8_t, kMirrorRecordSize> record{};
  // The two-address case holds the same 2043 characters as the single address that fits, yet it is
  // refused, so each extra address takes room beyond its characters.
  EXPECT_TRUE(EncodeMirrorRecord({std::string(2043, 'a')}, &record));
  EXPECT_FALSE(EncodeMirrorRecord({std::string(2044, 'a')}, &record));
  EXPECT_FALSE(EncodeMirrorRecord({std::string(1000, 'a'), std::string(1043, 'b')}, &record));
}

TEST(RetryWaitText, FormatsTheDelay) {
  // Exactly 1 takes the singular "second"; 0 and 5 both take "seconds".
  EXPECT_EQ(RetryWaitText(5), "Waiting 5 seconds before retrying.");
  EXPECT_EQ(RetryWaitText(1), "Waiting 1 second before retrying.");
  EXPECT_EQ(RetryWaitText(0), "Waiting 0 seconds before retrying.");
  EXPECT_EQ(RetryTimeUsedUpText(100000, 6),
            "No more retries: the server asks to wait 100000 s, and the retries may wait 6 s in "
            "all.");
  // Without a server request, the text gives only the total the retries may wait.
  EXPECT_EQ(RetryTimeUsedUpText(std::nullopt, 6),
            "No more retries: the retries may wait 6 s in all.");
}

}  // namespace
}  // namespace kestrix
