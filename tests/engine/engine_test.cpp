/*
 * Tests the download engine end to end with a protocol client that needs no sockets. FakeFactory
 * hands the engine one FakeClient per worker, and each client serves from a shared FakeWeb table:
 * it reports file information once, writes its range into the task's data file in pieces, and
 * publishes positions. RecordingObserver and the counters that Make wires into the config keep
 * what the engine reports: power-off, hang-up and virus scans. Each test adds tasks, drives the
 * main loop with RunUntil, then checks files, stored records, logs and limiter state. Settings
 * changed after Make still reach tasks added later, and several tests rely on that. The last
 * groups run the real HTTP client against nginx and the fault server.
 */
#include "engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/record_seal.h"
#include "core/settings.h"
#include "core/task_record_codec.h"
#include "engine/download_worker.h"
#include "engine/finish_task.h"
#include "engine/mirror_file.h"
#include "net/http_client.h"
#include "net/protocol_client.h"
#include "net/speed_limiter.h"
#include "support/engine_fixture.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- a protocol client without sockets ------------------------------------------------------
//
// It serves addresses from a table as the HTTP client does the file work: the first
// connection reports the file information, every connection writes its range into the data
// file in pieces, publishes its positions under the plan lock, and takes stops.

struct FakeWeb {
  // Worker threads take this around files, redirects, cookie, cookiesSeen and kinds. Tests fill
  // files and redirects from the main thread before adding the task that reads them, and take the
  // lock themselves before reading kinds or cookiesSeen.
  std::mutex mutex;
  std::map<std::string, std::string> files;      // address -> content
  std::map<std::string, std::string> redirects;  // address -> address of another scheme
  // Each connection pauses this many milliseconds after every piece, and 0 skips the pause. A few
  // milliseconds keeps a download running long enough to be stopped or inspected; tests set it
  // back to 0 to let the resume finish quickly.
  std::atomic<int> pieceDelayMs{0};
  // Counts every Download call, including those the hook answers, so a value above the connection
  // count shows that ranges were handed out again.
  std::atomic<int> downloads{0};
  // Counts FakeClient destructors, which shows whether a worker thread has let go of its client.
  std::atomic<int> destroyed{0};
  // One entry per Create call, in order, so a scheme redirect shows up as an Http worker followed
  // by an Ftp one.
  std::vector<WorkerKind> kinds;
  // Copied into the task when file information is reported; the finish test expects it as the
  // finished file's modification time.
  int32_t remoteTime = 0;
  std::string cookie;                              // what the first server sets
  // Keyed by the address the connection asked for; a later Download for the same address
  // overwrites the entry.
  std::map<std::string, std::string> cookiesSeen;  // address -> cookie its connection carried
  // Called at the start of every Download; a non-negative result is returned at once.
  std::function<int(ProtocolClient&, const std::shared_ptr<ConnectionRecord>&)> hook;

  // Download treats an empty result as "not found", so an address mapped to empty content is
  // answered 404 as well.
  std::string Content(const std::string& address) {
    std::lock_guard lock(mutex);
    auto it = files.find(address);
    return it == files.end() ? std::string() : it->second;
  }
};

class FakeClient : public ProtocolClient {
 public:
  // Every client shares the same FakeWeb, so tests steer all connections through one table and one
  // set of counters.
  explicit FakeClient(std::shared_ptr<FakeWeb> web) : web_(std::move(web)) {}
  ~FakeClient() override { ++web_->destroyed; }

  // Steps in order: the hook, the cookie note and redirect check, the content lookup, opening the
  // data file, the one-time file information, then the piece loop until the range is done or a
  // stop arrives. The second parameter is not used.
  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int) override {
    ++web_->downloads;
    if (web_->hook) {
      // A negative hook result falls through to normal serving; any other value is returned as the
      // result before any file work, but downloads has already counted the call.
      const int r = web_->hook(*this, connection);
      if (r >= 0) return static_cast<ClientResult>(r);
    }
    ConnectionRecord& c = *connection;
    Task& task = *c.task;
    const std::string address = c.Address();
    {
      std::lock_guard lock(web_->mutex);
      // The cookie is noted before the redirect check, so a redirected address still gets an
      // entry.
      web_->cookiesSeen[address] = c.Cookie();
      auto it = web_->redirects.find(address);
      // A redirect puts the new address into the connection record and returns kRedirectScheme;
      // the engine then asks the factory for a client of the new scheme for the same slot.
      if (it != web_->redirects.end()) {
        c.SetAddress(it->second);
        return ClientResult::kRedirectScheme;
      }
    }
    const std::string content = web_->Content(address);
    if (content.empty()) {
      // These are the lines the HTTP client would log for a missing file; the missing.bin test
      // expects the failure reason "HTTP 404 Not Found" from this answer.
      Report(kReportReply, "HTTP/1.1 404 Not Found", true);
      Report(kReportError, "HTTP error!", true);
      return ClientResult::kError;
    }
    const std::string path = DataFilePath(task.saveDir.view(), task.fileName.view());
    // There is no O_TRUNC and each call opens its own descriptor, so a resumed or re-split range
    // keeps the bytes that other connections already wrote.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ClientResult::kError;

    // infoPending is set only on a connection that still has to report the file information;
    // clearing it after sending keeps a later Download on the same record from reporting again.
    if (c.infoPending.load() != 0) {
      FileInfoNotice notice;
      notice.taskId = c.taskId;
      notice.size = static_cast<int64_t>(content.size());
      notice.address = address;
      notice.name = task.fileName.str();
      {
        std::lock_guard lock(web_->mutex);
        notice.cookie = web_->cookie;
      }
      // A slot that does not start at 0 is a resume: the notice carries its range and the file
      // keeps its size. A fresh start sizes the file to the whole content first, so a 300000-byte
      // file has a 300000-byte data file before any byte arrives, and every connection can pwrite
      // anywhere in it.
      if (task.segments.Start(c.index) != 0) {
        notice.from = task.segments.Start(c.index);
        notice.to = task.segments.End(c.index);
        notice.resume = 1;
      } else {
        if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return ClientResult::kError;
        notice.resume = 0;
      }
      task.remoteFileTime = web_->remoteTime;
      // The notice is handled on the main loop; the mirror test sets mirrorSet before the loop
      // runs, and relies on that order.
      EventSink()->SendFileInfo(notice);
      c.infoPending = 0;
    }

    // A 20000-byte range takes three passes: 8192, 8192 and 3616 bytes.
    constexpr int64_t kPiece = 8192;
    ClientResult result = ClientResult::kComplete;
    for (;;) {
      // The stop is checked before each piece, so a stopped connection writes at most one more
      // piece and waits at most one more delay.
      if (c.stopRequest.load() != 0) {
        result = ClientResult::kStopped;
        break;
      }
      int64_t from = 0;
      int64_t end = 0;
      {
        // Read again on every piece: when another connection takes over part of this slot's range,
        // End moves and the loop stops at the new end.
        from = task.segments.Live(c.index);
        end = task.segments.End(c.index);
      }
      // A finished range returns kComplete, and the engine may hand the slot a new range from the
      // largest piece left.
      if (from >= end) break;
      const int64_t n = std::min(kPiece, end - from);
      // The content bytes go to the same offset in the file, so file position and content position
      // always agree.
      if (pwrite(fd, content.data() + from, static_cast<size_t>(n), from) != n) {
        result = ClientResult::kFailed;
        break;
      }
      // The position advances only after pwrite has returned, so every published start names bytes
      // that are already in the file; the test of stored positions checks exactly this.
      task.segments.Advance(c.index, from, n);
      task.segments.PublishStart(c.index);
      // The pause between pieces is what keeps downloads slow enough for tests that stop or
      // observe them.
      if (const int delay = web_->pieceDelayMs.load()) {
        c.wakeEvent.Wait(delay);
      }
    }
    close(fd);
    return result;
  }

 private:
  std::shared_ptr<FakeWeb> web_;
};

