// The HTTP download client against real servers on 127.0.0.1: nginx (ranges, chunked
// replies), Python's http.server (ignores Range), squid, tinyproxy and microsocks in front of
// them, and tests/servers/http_fault_server.py for what no real server does on demand (drops,
// stalls, sizes that change, error codes, redirect chains, hostile file names). The client is
// driven straight from test threads; a fake event sink stands in for the engine and divides
// the file the way a planner would. Every written file is compared byte for byte with its
// source.

#include "net/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/task_events.h"
#include "loopback_peer.h"
#include "net/speed_limiter.h"
#include "support/connection_start.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The body of the fault server's /gen/<size>.
std::string Pattern(int64_t from, int64_t count) {
  // Expected bytes for any slice [from, from + count) of a generated body, built without reading
  // back what the server sent. Data files are compared against Pattern(0, n), or Pattern(s, n) for
  // a tail written by a ranged request.
  return test::HttpFaultServer::Generated(from, count);
}

// Deterministic for a given seed: each byte is the low 8 bits of one mt19937 draw, so the same (n,
// seed) always gives the same string. The peer suite seeds by the file size, so every size has its
// own content.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Where two byte strings first differ, for a readable failure on megabyte files.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // Equal strings return at once. Otherwise i stops at the first mismatch or at the shorter
  // length. For example, a 10-byte got that matches the first 10 bytes of a 12-byte want reports
  // byte 10.
  if (got == want) return "identical";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " / " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

// Whole milliseconds on the steady clock, truncated to int. Only used for upper bounds on how long
// a run took, so wall-clock jumps cannot skew it.
int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Each line gets CRLF. A trailing "" therefore yields the blank line that ends a header, e.g.
// Request({"GET / HTTP/1.1", ""}) is "GET / HTTP/1.1\r\n\r\n", the form compared with
// fault_->Requests().
std::string Request(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

using FaultServer = test::HttpFaultServer;

// Stands in for the engine: records what the client reports and, on the file information of
// a fresh download, divides the file into equal segments as a planner would.
class FakeSink : public TaskEventSink {
 public:
  // Only counted. The atomic lets connection threads post concurrently without the notice mutex.
  void PostLogLine(const std::shared_ptr<ConnectionRecord>&) override { ++posted; }
  void SendLogLine(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>&) override {}
  // The notice is stored under the lock and the callback runs after the lock is released.
  // onFileInfo can therefore call Notices(), which locks the same mutex, without deadlocking. It
  // runs on the thread of the client that reported.
  void SendFileInfo(const FileInfoNotice& notice) override {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(notice);
    }
    if (onFileInfo) onFileInfo(notice);
  }
  void SendRestart(const std::shared_ptr<ConnectionRecord>&) override {}

  // Returns a copy, so a test can look at it while other connection threads may still append.
  std::vector<FileInfoNotice> Notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Set by Transfer to divide the file and start the other connections. A test may replace it to
  // change the plan, as LeavesASegmentAloneOnceItsConnectionHasBegun does.
  std::function<void(const FileInfoNotice&)> onFileInfo;
  std::atomic<int> posted{0};

 private:
  // mutable so the const Notices() can lock it.
  mutable std::mutex mutex_;
  std::vector<FileInfoNotice> notices_;
};

// Equal segments, the last ending at the size; what the file information of a fresh download
// leads to. A resumed start keeps its plan.
void DivideFile(Task& task, const FileInfoNotice& notice, int split) {
  // Size, name and final address are copied into the task for every notice, resumed or not. Only
  // the segment plan depends on resume.
  task.totalSize = notice.size;
  task.fileName = notice.name;
  task.effectiveUrl = notice.address;
  // A resumed start keeps the segments already in the task, so the client's own resume positions
  // are not overwritten.
  if (notice.resume != 0) return;
  // The split is clamped to 1..kMaxSegments, so a split of 0 or a negative one still gives one
  // segment.
  int k = std::max(1, std::min<int>(split, kMaxSegments));
  // A file smaller than k bytes gets one segment, so no segment is empty. For example, size 1 with
  // split 8 gives k = 1, and so does size 0.
  if (notice.size < k) k = 1;
  // Integer division: the remainder goes to the last segment. For size 1000 and k = 3, length is
  // 333 and the segments are [0,333), [333,666), [666,1000).
  const int64_t length = notice.size / k;
  task.splitCount = k;
  task.segments.SetCount(k);
  for (int i = 0; i < k; ++i) {
    task.segments.SetStart(i, i * length);
    task.segments.SetEnd(i, i == k - 1 ? notice.size : (i + 1) * length);
    // Live starts equal to Start: nothing of any segment has arrived yet. The client uses Live to
    // tell whether another connection has begun a segment.
    task.segments.SetLive(i, task.segments.Start(i));
  }
}

// One task driven by test threads: connection 0 on the calling thread, the others on threads
// of their own once the file information has arrived.
class Transfer {
 public:
  // The task starts with one segment whose bounds are still unset. DivideFile replaces that plan
  // when the file information of a fresh start arrives. split_ keeps the requested count for the
  // callback.
  Transfer(const std::string& url, const fs::path& folder, int split = 1) : split_(split) {
    task = std::make_shared<Task>();
    task->id = 41;
    task->saveDir = folder.string();
    task->splitCount = split;
    task->segments.SetCount(1);
    task->state = kStateDownloading;
    // Only connection 0 waits for file information (infoPending 1). It is the one whose answer
    // produces the notice.
    first = NewConnection(0, url, true);
    // Captures this: every client call and every thread started here must end before the Transfer
    // is destroyed, which the destructor's Join ensures.
    sink.onFileInfo = [this](const FileInfoNotice& notice) {
      DivideFile(*task, notice, split_);
      // A resumed start, or startOthers turned off, leaves connection 0 alone. It may then take
      // over segments nobody began.
      if (notice.resume != 0 || !startOthers) return;
      // One connection per further slot, at the final address after redirects and with the
      // notice's cookie. The slot count comes from DivideFile, so a 1-byte file with split 8
      // starts no further connection.
      for (int slot = 1; slot < task->segments.Count(); ++slot) {
        auto connection = NewConnection(slot, notice.address, false);
        connection->SetCookie(notice.cookie);
        // Each thread builds its own client through Run and records its slot's result. threads_ is
        // only appended here, on the thread running connection 0.
        threads_.emplace_back([this, connection] { Record(connection->index, Run(connection)); });
      }
    };
  }
  // Threads are joined before the slots are cleared, so no client still uses a connection.
  // task->connections and each connection's task point at each other; resetting the slots breaks
  // that cycle so both can be freed.
  ~Transfer() {
    Join();
    // Task and connections point at each other; the engine breaks the ring when a task leaves
    // its list, and so does this.
    for (auto& connection : task->connections) connection.reset();
  }

  // Registers the record in task->connections[slot], replacing any earlier one there. running is
  // set as for a started connection. info decides whether this connection reports file
  // information.
  std::shared_ptr<ConnectionRecord> NewConnection(int slot, const std::string& url, bool info) {
    auto connection = std::make_shared<ConnectionRecord>();
    connection->task = task;
    connection->taskId = task->id;
    connection->index = slot;
    connection->infoPending = info ? 1 : 0;
    connection->running = 1;
    connection->SetAddress(url);
    task->connections[slot] = connection;
    return connection;
  }

  // A new client for each call, built from the Transfer's current knobs, so tests set them before
  // running. receiveMs fills the first two timeout arguments and the third is fixed at 5000.
  // configure runs last and can override anything set before it.
  std::unique_ptr<HttpClient> NewClient() {
    auto client = std::make_unique<HttpClient>(bufferKb);
    client->SetEventSink(&sink);
    client->SetTimeouts(receiveMs, receiveMs, 5000);
    if (settings) client->SetSettings(settings);
    if (limiter) client->SetSpeedLimiter(limiter);
    if (configure) configure(*client);
    return client;
  }

  // Download calls of one connection with one client, again after each failure (3) until
  // `attempts` calls were made.
  ClientResult Run(const std::shared_ptr<ConnectionRecord>& connection) {
    // One client serves every attempt, so state the client keeps between attempts is exercised.
    // Any result other than kFailed ends the loop; with attempts at 1 the first result is returned
    // as it is.
    auto client = NewClient();
    ClientResult r = ClientResult::kFailed;
    for (int i = 0; i < attempts; ++i) {
      r = test::StartDownload(client, connection);
      if (r != ClientResult::kFailed) break;
    }
    return r;
  }

  // Connection 0, then waits for the others.
  ClientResult RunFirst() {
    // Connection 0 runs on this thread, and its notice callback starts the others before Run
    // returns. So Join here waits for every thread, and slot 0's result is recorded last.
    const ClientResult r = Run(first);
    Join();
    Record(0, r);
    return r;
  }

  // Threads already joined are skipped, so the destructor's call after RunFirst's does nothing
  // more.
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // A copy under the lock; worker threads write results_ through Record.
  std::map<int, ClientResult> Results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  // The data file is the task's file name plus ".ks!" in saveDir. fileName is only set once the
  // file information has arrived, so this is meaningful after a run or when a test set the name
  // itself.
  fs::path DataFile() const {
    return fs::path(task->saveDir.str()) / (task->fileName.str() + ".ks!");
  }

  // Shared by every connection of this Transfer; connections reach it through their task pointer.
  std::shared_ptr<Task> task;
  // Connection 0, the one RunFirst drives and whose log most tests inspect.
  std::shared_ptr<ConnectionRecord> first;
  FakeSink sink;
  // When false, no further connections are started and connection 0 alone must cover the file.
  bool startOthers = true;
  // Calls per connection in Run. Only a kFailed result leads to another call.
  int attempts = 1;
  int receiveMs = 10000;
  // Passed to the HttpClient constructor as its buffer size in kilobytes.
  int bufferKb = 64;
  // Not owned: the Settings and the limiter must outlive every client built by NewClient.
  const Settings* settings = nullptr;
  SpeedLimiter* limiter = nullptr;
  std::function<void(HttpClient&)> configure;

 private:
  // Called from worker threads and from RunFirst. A later result for the same slot replaces the
  // earlier one.
  void Record(int slot, ClientResult result) {
    std::lock_guard lock(mutex_);
    results_[slot] = result;
  }

  int split_;
  std::mutex mutex_;
  std::map<int, ClientResult> results_;
  std::vector<std::thread> threads_;
};

// Whole-text match after the kind character and the time stamp, so a prefix or substring does not
// match; lines shorter than 20 characters never match.
bool LogHas(const ConnectionRecord& connection, char kind, const std::string& text) {
  for (const std::string& line : connection.log.Lines()) {
    // kind character, 19 characters of time, then the text
    if (line.size() >= 20 && line[0] == kind && line.substr(20) == text) return true;
  }
  return false;
}

