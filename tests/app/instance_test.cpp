// One program per profile, with real processes: the suite starts copies of itself that play
// the running program (the owner) or a later start, and watches what reaches the owner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/handover.h"
#include "core/main_loop.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/task_database.h"
#include "platform/instance_channel.h"
#include "platform/instance_lock.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "support/sandbox.h"

extern char** environ;

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRoleVar[] = "KESTRIX_INSTANCE_ROLE";
constexpr char kRecordVar[] = "KESTRIX_INSTANCE_RECORD";
constexpr char kArgsVar[] = "KESTRIX_INSTANCE_ARGS";
constexpr char kArgSeparator = '\x1f';

// ---- the roles of the helper processes ---------------------------------------------------

void Record(const std::string& line) {
  const char* file = getenv(kRecordVar);
  if (!file) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

std::vector<std::string> RoleArgs() {
  std::vector<std::string> args;
  const char* text = getenv(kArgsVar);
  if (!text || !*text) return args;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == kArgSeparator || *p == '\0') {
      args.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return args;
}

// The owner's dialogs: every hand-over is taken at once and added to the task database, as
// the engine would, so that the duplicate test has something to find.
class OwnerUi : public HandoverUi {
 public:
  explicit OwnerUi(TaskDatabase& database) : database_(database) {}
  void BringToFront() override { Record("front"); }
  bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm*) override {
    return AcceptNewTask(request);
  }
  bool AcceptNewTask(const NewTaskRequest& request) override {
    Record("taken " + request.address + "|" + request.referrer + "|" + request.comment);
    TaskRecord task;
    task.id = ++lastId_;
    task.url = request.address;
    database_.AddTask(task);
    return true;
  }
  bool AddTaskFromForm(const NewTaskForm& form) override {
    Record("form " + form.address);
    return true;
  }
  void ShowLinkList(const LinkList& list) override {
    Record("list " + list.pageAddress + " " + std::to_string(list.rows.size()));
  }
  bool AskYesNo(const std::string&) override { return false; }

 private:
  TaskDatabase& database_;
  int32_t lastId_ = 0;
};

// A start of the program as its first steps go: claim the profile or hand over. An owner
// then serves the socket until it is killed.
int RunStart(bool serve) {
  const CommandLineRequest request = ParseCommandLine(RoleArgs());
  InstanceStartOptions options;
  options.program = "kestrix";
  options.ownerWaitMs = 500;
  InstanceStart start = StartInstance(request, options);
  switch (start.role) {
    case InstanceRole::kHandedOver:
      Record("handed over " + std::to_string(start.exitCode) +
             (start.exitCode == 0 ? "" : " " + start.message));
      return start.exitCode;
    case InstanceRole::kRefused:
      Record("refused " + start.message);
      return start.exitCode;
    case InstanceRole::kOwner:
      break;
  }

  PlainMainLoop loop;
  Settings settings;
  settings.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
  RegistryStore registry(start.profileDir / RegistryStore::kFileName);
  TaskDatabase database;
  database.Open((start.profileDir / "default.kxd").string());
  OwnerUi ui(database);
  HandoverHandler handler(settings, registry, KnownInDatabase(database), ui);
  InstanceHost host(loop, handler);
  std::string error;
  if (!host.Start(start.socketPath, &error)) {
    Record("no socket " + error);
    return 3;
  }
  Record("owner " + std::to_string(getpid()));
  DispatchOwnCommandLine(request, handler, loop);
  if (!serve) {
    loop.processPending(100ms);
    return 0;
  }
  loop.run();
  return 0;
}

// When the suite is started as a helper, it plays its role before any test runs and ends.
class RoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = getenv(kRoleVar);
    if (!role) return;
    const std::string name = role;
    int code = 99;
    if (name == "owner") code = RunStart(true);
    if (name == "start") code = RunStart(false);
    std::fflush(nullptr);
    _exit(code);
  }
};
[[maybe_unused]] ::testing::Environment* const kRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new RoleEnvironment);

// ---- the tests ---------------------------------------------------------------------------