class FakeFactory : public ProtocolClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeWeb> web) : web_(std::move(web)) {}
  // The engine asks for one client per worker and names its kind. The kind is recorded, but every
  // kind gets the same fake client.
  std::unique_ptr<ProtocolClient> Create(WorkerKind kind) override {
    {
      std::lock_guard lock(web_->mutex);
      web_->kinds.push_back(kind);
    }
    return std::make_unique<FakeClient>(web_);
  }

 private:
  std::shared_ptr<FakeWeb> web_;
};

// ---- an observer that remembers --------------------------------------------------------------

class RecordingObserver : public test::FinishObserver {
 public:
  // Each callback only stores what it received; tests read these fields after RunUntil has
  // returned.
  void TaskAdded(const std::shared_ptr<Task>& task, int row) override {
    added.push_back({task->id, row});
  }
  void TaskRemoved(const std::shared_ptr<Task>& task) override { removed.push_back(task->id); }
  void LogLine(const std::shared_ptr<Task>&, const std::shared_ptr<ConnectionRecord>&) override {
    ++logLines;
  }
  void TrayText(const std::string& text) override { tray = text; }
  // Records the address and referrer and answers with takeConfirmations, which is false unless a
  // test sets it.
  bool ConfirmNewTask(const std::string& address, const std::string& referrer) override {
    confirmations.push_back({address, referrer});
    return takeConfirmations;
  }
  void ShutdownRequested() override { ++shutdownRequests; }
  // Only the latest view is kept, so the limit tests read the state after their last call.
  void LimitModeChanged(const LimitModeView& view) override { limit = view; }

  std::vector<std::pair<int32_t, int>> added;
  std::vector<int32_t> removed;
  int logLines = 0;
  std::string tray;
  std::vector<std::pair<std::string, std::string>> confirmations;
  bool takeConfirmations = false;
  int shutdownRequests = 0;
  LimitModeView limit;
};

// The bytes depend only on size and seed, so tests rebuild the expected content with the same
// call, as the queue test does with Pattern(20000 + i, i).
std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : out) ch = static_cast<char>(rng() & 0xff);
  return out;
}

// Keeps the first character, the kind code, and drops the 19 characters after it; lines shorter
// than 20 are kept whole. "0" followed by 19 characters and "Stopped." becomes "0Stopped.".
std::vector<std::string> LogTexts(const ConnectionRecord& c) {
  std::vector<std::string> out;
  for (const auto& line : c.log.Lines()) {
    out.push_back(line.size() >= 20 ? line.substr(0, 1) + line.substr(20) : line);
  }
  return out;
}

class EngineTest : public test::EngineFixture<RecordingObserver> {
 protected:
  EngineTest() : EngineFixture(1, "0") {}

  // Three job slots by default let several tasks run at once, and each test starts with an empty
  // FakeWeb.
  void SetUp() override {
    EngineFixture::SetUp();
    settings_.SetOptionString(Option::kMaxJobs, "3");
    web = std::make_shared<FakeWeb>();
    waitLimit_ = 20s;
  }

  // With fakeClients false, config.clients stays as Config() returns it, and the real clients are
  // used. EXPECT rather than ASSERT is used for Open because gtest's ASSERT macros only work in
  // functions that return void.
  Engine& Make(bool fakeClients = true) {
    EngineConfig config = Config();
    if (fakeClients) config.clients = std::make_shared<FakeFactory>(web);
    config.stopWaitMs = stopWaitMs;
    // Both power callbacks only count and report success, so a shutdown or hang-up never leaves
    // the test process.
    config.power.powerOff = [this] {
      ++powerOffs;
      return true;
    };
    config.power.hangUp = [this] {
      ++hangUps;
      return true;
    };
    // Each scan is recorded as "folder|name", which is the form the split test compares against.
    config.virusScan = [this](const std::string& folder, const std::string& name) {
      scans.push_back(folder + "|" + name);
    };
    EXPECT_TRUE(Open(std::move(config)));
    return *engine_;
  }

  // Port 1 is never dialled: the fake clients look the address up in the table.
  std::string Url(const std::string& name) { return "http://127.0.0.1:1/" + name; }

  // Adds a task for `name` served by the fake web with `content`.
  std::shared_ptr<Task> AddServed(const std::string& name, const std::string& content) {
    // Written without the lock because no worker for this task exists until Add runs.
    web->files[Url(name)] = content;
    return Add(Url(name));
  }

  std::shared_ptr<FakeWeb> web;
  // Copied into the config by Make, so a test has to change it before calling Make.
  int stopWaitMs = 1000;
  int powerOffs = 0;
  int hangUps = 0;
  std::vector<std::string> scans;
};

// ---- whole downloads ------------------------------------------------------------------------

struct SplitCase {
  // Requested connections; the engine may use fewer when the file is too small for the minimum
  // segment.
  int connections;
  std::size_t size;
  // Minimum segment size in KB, passed as kMinSegmentSize.
  int32_t minSegmentKb;
  // The splitCount the task must end up with.
  int expectedSegments;
  bool play = false;  // fetched front to back in blockSize pieces
};

class EngineSplitTest : public EngineTest, public ::testing::WithParamInterface<SplitCase> {};