// A line of that kind whose text starts with `start` and ends with `end`.
bool LogHasLineLike(const ConnectionRecord& connection, char kind, const std::string& start,
                    const std::string& end) {
  // Lines of another kind, or too short to hold a time stamp, are skipped.
  for (const std::string& line : connection.log.Lines()) {
    if (line.size() < 20 || line[0] != kind) continue;
    const std::string text = line.substr(20);
    // The size check keeps start and end from sharing characters. Text "ab" does not match start
    // "ab" with end "b", since 2 < 2 + 1.
    if (text.size() >= start.size() + end.size() && text.starts_with(start) &&
        text.ends_with(end)) {
      return true;
    }
  }
  return false;
}

// The full log, with kind and time, one line each, used only in failure messages.
std::string LogText(const ConnectionRecord& connection) {
  std::string out;
  for (const std::string& line : connection.log.Lines()) out += line + "\n";
  return out;
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> FilesBelow(const fs::path& dir) {
  // dir must exist, or the iterator throws filesystem_error. Links and other non-directories count
  // as files, so an empty set means only empty folders, if any, lie below.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), dir).string());
  }
  return out;
}

// ---- servers shared by the suites ----------------------------------------------------------

class HttpClientTest : public test::Sandbox {
 protected:
  // One server for the whole suite. Its script maps paths to canned answers: a relative redirect,
  // a deeper relative one, one with backslashes, a self loop, a two-step loop, and a self loop
  // marked stallhead that StopEndsARedirectChainEarlier depends on for slow answers.
  static void SetUpTestSuite() {
    fault_ = std::make_unique<FaultServer>();
    ASSERT_TRUE(fault_->Start(R"({
      "/d1/d2/a.zip": [{"status": 302, "header": ["Location: ../b/c.zip"]}],
      "/d1/d2/d3/e.zip": [{"status": 302, "header": ["Location: ../../x.bin"]}],
      "/d1/d2/back.zip": [{"status": 301, "header": ["Location: ..\\b\\c.zip"]}],
      "/loop": [{"status": 302, "header": ["Location: /loop"]}],
      "/loopa": [{"status": 302, "header": ["Location: /loopb"]}],
      "/loopb": [{"status": 307, "header": ["Location: /loopa"]}],
      "/slowloop": [{"stallhead": 1, "status": 302, "header": ["Location: /slowloop"]}]
    })"))
        << fault_->Error();
    // The redirect targets exist under the server root. ../b/c.zip from /d1/d2/ resolves to
    // /d1/b/c.zip, and ../../x.bin from /d1/d2/d3/ to /d1/x.bin. Their patterns start at 7 and 9,
    // so a wrong target's body cannot match.
    fs::create_directories(fault_->Root() / "d1" / "b");
    test::WriteFile(fault_->Root() / "d1" / "b" / "c.zip", Pattern(7, 3000));
    test::WriteFile(fault_->Root() / "d1" / "x.bin", Pattern(9, 2000));
    // What an empty path leads to; PathIsEscapedAndAnEmptyPathAsksForIndex reads it back.
    test::WriteFile(fault_->Root() / "index.htm", "<html>index</html>\n");
  }
  // Destroying the server object ends its process after the last test of the suite.
  static void TearDownTestSuite() { fault_.reset(); }

  // A fresh downloads folder per test inside the sandbox. The server's log is cleared, so
  // Requests() counts only this test's requests.
  void SetUp() override {
    test::Sandbox::SetUp();
    folder_ = Path("downloads");
    fs::create_directories(folder_);
    fault_->ClearLog();
  }

  // Static so all tests of the suite share the one server started in SetUpTestSuite.
  static std::unique_ptr<FaultServer> fault_;
  fs::path folder_;
};

std::unique_ptr<FaultServer> HttpClientTest::fault_;

// ---- pure parts ------------------------------------------------------------------------

std::string OwnAgentLine() {
  // Option 0 is the program's own agent. Requests without settings are expected to carry this
  // line.
  return std::string("User-Agent: ") + UserAgentText(0);
}

