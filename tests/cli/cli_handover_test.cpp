// kestrix-cli next to a running windowed program: the real kestrix-cli binary against an owner
// of the profile that this test plays (its lock, its instance socket, its hand-over handlers
// on a main loop of their own), and the update check against nginx.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/handover.h"
#include "app/update_check.h"
#include "cli/cli_options.h"
#include "core/main_loop.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "platform/instance_lock.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "support/accepting_ui.h"
#include "support/peers.h"
#include "support/sandbox.h"

// Declared so posix_spawn can pass this test's own environment to kestrix-cli.
extern char** environ;

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// status is the exit code, or -1 when the spawn failed, the child was killed at the deadline or
// ended by a signal; out and err hold its whole stdout and stderr.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Spawns kestrix-cli with stdin from /dev/null and stdout and stderr in files under dir, then
// polls for its exit. Both files are read only after the child has been reaped, so they hold
// everything it wrote.
CliRun RunCli(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {std::string(KESTRIX_BINARY_DIR) + "/kestrix-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // a.data() gives the mutable char* that posix_spawn takes; argv must live until the spawn, as it
  // does here.
  for (std::string& a : argv) raw.push_back(a.data());
  // posix_spawn needs the argument array to end in a null pointer.
  raw.push_back(nullptr);
  const fs::path outFile = dir / "cli.out";
  const fs::path errFile = dir / "cli.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reads from stdin get end-of-file at once instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC: each run starts from empty files, so output of an earlier run in the same dir does
  // not show up in this one.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  CliRun run;
  // On a failed spawn the run comes back with status -1 and empty output.
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  const auto end = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  // Non-blocking waits every 10 ms let the 60-second deadline be enforced.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      // The blocking wait after the kill reaps the child; its status then shows a signal, so the
      // run reports -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // For example exit(2) gives 2, while a SIGKILL gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = test::ReadFile(outFile);
  run.err = test::ReadFile(errFile);
  return run;
}

using test::AcceptingUi;

TEST(CliHandoverOptions, Parsing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: understood
    CliCommand command;
    bool handOver;
  };
  // --check-update must stand alone. --hand-over needs at least one address and takes options such
  // as -c:, but no other command.
  const std::vector<Case> cases = {
      {{"--check-update"}, "", CliCommand::kCheckUpdate, false},
      {{"--check-update", "http://127.0.0.1/a"},
       "--check-update takes nothing else",
       CliCommand::kDownload,
       false},
      {{"--check-update", "--list"},
       "--check-update takes nothing else",
       CliCommand::kDownload,
       false},
      {{"--check-update", "-c:x"},
       "--check-update takes nothing else",
       CliCommand::kDownload,
       false},
      {{"--hand-over", "http://127.0.0.1/a", "-c:x"}, "", CliCommand::kDownload, true},
      {{"--hand-over"}, "--hand-over needs an address", CliCommand::kDownload, true},
      {{"--hand-over", "--resume-all"},
       "--hand-over passes addresses; it takes no other command",
       CliCommand::kDownload,
       true},
      {{"--hand-over", "--list"},
       "--hand-over passes addresses; it takes no other command",
       CliCommand::kDownload,
       true},
  };
  for (const Case& c : cases) {
    CliParseResult parsed = ParseCliArguments(c.args);
    EXPECT_EQ(parsed.error, c.error) << c.args[0];
    // command and handOver are compared only for parses that succeeded; for the failing cases they
    // are not checked.
    if (!parsed.ok()) continue;
    EXPECT_EQ(parsed.options.command, c.command) << c.args[0];
    EXPECT_EQ(parsed.options.handOver, c.handOver) << c.args[0];
  }
  // The usage text must mention both new options.
  EXPECT_NE(CliUsage().find("--hand-over"), std::string::npos);
  EXPECT_NE(CliUsage().find("--check-update"), std::string::npos);
}

// Fixture that plays the windowed program's side: profile lock, instance socket and hand-over
// handler, with kestrix-cli run as a separate process.
class CliHandoverTest : public test::Sandbox {
 protected:
  // The profile and run directories must exist before the registry file path inside the profile is
  // built.
  void SetUp() override {
    test::Sandbox::SetUp();
    ASSERT_TRUE(ProfileDirectory());
    ASSERT_TRUE(RunDirectory());
    registry_ = std::make_unique<RegistryStore>(ProfileDirectoryPath() / RegistryStore::kFileName);
    settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
  }
  // The loop thread is stopped and joined before the host stops, so the host is not torn down
  // under a running loop. Tests that never call StartOwner have no thread and no host, which the
  // joinable and null checks cover.
  void TearDown() override {
    if (loopThread_.joinable()) {
      loop_.quit();
      loopThread_.join();
    }
    if (host_) host_->Stop();
    test::Sandbox::TearDown();
  }

  // Claims the profile and serves its socket, as the windowed program does.
  void StartOwner() {
    // Locks under the name "kestrix"; kestrix-cli later reports that name with this test's process
    // id.
    ASSERT_EQ(lock_.Acquire(ProfileDirectoryPath(), "kestrix"), InstanceLock::Outcome::kAcquired);
    // The handler asks ui_ whether an address is already known and records the requests it takes
    // in ui_.
    handler_ = std::make_unique<HandoverHandler>(
        settings_, *registry_, [this](std::string_view a) { return ui_.Known(a); }, ui_);
    host_ = std::make_unique<InstanceHost>(loop_, *handler_);
    std::string error;
    // The socket path comes from the run and profile directories, so kestrix-cli must derive the
    // same path to reach it.
    ASSERT_TRUE(
        host_->Start(InstanceSocketPath(RunDirectoryPath(), ProfileDirectoryPath()), &error))
        << error;
    // The main thread blocks inside RunCli, so the loop has to run on a thread of its own to
    // answer the CLI. adoptCurrentThread binds the loop to that thread before run.
    loopThread_ = std::thread([this] {
      loop_.adoptCurrentThread();
      loop_.run();
    });
  }
  void SetMonitorIe(uint32_t on) {
    // 1 lets the handler take addresses; the test with 0 shows every address refused.
    ASSERT_TRUE(registry_->SetDword(RegistryStore::kProgramKey, registry::kMonitorIe, on));
  }