// Checks the whole life of a task: the bytes, the data file renamed to its target, the task
// removed from the list, one virus scan, and a stored record marked complete with the full size.
TEST_P(EngineSplitTest, EveryByteArrivesAndTheTaskFinishes) {
  const SplitCase& c = GetParam();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, c.connections);
  settings_.SetOptionNumber(Option::kMinSegmentSize, c.minSegmentKb);
  settings_.SetOptionNumber(Option::kDefaultDownloadCanPlay, c.play ? 1 : 0);
  // One millisecond per piece keeps all connections busy at the same time instead of the first one
  // finishing alone.
  web->pieceDelayMs = 1;
  Make();
  const std::string content = Pattern(c.size, 7);
  auto task = AddServed("data.bin", content);
  ASSERT_TRUE(task);
  const int32_t id = task->id;
  EXPECT_EQ(task->state.load(), kStateDownloading);

  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(id) > 0; }));
  EXPECT_EQ(task->splitCount.load(), c.expectedSegments);
  const fs::path target = downloads_ / "data.bin";
  EXPECT_EQ(observer_.finished[id], target.string());
  // The data file carries the ".ks!" suffix until the finish renames it to the target.
  EXPECT_FALSE(fs::exists(downloads_ / "data.bin.ks!"));
  EXPECT_TRUE(test::ReadFile(target) == content) << "content differs";
  // A finished task leaves the list, and the observer sees it removed exactly once.
  EXPECT_EQ(engine_->FindTask(id), nullptr);
  EXPECT_EQ(observer_.removed, std::vector<int32_t>{id});
  EXPECT_EQ(scans, std::vector<std::string>{downloads_.string() + "|data.bin"});

  TaskRecord stored;
  ASSERT_TRUE(engine_->ReadStoredTask(id, stored));
  EXPECT_EQ(stored.category, 2);
  EXPECT_EQ(stored.state, kStateComplete);
  EXPECT_EQ(stored.totalSize, static_cast<int64_t>(c.size));
  EXPECT_FALSE(stored.completeTime.empty());
}

// 153600 bytes with 200 KB minimum pieces cannot be split, so one segment; every other case can
// use all its connections.
INSTANTIATE_TEST_SUITE_P(Plans, EngineSplitTest,
                         ::testing::Values(SplitCase{1, 300000, 1, 1}, SplitCase{8, 1000000, 1, 8},
                                           // 150 KB with 200 KB pieces: one connection.
                                           SplitCase{5, 153600, 200, 1},
                                           SplitCase{16, 2000000, 100, 16},
                                           SplitCase{4, 3000000, 100, 4, true}));

// 1200000 bytes over 4 slots gives 300000 each, so slot 3's first range starts at 900000. Holding
// it for 300 ms lets the other three finish and split its remaining piece.
TEST_F(EngineTest, FinishedConnectionsSplitTheLargestPieceAgain) {
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  web->pieceDelayMs = 1;
  Make();
  const std::string content = Pattern(1200000, 3);
  web->hook = [&](ProtocolClient&, const std::shared_ptr<ConnectionRecord>& c) {
    // Slot 3 stalls a while on its first range, so the others finish and split its piece.
    if (c->index == 3 && c->requestFrom.load() == 900000) c->wakeEvent.Wait(300);
    return -1;
  };
  auto task = AddServed("split.bin", content);
  const int32_t id = task->id;
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(id) > 0; }));
  EXPECT_TRUE(test::ReadFile(downloads_ / "split.bin") == content);
  // More Download calls than connections: finished connections got new ranges.
  EXPECT_GT(web->downloads.load(), 4);
}

// Stops mid-download, checks that the saved positions are plausible, then resumes from them to a
// byte-exact file.
TEST_F(EngineTest, StopKeepsPositionsAndStartResumes) {
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  web->pieceDelayMs = 5;
  Make();
  const std::string content = Pattern(2000000, 11);
  auto task = AddServed("resume.bin", content);
  const int32_t id = task->id;
  ASSERT_TRUE(RunUntil([&] { return task->doneSize.load() > 200000; }));

  // StopTask returns only after every connection has stopped running, so the checks that follow
  // need no waiting.
  engine_->StopTask(id);
  EXPECT_EQ(task->state.load(), kStateStopped);
  for (const auto& c : task->connections) {
    if (c) {
      EXPECT_EQ(c->running.load(), 0);
    }
  }
  // Every saved position names bytes that are in the file.
  TaskRecord stored;
  ASSERT_TRUE(engine_->ReadStoredTask(id, stored));
  EXPECT_EQ(stored.state, kStateStopped);
  const std::string partial = test::ReadFile(downloads_ / "resume.bin.ks!");
  // The data file was sized to the whole content on the first connection, so it is full-length
  // even though it is partial.
  ASSERT_EQ(partial.size(), content.size());
  int64_t saved = 0;
  // to - from is what remains in each segment. A sum above 0 shows the task was not done; a sum
  // below the file size shows progress was kept.
  for (int i = 0; i < stored.segmentCount; ++i) {
    const int64_t from = stored.segmentStart[i];
    const int64_t to = stored.segmentEnd[i];
    saved += to - from;
  }
  EXPECT_GT(saved, 0);
  EXPECT_LT(saved, static_cast<int64_t>(content.size()));
  EXPECT_EQ(observer_.finished.count(id), 0u);

  web->pieceDelayMs = 0;
  // StartTask answers 1 for a known task, and the download resumes from the stored segments.
  EXPECT_EQ(engine_->StartTask(id), 1);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(id) > 0; }));
  EXPECT_TRUE(test::ReadFile(downloads_ / "resume.bin") == content);
}

// The hook waits for the stop request and then sends a log line synchronously, which blocks the
// worker until the main thread handles it. StopTask has to serve that event while it waits for the
// worker, or neither side moves.
TEST_F(EngineTest, StopServesAWorkerBlockedInASynchronousEvent) {
  Make();
  std::atomic<bool> entered{false};
  web->hook = [&](ProtocolClient& client, const std::shared_ptr<ConnectionRecord>& c) {
    entered = true;
    while (c->stopRequest.load() == 0) c->wakeEvent.Wait(10);
    // The worker is now blocked until the main thread answers, while the main thread waits
    // for the worker.
    c->log.Append(LogKind::State, "about to stop");
    client.EventSink()->SendLogLine(c);
    return static_cast<int>(ClientResult::kStopped);
  };
  auto task = AddServed("blocked.bin", Pattern(1000, 1));
  ASSERT_TRUE(RunUntil([&] { return entered.load(); }));
  engine_->StopTask(task->id);
  // One destroyed client means the worker thread returned and released it within the stop.
  EXPECT_EQ(web->destroyed.load(), 1);  // the thread ended; it was not left behind
  // The engine logs "Stopped." after the hook returns kStopped.
  EXPECT_EQ(LogTexts(*task->connections[0]).back(), "0Stopped.");
}