TEST(HttpClientText, UserAgentsByOption) {
  // Options 1 to 5 map to fixed texts, compared byte for byte.
  const std::vector<std::pair<int, const char*>> table = {
      {1, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"},
      {2, "Mozilla/4.0 (Windows 95;US) Opera 3.60  [en]"},
      {3, "NSPlayer/9.0.0.2980"},
      {4, "RealMedia Player (HelixDNAClient)/10.0.0.0 (win32)"},
      {5, "WMPlayer/9.0.0.3250 guid/3300AD50-2C39-46C0-AE0A-AD9DA0B26FB1"},
  };
  for (const auto& [option, text] : table) {
    ASSERT_NE(UserAgentText(option), nullptr) << option;
    EXPECT_STREQ(UserAgentText(option), text) << option;
  }
  // The default names the program and its version ("Kestrix/1.250").
  ASSERT_NE(UserAgentText(0), nullptr);
  EXPECT_TRUE(std::regex_match(UserAgentText(0), std::regex(R"(Kestrix/[0-9]+\.[0-9]+)")))
      << UserAgentText(0);
  // Values outside 0..5 yield nullptr, which callers must check before use.
  EXPECT_EQ(UserAgentText(6), nullptr);
  EXPECT_EQ(UserAgentText(-1), nullptr);
}

TEST(HttpClientText, RequestLinesInOrder) {
  HttpRequestInput in;
  // The space in the path appears as %20 on the wire. The Host line is built from in.port, not
  // from the port written in the url.
  in.url = "http://files.example:8080/a b.bin";
  in.host = "files.example";
  in.port = 8080;
  in.path = "/a b.bin";
  in.login = true;
  in.user = "u";
  in.password = "p";
  in.cookie = "c=1";
  in.referrer = "http://ref.example/";
  in.userAgent = "Agent";
  in.rangeStart = 100;
  // rangeStart 100 with totalSize 1000 gives "bytes=100-999": the last byte asked for is totalSize
  // - 1.
  in.totalSize = 1000;
  EXPECT_EQ(BuildRequestLines(in),
            (std::vector<std::string>{"GET /a%20b.bin HTTP/1.1", "Authorization: Basic dTpw",
                                      "Host: files.example:8080", "Accept: */*", "Cookie: c=1",
                                      "Referer: http://ref.example/", "User-Agent: Agent",
                                      "Range: bytes=100-999", "Connection: Keep-Alive", ""}));

  // Through an HTTP proxy the request line carries the whole url and Proxy-Authorization takes the
  // place of Authorization. Connection becomes Proxy-Connection, and with rangeStart 0 no Range
  // line is sent.
  in.viaHttpProxy = true;
  in.anyProxy = true;
  in.proxyLogin = true;
  in.proxyUser = "pu";
  in.proxyPassword = "pp";
  in.login = false;
  in.cookie.clear();
  in.referrer.clear();
  in.rangeStart = 0;
  // With port 80 the Host line carries no port, even though the url names 8080.
  in.port = 80;
  EXPECT_EQ(BuildRequestLines(in),
            (std::vector<std::string>{"GET http://files.example:8080/a%20b.bin HTTP/1.1",
                                      "Proxy-Authorization: Basic cHU6cHA=", "Host: files.example",
                                      "Accept: */*", "User-Agent: Agent",
                                      "Proxy-Connection: Keep-Alive", ""}));

  // Only host and agent set: a request with no path asks for /index.htm.
  HttpRequestInput bare;
  bare.host = "h";
  bare.userAgent = "A";
  EXPECT_EQ(BuildRequestLines(bare).front(), "GET /index.htm HTTP/1.1");
}

TEST(HttpClientText, DiskSpaceMessage) {
  // The needed size and the free bytes are printed in full, with no unit scaling.
  EXPECT_EQ(NoDiskSpaceText(5000000000LL, 1234),
            "Not enough free disk space: 5000000000 bytes needed, 1234 free.");
}

TEST(HttpClientText, ContainedFileNames) {
  // Per this table: slashes, backslashes, control bytes, NUL and the characters ':', '|' and '?'
  // are removed, and surrounding spaces trimmed. A name left as "", "." or ".." becomes index.htm,
  // while dots elsewhere stay, as "....evil.txt" shows.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain.bin", "plain.bin"},
      {"../../evil.txt", "....evil.txt"},
      {"..\\..\\evil.txt", "....evil.txt"},
      {"/etc/passwd", "etcpasswd"},
      {"..", "index.htm"},
      {".", "index.htm"},
      {"", "index.htm"},
      {std::string("a\x01"
                   "b\x7f"
                   "c.txt"),
       "abc.txt"},
      {std::string("nul\0name", 8), "nulname"},
      {"  spaced.txt  ", "spaced.txt"},
      {"a:b|c?.txt", "abc.txt"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(ContainedFileName(in), want) << in;
}

TEST(HttpClientText, ContentRangeLines) {
  // Header name and unit are matched regardless of case. A "*" complete length parses, but without
  // completeLength.
  auto range = ReadContentRange("HTTP/1.1 206 X\r\nContent-Range: bytes 100-199/1000\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100);
  EXPECT_EQ(range->completeLength, 1000);
  range = ReadContentRange("HTTP/1.1 206 X\r\ncontent-range: BYTES 0-0/*\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 0);
  EXPECT_FALSE(range->completeLength);
  EXPECT_FALSE(ReadContentRange("HTTP/1.1 416 X\r\nContent-Range: bytes */1000\r\n"));
  EXPECT_FALSE(ReadContentRange("HTTP/1.1 206 X\r\nContent-Range: items 1-2/3\r\n"));
  EXPECT_FALSE(ReadContentRange("HTTP/1.1 200 OK\r\n"));
  // Numbers no file has, a last byte before the first, and trailing garbage are no range.
  EXPECT_FALSE(
      ReadContentRange("Content-Range: bytes 0-9223372036854775806/9223372036854775807\r\n"));
  EXPECT_FALSE(ReadContentRange("Content-Range: bytes 9223372036854775807-1/2\r\n"));
  EXPECT_FALSE(ReadContentRange("Content-Range: bytes 20-10/100\r\n"));
  EXPECT_FALSE(ReadContentRange("Content-Range: bytes 0-9/100x\r\n"));
}

// Per this table, an answer matches when its first byte is `start`, its span equals the body
// length, it runs to the file's last byte, and its complete length agrees with taskTotal whenever
// both are known. A taskTotal of 0 or a "*" length skips that last check.
TEST(HttpClientText, PartialAnswerMatchesTheRequest) {
  struct Case {
    const char* line;
    int64_t start;
    int64_t length;
    int64_t taskTotal;
    bool matches;
  } cases[] = {
      {"Content-Range: bytes 500-999/1000", 500, 500, 1000, true},
      {"Content-Range: bytes 500-999/1000", 500, 500, 0, true},
      {"Content-Range: bytes 500-999/*", 500, 500, 1000, true},
      {"Content-Range: bytes 0-499/1000", 500, 500, 1000, false},    // the wrong bytes
      {"Content-Range: bytes 500-799/1000", 500, 500, 1000, false},  // body longer than range
      {"Content-Range: bytes 500-799/1000", 500, 300, 1000, false},  // not to the end
      {"Content-Range: bytes 500-999/1200", 500, 500, 1000, false},  // another file
      {"X-None: 1", 500, 500, 1000, false},                          // no range at all
  };
  for (const auto& c : cases) {
    // Each line gets its CRLF so ReadContentRange sees it as a whole header line.
    EXPECT_EQ(RangeAnswerMatches(ReadContentRange(std::string(c.line) + "\r\n"), c.start, c.length,
                                 c.taskTotal),
              c.matches)
        << c.line << " " << c.length;
  }
}

class UniqueNameTest : public test::Sandbox {};

// A name taken by a file, or by a data file named name + ".ks!", is skipped. The counter goes
// before the extension: f(0).bin.ks! makes the next free name f(1).bin.
TEST_F(UniqueNameTest, CountsUpPastFilesAndDataFiles) {
  const std::string dir = Dir().string();
  EXPECT_EQ(UniqueTargetPath(dir, "f.bin"), dir + "/f.bin");
  test::WriteFile(Path("f.bin"), "x");
  EXPECT_EQ(UniqueTargetPath(dir, "f.bin"), dir + "/f(0).bin");
  test::WriteFile(Path("f(0).bin.ks!"), "x");
  EXPECT_EQ(UniqueTargetPath(dir, "f.bin"), dir + "/f(1).bin");
  test::WriteFile(Path("README.ks!"), "x");
  // A name without a dot takes the counter at its end.
  EXPECT_EQ(UniqueTargetPath(dir, "README"), dir + "/README(0)");
  // Only a dot in the name counts, not one in a folder.
  fs::create_directories(Path("v1.2"));
  test::WriteFile(Path("v1.2/notes"), "x");
  // A folder given with a trailing slash still yields a single separator in the result.
  EXPECT_EQ(UniqueTargetPath(Path("v1.2").string() + "/", "notes"), dir + "/v1.2/notes(0)");
  // A dangling link takes a name too.
  fs::create_symlink(Path("nowhere"), Path("link.bin"));
  // The link itself occupies the name even though its target does not exist.
  EXPECT_EQ(UniqueTargetPath(dir, "link.bin"), dir + "/link(0).bin");
}

// ---- requests on the wire ----------------------------------------------------------------

TEST_F(HttpClientTest, FreshRequestHasExactlyTheDefaultLines) {
  // One segment, no settings, no cookie and no referrer: the plainest request the client sends.
  Transfer t(fault_->Url("/gen/1000"), folder_);
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  const auto requests = fault_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly these lines in this order. A fresh start sends no Range, Cookie or Referer.
  EXPECT_EQ(requests[0], Request({"GET /gen/1000 HTTP/1.1", fault_->HostLine(), "Accept: */*",
                                  OwnAgentLine(), "Connection: Keep-Alive", ""}));
  // Each line is also a command line of the connection log, then the answer and the state.
  EXPECT_TRUE(LogHas(*t.first, '1', "GET /gen/1000 HTTP/1.1"));
  EXPECT_TRUE(LogHas(*t.first, '1', "Accept: */*"));
  EXPECT_TRUE(LogHas(*t.first, '3', "HTTP/1.1 200 OK"));
  EXPECT_TRUE(LogHas(*t.first, '3', "Content-Length: 1000"));
  EXPECT_TRUE(LogHas(*t.first, '0', "Start receiving data!"));
  // The sink must have been told of log lines more than five times during one fresh download.
  EXPECT_GT(t.sink.posted.load(), 5);
  // The whole 1000-byte body lands in the data file, with nothing before or after it.
  EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, 1000));
}

TEST_F(HttpClientTest, RangedRequestCarriesLoginCookieReferrerAgentAndRange) {
  Settings settings;
  // Agent option 3 picks its fixed text, and "Send Referrer" 1 makes the task's referrer go out.
  settings.SetOptionNumber("User Agent", 3);
  settings.SetOptionNumber("Send Referrer", 1);
  Transfer t(fault_->Url("/gen/1000"), folder_);
  t.settings = &settings;
  t.task->referrer = "http://ref.example/page";
  // A resumed single segment with bytes 100..999 left. With infoPending 0 this connection reports
  // no file information, as the empty Notices() below confirms.
  t.task->totalSize = 1000;
  t.task->fileName = "gen.bin";
  t.task->segments.SetStart(0, 100);
  t.task->segments.SetEnd(0, 1000);
  t.task->segments.SetLive(0, 100);
  t.first->infoPending = 0;
  t.first->SetCookie("c=1");
  t.configure = [](HttpClient& c) { c.SetLogin("u", "p", true); };
  // A resumed connection writes into an existing data file of full size. The 100 leading zeros
  // stand for what an earlier run received.
  test::WriteFile(folder_ / "gen.bin.ks!", std::string(1000, '\0'));

  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  const auto requests = fault_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            Request({"GET /gen/1000 HTTP/1.1", "Authorization: Basic dTpw", fault_->HostLine(),
                     "Accept: */*", "Cookie: c=1", "Referer: http://ref.example/page",
                     "User-Agent: NSPlayer/9.0.0.2980", "Range: bytes=100-999",
                     "Connection: Keep-Alive", ""}));
  // Only bytes from 100 on are written; the leading zeros stay untouched.
  EXPECT_EQ(test::ReadFile(folder_ / "gen.bin.ks!"), std::string(100, '\0') + Pattern(100, 900));
  // Start reaches End when the segment is done: nothing is left to fetch.
  EXPECT_EQ(t.task->segments.Start(0), 1000);
  EXPECT_TRUE(t.sink.Notices().empty());
}

TEST_F(HttpClientTest, ReferrerOnlyWhenTheOptionIsOnAndAgentKeptForOtherValues) {
  Settings settings;
  // With "Send Referrer" 0, the task's referrer is not sent.
  settings.SetOptionNumber("Send Referrer", 0);
  // 9 names no fixed agent text, so the agent set on the client through configure stays.
  settings.SetOptionNumber("User Agent", 9);
  Transfer t(fault_->Url("/gen/10"), folder_);
  t.settings = &settings;
  t.task->referrer = "http://ref.example/page";
  t.configure = [](HttpClient& c) { c.SetUserAgent("Own Agent/1"); };
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  const auto requests = fault_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("Referer:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Own Agent/1\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, PathIsEscapedAndAnEmptyPathAsksForIndex) {
  {
    // Non-ASCII bytes and the space are percent-encoded on the wire, while the notice carries the
    // name as it was written in the url.
    Transfer t(fault_->Url("/gen/10/a b\xC3\xA9.bin"), folder_);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_EQ(t.sink.Notices().at(0).name, "a b\xC3\xA9.bin");
  }
  {
    // Url("") asks for the server root. The client requests /index.htm and names the file after
    // it.
    Transfer t(fault_->Url(""), folder_);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_EQ(t.sink.Notices().at(0).name, "index.htm");
    EXPECT_EQ(test::ReadFile(folder_ / "index.htm.ks!"), "<html>index</html>\n");
  }
  const auto requests = fault_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
            "GET /gen/10/a%20b%C3%A9.bin HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /index.htm HTTP/1.1");
}

TEST_F(HttpClientTest, AddressWithoutSchemeAndUnusableAddresses) {
  {
    Transfer t("  127.0.0.1:" + std::to_string(fault_->Port()) + "/gen/20", folder_);
    EXPECT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_EQ(t.sink.Notices().at(0).address,
              "http://127.0.0.1:" + std::to_string(fault_->Port()) + "/gen/20");
  }
  {
    // An empty address is kFailed, not kError.
    Transfer t("", folder_);
    EXPECT_EQ(t.RunFirst(), ClientResult::kFailed);
  }
  {
    // Splits neither as it is nor with "http://" in front (empty user before a password).
    Transfer t(":@127.0.0.1/x", folder_);
    // An address that cannot be split, with or without the scheme added, is kError, so Run would
    // not try again.
    EXPECT_EQ(t.RunFirst(), ClientResult::kError);
  }
  {
    Transfer t(fault_->Url("/gen/20"), Path("unused"));
    // A save folder of only spaces fails before any request is sent.
    t.task->saveDir = "   ";
    EXPECT_EQ(t.RunFirst(), ClientResult::kFailed);
  }
  // Of the four cases only the first reaches the server.
  EXPECT_EQ(fault_->Requests().size(), 1u);
}

// ---- answers -------------------------------------------------------------------------------

TEST_F(HttpClientTest, HttpErrorsAndFailures) {
  struct Case {
    std::string path;
    ClientResult result;
    bool httpError;  // "HTTP error!" logged
  };
  // A refusal that asking again does not change is an error at once (no retry mends it);
  // 408, 429 and 503 are worth another attempt.
  const std::vector<Case> cases = {
      {"/gen/10?status=404", ClientResult::kError, true},
      {"/gen/10?status=500", ClientResult::kError, true},
      {"/gen/10?status=503", ClientResult::kFailed, false},
      {"/gen/10?status=429", ClientResult::kFailed, false},
      {"/gen/10?status=408", ClientResult::kFailed, false},
      {"/gen/10?status=403", ClientResult::kError, true},
      {"/gen/10?status=401", ClientResult::kError, true},
      {"/gen/10?status=410", ClientResult::kError, true},
      {"/gen/10?status=400", ClientResult::kError, true},
      {"/gen/10?status=416", ClientResult::kError, true},
      {"/nothing-here", ClientResult::kError, true},
      {"/gen/10?raw=garbage%0D%0A%0D%0A", ClientResult::kFailed, false},
      {"/gen/10?status=302", ClientResult::kFailed, false},  // redirect without a location
      {"/redirect?to=gopher://127.0.0.1/x", ClientResult::kFailed, false},
  };
  // Each case gets its own Transfer. No case may produce a notice or a file, which is why the
  // folder is still empty after the loop.
  for (const Case& c : cases) {
    Transfer t(fault_->Url(c.path), folder_);
    EXPECT_EQ(t.RunFirst(), c.result) << c.path << "\n" << LogText(*t.first);
    EXPECT_EQ(LogHas(*t.first, '2', "HTTP error!"), c.httpError) << c.path;
    EXPECT_TRUE(t.sink.Notices().empty()) << c.path;
  }
  EXPECT_TRUE(FilesBelow(folder_).empty());
}

// The client lives on from one attempt to the next: whichever way an attempt ends, neither
// its connection nor its data file may stay open behind it (a kept data file would be written
// under a name that is renamed or deleted next).
TEST_F(HttpClientTest, NoAttemptLeavesADescriptorOpen) {
  struct Case {
    std::string path;
    ClientResult result;
  };
  const std::vector<Case> cases = {
      {"/gen/4000", ClientResult::kComplete},
      {"/gen/10?status=404", ClientResult::kError},
      {"/gen/10?raw=garbage%0D%0A%0D%0A", ClientResult::kFailed},
      {"/gen/4000?drop=1", ClientResult::kFailed},
      {"/gen/1000000000000000", ClientResult::kError},  // no room on the drive
      {"/gen/4000?nolength=1", ClientResult::kComplete},
  };
  for (const Case& c : cases) {
    Transfer t(fault_->Url(c.path), folder_);
    // The client is built before the count, so its own descriptors are part of the baseline. Only
    // what one StartDownload opens and leaves open would change the number.
    const auto client = t.NewClient();
    const auto before = test::OpenDescriptorCount();
    EXPECT_EQ(test::StartDownload(client, t.first), c.result) << c.path << "\n"
                                                              << LogText(*t.first);
    EXPECT_EQ(test::OpenDescriptorCount(), before) << c.path;
  }
}

TEST_F(HttpClientTest, ServiceUnavailableThenOk) {
  // The same client is used twice: the first call meets the 503 and returns kFailed, and the
  // second gets the file.
  Transfer t(fault_->Url("/gen/5000?failcount=1"), folder_);
  auto client = t.NewClient();
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kFailed);
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, 5000));
}