  // Destroyed in reverse order, so host_ goes before the handler and loop it uses, and the handler
  // before settings_, registry_ and ui_.
  Settings settings_;
  std::unique_ptr<RegistryStore> registry_;
  AcceptingUi ui_;
  InstanceLock lock_;
  PlainMainLoop loop_;
  std::unique_ptr<HandoverHandler> handler_;
  std::unique_ptr<InstanceHost> host_;
  std::thread loopThread_;
};

TEST_F(CliHandoverTest, HandsItsAddressesToTheRunningProgram) {
  StartOwner();
  SetMonitorIe(1);
  CliRun run = RunCli({"--hand-over", "http://127.0.0.1/a.zip", "ftp://127.0.0.1/b.iso",
                       "-c:Two Files", "-r:http://127.0.0.1/Page.html"},
                      Dir());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // One line per address, in command-line order.
  EXPECT_EQ(run.out, "Handed over http://127.0.0.1/a.zip\nHanded over ftp://127.0.0.1/b.iso\n");
  // kestrix-cli keeps the case of its values.
  const std::vector<NewTaskRequest> expected = {
      {"http://127.0.0.1/a.zip", "http://127.0.0.1/Page.html", "Two Files"},
      {"ftp://127.0.0.1/b.iso", "http://127.0.0.1/Page.html", "Two Files"},
  };
  EXPECT_EQ(ui_.Taken(), expected);

  // Again: the running program has them already.
  run = RunCli({"--hand-over", "http://127.0.0.1/a.zip", "http://127.0.0.1/new.zip"}, Dir());
  // Status 1 because one address was refused, although the other was still handed over.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Not taken by the running program: http://127.0.0.1/a.zip\n"
            "Handed over http://127.0.0.1/new.zip\n");
  EXPECT_NE(run.err.find("already has"), std::string::npos) << run.err;
  // The two from the first run plus new.zip.
  EXPECT_EQ(ui_.Taken().size(), 3u);
}

TEST_F(CliHandoverTest, NothingIsTakenWhileMonitorIeIsOff) {
  StartOwner();
  SetMonitorIe(0);
  CliRun run = RunCli({"--hand-over", "http://127.0.0.1/a.zip"}, Dir());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Not taken by the running program: http://127.0.0.1/a.zip\n");
  // The refusal names the setting in quotes on stderr.
  EXPECT_NE(run.err.find("\"Monitor IE\""), std::string::npos) << run.err;
  EXPECT_TRUE(ui_.Taken().empty());
}

TEST_F(CliHandoverTest, WithoutHandOverItSaysWhoOwnsTheProfile) {
  StartOwner();
  SetMonitorIe(1);
  CliRun run = RunCli({"http://127.0.0.1/a.zip"}, Dir());
  // Without --hand-over the CLI will not run beside an owner: status 2, naming the owner and this
  // test's process id, and pointing to --hand-over.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("kestrix (process " + std::to_string(getpid()) + ")"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("--hand-over"), std::string::npos) << run.err;
  EXPECT_TRUE(ui_.Taken().empty());
}

TEST_F(CliHandoverTest, AnOwnerThatTakesNoAddresses) {
  // Another kestrix-cli: it holds the profile but serves no socket.
  ASSERT_EQ(lock_.Acquire(ProfileDirectoryPath(), "kestrix-cli"), InstanceLock::Outcome::kAcquired);
  CliRun run = RunCli({"--hand-over", "http://127.0.0.1/a.zip"}, Dir());
  // Status 2 and nothing on stdout: no address was reported as handed over or refused.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("kestrix-cli (process " + std::to_string(getpid()) + ")"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(CliHandoverTest, CheckUpdatePrintsTheAnswer) {
  test::NginxServer web;
  test::NginxOptions options;
  // A site that hangs up without an answer.
  options.serverSnippet = "location = /gone/newver.xml { return 444; }";
  ASSERT_TRUE(web.Start(options)) << web.Error();
  fs::create_directories(web.Root() / "kx");
  // The update address is the base URL; the check reads newver.xml under it and reports its
  // Version and Build.
  test::WriteFile(web.Root() / "kx" / "newver.xml", "<Kestrix Version=\"1.25\" Build=\"119\"/>\n");
  ASSERT_TRUE(
      registry_->SetString(RegistryStore::kProgramKey, kUpdateAddressValue, web.Url("/kx")));
  CliRun run = RunCli({"--check-update"}, Dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "A new version is out: version 1.25, build 119. Please update.\n");

  // It only reads: it runs beside an owner of the profile too.
  StartOwner();
  ASSERT_TRUE(
      registry_->SetString(RegistryStore::kProgramKey, kUpdateAddressValue, web.Url("/gone")));
  run = RunCli({"--check-update"}, Dir());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "Cannot connect to the Kestrix home site.\n");
}

}  // namespace
}  // namespace kestrix