// With stopWaitMs at 100, StopTask waits that long for a worker that never checks the stop, then
// counts it as ended.
TEST_F(EngineTest, ThreadThatIgnoresTheStopIsLeftBehindAfterTheStopWait) {
  stopWaitMs = 100;
  Make();
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  web->hook = [&](ProtocolClient&, const std::shared_ptr<ConnectionRecord>&) {
    // Only the first call blocks; later calls return -1 and are served normally.
    if (calls++ > 0) return -1;
    // The first call ignores every stop until the test lets it go.
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return static_cast<int>(ClientResult::kStopped);
  };
  auto task = AddServed("stuck.bin", Pattern(1000, 1));
  // The record is taken before the run, so the late thread's log can still be read after the
  // restart replaces the slot.
  auto first = task->connections[0];
  ASSERT_TRUE(RunUntil([&] { return calls.load() > 0; }));
  engine_->StopTask(task->id);
  // The stop waited its time for the thread, then counted it as ended while it still runs.
  EXPECT_EQ(first->running.load(), 0);
  EXPECT_EQ(web->destroyed.load(), 0);

  // A restart gives the slot a fresh record; the late thread keeps the old one.
  EXPECT_EQ(engine_->StartTask(task->id), 1);
  // The restarted slot gets a new record, so the late thread writes only to the old one.
  EXPECT_NE(task->connections[0], first);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  release = true;
  // Two destroyed clients means the late thread has returned too.
  EXPECT_TRUE(RunUntil([&] { return web->destroyed.load() == 2; }, 5s));
  EXPECT_EQ(LogTexts(*first).back(), "0Stopped.");
}

// AddTask with startStyle 1 tries to start at once. The scheme has no client, so the failure is
// already complete when AddTask returns, and Download is never called.
TEST_F(EngineTest, UnknownSchemeFailsWithALogLine) {
  Make();
  Task templ;
  templ.url = "gopher://127.0.0.1/file.txt";
  templ.fileName = "file.txt";
  templ.saveDir = downloads_.string();
  templ.category = -2;
  templ.splitCount = 1;
  templ.startStyle = 1;
  auto task = engine_->AddTask(templ);
  ASSERT_TRUE(task);
  const auto& c = task->connections[0];
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.load(), ClientResult::kError);
  EXPECT_EQ(c->running.load(), 0);
  EXPECT_EQ(LogTexts(*c),
            std::vector<std::string>{"2The protocol of this address is not supported."});
  EXPECT_EQ(task->state.load(), kStateFailed);
  EXPECT_EQ(web->downloads.load(), 0);
}

// The first client is Http; after the redirect the slot restarts with an Ftp client, which the
// fake web serves from the ftp address.
TEST_F(EngineTest, RedirectToAnotherSchemeRestartsTheSlotWithThatProcedure) {
  Make();
  web->redirects[Url("moved.bin")] = "ftp://127.0.0.1/moved.bin";
  web->files["ftp://127.0.0.1/moved.bin"] = Pattern(5000, 2);
  auto task = AddServed("moved.bin", "not served: the address moved");
  // The record leaves the task when the task leaves the list.
  const auto connection = task->connections[0];
  ASSERT_TRUE(connection);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  {
    std::lock_guard lock(web->mutex);
    EXPECT_EQ(web->kinds, (std::vector<WorkerKind>{WorkerKind::Http, WorkerKind::Ftp}));
  }
  const auto texts = LogTexts(*connection);
  ASSERT_GE(texts.size(), 1u);
  EXPECT_EQ(texts[0], "0Redirect to:ftp://127.0.0.1/moved.bin");
  EXPECT_TRUE(test::ReadFile(downloads_ / "moved.bin") == web->files["ftp://127.0.0.1/moved.bin"]);
}

TEST_F(EngineTest, AMirrorOnAnotherServerNeverGetsTheFirstServersCookie) {
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 2);
  Make();
  const std::string content = Pattern(200000, 5);
  const std::string mirror = "http://127.0.0.2:1/m.bin";
  web->files[mirror] = content;
  web->cookie = "session=secret";
  std::array<uint8_t, kMirrorRecordSize> record{};
  ASSERT_TRUE(EncodeMirrorRecord({mirror}, &record));
  test::WriteFile(MirrorFilePath(Dir() / "home"),
                  std::string(reinterpret_cast<const char*>(record.data()), record.size()));
  auto task = AddServed("m.bin", content);
  // The first connection's file information is handled on the main loop, which only runs inside
  // RunUntil, so setting mirrorSet here comes first.
  task->mirrorSet = 1;  // the first connection reports on the main loop, after this
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  EXPECT_TRUE(test::ReadFile(downloads_ / "m.bin") == content);
  std::lock_guard lock(web->mutex);
  ASSERT_EQ(web->cookiesSeen.count(mirror), 1u) << "the second slot did not use the mirror";
  EXPECT_EQ(web->cookiesSeen[mirror], "");
}

// ---- start rules ------------------------------------------------------------------------------

TEST_F(EngineTest, StartQueuesBeyondMaxJobs) {
  settings_.SetOptionString(Option::kMaxJobs, "1");
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  web->pieceDelayMs = 5;
  Make();
  auto a = AddServed("a.bin", Pattern(400000, 1));
  auto b = AddServed("b.bin", Pattern(1000, 2));
  EXPECT_EQ(a->state.load(), kStateStopped);
  EXPECT_EQ(engine_->StartTask(a->id), 1);
  EXPECT_EQ(a->state.load(), kStateDownloading);
  EXPECT_EQ(engine_->StartTask(b->id), 1);
  EXPECT_EQ(b->state.load(), kStateQueued);
  EXPECT_EQ(engine_->StartTask(a->id), 1);  // already running: left alone
  EXPECT_EQ(engine_->StartTask(12345), 0);
  web->pieceDelayMs = 0;
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.size() == 2; }));
}

// Completion and the queue run at the pace of the connections, not of the one-second pass: with
// one job slot, three tasks finish one after the other without a single pass.
TEST_F(EngineTest, TasksCompleteAndQueuedOnesStartWithoutWaitingForAPass) {
  settings_.SetOptionString(Option::kMaxJobs, "1");
  Make();
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(AddServed("q" + std::to_string(i) + ".bin", Pattern(20000 + i, i)));
  }
  EXPECT_EQ(tasks[0]->state.load(), kStateDownloading);
  EXPECT_EQ(tasks[1]->state.load(), kStateQueued);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (observer_.finished.size() < 3 && std::chrono::steady_clock::now() < end) {
    loop_.processPending(5ms);  // no Tick: the scheduler's pass never runs
  }
  ASSERT_EQ(observer_.finished.size(), 3u);
  EXPECT_EQ(engine_->GetScheduler().LastPassTick(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(test::ReadFile(downloads_ / ("q" + std::to_string(i) + ".bin")) ==
                Pattern(20000 + i, i));
  }
}