TEST_F(HttpClientTest, RetryAfterIsNotedForTheWorkersWait) {
  // The client does not wait itself: the worker knows what the retries so far have waited.
  struct Case {
    std::string query;
    int64_t asked;  // -1: nothing noted
  };
  // Per this table, seconds are noted as given, the date form is noted as 0, and text that is
  // neither leaves -1 with no log line. None of these answers logs "HTTP error!".
  const std::vector<Case> cases = {
      {"status=503&header=Retry-After:%2030", 30},
      {"status=429&header=Retry-After:%20100000", 100000},
      {"status=429&header=Retry-After:%20Wed,%2021%20Oct%202015%2007:28:00%20GMT", 0},
      {"status=429&header=Retry-After:%20soon", -1},
      {"status=503", -1},
  };
  for (const Case& c : cases) {
    Transfer t(fault_->Url("/gen/10?" + c.query), folder_);
    EXPECT_EQ(t.RunFirst(), ClientResult::kFailed) << c.query << "\n" << LogText(*t.first);
    // retryAfterAsked holds what the answer asked for; waiting is left to the caller.
    EXPECT_EQ(t.first->retryAfterAsked.load(), c.asked) << c.query;
    if (c.asked >= 0) {
      EXPECT_TRUE(LogHas(*t.first, '0', RetryAfterText(c.asked))) << LogText(*t.first);
    }
    EXPECT_FALSE(LogHas(*t.first, '2', "HTTP error!"));
  }
}

TEST_F(HttpClientTest, LastModifiedIsGmtWhateverTheLocalZone) {
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  // A zone far from GMT, so a conversion through local time would move the result by hours.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  Transfer t(fault_->Url("/gen/10?lastmod=Wed,%2015%20Jun%202022%2010:20:30%20GMT"), folder_);
  const ClientResult r = t.RunFirst();
  // TZ is restored, or unset if it had no value, before any ASSERT, so a failed check cannot leave
  // the process in the other zone.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(r, ClientResult::kComplete) << LogText(*t.first);
  // The expected Unix time is the Last-Modified value read as GMT.
  EXPECT_EQ(t.task->remoteFileTime.load(), 1655288430);
}

TEST_F(HttpClientTest, CookiesOfAnswersAndRedirects) {
  {
    Transfer t(fault_->Url("/gen/10?setcookie=s%3D9%3B%20Path%3D/"), folder_);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    // Attributes such as Path are dropped; only name=value reaches the notice.
    EXPECT_EQ(t.sink.Notices().at(0).cookie, "s=9");
  }
  fault_->ClearLog();
  {
    Transfer t(fault_->Url("/redirect?to=/gen/10&setcookie=a%3D1%3B%20path%3D/&setcookie=b%3D2"),
               folder_);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    // Cookies set by a redirect answer are joined with ';' in the order they came and sent on the
    // request that follows.
    EXPECT_EQ(t.first->Cookie(), "a=1;b=2");
    EXPECT_EQ(t.sink.Notices().at(0).cookie, "a=1;b=2");
    const auto requests = fault_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request had no cookie to send; only the redirect answer set them.
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nCookie: a=1;b=2\r\n"), std::string::npos) << requests[1];
  }
  fault_->ClearLog();
  {
    // A connection that has a cookie keeps it; no cookie store adds one.
    Transfer t(fault_->Url("/redirect?to=/gen/10&setcookie=a%3D1"), folder_);
    // A cookie already on the connection wins: it is kept and sent on every request, and the
    // server's cookie is not added.
    t.first->SetCookie("mine=1");
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete);
    EXPECT_EQ(t.first->Cookie(), "mine=1");
    for (const std::string& r : fault_->Requests()) {
      EXPECT_NE(r.find("\r\nCookie: mine=1\r\n"), std::string::npos) << r;
    }
  }
}

// ---- redirects -------------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectChainsEndAtTheTargetOnTheSamePort) {
  struct Case {
    std::string start;
    std::vector<std::string> paths;  // request paths in order
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hops/3/gen/700",
       {"/hops/3/gen/700", "/hops/2/gen/700", "/hops/1/gen/700", "/hops/0/gen/700", "/gen/700"},
       Pattern(0, 700)},
      {"/hopsabs/2/gen/600",
       {"/hopsabs/2/gen/600", "/hopsabs/1/gen/600", "/hopsabs/0/gen/600", "/gen/600"},
       Pattern(0, 600)},
      {"/redirect?to=./gen/500", {"/redirect?to=./gen/500", "/gen/500"}, Pattern(0, 500)},
      {"/redirect?to=gen/400", {"/redirect?to=gen/400", "/gen/400"}, Pattern(0, 400)},
      {"/d1/d2/a.zip", {"/d1/d2/a.zip", "/d1/b/c.zip"}, Pattern(7, 3000)},
      {"/d1/d2/back.zip", {"/d1/d2/back.zip", "/d1/b/c.zip"}, Pattern(7, 3000)},
      {"/d1/d2/d3/e.zip", {"/d1/d2/d3/e.zip", "/d1/x.bin"}, Pattern(9, 2000)},
  };
  for (const Case& c : cases) {
    fault_->ClearLog();
    // A subfolder per case, named by the case's index. An earlier case's file cannot then push a
    // name to "(0)" and change DataFile().
    const fs::path folder = folder_ / std::to_string(&c - cases.data());
    fs::create_directories(folder);
    Transfer t(fault_->Url(c.start), folder);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << c.start << "\n" << LogText(*t.first);
    const auto requests = fault_->Requests();
    ASSERT_EQ(requests.size(), c.paths.size()) << c.start;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), "GET " + c.paths[i] + " HTTP/1.1");
      // Every hop stays on the same server, so each request carries the same Host line.
      EXPECT_NE(requests[i].find("\r\n" + fault_->HostLine() + "\r\n"), std::string::npos);
    }
    const FileInfoNotice notice = t.sink.Notices().at(0);
    // The notice carries the last address of the chain, which later connections start from.
    EXPECT_EQ(notice.address, fault_->Url(c.paths.back()));
    // The connection keeps its address; the final url travels in the file information.
    EXPECT_EQ(t.first->Address(), fault_->Url(c.start));
    EXPECT_EQ(test::ReadFile(t.DataFile()), c.body) << c.start;
  }
}

TEST_F(HttpClientTest, RedirectsToOtherProtocolsAndWindowsMediaRedirectors) {
  const std::string port = std::to_string(fault_->Port());
  struct Case {
    std::string path;
    std::string address;  // the connection's new address
  };
  // Other schemes end the call with kRedirectScheme and the new address stored on the connection.
  // The two media content types, matched regardless of case, turn the same address into an mmsh
  // one.
  const std::vector<Case> cases = {
      {"/redirect?to=ftp://127.0.0.1:2121/pub/f.bin", "ftp://127.0.0.1:2121/pub/f.bin"},
      {"/redirect?to=mms://127.0.0.1/live", "mms://127.0.0.1/live"},
      {"/redirect?to=RTSP://127.0.0.1/a.rm", "RTSP://127.0.0.1/a.rm"},
      {"/gen/100?ctype=video/x-ms-wvx",
       "mmsh://127.0.0.1:" + port + "/gen/100?ctype=video/x-ms-wvx"},
      {"/gen/100?ctype=Video/X-MS-WMX",
       "mmsh://127.0.0.1:" + port + "/gen/100?ctype=Video/X-MS-WMX"},
  };
  for (const Case& c : cases) {
    Transfer t(fault_->Url(c.path), folder_);
    EXPECT_EQ(t.RunFirst(), ClientResult::kRedirectScheme) << c.path << "\n" << LogText(*t.first);
    EXPECT_EQ(t.first->Address(), c.address);
    EXPECT_TRUE(t.sink.Notices().empty());
  }
  // A redirector reached through a redirect is played from where it was found.
  Transfer t(fault_->Url("/redirect?to=/gen/100%3Fctype%3Dvideo/x-ms-wvx"), folder_);
  EXPECT_EQ(t.RunFirst(), ClientResult::kRedirectScheme);
  EXPECT_EQ(t.first->Address(), "mmsh://127.0.0.1:" + port + "/gen/100?ctype=video/x-ms-wvx");
}

TEST_F(HttpClientTest, RedirectLoopsEndAfterTwentyRedirects) {
  struct Case {
    std::string start;
    ClientResult result;
    std::size_t requests;
    std::string last;  // where the last redirect led
  };
  // 21 requests are the first plus twenty redirects; if the 21st answer still redirects, the
  // result is kError naming where it led. /hopsabs/25 makes the 21st request /hopsabs/5, whose
  // redirect points at /hopsabs/4. /hops/19 needs exactly twenty redirects and completes.
  const std::vector<Case> cases = {
      {"/loop", ClientResult::kError, 21, "/loop"},
      {"/loopa", ClientResult::kError, 21, "/loopb"},
      {"/hopsabs/25/gen/10", ClientResult::kError, 21, "/hopsabs/4/gen/10"},
      {"/hops/20/gen/10", ClientResult::kError, 21, "/gen/10"},
      // Twenty redirects are followed.
      {"/hops/19/gen/10", ClientResult::kComplete, 21, ""},
  };
  for (const Case& c : cases) {
    fault_->ClearLog();
    Transfer t(fault_->Url(c.start), folder_);
    EXPECT_EQ(t.RunFirst(), c.result) << c.start << "\n" << LogText(*t.first);
    EXPECT_EQ(fault_->Requests().size(), c.requests) << c.start;
    if (c.result == ClientResult::kError) {
      EXPECT_TRUE(LogHas(*t.first, '2', RedirectLoopText(20, fault_->Url(c.last))))
          << LogText(*t.first);
      EXPECT_TRUE(t.sink.Notices().empty());
    }
  }
}

