/*
 * Tests the rules that decide whether a finished download is handed to a virus scanner, and how
 * that scanner is started. The first three tests call LastExtension, ExtensionListed and
 * BuildScanCommand directly. The ScannerSandbox tests run a real shell script as the scanner,
 * first through StartProgram with built commands, then end to end through ScanFinishedFile, which
 * reads its settings from a RegistryStore. The script records the exact argument vector it
 * received. Each test compares what reached the process and checks that no shell acted on the file
 * name.
 */
#include "app/virus_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/registry_values.h"
#include "platform/registry_store.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The extension starts at the last dot and keeps both the dot and its case; a name with no dot
// gives an empty extension.
TEST(VirusScanRules, LastExtension) {
  EXPECT_EQ(LastExtension("setup.EXE"), ".EXE");
  EXPECT_EQ(LastExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(LastExtension("trailing."), ".");
  EXPECT_EQ(LastExtension("README"), "");
}

TEST(VirusScanRules, ExtensionListedIgnoresCase) {
  struct Case {
    const char* list;
    const char* extension;
    bool listed;
  };
  // Each list entry is trimmed and compared whole, ignoring case: " .zip " matches ".zip", the
  // empty entry in ";;" never matches ".", an entry without a leading dot or one longer than the
  // extension does not match, and an empty extension matches nothing.
  const std::vector<Case> cases = {
      {".exe;.zip", ".EXE", true}, {".exe;.zip", ".zip", true},   {".EXE;.ZIP", ".exe", true},
      {".exe;.zip", ".gz", false}, {".exe;;.zip", ".", false},    {".exe;", ".exe", true},
      {"", ".exe", false},         {".exe; .zip ", ".zip", true}, {"exe", ".exe", false},
      {".exe.bak", ".exe", false}, {".exe", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionListed(c.list, c.extension), c.listed) << c.list << " " << c.extension;
  }
}

TEST(VirusScanRules, CommandLine) {
  // The fields are, in order: enabled, scanner path, argument text and extension list; the
  // argument text is split on runs of whitespace, so the outer and doubled spaces leave just
  // "--quiet" and "-r".
  VirusScanSettings settings{true, "/opt/scan/bin/scan", "  --quiet   -r ", ".exe;.zip"};
  std::optional<ScanCommand> command =
      BuildScanCommand(settings, "/home/u/Downloads", "My Setup.EXE");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, "/opt/scan/bin/scan");
  // The file path stays one final argument even though it holds a space, and argv[0] repeats the
  // program path.
  EXPECT_EQ(command->argv, (std::vector<std::string>{"/opt/scan/bin/scan", "--quiet", "-r",
                                                     "/home/u/Downloads/My Setup.EXE"}));

  // A folder given with its trailing slash gets no second one; no arguments is fine.
  settings.args.clear();
  command = BuildScanCommand(settings, "/dl/", "a.zip");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->argv, (std::vector<std::string>{"/opt/scan/bin/scan", "/dl/a.zip"}));

  // "a.tar.gz" ends in ".gz", which is not in ".exe;.zip", so no command is built.
  EXPECT_FALSE(BuildScanCommand(settings, "/dl", "a.tar.gz"));  // only the last ending counts
  // "zip" has no dot, so its extension is empty and can never be listed.
  EXPECT_FALSE(BuildScanCommand(settings, "/dl", "zip"));
  settings.enabled = false;
  EXPECT_FALSE(BuildScanCommand(settings, "/dl", "a.zip"));
  settings.enabled = true;
  settings.toolsPath.clear();
  // An empty scanner path gives no command even while scanning is enabled.
  EXPECT_FALSE(BuildScanCommand(settings, "/dl", "a.zip"));
}

