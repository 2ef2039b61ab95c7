// kestrix-cli as users run it: the real program against nginx on 127.0.0.1, in a sandboxed
// profile. Every download is compared with its source by SHA-256.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/registry_values.h"
#include "core/settings.h"
#include "net/proxy_list.h"
#include "net/tls_test_support.h"
#include "platform/registry_store.h"
#include "support/asf_media.h"
#include "support/cli_process.h"
#include "support/mms_test_server.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::CliProcess;
using test::RandomBytes;
using test::SameBytes;

struct RunResult {
  int status;
  std::string output;
};

// A run with its two output streams apart.
struct SplitResult {
  int status;
  std::string out;
  std::string err;
};

// What nginx logged for the requests of one path that began at or after a moment. The log
// is written in the "timed" format that StartWeb sets up: "$msec $request_time "$request"
// $status $body_bytes_sent"; a request began at msec - request_time. A request is logged when
// it ends, and one the client closed may end late, so the start time, not the place in the
// log, tells which run made it.
struct AccessSummary {
  int requests = 0;
  int partial = 0;  // 206 replies
  int64_t bytes = 0;
};

double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AccessSummary SummarizeAccess(const std::string& log, const std::string& path, double since = 0) {
  AccessSummary sum;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t request = line.find("\"GET " + path + " ");
    if (request == std::string::npos) continue;
    std::size_t close = line.find('"', request + 1);
    if (close == std::string::npos) continue;
    std::istringstream head(line.substr(0, request));
    double msec = 0, took = 0;
    head >> msec >> took;
    if (msec - took < since) continue;
    std::istringstream rest(line.substr(close + 1));
    int status = 0;
    int64_t bytes = 0;
    rest >> status >> bytes;
    ++sum.requests;
    if (status == 206) ++sum.partial;
    sum.bytes += bytes;
  }
  return sum;
}