TEST_F(HttpClientTest, StopEndsARedirectChainEarlier) {
  // Each answer of this loop takes a second: the stop comes while it is still short.
  Transfer t(fault_->Url("/slowloop"), folder_);
  // Waits for the second request, so the stop arrives in the middle of a chain that is already
  // running.
  std::thread stopper([&] {
    while (fault_->Requests().size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stopRequest alone would only be seen at the next check. wakeEvent is signalled so that a
    // client waiting on it wakes at once.
    t.first->stopRequest = 1;
    t.first->wakeEvent.Signal();
  });
  EXPECT_EQ(t.RunFirst(), ClientResult::kStopped) << LogText(*t.first);
  stopper.join();
  // Fewer than 21 requests, and no loop message: the stop ended the chain, not the redirect limit.
  EXPECT_LT(fault_->Requests().size(), 21u);
  EXPECT_FALSE(LogHas(*t.first, '2', RedirectLoopText(20, fault_->Url("/slowloop"))));
}

TEST_F(HttpClientTest, CredentialsAndCookiesStayWithTheirServer) {
  FaultServer other;
  ASSERT_TRUE(other.Start()) << other.Error();
  const std::string otherHost = "http://other.test:" + std::to_string(fault_->Port());
  // The login goes to the host and port it was given for; a cookie to the host that set it
  // (cookies know no ports).
  struct Case {
    std::string location;
    bool login;
    bool cookie;
    const FaultServer* target;
  };
  const std::vector<Case> cases = {
      {"/gen/10", true, true, fault_.get()},
      {fault_->Url("/gen/10"), true, true, fault_.get()},
      {otherHost + "/gen/10", false, false, fault_.get()},  // another host name, same port
      {other.Url("/gen/10"), false, true, &other},          // the same host, another port
  };
  for (const Case& c : cases) {
    fault_->ClearLog();
    other.ClearLog();
    const std::string start = fault_->Url("/redirect?setcookie=s%3D1&to=" + c.location);
    Transfer t(start, folder_);
    t.task->url = start;
    t.configure = [](HttpClient& client) {
      client.SetLogin("alice", "secret", true);
      // Replaces name resolution so other.test needs no entry in the system resolver.
      client.SetHostLookup(
          [](const std::string&) { return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1)}; });
    };
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << c.location << "\n" << LogText(*t.first);
    std::vector<std::string> requests = fault_->Requests();
    // Requests that reached the other server follow fault_'s, giving the two requests of the chain
    // in order.
    if (c.target != fault_.get()) {
      for (const std::string& r : other.Requests()) requests.push_back(r);
    }
    ASSERT_EQ(requests.size(), 2u) << c.location;
    // The first request always carries the login the client was given.
    EXPECT_NE(requests[0].find("\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].find("Authorization:") != std::string::npos, c.login)
        << c.location << "\n"
        << requests[1];
    EXPECT_EQ(requests[1].find("\r\nCookie: s=1\r\n") != std::string::npos, c.cookie)
        << c.location << "\n"
        << requests[1];
    // The other connections start at the final address with that host's cookie only.
    EXPECT_EQ(t.sink.Notices().at(0).cookie, c.cookie ? "s=1" : "") << c.location;
    EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, 10));
  }
}

// ---- names and folders -----------------------------------------------------------------------

TEST_F(HttpClientTest, AnnouncedNamesNeverLeaveTheFolder) {
  struct Case {
    std::string disposition;  // query-encoded
    std::string name;
  };
  // These values are query-encoded once more. In the filename* case, %252E arrives as %2E, which
  // decodes to '.', so the name becomes "../up.txt" and is reduced to "..up.txt". The filename*
  // form wins over plain filename, and ".." falls back to the name in the url path.
  const std::vector<Case> cases = {
      {"attachment;%20filename=%22../../evil.txt%22", "....evil.txt"},
      {"attachment;%20filename=%22..%5C..%5Cevil2.txt%22", "....evil2.txt"},
      {"attachment;%20filename=/etc/passwd", "etcpasswd"},
      {"attachment;%20filename=%22..%22", "gen.dat"},
      {"attachment;%20filename*=UTF-8''%252E%252E%252Fup.txt", "..up.txt"},
      {"attachment;%20filename=%22a%01b%1F.txt%22", "ab.txt"},
      {"attachment;%20filename=%22x.txt%22;%20filename*=UTF-8''%25E2%2582%25AC.txt",
       "\xE2\x82\xAC.txt"},
      {"inline;%20filename=report.pdf", "report.pdf"},
  };
  // Downloads go into inner while FilesBelow looks at its parent. A name that left inner would
  // show up outside "inner/".
  const fs::path inner = folder_ / "inner";
  for (const Case& c : cases) {
    fs::remove_all(inner);
    fs::create_directories(inner);
    Transfer t(fault_->Url("/gen/50/gen.dat?disposition=" + c.disposition), inner);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << c.disposition << "\n" << LogText(*t.first);
    EXPECT_EQ(t.sink.Notices().at(0).name, c.name) << c.disposition;
    EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{"inner/" + c.name + ".ks!"})
        << c.disposition;
    EXPECT_EQ(test::ReadFile(inner / (c.name + ".ks!")), Pattern(0, 50));
  }
  // Across every case the sandbox holds exactly one file, the one of the last case; nothing
  // escaped above folder_.
  EXPECT_EQ(FilesBelow(Dir()).size(), 1u);
}

TEST_F(HttpClientTest, NamesFromRedirectsStayInTheFolder) {
  // The location decodes to "..%2F..%2Fevil%01.bin". The client decodes that path to
  // "../../evil\x01.bin" and reduces it to "....evil.bin".
  Transfer t(fault_->Url("/redirect?to=/gen/30/..%252F..%252Fevil%2501.bin"), folder_);
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.sink.Notices().at(0).name, "....evil.bin");
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{"....evil.bin.ks!"});
}

TEST_F(HttpClientTest, TargetNamesCountUpAndFoldersAreCreated) {
  // Both the finished file and the data file of "file(0).bin" occupy names, so the next free name
  // is file(1).bin.
  test::WriteFile(folder_ / "file.bin", "old");
  test::WriteFile(folder_ / "file(0).bin.ks!", "old");
  {
    Transfer t(fault_->Url("/gen/10/file.bin"), folder_);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete);
    EXPECT_EQ(t.sink.Notices().at(0).name, "file(1).bin");
    EXPECT_EQ(t.task->fileName.str(), "file(1).bin");
    EXPECT_EQ(test::ReadFile(folder_ / "file(1).bin.ks!"), Pattern(0, 10));
  }
  {
    // The task's own name wins when it is to be kept.
    Transfer t(fault_->Url("/gen/10/file.bin"), folder_);
    t.task->fileName = "chosen.bin";
    // With keepFileName set, the task's name is used as it is, and the name from the url is
    // ignored.
    t.task->keepFileName = 1;
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete);
    EXPECT_EQ(t.sink.Notices().at(0).name, "chosen.bin");
  }
  {
    // None of these folders exists yet; the client creates the whole path.
    const fs::path deep = Path("new/a/b");
    Transfer t(fault_->Url("/gen/10/deep.bin"), deep);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_EQ(test::ReadFile(deep / "deep.bin.ks!"), Pattern(0, 10));
  }
}