// A task whose connections all failed is failed at once too, and frees its slot.
TEST_F(EngineTest, ATaskFailsWhenItsLastConnectionFailsAndItsSlotRefills) {
  settings_.SetOptionString(Option::kMaxJobs, "1");
  settings_.SetOptionString(Option::kMaxRetries, "0");
  Make();
  // The address is not in the fake web's table, so the first answer is a 404, and with no retries
  // the task fails at once.
  NewTaskResult r = engine_->AddTaskFromDefaults(Url("missing.bin"));  // the fake web errs
  ASSERT_TRUE(r.ok());
  auto missing = engine_->AddedTask();
  auto next = AddServed("after.bin", Pattern(3000, 3));
  // Queued because the failing task still holds the only job slot when this one is added.
  EXPECT_EQ(next->state.load(), kStateQueued);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (observer_.finished.count(next->id) == 0 && std::chrono::steady_clock::now() < end) {
    loop_.processPending(5ms);
  }
  EXPECT_EQ(missing->state.load(), kStateFailed);
  EXPECT_EQ(observer_.finished.count(next->id), 1u);
  // The failure says why, in the server's words, and still does after a restart.
  auto reasonOf = [](const TaskExtras& extras) {
    return ExtraText(extras, extra_name::kFailureReason);
  };
  EXPECT_EQ(reasonOf(missing->extras), "HTTP 404 Not Found");
  const int32_t id = missing->id;
  // Closing and reopening checks that the failed state and its reason come back from the stored
  // record.
  engine_->Close();
  engine_.reset();
  Make();
  ASSERT_NE(engine_->FindTask(id), nullptr);
  EXPECT_EQ(engine_->FindTask(id)->state.load(), kStateFailed);
  EXPECT_EQ(reasonOf(engine_->FindTask(id)->extras), "HTTP 404 Not Found");

  // Started again it has no reason any more, neither in the list nor in the database.
  web->files[Url("missing.bin")] = Pattern(100, 4);
  // Starting again clears the reason both in the list and in the stored record after the finish.
  EXPECT_EQ(engine_->StartTask(id), 1);
  EXPECT_EQ(reasonOf(engine_->FindTask(id)->extras), "");
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(id) > 0; }));
  TaskRecord stored;
  ASSERT_TRUE(engine_->ReadStoredTask(id, stored));
  EXPECT_EQ(reasonOf(stored.extras), "");
}

// A single segment whose start equals its end means nothing is left to fetch. StartTask finishes
// the task synchronously, so the finish is checked without running the loop, and the data file
// "abc" becomes the target while the served "x" is never requested.
TEST_F(EngineTest, StartOfACompleteTaskFinishesItWithoutConnecting) {
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  Make();
  auto task = AddServed("done.bin", "x");
  task->totalSize = 3;
  task->segments.SetCount(1);
  task->segments.SetStart(0, 3);
  task->segments.SetEnd(0, 3);
  test::WriteFile(downloads_ / "done.bin.ks!", "abc");
  EXPECT_EQ(engine_->StartTask(task->id), 1);
  EXPECT_EQ(observer_.finished.count(task->id), 1u);
  EXPECT_EQ(test::ReadFile(downloads_ / "done.bin"), "abc");
  EXPECT_EQ(web->downloads.load(), 0);
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

// ---- finish -----------------------------------------------------------------------------------

TEST_F(EngineTest, FinishNeverReplacesAnExistingFileAndSetsTheServerTime) {
  Make();
  web->remoteTime = 1000000000;
  test::WriteFile(downloads_ / "taken.bin", "keep me");
  // The name was free when the download started; the file appeared meanwhile.
  const std::string content = Pattern(3000, 5);
  auto task = AddServed("taken.bin", content);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  EXPECT_EQ(test::ReadFile(downloads_ / "taken.bin"), "keep me");
  EXPECT_TRUE(test::ReadFile(downloads_ / "taken(0).bin") == content);
  EXPECT_EQ(observer_.finished[task->id], (downloads_ / "taken(0).bin").string());
  TaskRecord stored;
  ASSERT_TRUE(engine_->ReadStoredTask(task->id, stored));
  EXPECT_EQ(stored.fileName.str(), "taken(0).bin");
  struct stat st {};
  ASSERT_EQ(stat((downloads_ / "taken(0).bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

// Deleting on finish removes the stored record only; the downloaded file stays.
TEST_F(EngineTest, DeleteTaskOnFinishRemovesTheRecord) {
  settings_.SetOptionNumber(Option::kDeleteTaskOnFinish, 1);
  Make();
  auto task = AddServed("gone.bin", Pattern(100, 1));
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  TaskRecord stored;
  EXPECT_FALSE(engine_->ReadStoredTask(task->id, stored));
  EXPECT_TRUE(fs::exists(downloads_ / "gone.bin"));
}

// The playlist task downloads the list and is removed when it finishes. Each ref becomes a task
// with the list as referrer, an mms one included, and every one waits stopped because of the start
// style set after the playlist started.
TEST_F(EngineTest, AsxPlaylistAddsOneTaskPerRef) {
  Make();
  const std::string asx =
      "<asx version=\"3.0\">\r\n<entry><ref href=\"http://127.0.0.1:1/a.wmv\"/>"
      "<ref href=\"http://127.0.0.1:1/b.wmv\"/></entry>\r\n"
      "<entry><ref href=\"mms://127.0.0.1/c.wmv\"/></entry>\r\n</asx>\r\n";
  auto task = AddServed("list.asx", asx);
  ASSERT_EQ(task->state.load(), kStateDownloading);
  // The tasks the playlist adds wait stopped.
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  std::vector<std::string> urls;
  for (const auto& t : engine_->Tasks().Tasks()) {
    urls.push_back(t->url.str());
    EXPECT_EQ(t->referrer.str(), Url("list.asx"));
    EXPECT_EQ(t->state.load(), kStateStopped);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:1/a.wmv", "http://127.0.0.1:1/b.wmv",
                                            "mms://127.0.0.1/c.wmv"}));
}

// Only the first video's absolute address is offered for confirmation; the relative src and the
// audio element are not. The list stays empty, because the confirmed address goes to the observer
// and not into the list.
TEST_F(EngineTest, PlaylistAddressesGoToTheDialogWhenConfirmationIsOn) {
  settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 1);
  observer_.takeConfirmations = true;
  Make();
  const std::string smil =
      "<smil><head/><body><video src=\"http://127.0.0.1:1/v.rm\"/>"
      "<video src=\"local.rm\"/><audio src=\"http://127.0.0.1:1/x.ra\"/></body></smil>";
  auto task = AddServed("show.smil", smil);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(task->id) > 0; }));
  EXPECT_EQ(observer_.confirmations, (std::vector<std::pair<std::string, std::string>>{
                                         {"http://127.0.0.1:1/v.rm", Url("show.smil")}}));
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