// A scanner that writes its argument vector, NUL-separated, into the file named by its first
// argument and then says it is done.
class ScannerSandbox : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    scanner_ = Path("scanner.sh");
    // Writing to "$out.tmp" and then renaming it makes the record appear only once it is complete,
    // so a test that waits for the file to exist never reads half of it.
    test::WriteFile(scanner_,
                    "#!/bin/sh\n"
                    "out=\"$1\"\n"
                    "printf '%s\\0' \"$0\" \"$@\" > \"$out.tmp\"\n"
                    "mv \"$out.tmp\" \"$out\"\n");
    // The script must be executable for the owner, or the process cannot run it.
    fs::permissions(scanner_, fs::perms::owner_all);
    fs::create_directories(Path("dl"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The old working directory is kept so TearDown can go back to it; working inside the sandbox
    // means a stray "touch pwned" would create its file exactly where the tests look for it.
    oldCwd_ = cwd;
    // A shell would run the injected command here.
    ASSERT_EQ(chdir(Dir().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    test::Sandbox::TearDown();
  }

  // Splits the record back into arguments at each NUL; the scanner ends every argument with one,
  // so each find lands inside the text.
  std::vector<std::string> Recorded(const fs::path& file) const {
    std::vector<std::string> argv;
    const std::string bytes = test::ReadFile(file);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const std::size_t nul = bytes.find('\0', pos);
      argv.push_back(bytes.substr(pos, nul - pos));
      pos = nul + 1;
    }
    return argv;
  }

  // Checks the condition every 10 ms, up to 1000 times (about ten seconds), and reports whether it
  // came true.
  static bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path scanner_;
  std::string oldCwd_;
};

TEST_F(ScannerSandbox, FileNameIsOneArgumentAndNothingElseRuns) {
  const fs::path record = Path("record");
  const std::string folder = Path("dl").string();
  // The argument text is the record path, so the scanner's first argument tells the script where
  // to write.
  const VirusScanSettings settings{true, scanner_.string(), record.string(), ".exe"};
  struct Case {
    std::string name;
    ScanCommand command;
  };
  // The bare name has no extension and so is never scanned by the finishing step; the
  // spawning itself must still keep it one argument.
  std::vector<Case> cases = {
      {"a; touch pwned",
       {scanner_.string(), {scanner_.string(), record.string(), folder + "/a; touch pwned"}}}};
  // Each name carries shell syntax and ends in ".exe", so BuildScanCommand accepts it and the case
  // tests what actually reaches the process.
  for (const std::string name : {"a; touch pwned.exe", "$(touch pwned).exe", "`touch pwned` b.exe",
                                 "x' \"y\" | touch pwned &.exe"}) {
    const std::optional<ScanCommand> command = BuildScanCommand(settings, folder, name);
    ASSERT_TRUE(command.has_value()) << name;
    cases.push_back({name, *command});
  }
  for (const Case& c : cases) {
    // Removing the previous record keeps one case's result from passing for the next case.
    fs::remove(record);
    const pid_t pid = StartProgram(c.command);
    ASSERT_GT(pid, 0) << c.name;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    // Exactly three arguments are expected: any shell splitting of the name would add entries or
    // change them.
    EXPECT_EQ(Recorded(record),
              (std::vector<std::string>{scanner_.string(), record.string(), folder + "/" + c.name}))
        << c.name;
    // Both the working directory and the download folder are checked for the file a shell would
    // have created.
    EXPECT_FALSE(fs::exists(Path("pwned"))) << c.name;
    EXPECT_FALSE(fs::exists(Path("dl/pwned"))) << c.name;
  }
}

TEST_F(ScannerSandbox, FinishedFileIsHandedToTheConfiguredScanner) {
  RegistryStore store(Path("home/registry.txt"));
  const fs::path record = Path("record");
  RegistryValues values(store);
  // The argument text "record  -v" splits into two arguments despite the double space.
  ASSERT_TRUE(
      values.SetVirusScan({true, scanner_.string(), record.string() + "  -v", ".exe;.zip"}));

  // ".ZIP" matches ".zip" in the list regardless of case.
  const std::string name = "a; touch pwned.ZIP";
  const pid_t pid = ScanFinishedFile(store, Path("dl").string(), name);
  ASSERT_GT(pid, 0);
  // ScanFinishedFile does not wait for the scanner, so the test polls for the record before
  // reading it.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }));
  // Reaped in the background: once gone, not even a zombie answers.
  EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(Recorded(record), (std::vector<std::string>{scanner_.string(), record.string(), "-v",
                                                        Path("dl").string() + "/" + name}));
  EXPECT_FALSE(fs::exists(Path("pwned")));
}

TEST_F(ScannerSandbox, NothingStartsWhenNoScanApplies) {
  const fs::path record = Path("record");
  RegistryStore store(Path("home/registry.txt"));
  RegistryValues values(store);
  const std::string folder = Path("dl").string();

  // Nothing configured.
  EXPECT_EQ(ScanFinishedFile(store, folder, "a.exe"), -1);
  // Switched off.
  ASSERT_TRUE(values.SetVirusScan({false, scanner_.string(), record.string(), ".exe"}));
  EXPECT_EQ(ScanFinishedFile(store, folder, "a.exe"), -1);
  // On, but the extension is not listed.
  ASSERT_TRUE(values.SetVirusScan({true, scanner_.string(), record.string(), ".exe"}));
  // "a.exe.part" ends in ".part", so the ".exe" earlier in the name does not count.
  EXPECT_EQ(ScanFinishedFile(store, folder, "a.exe.part"), -1);
  // A scanner that is not there fails silently.
  ASSERT_TRUE(values.SetVirusScan({true, Path("missing").string(), "", ".exe"}));
  // A scanner path that does not exist yields -1 instead of a pid.
  EXPECT_EQ(ScanFinishedFile(store, folder, "a.exe"), -1);
  // A store that cannot be opened.
  RegistryStore unusable{fs::path()};
  // A store built on an empty path also yields -1.
  EXPECT_EQ(ScanFinishedFile(unusable, folder, "a.exe"), -1);

  // The pause gives any scanner started by mistake time to write its record before the test checks
  // that the record is absent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace kestrix