TEST_F(HttpClientTest, NotEnoughDiskSpace) {
  // Far more bytes than any test drive has free, so the space check refuses before any file is
  // created.
  const int64_t huge = 1000000000000000LL;
  Transfer t(fault_->Url("/gen/" + std::to_string(huge)), folder_);
  EXPECT_EQ(t.RunFirst(), ClientResult::kError);
  bool found = false;
  for (const std::string& line : t.first->log.Lines()) {
    // find(...) == 20 means the text starts with the message right after kind and time. The free
    // byte count differs between machines, so only this prefix is compared.
    if (line[0] == '2' &&
        line.find("Not enough free disk space: 1000000000000000 bytes needed, ") == 20) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << LogText(*t.first);
  EXPECT_TRUE(FilesBelow(folder_).empty());
  EXPECT_TRUE(t.sink.Notices().empty());
}

// ---- sizes, resume and unknown lengths -------------------------------------------------------

TEST_F(HttpClientTest, ResumeCheck) {
  struct Case {
    const char* what;
    std::string query;
    bool first;
    ClientResult result;
    bool noResumeLine;
  };
  // Later connections that cannot resume return kCannotResume and leave the plan to others. The
  // first connection instead returns kFailed after falling back to one segment.
  const std::vector<Case> cases = {
      {"206 of the rest", "", false, ClientResult::kComplete, false},
      {"range ignored, later connection", "?norange=1", false, ClientResult::kCannotResume, true},
      {"range ignored, first connection", "?norange=1", true, ClientResult::kFailed, true},
      {"another size, later connection", "?othersize=3000", false, ClientResult::kCannotResume,
       true},
      {"another length announced", "?lielength=1000", false, ClientResult::kCannotResume, true},
      // A 206 must name the range asked for; these bodies start at byte 0.
      {"206 without Content-Range", "?badrange=none", false, ClientResult::kCannotResume, true},
      {"206 naming byte 0", "?badrange=zero", false, ClientResult::kCannotResume, true},
      {"206 without Content-Range, first", "?badrange=none", true, ClientResult::kFailed, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fault_->ClearLog();
    const std::string url = fault_->Url("/gen/2000" + c.query);
    // The first request for the othersize target fixes the size the server later changes. A
    // warm-up run in a separate folder makes that first request.
    if (c.query.find("othersize") != std::string::npos) {
      // The first request of this target sets the size the server changes afterwards.
      Transfer warm(url, Path("warm"));
      ASSERT_EQ(warm.RunFirst(), ClientResult::kComplete);
    }
    // The plan used for every case: slot 0 done, slot 1 is [500,1000), and slots 2 and 3 have
    // begun one byte in. So slot 1 may not grow past 1000.
    Transfer t(url, folder_, 4);
    t.task->totalSize = 2000;
    t.task->fileName = "r.bin";
    t.task->splitCount = 4;
    t.task->segments.SetCount(4);
    for (int i = 0; i < 4; ++i) {
      t.task->segments.SetStart(i, 500 * i);
      t.task->segments.SetEnd(i, 500 * (i + 1));
      t.task->segments.SetLive(i, 500 * i);
    }
    t.task->segments.SetStart(0, 500);  // slot 0 is done
    t.task->segments.SetLive(0, 500);
    t.task->segments.SetEnd(0, 500);
    // Slots 2 and 3 have begun, so slot 1 ends at its own end.
    t.task->segments.SetLive(2, 1001);
    t.task->segments.SetLive(3, 1501);
    test::WriteFile(folder_ / "r.bin.ks!", std::string(2000, '\0'));
    // Slot 1 makes the ranged request. c.first decides whether it is also the connection that
    // reports file information.
    auto connection = t.NewConnection(1, url, c.first);
    auto client = t.NewClient();
    EXPECT_EQ(test::StartDownload(client, connection), c.result) << c.what << "\n"
                                                                 << LogText(*connection);
    EXPECT_EQ(LogHas(*connection, '0', "The server does not support resuming."), c.noResumeLine)
        << c.what;
    if (c.result == ClientResult::kComplete) {
      // Only bytes 500..999 are written, and Start reaches slot 1's End.
      EXPECT_EQ(test::ReadFile(folder_ / "r.bin.ks!").substr(500, 500), Pattern(500, 500));
      EXPECT_EQ(t.task->segments.Start(1), 1000);
    } else {
      // Nothing of a refused answer reaches the file.
      EXPECT_EQ(test::ReadFile(folder_ / "r.bin.ks!"), std::string(2000, '\0')) << c.what;
    }
    // The fallback resets slot 0 to cover the whole file and clears slot 1's end.
    if (c.first && c.result == ClientResult::kFailed) {
      // The first connection falls back to one segment over the whole file.
      EXPECT_EQ(t.task->segments.Count(), 1);
      EXPECT_EQ(t.task->splitCount.load(), 1);
      EXPECT_EQ(t.task->segments.Start(0), 0);
      EXPECT_EQ(t.task->segments.Live(0), 0);
      EXPECT_EQ(t.task->segments.End(0), 2000);
      EXPECT_EQ(t.task->segments.End(1), 0);
    }
  }
}

TEST_F(HttpClientTest, ChangedFileAskedWholeStartsAfresh) {
  // A task that knew 2000 bytes; the server now has 2600 and the first connection asks from 0.
  Transfer t(fault_->Url("/gen/2600"), folder_, 2);
  t.task->totalSize = 2000;
  t.task->fileName = "c.bin";
  // The task knew 2000 bytes, but the server now has 2600. Connection 0, asking from 0, gets
  // resume 0 and rewrites the whole file with the new content.
  t.task->segments.SetEnd(0, 2000);
  test::WriteFile(folder_ / "c.bin.ks!", std::string(2000, 'z'));
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.sink.Notices().at(0).size, 2600);
  EXPECT_EQ(t.sink.Notices().at(0).resume, 0);
  EXPECT_EQ(test::ReadFile(folder_ / "c.bin.ks!"), Pattern(0, 2600));
}

TEST_F(HttpClientTest, UnknownLengthEndsAtTheCloseOrTheLastChunk) {
  struct Case {
    std::string query;
    int64_t size;
  };
  // Each case ends without a length: at the close, at the last chunk, or at the last chunk while
  // the server keeps the connection open. The time bound shows the body ends at the last chunk and
  // does not wait for a close.
  const std::vector<Case> cases = {
      {"?nolength=1", 200000},
      {"?chunked=1&chunk=3000", 200000},
      {"?chunked=1&chunk=1&x=", 3000},
      {"?chunked=1&keepopen=30", 150000},
  };
  for (const Case& c : cases) {
    const fs::path folder = folder_ / std::to_string(&c - cases.data());
    // A split of 8 is asked for, yet the plan stays one segment: an unknown size cannot be
    // divided.
    Transfer t(fault_->Url("/gen/" + std::to_string(c.size) + c.query), folder, 8);
    const auto start = Clock::now();
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << c.query << "\n" << LogText(*t.first);
    EXPECT_LT(ElapsedMs(start), 20000) << c.query;
    EXPECT_TRUE(LogHas(*t.first, '0', "The file size is unknown; the download cannot be resumed."));
    EXPECT_EQ(t.task->sizeUnknown.load(), 1);
    EXPECT_EQ(t.task->totalSize.load(), c.size);
    EXPECT_EQ(t.task->segments.Start(0), c.size);
    EXPECT_EQ(t.task->segments.End(0), c.size);
    EXPECT_EQ(t.task->splitCount.load(), 1);
    // The notice reports size 0 for an unknown length. The real size is only set in the task once
    // the body has ended.
    EXPECT_EQ(t.sink.Notices().at(0).size, 0);
    const std::string got = test::ReadFile(t.DataFile());
    EXPECT_TRUE(got == Pattern(0, c.size))
        << c.query << ": " << FirstDifference(got, Pattern(0, c.size));
  }
}

TEST_F(HttpClientTest, UnknownLengthCutShortIsFetchedAgainIntoTheSameFile) {
  Transfer t(fault_->Url("/gen/300000?chunked=1&drop=100"), folder_);
  auto client = t.NewClient();
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kFailed);
  EXPECT_TRUE(LogHas(*t.first, '2', "Receiving data failed.")) << LogText(*t.first);
  const std::string name = t.task->fileName.str();
  // A body of unknown length that was cut short keeps no progress: Start and Live stay at 0.
  EXPECT_EQ(t.task->segments.Start(0), 0);
  EXPECT_EQ(t.task->segments.Live(0), 0);
  EXPECT_GT(t.task->totalSize.load(), 0);

  // The retry (another url without the drop, same bytes) starts over into the same file.
  t.first->SetAddress(fault_->Url("/gen/300000?chunked=1"));
  fault_->ClearLog();
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.task->fileName.str(), name);
  EXPECT_EQ(fault_->Requests().at(0).find("Range:"), std::string::npos);
  const std::string got = test::ReadFile(folder_ / (name + ".ks!"));
  EXPECT_TRUE(got == Pattern(0, 300000)) << FirstDifference(got, Pattern(0, 300000));
  EXPECT_EQ(FilesBelow(folder_).size(), 1u);
}

TEST_F(HttpClientTest, UnknownLengthCutShortThenAnsweredWithALength) {
  Transfer t(fault_->Url("/gen/300000?chunked=1&drop=100"), folder_);
  auto client = t.NewClient();
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kFailed);
  const std::string name = t.task->fileName.str();
  // The second answer has a length. The task switches to a known size, and the segment ends at it.
  t.first->SetAddress(fault_->Url("/gen/250000"));
  ASSERT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.task->sizeUnknown.load(), 0);
  EXPECT_EQ(t.task->totalSize.load(), 250000);
  EXPECT_EQ(t.task->segments.Start(0), 250000);
  EXPECT_EQ(t.task->segments.End(0), 250000);
  const std::string got = test::ReadFile(folder_ / (name + ".ks!"));
  EXPECT_TRUE(got == Pattern(0, 250000)) << FirstDifference(got, Pattern(0, 250000));
}

TEST_F(HttpClientTest, UnknownLengthStalledTimesOut) {
  Transfer t(fault_->Url("/gen/300000?nolength=1&stall=5&stallat=40000"), folder_);
  t.receiveMs = 800;
  EXPECT_EQ(t.RunFirst(), ClientResult::kFailed);
  EXPECT_TRUE(LogHas(*t.first, '2', "Timed out waiting for data.")) << LogText(*t.first);
  // With unknown length nothing is kept, unlike a stalled known length, which keeps 50000.
  EXPECT_EQ(t.task->segments.Start(0), 0);
}

TEST_F(HttpClientTest, UnknownLengthOnAResumedTask) {
  for (bool first : {true, false}) {
    Transfer t(fault_->Url("/gen/5000?chunked=1"), folder_, 2);
    t.task->totalSize = 5000;
    t.task->fileName = "u.bin";
    t.task->splitCount = 2;
    t.task->segments.SetCount(2);
    t.task->segments.SetStart(0, 2500);
    t.task->segments.SetEnd(0, 2500);
    t.task->segments.SetStart(1, 3000);
    t.task->segments.SetEnd(1, 5000);
    t.task->segments.SetLive(1, 3000);
    test::WriteFile(folder_ / "u.bin.ks!", std::string(5000, '\0'));
    // Slot 1's connection on a resumed plan meets an unknown length. As first it falls back to one
    // segment (kFailed); otherwise the plan stays at two (kCannotResume).
    auto connection = t.NewConnection(1, t.first->Address(), first);
    auto client = t.NewClient();
    EXPECT_EQ(test::StartDownload(client, connection),
              first ? ClientResult::kFailed : ClientResult::kCannotResume);
    EXPECT_TRUE(
        LogHas(*connection, '0', "The file size is unknown; the download cannot be resumed."));
    EXPECT_EQ(t.task->segments.Count(), first ? 1 : 2);
  }
}

TEST_F(HttpClientTest, DroppedConnectionsResumeFromTheBytesOnDisk) {
  const int64_t size = 300000;
  Transfer t(fault_->Url("/gen/300000?drop=100"), folder_);
  auto client = t.NewClient();
  std::vector<int64_t> starts;
  ClientResult r = ClientResult::kFailed;
  // At most six attempts with one client; only kFailed leads to another one.
  for (int i = 0; i < 6 && r == ClientResult::kFailed; ++i) {
    starts.push_back(t.task->segments.Start(0));
    r = test::StartDownload(client, t.first);
    if (r == ClientResult::kFailed) {
      EXPECT_TRUE(LogHas(*t.first, '2', "Receiving data failed."));
      // Exactly what arrived is on disk and named by segmentStart.
      const int64_t s = t.task->segments.Start(0);
      // Each cut attempt adds 102400 bytes. Starts go 0, 102400, 204800, and the third completes
      // because 204800 + 102400 passes 300000.
      EXPECT_EQ(s, std::min<int64_t>(size, starts.back() + 102400));
      EXPECT_EQ(test::ReadFile(t.DataFile()).substr(0, static_cast<std::size_t>(s)), Pattern(0, s));
    }
  }
  ASSERT_EQ(r, ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 102400, 204800}));
  const auto requests = fault_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Later attempts ask only for the rest, up to byte 299999, while the first asked for the whole
  // file.
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=102400-299999\r\n"), std::string::npos);
  EXPECT_NE(requests[2].find("\r\nRange: bytes=204800-299999\r\n"), std::string::npos);
  EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, size));
  // Only the first attempt reports file information.
  EXPECT_EQ(t.sink.Notices().size(), 1u);
}

TEST_F(HttpClientTest, StalledKnownLengthTimesOut) {
  Transfer t(fault_->Url("/gen/300000?stall=5&stallat=50000"), folder_);
  t.receiveMs = 800;
  EXPECT_EQ(t.RunFirst(), ClientResult::kFailed);
  EXPECT_TRUE(LogHas(*t.first, '2', "Timed out waiting for data.")) << LogText(*t.first);
  // A stall with a known length keeps exactly what arrived before it: Start is 50000.
  EXPECT_EQ(t.task->segments.Start(0), 50000);
  EXPECT_EQ(test::ReadFile(t.DataFile()).substr(0, 50000), Pattern(0, 50000));
}
TEST_F(HttpClientTest, WholeHeaderMustArriveWithinTheDataTimeout) {
  // One byte every 300 ms never trips a 1-second time-out per read; the header as a whole
  // (about 130 bytes) would take 40 seconds.
  Transfer t(fault_->Url("/gen/10?trickle=0.3"), folder_);
  // The timeout applies to the whole header, not to each read. One byte every 300 ms therefore
  // fails within about a second.
  t.receiveMs = 1000;
  EXPECT_EQ(t.RunFirst(), ClientResult::kFailed);
  EXPECT_TRUE(LogHas(*t.first, '2', "Reading the reply failed.")) << LogText(*t.first);
  EXPECT_TRUE(t.sink.Notices().empty());
  EXPECT_TRUE(FilesBelow(folder_).empty());
}