// With both options on, the engine asks for shutdown and does not hang up; power-off happens only
// after ConfirmShutdown(true) and Close.
TEST_F(EngineTest, WhenAllIsDoneShutdownIsAskedForOrTheLineHungUp) {
  settings_.SetOptionNumber(Option::kShutDownWhenDone, 1);
  settings_.SetOptionNumber(Option::kHungUpWhenDone, 1);
  Make();
  auto task = AddServed("last.bin", Pattern(100, 1));
  ASSERT_TRUE(RunUntil([&] { return observer_.shutdownRequests > 0; }));
  EXPECT_EQ(hangUps, 0);  // shut-down wins over hang-up
  EXPECT_EQ(powerOffs, 0);
  engine_->ConfirmShutdown(true);
  engine_->Close();
  EXPECT_EQ(powerOffs, 1);

  engine_.reset();
  // Without shutdown, the same finish hangs up directly, and the single earlier shutdown request
  // stays the only one.
  settings_.SetOptionNumber(Option::kShutDownWhenDone, 0);
  Make();
  AddServed("next.bin", Pattern(100, 2));
  ASSERT_TRUE(RunUntil([&] { return hangUps > 0; }));
  EXPECT_EQ(observer_.shutdownRequests, 1);
}

// ---- database ---------------------------------------------------------------------------------

TEST_F(EngineTest, CloseSavesRunningTasksAndTheNextOpenStopsThem) {
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 2);
  web->pieceDelayMs = 3;
  Make();
  auto running = AddServed("big.bin", Pattern(3000000, 9));
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  auto stopped = AddServed("later.bin", Pattern(10, 9));
  const int32_t runningId = running->id;
  ASSERT_TRUE(RunUntil([&] { return running->doneSize.load() > 100000; }));
  engine_->Close();
  EXPECT_FALSE(engine_->IsOpen());

  TaskDatabase db;
  ASSERT_TRUE(db.Open(RecordFilePathFor(engine_->DatabasePath())));
  TaskRecord stored;
  ASSERT_TRUE(db.ReadStoredTask(runningId, stored));
  EXPECT_EQ(stored.state, kStateDownloading);  // unchanged by the exit
  EXPECT_GT(stored.segmentStart[0], 0);
  db.Close();

  engine_.reset();
  observer_.added.clear();
  Make();
  ASSERT_EQ(engine_->Tasks().Size(), 2);
  EXPECT_EQ(observer_.added.size(), 2u);
  EXPECT_EQ(engine_->FindTask(runningId)->state.load(), kStateStopped);
  // The lookup ignores surrounding whitespace and the case of the file name, and still finds the
  // task added for big.bin.
  EXPECT_EQ(engine_->FindTaskByAddress("  " + Url("BIG.bin") + "\r\n")->id, runningId);
  EXPECT_EQ(engine_->StoredTasks().size(), 2u);

  web->pieceDelayMs = 0;
  ASSERT_EQ(engine_->StartTask(runningId), 1);
  ASSERT_TRUE(RunUntil([&] { return observer_.finished.count(runningId) > 0; }));
  EXPECT_TRUE(test::ReadFile(downloads_ / "big.bin") == web->Content(Url("big.bin")));
  (void)stopped;
}

// With both tasks stopped, a pass fills the tray text with the queue count.
TEST_F(EngineTest, TickPassesShowTheTrayText) {
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  Make();
  AddServed("one.bin", "1");
  AddServed("two.bin", "2");
  ASSERT_TRUE(RunUntil([&] { return !observer_.tray.empty(); }));
  EXPECT_EQ(observer_.tray, "Kestrix - 2 file(s) in queue");
}

// ---- speed limit ------------------------------------------------------------------------------

TEST_F(EngineTest, LimitModes) {
  Make();
  SpeedLimiter& limiter = SpeedLimiter::Global();
  settings_.SetOptionNumber(Option::kBandLimitWidth, 50000);
  settings_.SetOptionNumber(Option::kBandLimitShare, 8000);
  settings_.SetOptionNumber(Option::kNetworkType, 7);

  engine_->SetLimitMode(1);
  EXPECT_EQ(limiter.GetMode(), 1);
  EXPECT_EQ(limiter.Limit(), 50000);
  EXPECT_TRUE(observer_.limit.sliderShown);
  EXPECT_EQ(observer_.limit.paneWidth, 80);
  EXPECT_EQ(observer_.limit.paneText, "48.83Kb/s");
  EXPECT_EQ(observer_.limit.sliderMin, 200);
  EXPECT_EQ(observer_.limit.sliderMax, 512000);
  EXPECT_EQ(settings_.GetOptionNumber(Option::kLimitSpeedType), 1);

  engine_->SetBandLimit(102400);
  EXPECT_EQ(limiter.Limit(), 102400);
  EXPECT_EQ(observer_.limit.paneText, "100.00Kb/s");
  EXPECT_EQ(settings_.GetOptionNumber(Option::kBandLimitWidth), 102400);

  engine_->SetLimitMode(2);
  EXPECT_EQ(limiter.GetMode(), 2);
  EXPECT_EQ(limiter.Limit(), 512000 - 8000);
  EXPECT_FALSE(observer_.limit.sliderShown);
  EXPECT_EQ(observer_.limit.paneText, " ");
  settings_.SetOptionNumber(Option::kNetworkType, 10);  // "Other": the typed-in bandwidth
  engine_->SetLimitMode(2);
  EXPECT_EQ(limiter.Limit(), 2480000 - 8000);
  settings_.SetOptionNumber(Option::kNetworkType, 0);  // less than the share: the minimum
  engine_->SetLimitMode(2);
  EXPECT_EQ(limiter.Limit(), SpeedLimiter::kMinimumLimit);

  engine_->SetLimitMode(0);
  EXPECT_EQ(limiter.GetMode(), 0);
  EXPECT_EQ(observer_.limit.paneWidth, 5);
  EXPECT_EQ(settings_.GetOptionNumber(Option::kLimitSpeedType), 0);

  engine_->SetLimitMode(7);  // not a mode: nothing changes
  EXPECT_EQ(settings_.GetOptionNumber(Option::kLimitSpeedType), 0);
}

// Open reads kLimitSpeedType and applies it to the process-wide limiter; each reopen here applies
// a different stored mode.
TEST_F(EngineTest, OpenAppliesTheStoredLimitMode) {
  settings_.SetOptionNumber(Option::kNetworkType, 7);
  settings_.SetOptionNumber(Option::kBandLimitWidth, 30000);
  settings_.SetOptionNumber(Option::kBandLimitShare, 12000);
  settings_.SetOptionNumber(Option::kLimitSpeedType, 2);
  Make();
  EXPECT_EQ(SpeedLimiter::Global().GetMode(), 2);
  EXPECT_EQ(SpeedLimiter::Global().Limit(), 512000 - 12000);
  engine_.reset();

  settings_.SetOptionNumber(Option::kLimitSpeedType, 1);
  Make();
  EXPECT_EQ(SpeedLimiter::Global().GetMode(), 1);
  EXPECT_EQ(SpeedLimiter::Global().Limit(), 30000);
  EXPECT_TRUE(engine_->LimitView().sliderShown);
}