class InstanceTest : public test::Sandbox {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    test::Sandbox::TearDown();
  }

  fs::path Profile() const { return Dir() / "home"; }
  fs::path RecordFile() const { return Dir() / "record.txt"; }
  fs::path SocketPath() const { return InstanceSocketPath(Dir() / "run" / "kestrix", Profile()); }

  // Starts a copy of this suite in `role` with the given command line.
  pid_t Launch(const std::string& role, const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) joined += kArgSeparator;
      joined += args[i];
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with(kRoleVar) && !entry.starts_with(kRecordVar) &&
          !entry.starts_with(kArgsVar))
        env.push_back(entry);
    }
    env.push_back(std::string(kRoleVar) + "=" + role);
    env.push_back(std::string(kRecordVar) + "=" + RecordFile().string());
    env.push_back(std::string(kArgsVar) + "=" + joined);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Some test must be selected for the environments to be set up.
    const std::vector<std::string> argv = {
        self, "--gtest_filter=CommandLine.ArgvFormSkipsTheProgramName"};

    std::vector<char*> argvp, envp;
    for (const std::string& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      execve(self.c_str(), argvp.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // Waits for a helper to end and returns its exit code (-1 for a signal or a time-out).
  int Wait(pid_t pid, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // A second start with this command line; its exit code.
  int Start(const std::vector<std::string>& args) { return Wait(Launch("start", args)); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(RecordFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& line : Lines())
        if (line.starts_with(prefix)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : Lines()) n += line.starts_with(prefix);
    return n;
  }

  pid_t StartOwner(const std::vector<std::string>& args = {}) {
    const pid_t pid = Launch("owner", args);
    EXPECT_TRUE(WaitForLine("owner " + std::to_string(pid))) << test::ReadFile(RecordFile());
    return pid;
  }

  // Every frame delivered before this has been handled once it returns: the owner's main
  // loop runs them in order.
  void Sync() {
    InstanceCallResult result = SendToInstance(SocketPath(), kActivateMessage, {}, 10000);
    ASSERT_TRUE(result.delivered()) << result.error;
    ASSERT_TRUE(result.answered);
  }

  void SetMonitorIe(uint32_t value) {
    RegistryStore store(Profile() / RegistryStore::kFileName);
    ASSERT_TRUE(store.SetDword(RegistryStore::kProgramKey, registry::kMonitorIe, value));
  }

  std::vector<pid_t> children_;
};

TEST_F(InstanceTest, ASecondStartAlwaysHandsItsAddressOver) {
  StartOwner();
  // The owner wrote where the program lives for the browser side.
  RegistryStore store(Profile() / RegistryStore::kFileName);
  EXPECT_EQ(RegistryValues(store).ProgramDirectory(),
            fs::read_symlink("/proc/self/exe").parent_path().string());

  // Browser catching has nothing to do with an address the user gave on the command line.
  SetMonitorIe(0);
  const std::vector<std::string> first = {"http://127.0.0.1/first.zip", "-c:Hello",
                                          "-r:http://127.0.0.1/Page.html", "-ne"};
  EXPECT_EQ(Start(first), 0);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/first.zip|http://127.0.0.1/page.html|hello"), 1)
      << test::ReadFile(RecordFile());
  EXPECT_GE(Count("front"), 1);

  SetMonitorIe(1);
  EXPECT_EQ(Start({"http://127.0.0.1/second.zip", "-c:Hello", "-r:http://127.0.0.1/Page.html"}), 0);
  Sync();
  EXPECT_EQ(Lines().size(),
            static_cast<std::size_t>(Count("owner") + Count("front") + Count("handed over") + 2))
      << test::ReadFile(RecordFile());
  EXPECT_EQ(Count("taken http://127.0.0.1/second.zip|http://127.0.0.1/page.html|hello"), 1);
  EXPECT_EQ(Count("handed over 0"), 2);

  // The same address again: asked for on the command line, it reaches the owner's dialog
  // again, as the owner's own command line would.
  EXPECT_EQ(Start({"http://127.0.0.1/second.zip"}), 0);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/second.zip"), 2);
  // A five-letter scheme other than https is no address: the start says so, the owner only
  // comes to the front.
  EXPECT_EQ(Start({"abcde://127.0.0.1/third.zip"}), 2);
  EXPECT_EQ(Count("handed over 2 \"abcde://127.0.0.1/third.zip\" is not an address"), 1);
  // Nor is an address without a download scheme, or without a server.
  EXPECT_EQ(Start({"file:///etc/passwd"}), 2);
  EXPECT_EQ(Start({"http://"}), 2);
  Sync();
  EXPECT_EQ(Count("taken"), 3);
  // An https address is handed over like an http one.
  EXPECT_EQ(Start({"https://127.0.0.1/fourth.zip"}), 0);
  Sync();
  EXPECT_EQ(Count("taken https://127.0.0.1/fourth.zip"), 1);
}

TEST_F(InstanceTest, ASecondStartWithoutArgumentsBringsNothing) {
  StartOwner();
  SetMonitorIe(1);
  const int frontsBefore = Count("front");
  EXPECT_EQ(Start({}), 0);
  Sync();
  // Brought to the front (and once more by Sync); nothing else.
  EXPECT_EQ(Count("front"), frontsBefore + 2);
  EXPECT_EQ(Count("taken"), 0);
  EXPECT_FALSE(fs::exists(Dir() / "run" / "kestrix" / kHandoverFileName));
}

TEST_F(InstanceTest, TheInternalFormsPostTheirMessages) {
  StartOwner();
  // A browser menu page wrote the file; "Monitor IE" does not matter for it.
  ASSERT_TRUE(WriteHandoverAddress({"http://127.0.0.1/p", "http://127.0.0.1/menu.bin", "M"}));
  EXPECT_EQ(Start({"-u", "addurl"}), 0);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/menu.bin|http://127.0.0.1/p|M"), 1);

  const std::vector<std::string> list = {"http://127.0.0.1/p", "http://127.0.0.1/1.zip", "one",
                                         "http://127.0.0.1/2.zip"};
  ASSERT_TRUE(WriteHandoverFile(list));
  EXPECT_EQ(Start({"-u", "addlist"}), 0);
  Sync();
  EXPECT_EQ(Count("list http://127.0.0.1/p 2"), 1);

  // A caught browser link: only with "Monitor IE".
  ASSERT_TRUE(WriteHandoverAddress({"", "http://127.0.0.1/hook.bin", ""}));
  EXPECT_EQ(Start({"-u", "hooklink"}), 0);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/hook.bin"), 0);
}

TEST_F(InstanceTest, TheBrowserSideHearsWhetherTheAddressWasTaken) {
  StartOwner();
  SetMonitorIe(1);
  InstanceCallResult taken =
      HandOverAddress(SocketPath(), {"http://127.0.0.1/p", "http://127.0.0.1/hb.zip", ""}, 10000);
  ASSERT_TRUE(taken.delivered()) << taken.error;
  EXPECT_TRUE(taken.answered);
  EXPECT_EQ(taken.reply, 1);
  InstanceCallResult duplicate =
      HandOverAddress(SocketPath(), {"http://127.0.0.1/p", "http://127.0.0.1/HB.zip", ""}, 10000);
  EXPECT_TRUE(duplicate.answered);
  EXPECT_EQ(duplicate.reply, 0);
}

TEST_F(InstanceTest, AKilledOwnerDoesNotBlockTheNextStart) {
  const pid_t owner = StartOwner();
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  EXPECT_EQ(Wait(owner), -1);
  // It left its socket file (and its line in the lock file) behind.
  EXPECT_TRUE(fs::exists(fs::symlink_status(SocketPath())));
  EXPECT_EQ(ProbeInstance(SocketPath()), InstanceCallStatus::kNoInstance);

  // The next start is the owner at once (well within the time a start waits for a busy one),
  // serves on the stale socket's place and takes its own address.
  SetMonitorIe(0);
  const auto begin = std::chrono::steady_clock::now();
  const pid_t next = StartOwner({"http://127.0.0.1/own.zip", "-c:Mine"});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/own.zip||mine"), 1);
  EXPECT_EQ(Count("refused"), 0);

  // And it is the one later starts hand over to.
  SetMonitorIe(1);
  EXPECT_EQ(Start({"http://127.0.0.1/later.zip"}), 0);
  Sync();
  EXPECT_EQ(Count("taken http://127.0.0.1/later.zip"), 1);
  kill(next, SIGKILL);
}

TEST_F(InstanceTest, AnOwnerThatTakesNoAddressesIsNamed) {
  // kestrix-cli holds the profile and serves no socket.
  InstanceLock cli;
  ASSERT_EQ(cli.Acquire(Profile(), "kestrix-cli"), InstanceLock::Outcome::kAcquired);
  EXPECT_EQ(Start({"http://127.0.0.1/a.zip"}), 2);
  const std::string expected = "refused The profile " + Profile().string() +
                               " is in use by kestrix-cli (process " + std::to_string(getpid()) +
                               "), which does not take addresses";
  EXPECT_TRUE(WaitForLine(expected, 1s)) << test::ReadFile(RecordFile());

  // Once it lets go, a start is the owner.
  cli.Release();
  EXPECT_EQ(Start({}), 0);
  EXPECT_EQ(Count("owner"), 1);
}

}  // namespace
}  // namespace kestrix