TEST_F(HttpClientTest, LengthsNoFileHasAreAnError) {
  const std::vector<std::string> paths = {
      "/gen/10?lielength=9223372036854775807",
      "/gen/10?lielength=99999999999999999999999",
      "/gen/10?raw=HTTP/1.1%20200%20OK%0D%0AContent-Length:%201152921504606846977%0D%0A%0D%0A",
  };
  for (const std::string& path : paths) {
    Transfer t(fault_->Url(path), folder_);
    EXPECT_EQ(t.RunFirst(), ClientResult::kError) << path << "\n" << LogText(*t.first);
    // Per this list, a length at or past the int64 limit, one with too many digits, and one far
    // beyond any file are all kError.
    EXPECT_TRUE(LogHas(*t.first, '2', kLogLengthOutOfRange)) << LogText(*t.first);
    EXPECT_TRUE(t.sink.Notices().empty());
  }
  // On a range request near the top of the 64-bit range (where start + length overflows).
  Transfer t(fault_->Url("/gen/2000?lielength=9223372036854775000"), folder_);
  t.task->totalSize = 2000;
  t.task->fileName = "big.bin";
  t.task->segments.SetStart(0, 1000);
  t.task->segments.SetLive(0, 1000);
  t.task->segments.SetEnd(0, 2000);
  t.first->infoPending = 0;
  test::WriteFile(folder_ / "big.bin.ks!", std::string(2000, 'z'));
  EXPECT_EQ(t.RunFirst(), ClientResult::kError) << LogText(*t.first);
  EXPECT_TRUE(LogHas(*t.first, '2', kLogLengthOutOfRange)) << LogText(*t.first);
  EXPECT_EQ(test::ReadFile(folder_ / "big.bin.ks!"), std::string(2000, 'z'));
  EXPECT_EQ(t.task->segments.Start(0), 1000);
}

TEST_F(HttpClientTest, StopDuringReceiveReturnsFastWithOnlyBytesOnDisk) {
  // A slow server, so the stop lands while data is still arriving.
  Transfer t(fault_->Url("/gen/5000000?rate=300"), folder_);
  t.bufferKb = 128;
  Clock::time_point signalled;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    signalled = Clock::now();
    t.first->stopRequest = 1;
    t.first->wakeEvent.Signal();
  });
  EXPECT_EQ(t.RunFirst(), ClientResult::kStopped);
  const auto returned = Clock::now();
  stopper.join();
  // The call must return within a second of the signal.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - signalled).count(),
            1000);
  const int64_t s = t.task->segments.Start(0);
  EXPECT_GT(s, 0);
  // Live equals Start after a stop: only bytes on disk count, none in flight.
  EXPECT_EQ(t.task->segments.Live(0), s);
  EXPECT_EQ(test::ReadFile(t.DataFile()).substr(0, static_cast<std::size_t>(s)), Pattern(0, s));

  // A restart resumes at that position and completes.
  t.first->stopRequest = 0;
  t.first->infoPending = 1;
  t.first->SetAddress(fault_->Url("/gen/5000000"));
  fault_->ClearLog();
  auto client = t.NewClient();
  ASSERT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_NE(fault_->Requests().at(0).find("\r\nRange: bytes=" + std::to_string(s) + "-4999999\r\n"),
            std::string::npos);
  // The restart's notice says resume 1, from the stopped position.
  const FileInfoNotice notice = t.sink.Notices().back();
  EXPECT_EQ(notice.resume, 1);
  EXPECT_EQ(notice.from, s);
  const std::string got = test::ReadFile(t.DataFile());
  EXPECT_TRUE(got == Pattern(0, 5000000)) << FirstDifference(got, Pattern(0, 5000000));
}

TEST_F(HttpClientTest, ResumedStartWhoseDataFileIsGoneStartsOver) {
  Transfer t(fault_->Url("/gen/4000"), folder_, 1);
  t.task->totalSize = 4000;
  t.task->fileName = "gone.bin";
  t.task->segments.SetStart(0, 1500);
  t.task->segments.SetEnd(0, 4000);
  t.task->segments.SetLive(0, 1500);
  auto client = t.NewClient();
  // A resumed start without its data file returns kFailed, resets Start to 0, and creates nothing.
  // The next call then downloads everything.
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kFailed);
  EXPECT_TRUE(LogHas(*t.first, '0', "Data file not found, download starts over!"));
  EXPECT_EQ(t.task->segments.Start(0), 0);
  EXPECT_TRUE(FilesBelow(folder_).empty());
  ASSERT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(test::ReadFile(folder_ / "gone.bin.ks!"), Pattern(0, 4000));
}

TEST_F(HttpClientTest, WriteFailureKeepsOnlyTheBytesOnDisk) {
  Transfer t(fault_->Url("/gen/300000"), folder_);
  t.task->totalSize = 300000;
  t.task->fileName = "w.bin";
  t.task->segments.SetEnd(0, 300000);
  t.first->infoPending = 0;
  test::WriteFile(folder_ / "w.bin.ks!", "");
  auto client = t.NewClient();
  // The file may not grow past 100000 bytes: the write that crosses it stops there.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of ending the process.
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100000;
  // The limit applies to the whole test process. It is lowered only around this one call and
  // restored before any assertion.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const ClientResult r = test::StartDownload(client, t.first);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r, ClientResult::kError);
  // The path and the system's reason follow.
  EXPECT_TRUE(LogHas(
      *t.first, '2',
      "Cannot write the file. " + (folder_ / "w.bin.ks!").string() + ": " + std::strerror(EFBIG)))
      << LogText(*t.first);
  const std::string disk = test::ReadFile(folder_ / "w.bin.ks!");
  EXPECT_EQ(disk.size(), 100000u);
  // Start and Live equal the bytes actually on disk, up to the limit.
  EXPECT_EQ(t.task->segments.Start(0), static_cast<int64_t>(disk.size()));
  EXPECT_EQ(t.task->segments.Live(0), static_cast<int64_t>(disk.size()));
  EXPECT_EQ(disk, Pattern(0, static_cast<int64_t>(disk.size())));
}

TEST_F(HttpClientTest, SpeedLimiterNeverLetsMoreThanTheAllowanceIn) {
  SpeedLimiter limiter;
  limiter.SetMode(SpeedLimiter::kFixed);
  // A fixed limit of 65536 bytes per second. No thread calls ResetSecond here, so the first
  // second's allowance is the whole budget.
  limiter.SetLimit(65536);
  Transfer t(fault_->Url("/gen/1000000"), folder_);
  t.limiter = &limiter;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    t.first->stopRequest = 1;
    t.first->wakeEvent.Signal();
  });
  // Nobody starts a new second: the first second's budget is all there is.
  EXPECT_EQ(t.RunFirst(), ClientResult::kStopped);
  stopper.join();
  EXPECT_GT(limiter.Traffic(), 0);
  // Traffic and the bytes written both stay within that one allowance.
  EXPECT_LE(limiter.Traffic(), 65536);
  EXPECT_LE(t.task->segments.Start(0), 65536);
  EXPECT_EQ(test::ReadFile(t.DataFile()).substr(0, t.task->segments.Start(0)),
            Pattern(0, t.task->segments.Start(0)));
}

TEST_F(HttpClientTest, SpeedLimiterOnStillDeliversEveryByte) {
  SpeedLimiter limiter;
  limiter.SetMode(SpeedLimiter::kFixed);
  limiter.SetLimit(400000);
  std::atomic<bool> done{false};
  // Starting a new second every 100 ms makes the limit loose enough for the download to finish,
  // while the limiter still takes part in every read.
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      limiter.ResetSecond();
    }
  });
  Transfer t(fault_->Url("/gen/300000"), folder_, 3);
  t.limiter = &limiter;
  const ClientResult r = t.RunFirst();
  done = true;
  ticker.join();
  ASSERT_EQ(r, ClientResult::kComplete) << LogText(*t.first);
  // Bytes a connection read for a segment another one took over count as traffic too.
  EXPECT_GE(limiter.Traffic(), 300000);
  EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, 300000));
}

// ---- segments -------------------------------------------------------------------------------

TEST_F(HttpClientTest, TakesOverFollowingSegmentsNobodyStarted) {
  Transfer t(fault_->Url("/gen/400000"), folder_, 4);
  // With no other connections, connection 0 extends its segment over every segment nobody began.
  t.startOthers = false;
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.task->segments.End(0), 400000);
  EXPECT_EQ(t.task->segments.Start(0), 400000);
  // Each taken-over segment collapses to Start = End = Live = 400000, leaving nothing for a later
  // connection.
  for (int q = 1; q < 4; ++q) {
    EXPECT_EQ(t.task->segments.Start(q), 400000) << q;
    EXPECT_EQ(t.task->segments.End(q), 400000) << q;
    EXPECT_EQ(t.task->segments.Live(q), 400000) << q;
  }
  EXPECT_EQ(fault_->Requests().size(), 1u);
  EXPECT_EQ(test::ReadFile(t.DataFile()), Pattern(0, 400000));
}

TEST_F(HttpClientTest, LeavesASegmentAloneOnceItsConnectionHasBegun) {
  Transfer t(fault_->Url("/gen/400000"), folder_, 2);
  t.startOthers = false;
  // The replaced callback divides the file in two and marks slot 1 as begun (Live one past its
  // Start). Connection 0 must therefore stop at 200000.
  t.sink.onFileInfo = [&](const FileInfoNotice& notice) {
    DivideFile(*t.task, notice, 2);
    t.task->segments.SetLive(1, 200001);  // slot 1 has one byte
  };
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.task->segments.End(0), 200000);
  EXPECT_EQ(t.task->segments.Start(0), 200000);
  EXPECT_EQ(t.task->segments.End(1), 400000);
  EXPECT_EQ(test::ReadFile(t.DataFile()).substr(0, 200000), Pattern(0, 200000));
}

TEST_F(HttpClientTest, SegmentAlreadyDoneReturnsAtOnce) {
  Transfer t(fault_->Url("/gen/1000"), folder_);
  // Start equals End: nothing is left, so the call completes without connecting at all.
  t.task->segments.SetStart(0, 1000);
  t.task->segments.SetEnd(0, 1000);
  t.task->segments.SetLive(0, 1000);
  auto client = t.NewClient();
  EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete);
  EXPECT_TRUE(fault_->Requests().empty());
}

TEST_F(HttpClientTest, LaterConnectionNeedsTheFirstOnesDataFile) {
  // A later connection (slot 1) does not create the data file. With no file from connection 0 it
  // fails with kError, and no file appears.
  Transfer t(fault_->Url("/gen/1000"), folder_);
  t.task->totalSize = 1000;
  t.task->fileName = "later.bin";
  t.task->segments.SetStart(1, 500);
  t.task->segments.SetEnd(1, 1000);
  t.task->segments.SetLive(1, 500);
  auto connection = t.NewConnection(1, t.first->Address(), false);
  EXPECT_EQ(test::StartDownload(t.NewClient(), connection), ClientResult::kError);
  // The message carries the full data file path and the system's reason. Only its start and end
  // are compared, because the file name lies in between.
  EXPECT_TRUE(LogHasLineLike(*connection, '2', "Cannot open the file. " + folder_.string(),
                             std::string(".ks!: ") + std::strerror(ENOENT)))
      << LogText(*connection);
  EXPECT_TRUE(FilesBelow(folder_).empty());
}