// A killed program resumes from what its record says: while a task runs its record names the
// bytes that reached the data file, pass after pass, without waiting for the full save.
TEST_F(EngineTest, ARunningTasksStoredPositionsFollowTheBytesOnDisk) {
  settings_.SetOptionString(Option::kSaveListTimer, "1000");
  web->pieceDelayMs = 20;
  Make();
  const std::string content = Pattern(2 * 1024 * 1024, 17);
  auto task = AddServed("slow.bin", content);
  const int32_t id = task->id;
  auto stored = [&] {
    for (TaskRecord& r : engine_->StoredTasks()) {
      if (r.id == id) return r;
    }
    return TaskRecord();
  };
  int64_t seen = 0;
  ASSERT_TRUE(RunUntil([&] {
    const TaskRecord r = stored();
    const int64_t at = r.segmentStart[0];
    if (at <= 0 || r.state != kStateDownloading) return false;
    // Every byte the record counts is in the file already.
    const std::string onDisk = test::ReadFile(DataFilePath(r.saveDir.view(), r.fileName.view()));
    EXPECT_GE(static_cast<int64_t>(onDisk.size()), at);
    EXPECT_TRUE(onDisk.compare(0, static_cast<std::size_t>(at), content, 0,
                               static_cast<std::size_t>(at)) == 0);
    // The task has one segment that starts at 0, so its reached start equals the done size.
    EXPECT_EQ(r.doneSize, at);
    return ++seen == 3;
  }));
  engine_->StopTask(id);
}

// ---- the database files -----------------------------------------------------------------------

// A record file that does not load cleanly never replaces its backup and is kept aside; one
// that does is backed up at the first tick.
TEST_F(EngineTest, OnlyADatabaseThatLoadedCleanlyReplacesItsBackup) {
  const fs::path home = Dir() / "home";
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    fs::remove_all(home);
    fs::create_directories(home);
    std::string records;
    if (damaged) {
      records.assign(2 * kTaskRecordSize, '\x5a');  // every state, size and count impossible
      test::WriteFile(home / "default.kxd", records);
    }
    test::WriteFile(home / "default.kxd.bak2", "good old records");
    Make();
    ASSERT_TRUE(engine_->IsOpen());
    EXPECT_EQ(engine_->OpenMessages().empty(), !damaged);
    AddServed("a.bin", "abc");
    // The first tick is when the backup happens, so the backup is compared right after it.
    engine_->Tick();  // the first tick backs up
    const std::string backup = test::ReadFile(home / "default.kxd.bak2");
    if (damaged) {
      EXPECT_EQ(backup, "good old records");
      EXPECT_TRUE(test::ReadFile(home / "default.kxd.damaged") == records);
    } else {
      EXPECT_EQ(backup, test::ReadFile(home / "default.kxd"));
      EXPECT_FALSE(fs::exists(home / "default.kxd.damaged"));
    }
    engine_.reset();
  }
}

// A record whose last save was cut short by a power loss: put back from the journal when that
// holds it whole, otherwise its task starts over; the start says which, and never loads the
// torn positions.
TEST_F(EngineTest, ATornRecordIsPutBackFromTheJournalOrStartsItsTaskOver) {
  const fs::path home = Dir() / "home";
  const auto task = [](int64_t reached) {
    TaskRecord t;
    t.id = 77;
    t.url = "http://127.0.0.1/torn.bin";
    t.category = -1;
    t.state = kStateStopped;
    t.saveDir = "/srv";
    t.fileName = "torn.bin";
    t.totalSize = 4000000;
    t.segmentCount = 2;
    t.segmentStart[0] = reached;
    t.segmentEnd[0] = 2000000;
    t.segmentStart[1] = 2000000 + reached;
    t.segmentEnd[1] = 4000000;
    return t;
  };
  for (const bool journaled : {true, false}) {
    SCOPED_TRACE(journaled ? "journal" : "no journal");
    fs::remove_all(home);
    fs::create_directories(home);
    // The first 4096 bytes of the new version over the old one.
    const auto old = EncodeTaskRecord(task(1000));
    const auto next = EncodeTaskRecord(task(500000));
    std::string torn(old.begin(), old.end());
    std::copy(next.begin(), next.begin() + 4096, torn.begin());
    test::WriteFile(home / "default.kxd", torn);
    if (journaled) {
      std::string entry(8, '\0');
      entry.append(next.begin(), next.end());
      const uint32_t crc = Crc32({reinterpret_cast<const uint8_t*>(entry.data()), entry.size()});
      for (int i = 0; i < 4; ++i) entry += static_cast<char>(crc >> (8 * i));
      test::WriteFile(home / "default.kxd.journal", entry);
    }
    Make();
    std::shared_ptr<Task> live = engine_->FindTask(77);
    ASSERT_TRUE(live);
    const TaskRecord loaded = live->Record();
    ASSERT_EQ(engine_->OpenMessages().size(), 1u);
    const std::string& note = engine_->OpenMessages()[0];
    if (journaled) {
      EXPECT_NE(note.find("put back"), std::string::npos) << note;
      EXPECT_EQ(loaded.segmentStart[1], 2500000);
      // Once the record is restored, the journal file is removed.
      EXPECT_FALSE(fs::exists(home / "default.kxd.journal"));
    } else {
      EXPECT_NE(note.find("damaged"), std::string::npos) << note;
      EXPECT_EQ(loaded.segmentCount, 1);
      EXPECT_EQ(loaded.segmentStart[0], 0);
      EXPECT_EQ(loaded.segmentEnd[0], 4000000);
    }
    engine_.reset();
  }
}

// A database path that points at a text file is refused with a message naming it. The engine falls
// back to default.tre in the profile and leaves the text file untouched; the record file then
// holds exactly one record.
TEST_F(EngineTest, ADatabasePathNamingAnotherKindOfFileIsRefused) {
  const fs::path notes = Dir() / "notes.txt";
  test::WriteFile(notes, "my notes\n");
  settings_.SetOptionString(Option::kDatabasePath, notes.string());
  Make();
  EXPECT_EQ(engine_->DatabasePath(), (Dir() / "home" / "default.tre").string());
  ASSERT_EQ(engine_->OpenMessages().size(), 1u);
  EXPECT_NE(engine_->OpenMessages()[0].find(notes.string()), std::string::npos);
  ASSERT_TRUE(AddServed("b.bin", "bytes"));
  engine_->Close();
  EXPECT_EQ(test::ReadFile(notes), "my notes\n");
  EXPECT_EQ(fs::file_size(Dir() / "home" / "default.kxd"), kTaskRecordSize);
}