class CliE2eTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    downloads_ = Path("downloads");
    fs::create_directories(downloads_);
  }

  // Starts nginx; `snippet` goes into its server block. Requests are logged in the "timed"
  // format to timed.log.
  void StartWeb(const std::string& snippet = {}) {
    test::NginxOptions options;
    options.httpSnippet =
        "log_format timed '$msec $request_time \"$request\" $status $body_bytes_sent';";
    options.serverSnippet =
        "access_log " + (web_.Dir() / "timed.log").string() + " timed; " + snippet;
    ASSERT_TRUE(web_.Start(options)) << web_.Error();
  }

  std::string AccessLog() const { return web_.ReadLog("timed.log"); }

  // Puts a random file of `size` bytes on the server; returns its bytes.
  std::string Publish(const std::string& name, std::size_t size, uint64_t seed) {
    std::string bytes = RandomBytes(size, seed);
    test::WriteFile(web_.Root() / name, bytes);
    return bytes;
  }

  RunResult Run(const std::vector<std::string>& args) {
    CliProcess process(args, Path("run-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(process.Started());
    int status = process.Wait();
    return {status, process.Output()};
  }

  SplitResult RunSplit(const std::vector<std::string>& args, const fs::path& input = {}) {
    const std::string n = std::to_string(++runs_);
    CliProcess process(args, Path("run-" + n + ".out"), Path("run-" + n + ".err"), input);
    EXPECT_TRUE(process.Started());
    int status = process.Wait();
    return {status, process.Output(), test::ReadFile(Path("run-" + n + ".err"))};
  }

  std::unique_ptr<CliProcess> Launch(const std::vector<std::string>& args) {
    auto process =
        std::make_unique<CliProcess>(args, Path("run-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(process->Started());
    return process;
  }

  // Waits until the data file of a running download holds some bytes.
  bool WaitForDataFile(const fs::path& file, int limitMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      std::error_code ec;
      if (fs::exists(file, ec)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The --list --json line of the task with this address; empty when there is none.
  std::string ListLine(const std::string& address, int* count = nullptr) {
    RunResult list = Run({"--list", "--json"});
    EXPECT_EQ(list.status, 0) << list.output;
    lastList_ = list.output;
    std::istringstream in(list.output);
    std::string line, found;
    int n = 0;
    const std::string key = "\"address\": \"" + address + "\"";
    while (std::getline(in, line)) {
      if (line.find(key) != std::string::npos) {
        found = line;
        ++n;
      }
    }
    if (count) *count = n;
    return found;
  }

  // The fields of a --list --json line in the order id, state, category, size, done, name,
  // address; nothing for an empty line.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    for (const char* key : {"id", "state", "category", "size", "done", "name", "address"}) {
      const std::string label = "\"" + std::string(key) + "\": ";
      std::size_t at = line.find(label);
      if (at == std::string::npos) return {};
      at += label.size();
      std::string value;
      if (line[at] == '"') {
        for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          value += line[i];
        }
      } else {
        value = line.substr(at, line.find_first_of(",}", at) - at);
      }
      fields.push_back(value);
    }
    return fields;
  }

  test::NginxServer web_;
  fs::path downloads_;
  std::string lastList_;  // the output of the last --list
  int runs_ = 0;
};

TEST_F(CliE2eTest, EightConnectionsFetchAnExactCopyAndListShowsItComplete) {
  StartWeb();
  const std::size_t size = 20 * 1024 * 1024 + 12345;
  std::string source = Publish("big.bin", size, 1);
  const std::string url = web_.Url("/big.bin");

  RunResult run = Run({url, "-t:8", "-s:" + downloads_.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(SameBytes(downloads_ / "big.bin", source));
  EXPECT_FALSE(fs::exists(downloads_ / "big.bin.ks!"));
  // Several connections fetched ranges of it.
  AccessSummary access = SummarizeAccess(AccessLog(), "/big.bin");
  EXPECT_GE(access.partial, 2) << AccessLog();

  // The profile holds the settings and a record of the task like any other.
  EXPECT_TRUE(fs::exists(Path("home") / "Option.xml"));
  std::vector<std::string> fields = Fields(ListLine(url));
  ASSERT_EQ(fields.size(), 7u) << ListLine(url);
  EXPECT_EQ(fields[1], "complete");
  EXPECT_EQ(fields[3], std::to_string(size));
  EXPECT_EQ(fields[4], std::to_string(size));
  EXPECT_EQ(fields[5], "big.bin");
}

TEST_F(CliE2eTest, FolderAndNameKeepTheirCase) {
  StartWeb();
  std::string source = Publish("image.iso", 300000, 2);
  const fs::path folder = downloads_ / "Sub Dir";
  // A name that differs from the address's only in case is still the name asked for.
  RunResult run = Run({web_.Url("/image.iso"), "-s:" + folder.string(), "-n:IMAGE.ISO",
                       "-c:Nightly Build", "-t:2"});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(fs::exists(folder / "IMAGE.ISO")) << run.output;
  EXPECT_FALSE(fs::exists(folder / "image.iso"));
  EXPECT_FALSE(fs::exists(downloads_ / "sub dir"));
  EXPECT_TRUE(SameBytes(folder / "IMAGE.ISO", source));
}

TEST_F(CliE2eTest, MissingFileFailsWithStatusOne) {
  StartWeb();
  const std::string url = web_.Url("/missing.bin");
  RunResult run = Run({url, "-s:" + downloads_.string()});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Failed"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("404"), std::string::npos) << run.output;
  std::vector<std::string> fields = Fields(ListLine(url));
  ASSERT_GE(fields.size(), 2u) << lastList_;
  EXPECT_EQ(fields[1], "failed") << lastList_;
}

TEST_F(CliE2eTest, PermanentHttpErrorsFailAtOnceWithTheirStatusLine) {
  // Asking again never mends these: each fails at its first answer (with the default retry
  // settings a retried one would keep the run going for minutes).
  StartWeb(
      "location = /auth.bin { return 401; } location = /forbidden.bin { return 403; } "
      "location = /gone.bin { return 410; }");
  const struct {
    const char* path;
    const char* status;
  } cases[] = {{"/auth.bin", "HTTP/1.1 401 Unauthorized"},
               {"/forbidden.bin", "HTTP/1.1 403 Forbidden"},
               {"/gone.bin", "HTTP/1.1 410 Gone"}};
  std::vector<std::string> args = {"-s:" + downloads_.string()};
  for (const auto& c : cases) args.push_back(web_.Url(c.path));
  RunResult run = Run(args);
  EXPECT_EQ(run.status, 1) << run.output;
  for (const auto& c : cases) {
    EXPECT_NE(run.output.find(std::string("HTTP error! (") + c.status + ")"), std::string::npos)
        << c.status << "\n"
        << run.output;
    EXPECT_EQ(SummarizeAccess(AccessLog(), c.path).requests, 1) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(downloads_));
}

TEST_F(CliE2eTest, OneGoodAndOneMissingAddressFailsButFetchesTheGoodOne) {
  StartWeb();
  std::string source = Publish("good.bin", 200000, 3);
  RunResult run = Run({web_.Url("/good.bin"), web_.Url("/gone.bin"), "-s:" + downloads_.string()});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(SameBytes(downloads_ / "good.bin", source));
}

TEST_F(CliE2eTest, CtrlCStopsAndTheSameCommandResumes) {
  // 1 MB/s per connection: eight connections need about four seconds for 32 MB.
  StartWeb("limit_rate 1m;");
  const std::size_t size = 32 * 1024 * 1024 + 777;
  std::string source = Publish("slow.bin", size, 4);
  const std::string url = web_.Url("/slow.bin");
  const std::vector<std::string> command = {url, "-t:8", "-s:" + downloads_.string()};

  auto first = Launch(command);
  ASSERT_TRUE(WaitForDataFile(downloads_ / "slow.bin.ks!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  first->Signal(SIGINT);
  int status = first->Wait();
  ASSERT_EQ(status, 130) << first->Output();
  EXPECT_NE(first->Output().find("Interrupted"), std::string::npos) << first->Output();
  EXPECT_FALSE(fs::exists(downloads_ / "slow.bin"));
  ASSERT_TRUE(fs::exists(downloads_ / "slow.bin.ks!"));

  // Stopped and saved part-way.
  std::vector<std::string> fields = Fields(ListLine(url));
  ASSERT_EQ(fields.size(), 7u) << lastList_;
  EXPECT_EQ(fields[1], "stopped") << lastList_;
  int64_t saved = std::stoll(fields[4]);
  EXPECT_GT(saved, 0) << lastList_;
  EXPECT_LT(saved, static_cast<int64_t>(size)) << lastList_;

  const double secondRun = EpochSeconds();
  RunResult second = Run(command);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Resuming"), std::string::npos) << second.output;
  EXPECT_TRUE(SameBytes(downloads_ / "slow.bin", source));
  // The second run fetched what was missing, not the whole file again. nginx counts what it
  // wrote into a socket that the client then closed at its segment's end as sent, so each of
  // the eight connections may add up to a second and a half of data (1 MiB a second here; a
  // sanitizer build closes its sockets later than a plain one).
  AccessSummary resumed = SummarizeAccess(AccessLog(), "/slow.bin", secondRun);
  const int64_t socketSlack = 12 * 1024 * 1024;
  EXPECT_GT(resumed.requests, 0) << AccessLog();
  EXPECT_LE(resumed.bytes, static_cast<int64_t>(size) - saved + socketSlack) << AccessLog();
  EXPECT_LT(resumed.bytes, static_cast<int64_t>(size)) << AccessLog();
  // Still one task for the address.
  int count = 0;
  fields = Fields(ListLine(url, &count));
  EXPECT_EQ(count, 1) << lastList_;
  ASSERT_EQ(fields.size(), 7u) << lastList_;
  EXPECT_EQ(fields[1], "complete") << lastList_;
}

TEST_F(CliE2eTest, KilledMidDownloadResumesToAnExactFile) {
  StartWeb("limit_rate 1m;");
  const std::size_t size = 24 * 1024 * 1024 + 4321;
  std::string source = Publish("killed.bin", size, 5);
  const std::string url = web_.Url("/killed.bin");
  const std::vector<std::string> command = {url, "-t:8", "-s:" + downloads_.string()};

  // Killed three times at different moments; each run goes on from what the last one saved.
  for (int delayMs : {700, 1300, 1900}) {
    SCOPED_TRACE(delayMs);
    auto run = Launch(command);
    ASSERT_TRUE(WaitForDataFile(downloads_ / "killed.bin.ks!"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    run->Signal(SIGKILL);
    int status = run->Wait();
    if (status == 0) break;  // a fast machine may finish first
    ASSERT_EQ(status, -SIGKILL) << run->Output();
    // The kill may also come between the completion and the exit: the file is finished.
    if (fs::exists(downloads_ / "killed.bin")) break;
  }

  if (!fs::exists(downloads_ / "killed.bin")) {
    RunResult last = Run(command);
    ASSERT_EQ(last.status, 0) << last.output;
  }
  EXPECT_TRUE(SameBytes(downloads_ / "killed.bin", source));
  EXPECT_FALSE(fs::exists(downloads_ / "killed.bin.ks!"));
  int count = 0;
  ListLine(url, &count);
  EXPECT_EQ(count, 1);
}

TEST_F(CliE2eTest, ResumeAllFinishesEveryStoppedTask) {
  StartWeb("limit_rate 1m;");
  std::string a = Publish("a.bin", 12 * 1024 * 1024, 6);
  std::string b = Publish("b.bin", 12 * 1024 * 1024 + 1, 7);
  auto first =
      Launch({web_.Url("/a.bin"), web_.Url("/b.bin"), "-t:4", "-s:" + downloads_.string()});
  ASSERT_TRUE(WaitForDataFile(downloads_ / "a.bin.ks!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(), 143) << first->Output();

  RunResult all = Run({"--resume-all"});
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_TRUE(SameBytes(downloads_ / "a.bin", a));
  EXPECT_TRUE(SameBytes(downloads_ / "b.bin", b));
}

// Random bytes where the task database should be are no tasks: --list shows none (and no
// control bytes), --resume-all resumes none and ends; the bytes are kept aside and each run
// says so in plain words.
TEST_F(CliE2eTest, ARandomBytesDatabaseIsKeptAsideAndNothingOfItRuns) {
  const fs::path home = Path("home");
  fs::create_directories(home);
  const std::string junk = RandomBytes(5 * 6128 + 333, 20);
  test::WriteFile(home / "default.kxd", junk);
  const auto plain = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
    });
  };

  SplitResult list = RunSplit({"--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.substr(0, 2), "ID");
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
  EXPECT_NE(list.err.find("default.kxd is damaged"), std::string::npos) << list.err;
  EXPECT_TRUE(plain(list.out) && plain(list.err));

  SplitResult all = RunSplit({"--resume-all"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(all.out, "No unfinished task.\n");
  EXPECT_NE(all.err.find("kept as " + (home / "default.kxd.damaged").string()), std::string::npos)
      << all.err;
  EXPECT_TRUE(plain(all.out) && plain(all.err));
  EXPECT_TRUE(test::ReadFile(home / "default.kxd.damaged") == junk);
  EXPECT_EQ(fs::file_size(home / "default.kxd"), 0u);

  SplitResult again = RunSplit({"--list"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
}

TEST_F(CliE2eTest, ASecondProcessLeavesAProfileInUseAlone) {
  StartWeb("limit_rate 1m;");
  Publish("held.bin", 16 * 1024 * 1024, 8);
  Publish("other.bin", 1000, 9);
  auto owner = Launch({web_.Url("/held.bin"), "-t:2", "-s:" + downloads_.string()});
  ASSERT_TRUE(WaitForDataFile(downloads_ / "held.bin.ks!"));

  RunResult second = Run({web_.Url("/other.bin"), "-s:" + downloads_.string()});
  EXPECT_EQ(second.status, 2) << second.output;
  EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
  EXPECT_FALSE(fs::exists(downloads_ / "other.bin"));

  // Listing only reads, so it works while the profile is in use.
  int count = 0;
  ListLine(web_.Url("/held.bin"), &count);
  EXPECT_EQ(count, 1);

  owner->Signal(SIGINT);
  EXPECT_EQ(owner->Wait(), 130) << owner->Output();
}

TEST_F(CliE2eTest, ProxySwitchTakesTheNthEntryOfTheProxyList) {
  StartWeb();
  std::string source = Publish("via.bin", 500000, 10);
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();

  // Entry 1 leads nowhere; entry 2 is squid.
  ProxyRecord dead;
  dead.title = "dead";
  dead.server = "127.0.0.1";
  dead.port = test::FreePort();
  dead.type = kProxyHttpGet;
  ProxyRecord live = dead;
  live.title = "squid";
  live.port = squid.Port();
  // Entry 3 is damaged: a kind no proxy has.
  ProxyRecord damaged = live;
  damaged.type = 7;
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Path("home")), {dead, live, damaged}));

  const std::string url = web_.Url("/via.bin");
  RunResult run = Run({url, "-p:2", "-t:2", "-s:" + downloads_.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(SameBytes(downloads_ / "via.bin", source));
  EXPECT_NE(squid.AccessLog().find("/via.bin"), std::string::npos) << squid.AccessLog();

  // An entry the list does not have, or a damaged one, is refused before anything starts:
  // never a silent direct connection.
  const std::string before = squid.AccessLog();
  RunResult missing = Run({web_.Url("/via.bin"), "-p:4", "-s:" + Path("elsewhere").string()});
  EXPECT_EQ(missing.status, 2) << missing.output;
  EXPECT_NE(missing.output.find("no entry 4"), std::string::npos) << missing.output;
  RunResult bad = Run({web_.Url("/via.bin"), "-p:3", "-s:" + Path("elsewhere").string()});
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_NE(bad.output.find("cannot be used: unknown proxy type 7"), std::string::npos)
      << bad.output;
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
  EXPECT_EQ(squid.AccessLog(), before);
}

TEST_F(CliE2eTest, UsageErrorsAndHelp) {
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: kestrix-cli"), std::string::npos) << help.output;

  RunResult bad = Run({"http://127.0.0.1:1/x", "-t:500"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("-t:"), std::string::npos) << bad.output;

  RunResult none = Run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("no address"), std::string::npos) << none.output;

  // An address of no scheme this program fetches makes no task.
  RunResult scheme = Run({"gopher://127.0.0.1/x", "-s:" + downloads_.string()});
  EXPECT_EQ(scheme.status, 2) << scheme.output;
  EXPECT_NE(scheme.output.find("This address cannot be downloaded."), std::string::npos)
      << scheme.output;
}

// A live broadcast recorded until --duration runs out or Ctrl-C comes: either way the recording
// is finalised into a complete file that ffprobe and ffmpeg accept, and the run succeeds.
TEST_F(CliE2eTest, LiveRecordingsEndOnDurationOrCtrlCAsCompleteFiles) {
  const fs::path source = Path("source.asf");
  ASSERT_TRUE(test::MakeAsfFile(source, {4, 1400, true}));
  test::AsfParts sourceParts;
  ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(source), sourceParts));
  const struct {
    const char* script;
    const char* scheme;
    bool ctrlC;
  } cases[] = {{"mms_tcp_server.py", "mms", false}, {"mms_http_server.py", "mmsh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    test::MmsTestServer server(c.script);
    ASSERT_TRUE(server.Start(source, {"--live"})) << server.Error();
    const fs::path folder = downloads_ / c.scheme;
    std::vector<std::string> args = {server.Url(c.scheme, "/live.asf"), "-s:" + folder.string()};
    if (!c.ctrlC) args.insert(args.end(), {"--duration", "2"});
    auto run = Launch(args);
    if (c.ctrlC) {
      ASSERT_TRUE(WaitForDataFile(folder / "live.asf.ks!"));
      run->Signal(SIGINT);
    }
    ASSERT_EQ(run->Wait(), 0) << run->Output();
    EXPECT_NE(run->Output().find("Complete"), std::string::npos) << run->Output();
    const fs::path recorded = folder / "live.asf";
    test::AsfParts parts;
    ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(recorded), parts));
    EXPECT_LE(parts.packets.size(), sourceParts.packets.size());
    const test::ProbeSummary probe = test::Probe(recorded);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"wmv2", "wmav2"}));
    EXPECT_EQ(test::DecodeErrors(recorded), "");
  }
}

// A peer that gets nowhere ends the run after "No Progress Time-out" (the 99 retries would take
// minutes), and the failure says why: the last reason, not a summary.
TEST_F(CliE2eTest, APeerThatGetsNowhereFailsWithItsReason) {
  test::HttpFaultServer stalling;
  ASSERT_TRUE(stalling.Start()) << stalling.Error();
  {
    Settings options;
    options.SetOptionsPath(Path("home") / "Option.xml");
    options.SetOptionString(Option::kNoProgressTimeout, "3");
    options.SetOptionString(Option::kDataTimeout, "1");
    options.SetOptionString(Option::kRetryDelay, "1");
    ASSERT_TRUE(options.SaveOptions());
  }
  const struct {
    std::string address;
    const char* reason;
  } cases[] = {
      // Headers, then nothing: each attempt ends by the data time-out and is tried again,
      // until three seconds passed without a byte.
      {stalling.Url("/gen/100000?stall=600"), ": Timed out waiting for data."},
      // Refused at once, every second.
      {"http://127.0.0.1:" + std::to_string(test::FreePort()) + "/file.bin",
       ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    RunResult run = Run({c.address, "-s:" + downloads_.string()});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    std::vector<std::string> fields = Fields(ListLine(c.address));
    ASSERT_GE(fields.size(), 2u) << lastList_;
    EXPECT_EQ(fields[1], "failed") << lastList_;
  }
}

TEST_F(CliE2eTest, ARefusedAddressSpeaksTheLocalesLanguage) {
  const struct {
    const char* locale;
    const char* text;
  } table[] = {{"en_US.UTF-8", "Wrong download address!"},
               {"C", "Wrong download address!"},
               {"zh_CN.UTF-8", "下载地址错误!"}};
  const char* saved = std::getenv("LC_ALL");
  const std::string savedAll = saved ? saved : "";
  for (const auto& c : table) {
    setenv("LC_ALL", c.locale, 1);
    RunResult run = Run({"127.0.0.1/no-scheme", "-s:" + downloads_.string()});
    EXPECT_NE(run.status, 0) << c.locale;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.locale << ": " << run.output;
  }
  saved ? setenv("LC_ALL", savedAll.c_str(), 1) : unsetenv("LC_ALL");
}

TEST_F(CliE2eTest, AFinishedDownloadGoesToTheConfiguredVirusScanner) {
  StartWeb();
  const std::string source = Publish("tool.exe", 5000, 7);
  Publish("notes.txt", 100, 8);
  const fs::path record = Path("scanned");
  const fs::path scanner = Path("scanner.sh");
  test::WriteFile(scanner, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(scanner, fs::perms::owner_all);
  RegistryStore store(Path("home") / RegistryStore::kFileName);
  ASSERT_TRUE(RegistryValues(store).SetVirusScan({true, scanner.string(), "--check", ".exe"}));

  RunResult run = Run({web_.Url("/tool.exe"), web_.Url("/notes.txt"), "-s:" + downloads_.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // The scanner runs on its own; its record appears once it has.
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && test::ReadFile(record).find("tool.exe") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only the listed extension is scanned, with the configured argument before the path.
  EXPECT_EQ(test::ReadFile(record), "--check\n" + (downloads_ / "tool.exe").string() + "\n");
}

TEST_F(CliE2eTest, FitsTheShell) {
  StartWeb();
  const std::string one = Publish("one.bin", 150000, 11);
  const std::string two = Publish("two.bin", 250000, 12);
  Publish("three.bin", 1000, 13);

  // Results on standard output, errors on standard error, exit codes a script can test.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a piece of standard output ("" : it stays empty)
    const char* err;  // a piece of standard error ("" : it stays empty)
  };
  const std::string dir = "-s:" + downloads_.string();
  const Case cases[] = {
      {{"--version"}, 0, "kestrix-cli 1.250 (build 118)", ""},
      {{"--help"}, 0, "--purge-failed", ""},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{"127.0.0.1/no-scheme", dir}, 2, "", "127.0.0.1/no-scheme: "},
      {{"gopher://127.0.0.1/x", dir}, 2, "", "gopher://127.0.0.1/x"},
      {{web_.Url("/missing.bin"), dir}, 1, "Added [", "404"},
      {{"--remove", "12345"}, 2, "", "no task has the id 12345"},
      {{web_.Url("/three.bin"), dir, "--quiet"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SplitResult r = RunSplit(c.args);
    SCOPED_TRACE(c.args.front() + "\nout: " + r.out + "\nerr: " + r.err);
    EXPECT_EQ(r.status, c.status);
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos);
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_TRUE(fs::exists(downloads_ / "three.bin"));

  // Addresses from standard input, one per line, under a limit for this run only.
  const std::string options = test::ReadFile(Path("home") / "Option.xml");
  test::WriteFile(Path("list.txt"), "# the nightly files\n" + web_.Url("/one.bin") + "\n\n  " +
                                        web_.Url("/two.bin") + "  \n");
  SplitResult fed =
      RunSplit({"--input", "-", dir, "--limit", "2M", "-c:from a list"}, Path("list.txt"));
  ASSERT_EQ(fed.status, 0) << fed.out << fed.err;
  EXPECT_TRUE(SameBytes(downloads_ / "one.bin", one));
  EXPECT_TRUE(SameBytes(downloads_ / "two.bin", two));
  EXPECT_EQ(test::ReadFile(Path("home") / "Option.xml"), options) << "the limit was stored";
  // The last progress frame of a finished task is the finished state.
  const std::size_t complete = fed.out.find("Complete [");
  ASSERT_NE(complete, std::string::npos) << fed.out;

  // The table for people: state words, human sizes, category names, the comment.
  SplitResult table = RunSplit({"--list"});
  ASSERT_EQ(table.status, 0) << table.err;
  for (const char* part : {"STATE", "complete", "failed", "146 KiB", "\"from a list\"", "one.bin"})
    EXPECT_NE(table.out.find(part), std::string::npos) << part << "\n" << table.out;

  // A failed task is removed, and its address can be added again to another folder.
  const std::string missing = web_.Url("/missing.bin");
  std::vector<std::string> failed = Fields(ListLine(missing));
  ASSERT_EQ(failed.size(), 7u) << lastList_;
  EXPECT_EQ(failed[1], "failed");
  // Listed where it is, the download list, with the reason its run found (this is another
  // process than the one that ran it).
  EXPECT_EQ(failed[2], "1") << lastList_;
  EXPECT_NE(ListLine(missing).find("\"reason\": \"HTTP 404 Not Found\""), std::string::npos)
      << lastList_;
  EXPECT_NE(table.out.find("Reason: HTTP 404 Not Found"), std::string::npos) << table.out;
  SplitResult removed = RunSplit({"--remove", failed[0]});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Removed [" + failed[0] + "]"), std::string::npos) << removed.out;
  EXPECT_EQ(ListLine(missing), "");
  Publish("missing.bin", 3000, 14);
  ASSERT_EQ(Run({missing, "-s:" + (downloads_ / "again").string()}).status, 0);
  EXPECT_TRUE(fs::exists(downloads_ / "again" / "missing.bin"));

  // --purge-failed takes every failed task and nothing else.
  ASSERT_EQ(Run({web_.Url("/gone1.bin"), web_.Url("/gone2.bin"), dir}).status, 1);
  SplitResult purged = RunSplit({"--purge-failed"});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(ListLine(web_.Url("/gone1.bin")), "");
  EXPECT_EQ(ListLine(web_.Url("/gone2.bin")), "");
  EXPECT_NE(ListLine(web_.Url("/one.bin")), "");
}

// A refused certificate: the failure names it, and the hint gives the exact option that
// trusts it; with that option the same command fetches the file.
TEST_F(CliE2eTest, ARefusedCertificateIsNamedWithTheOptionThatTrustsIt) {
  const test::TestCertificates certs = test::MakeTestCertificates(Path("certs"));
  ASSERT_EQ(certs.error, "");
  test::NginxOptions options;
  options.tlsCertificate = certs.selfSignedCert;
  options.tlsKey = certs.selfSignedKey;
  ASSERT_TRUE(web_.Start(options)) << web_.Error();
  std::string source = Publish("secret.bin", 5000, 11);
  const std::string fingerprint = test::OpenSslFingerprint(certs.selfSignedCert);
  ASSERT_FALSE(fingerprint.empty());

  RunResult refused = Run({web_.Url("/secret.bin"), "-s:" + downloads_.string()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find(": Certificate not trusted: self-signed certificate for host "
                                "127.0.0.1"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(
      refused.output.find("the certificate of 127.0.0.1 (SHA-256 " + fingerprint + ", issuer "),
      std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find(") can be trusted with --trust-certificate 127.0.0.1 " +
                                fingerprint + "\n"),
            std::string::npos)
      << refused.output;

  RunResult trusted = Run({web_.Url("/secret.bin"), "-s:" + downloads_.string(),
                           "--trust-certificate", "127.0.0.1", fingerprint});
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  EXPECT_TRUE(SameBytes(downloads_ / "secret.bin", source));
}

}  // namespace
}  // namespace kestrix