// ---- real servers ------------------------------------------------------------------------

class HttpClientPeers : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<test::NginxServer>();
    test::NginxOptions options;
    options.chunkedLocation = true;
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->Error();
    // Sizes just below and at 102400, 150 KiB and 10 MiB, plus 0 and 1. Each file's content is
    // seeded by its own size.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{102399}, int64_t{102400},
                         int64_t{150 * 1024}, int64_t{10 * 1024 * 1024}}) {
      test::WriteFile(nginx_->Root() / ("f" + std::to_string(size) + ".bin"),
                      RandomBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size)));
    }
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  void SetUp() override {
    test::Sandbox::SetUp();
    folder_ = Path("downloads");
    fs::create_directories(folder_);
  }

  // Reads the served file back, so comparisons use exactly what was written to the server root.
  static std::string Source(int64_t size) {
    return test::ReadFile(nginx_->Root() / ("f" + std::to_string(size) + ".bin"));
  }

  static std::unique_ptr<test::NginxServer> nginx_;
  fs::path folder_;
};

std::unique_ptr<test::NginxServer> HttpClientPeers::nginx_;

TEST_F(HttpClientPeers, NginxWithRangesAndManyConnections) {
  struct Case {
    int64_t size;
    int split;
  };
  // The same sizes with one and with many connections. 128 connections on 10 MiB checks splits
  // larger than most tests use.
  const std::vector<Case> cases = {
      {1, 1},      {1, 8},      {102399, 1},   {102399, 8},   {102400, 8},
      {153600, 8}, {153600, 1}, {10485760, 1}, {10485760, 8}, {10485760, 128},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.size) + " bytes, " + std::to_string(c.split);
    const fs::path folder = folder_ / label;
    Transfer t(nginx_->Url("/f" + std::to_string(c.size) + ".bin"), folder, c.split);
    // Real servers may drop a connection, so each connection gets up to three calls.
    t.attempts = 3;
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << label << "\n" << LogText(*t.first);
    for (const auto& [slot, result] : t.Results()) {
      EXPECT_EQ(result, ClientResult::kComplete) << label << " slot " << slot;
    }
    const std::string got = test::ReadFile(t.DataFile());
    EXPECT_TRUE(got == Source(c.size)) << label << ": " << FirstDifference(got, Source(c.size));
    // Every segment must be finished, whichever connection fetched it.
    for (int i = 0; i < t.task->segments.Count(); ++i) {
      EXPECT_EQ(t.task->segments.Start(i), t.task->segments.End(i)) << label << " " << i;
    }
  }
}

TEST_F(HttpClientPeers, NginxEmptyFileCompletesAtOnce) {
  Transfer t(nginx_->Url("/f0.bin"), folder_);
  // An empty file still yields a notice and an empty data file.
  t.receiveMs = 3000;
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(t.sink.Notices().at(0).size, 0);
  EXPECT_TRUE(fs::exists(t.DataFile()));
  EXPECT_EQ(fs::file_size(t.DataFile()), 0u);
}

TEST_F(HttpClientPeers, NginxChunkedThatStaysOpen) {
  // nginx keeps the connection alive after the last chunk: the body ends at that chunk.
  Transfer t(nginx_->Url("/chunked/f153600.bin"), folder_, 8);
  t.receiveMs = 20000;
  const auto start = Clock::now();
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_EQ(t.task->sizeUnknown.load(), 1);
  EXPECT_EQ(t.task->totalSize.load(), 153600);
  const std::string got = test::ReadFile(t.DataFile());
  EXPECT_TRUE(got == Source(153600)) << FirstDifference(got, Source(153600));
}

TEST_F(HttpClientPeers, PythonServerIgnoresRanges) {
  test::PythonHttpServer python;
  ASSERT_TRUE(python.Start(nginx_->Root())) << python.Error();
  {
    // Later connections find their range ignored and end with 8; the first one takes over
    // their segments and reads the whole file from its one answer. (A connection whose
    // segment was taken over before its answer came has nothing left to do: 0. On a slow
    // run that can be every one of them, so how many saw the ignored range is not asked;
    // ResumeCheck covers that answer on its own.)
    test::WriteFile(nginx_->Root() / "f8388608.bin", RandomBytes(8388608, 5));
    Transfer t(python.Url("/f8388608.bin"), folder_, 8);
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    const auto results = t.Results();
    // Slot 0 plus seven started connections, each recording some result.
    EXPECT_EQ(results.size(), 8u);
    for (const auto& [slot, result] : results) {
      if (slot == 0) continue;
      const ConnectionRecord& c = *t.task->connections[slot];
      if (result == ClientResult::kCannotResume) {
        EXPECT_TRUE(LogHas(c, '0', "The server does not support resuming.")) << LogText(c);
      } else {
        EXPECT_EQ(result, ClientResult::kComplete) << slot << "\n" << LogText(c);
      }
    }
    EXPECT_EQ(t.task->segments.End(0), 8388608);
    const std::string want = test::ReadFile(nginx_->Root() / "f8388608.bin");
    const std::string got = test::ReadFile(t.DataFile());
    EXPECT_TRUE(got == want) << FirstDifference(got, want);
  }
  {
    // A resumed first connection falls back to one segment, then fetches everything.
    test::WriteFile(nginx_->Root() / "f1048576.bin", RandomBytes(1048576, 6));
    const std::string want = test::ReadFile(nginx_->Root() / "f1048576.bin");
    const fs::path folder = Path("resumed");
    fs::create_directories(folder);
    // The data file holds 300000 correct bytes and zeros after them. The server ignores Range, so
    // the resumed first connection falls back and fetches everything again.
    test::WriteFile(folder / "p.bin.ks!", want.substr(0, 300000) + std::string(748576, '\0'));
    Transfer t(python.Url("/f1048576.bin"), folder, 1);
    t.task->totalSize = 1048576;
    t.task->fileName = "p.bin";
    t.task->segments.SetStart(0, 300000);
    t.task->segments.SetEnd(0, 1048576);
    t.task->segments.SetLive(0, 300000);
    auto client = t.NewClient();
    EXPECT_EQ(test::StartDownload(client, t.first), ClientResult::kFailed);
    EXPECT_TRUE(LogHas(*t.first, '0', "The server does not support resuming."));
    EXPECT_EQ(t.task->segments.Start(0), 0);
    EXPECT_EQ(t.task->segments.End(0), 1048576);
    ASSERT_EQ(test::StartDownload(client, t.first), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_EQ(test::ReadFile(folder / "p.bin.ks!"), want);
  }
}

TEST_F(HttpClientPeers, ThroughHttpProxiesAndTunnels) {
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  test::TinyProxy tiny;
  ASSERT_TRUE(tiny.Start()) << tiny.Error();
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  struct Case {
    const char* name;
    int port;
    int type;
  };
  // Type 1 sends GET through the proxy, type 2 tunnels with CONNECT, and type 5 uses SOCKS5.
  const std::vector<Case> cases = {
      {"squid GET", squid.Port(), 1},         {"squid CONNECT", squid.Port(), 2},
      {"tinyproxy GET", tiny.Port(), 1},      {"tinyproxy CONNECT", tiny.Port(), 2},
      {"microsocks SOCKS5", socks.Port(), 5},
  };
  for (const Case& c : cases) {
    const fs::path folder = folder_ / c.name;
    Transfer t(nginx_->Url("/f153600.bin"), folder, 4);
    t.configure = [&](HttpClient& client) {
      client.SetProxy("127.0.0.1", c.port, true, false, "", "", c.type);
    };
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << c.name << "\n" << LogText(*t.first);
    const std::string got = test::ReadFile(t.DataFile());
    EXPECT_TRUE(got == Source(153600)) << c.name << ": " << FirstDifference(got, Source(153600));
    const std::string full = "GET " + nginx_->Url("/f153600.bin") + " HTTP/1.1";
    // Only a proxied GET carries the whole url in the request line.
    EXPECT_EQ(LogHas(*t.first, '1', full), c.type == 1) << c.name;
    EXPECT_TRUE(LogHas(*t.first, '1', "Proxy-Connection: Keep-Alive")) << c.name;
  }
  // The access log shows the proxy really carried the request.
  EXPECT_NE(squid.AccessLog().find("/f153600.bin"), std::string::npos);
}

TEST_F(HttpClientPeers, SquidWithProxyLogin) {
  test::SquidProxy squid;
  test::SquidOptions options;
  options.user = "puser";
  options.password = "ppass";
  ASSERT_TRUE(squid.Start(options)) << squid.Error();
  {
    Transfer t(nginx_->Url("/f102400.bin"), folder_ / "ok", 2);
    // Proxy login is on, with a user and password; the log shows the Proxy-Authorization line that
    // was sent.
    t.configure = [&](HttpClient& client) {
      client.SetProxy("127.0.0.1", squid.Port(), true, true, "puser", "ppass", 1);
    };
    ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
    EXPECT_TRUE(LogHas(*t.first, '1', "Proxy-Authorization: Basic cHVzZXI6cHBhc3M="));
    EXPECT_EQ(test::ReadFile(t.DataFile()), Source(102400));
  }
  {
    // Without the login the proxy answers 407, which asking again without one never mends:
    // an HTTP error, at once.
    Transfer t(nginx_->Url("/f102400.bin"), folder_ / "refused");
    t.configure = [&](HttpClient& client) {
      client.SetProxy("127.0.0.1", squid.Port(), true, false, "", "", 1);
    };
    EXPECT_EQ(t.RunFirst(), ClientResult::kError);
    EXPECT_TRUE(LogHas(*t.first, '2', "HTTP error!")) << LogText(*t.first);
    EXPECT_TRUE(LogHas(*t.first, '3', "HTTP/1.1 407 Proxy Authentication Required"))
        << LogText(*t.first);
  }
}

TEST_F(HttpClientPeers, HttpProxyRequestBytes) {
  std::string received;
  // Reads until the blank line that ends the header, then answers with a 5-byte body. received
  // holds exactly what the client sent to the proxy.
  test::OneShotServer proxy([&](int fd) {
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    test::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  // files.example is never resolved: through an HTTP proxy the client connects only to the proxy
  // and names the host in the request line.
  Transfer t("http://files.example:8080/dir/a b.bin", folder_);
  t.configure = [&](HttpClient& client) {
    client.SetProxy("127.0.0.1", proxy.Port(), true, true, "u", "p", 1);
  };
  ASSERT_EQ(t.RunFirst(), ClientResult::kComplete) << LogText(*t.first);
  EXPECT_EQ(received, Request({"GET http://files.example:8080/dir/a%20b.bin HTTP/1.1",
                               "Proxy-Authorization: Basic dTpw", "Host: files.example:8080",
                               "Accept: */*", OwnAgentLine(), "Proxy-Connection: Keep-Alive", ""}));
  // The data file is named after the decoded path, with its space.
  EXPECT_EQ(test::ReadFile(folder_ / "a b.bin.ks!"), "hello");
}

}  // namespace
}  // namespace kestrix