// ---- the real HTTP client against nginx --------------------------------------------------------

class EngineHttpTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// 3 MiB plus 17 bytes, so the last piece is uneven whether one or eight connections split the
// file.
TEST_P(EngineHttpTest, DownloadsFromNginxByteForByte) {
  test::NginxServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  const std::string content = Pattern(3 * 1024 * 1024 + 17, 99);
  test::WriteFile(web.Root() / "real.bin", content);

  settings_.SetOptionNumber(Option::kDefaultSplitCount, GetParam());
  settings_.SetOptionNumber(Option::kMinSegmentSize, 200);
  Make(false);
  NewTaskResult r = engine_->AddTaskFromDefaults(web.Url("/real.bin"));
  ASSERT_TRUE(r.ok()) << r.message;
  auto task = engine_->AddedTask();
  const int32_t id = task->id;
  ASSERT_TRUE(RunUntil(
      [&] { return observer_.finished.count(id) > 0 || task->state == kStateFailed; }, 60s));
  ASSERT_EQ(observer_.finished.count(id), 1u) << "state " << task->state.load();
  EXPECT_EQ(task->splitCount.load(), GetParam());
  EXPECT_TRUE(test::ReadFile(downloads_ / "real.bin") == content) << "content differs";
  EXPECT_FALSE(fs::exists(downloads_ / "real.bin.ks!"));
}

INSTANTIATE_TEST_SUITE_P(Connections, EngineHttpTest, ::testing::Values(1, 8));

// ---- the real HTTP client against servers that misbehave -----------------------------------

// A data file that cannot be made: the log names the path and the system's reason, the task
// fails and counts no byte as done.
TEST_F(EngineTest, AFileOpenErrorNamesThePathAndTheReasonAndCountsNothing) {
  test::HttpFaultServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  const fs::path notAFolder = Dir() / "file-in-the-way";
  test::WriteFile(notAFolder, "x");
  settings_.SetOptionString(Option::kDefaultSavePath, notAFolder.string());
  Make(false);
  NewTaskResult r = engine_->AddTaskFromDefaults(server.Url("/gen/5000"));
  ASSERT_TRUE(r.ok()) << r.message;
  auto task = engine_->AddedTask();
  ASSERT_TRUE(RunUntil([&] { return task->state == kStateFailed; }, 60s))
      << "state " << task->state.load();
  EXPECT_EQ(task->doneSize.load(), 0);
  ASSERT_TRUE(task->connections[0]);
  const std::string expected = std::string(kLogFileOpenError) + " " +
                               (notAFolder / "5000.ks!").string() + ": " + std::strerror(ENOTDIR);
  const std::vector<std::string> lines = LogTexts(*task->connections[0]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2" + expected), lines.end())
      << testing::PrintToString(lines);
}

// A server that ignores ranges and cuts the body: the task starts over from zero within its
// retries, and fails once they are used up; it never sits with no connection left.
TEST_F(EngineTest, AServerWithoutRangesThatCutsTheBodyStartsOverThenEnds) {
  struct Case {
    const char* name;
    const char* script;
    bool completes;
  };
  const Case cases[] = {
      // cut, then the range request is answered from the start, then the whole file
      {"second whole answer completes",
       R"({"/gen/300000": [{"norange": "1", "drop": "64"}, {"norange": "1"}]})", true},
      {"always cut fails", R"({"/gen/300000": [{"norange": "1", "drop": "64"}]})", false},
  };
  settings_.SetOptionString(Option::kMaxRetries, "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpFaultServer server;
    ASSERT_TRUE(server.Start(c.script)) << server.Error();
    Make(false);
    NewTaskResult r = engine_->AddTaskFromDefaults(server.Url("/gen/300000"));
    ASSERT_TRUE(r.ok()) << r.message;
    auto task = engine_->AddedTask();
    const int32_t id = task->id;
    ASSERT_TRUE(RunUntil(
        [&] { return observer_.finished.count(id) > 0 || task->state == kStateFailed; }, 60s))
        << "state " << task->state.load() << ", requests " << server.Requests().size();
    if (c.completes) {
      ASSERT_EQ(observer_.finished.count(id), 1u);
      EXPECT_TRUE(test::ReadFile(downloads_ / "300000") ==
                  test::HttpFaultServer::Generated(0, 300000));
      EXPECT_EQ(server.Requests().size(), 3u);
    } else {
      EXPECT_EQ(task->state.load(), kStateFailed);
      // The first answer, the refused resume, the start from zero: then the retries are gone.
      EXPECT_EQ(server.Requests().size(), 3u);
    }
    // Resetting the engine and emptying the download folder lets the next case start without the
    // first case's file.
    engine_.reset();
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
  }
}

// ---- the real HTTP client against the fault server ---------------------------------------------

// Every line of a connection log as kind character + text.
bool LogHasLine(const ConnectionRecord& c, const std::string& line) {
  for (const std::string& text : LogTexts(c)) {
    if (text == line) return true;
  }
  return false;
}

// With a one-second data timeout and two retries, each of the three requests gets 3 bytes and
// stalls. The second request asks for bytes 3 to 99999, and the first 9 bytes of the data file
// match the generated content.
TEST_F(EngineTest, StalledBodyUsesUpTheRetriesAndTheTaskFails) {
  test::HttpFaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.Error();
  settings_.SetOptionString(Option::kMaxRetries, "2");
  settings_.SetOptionString(Option::kDataTimeout, "1");
  Make(false);
  // Three bytes of every answer arrive, then nothing.
  NewTaskResult r =
      engine_->AddTaskFromDefaults(fault.Url("/gen/100000/stall.bin?stall=60&stallat=3"));
  ASSERT_TRUE(r.ok()) << r.message;
  auto task = engine_->AddedTask();
  ASSERT_TRUE(RunUntil([&] { return task->state == kStateFailed; }, 120s))
      << "state " << task->state.load();
  const auto& c = task->connections[0];
  ASSERT_TRUE(c);
  EXPECT_EQ(c->running.load(), 0);
  EXPECT_TRUE(LogHasLine(*c, "2Timed out waiting for data."));
  // The first attempt and two retries, each resuming where the one before stopped.
  const std::vector<std::string> requests = fault.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=3-99999\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(test::ReadFile(downloads_ / "stall.bin.ks!").substr(0, 9),
            test::HttpFaultServer::Generated(0, 9));
  EXPECT_EQ(observer_.finished.count(task->id), 0u);
}

}  // namespace
}  // namespace kestrix
