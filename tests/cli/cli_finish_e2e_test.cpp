// kestrix-cli as users run it when a download is interrupted or its files are disturbed: a
// recording resumed after Ctrl-C or a kill goes on in its own data file and finishes with every
// packet of its source, and a download whose data file or folder vanished fails and says why
// instead of reporting a file that is not there.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/asf_media.h"
#include "support/cli_process.h"
#include "support/mms_test_server.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CliFinishTest : public test::Sandbox {
 protected:
  std::unique_ptr<test::CliProcess> Launch(const std::vector<std::string>& args) {
    auto process =
        std::make_unique<test::CliProcess>(args, Path("run-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(process->Started());
    return process;
  }

  // A whole run: its exit status and its output.
  std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    auto process = Launch(args);
    const int status = process->Wait();
    return {status, process->Output()};
  }

  static bool WaitForFile(const fs::path& file) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (fs::exists(file, ec)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The value of `key` in the --list --json line of the task for `address`.
  std::string Listed(const std::string& address, const std::string& key) {
    const auto [status, output] = Run({"--list", "--json"});
    EXPECT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("\"address\": \"" + address + "\"") == std::string::npos) continue;
      const std::string label = "\"" + key + "\": ";
      std::size_t at = line.find(label);
      if (at == std::string::npos) return {};
      at += label.size();
      if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
      return line.substr(at, line.find_first_of(",}", at) - at);
    }
    return {};
  }

  int runs_ = 0;
};

// Each recording is interrupted three times, with the limit that keeps it going: killed right
// after its data file appeared (before the regular save), stopped with Ctrl-C, and killed
// part-way; then it runs to the end without a limit.
TEST_F(CliFinishTest, RecordingsResumedAfterCtrlCOrKillsFinishPacketExactInTheirOwnFile) {
  const fs::path source = Path("source.asf");
  ASSERT_TRUE(test::MakeAsfFile(source, {20, 1600, true}));
  test::AsfParts sourceParts;
  ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(source), sourceParts));
  const struct {
    const char* script;
    const char* scheme;
    const char* connections;
  } cases[] = {{"mms_tcp_server.py", "mms", "-t:1"},
               {"mms_tcp_server.py", "mms", "-t:3"},
               {"mms_http_server.py", "mmsh", "-t:1"},
               {"mms_http_server.py", "mmsh", "-t:3"}};
  const struct {
    int signal;
    std::chrono::milliseconds after;
  } interruptions[] = {{SIGKILL, 200ms}, {SIGINT, 1500ms}, {SIGKILL, 1500ms}};

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.connections);
    test::MmsTestServer server(c.script);
    ASSERT_TRUE(server.Start(source)) << server.Error();
    const std::string url = server.Url(c.scheme, "/clip.asf");
    const fs::path folder = Path(std::string("downloads-") + c.scheme + c.connections);

    for (const auto& stop : interruptions) {
      SCOPED_TRACE(stop.signal);
      auto run = Launch({url, c.connections, "--limit", "40K", "-s:" + folder.string()});
      ASSERT_TRUE(WaitForFile(folder / "clip.asf.ks!")) << run->Output();
      std::this_thread::sleep_for(stop.after);
      run->Signal(stop.signal);
      ASSERT_EQ(run->Wait(), stop.signal == SIGINT ? 128 + SIGINT : -SIGKILL) << run->Output();
      // One data file, whatever the number of starts.
      EXPECT_EQ(Entries(folder), std::set<std::string>{"clip.asf.ks!"});
      const std::string done = Listed(url, "done");
      ASSERT_FALSE(done.empty());
      EXPECT_GE(std::stoll(done), 0);
    }

    const auto [status, output] = Run({url});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Complete"), std::string::npos) << output;
    EXPECT_EQ(Entries(folder), std::set<std::string>{"clip.asf"});
    test::AsfParts parts;
    ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(folder / "clip.asf"), parts));
    EXPECT_EQ(parts.header.size(), sourceParts.header.size());
    ASSERT_EQ(parts.packets.size(), sourceParts.packets.size());
    for (std::size_t i = 0; i < parts.packets.size(); ++i) {
      ASSERT_TRUE(parts.packets[i] == sourceParts.packets[i]) << "packet " << i;
    }
    EXPECT_EQ(test::DecodeErrors(folder / "clip.asf"), "");
  }
}

// The data file, or the folder with it, removed while the download runs: the finish finds no
// file to give its name, so the task fails, names the file and the reason, and the record says
// failed.
TEST_F(CliFinishTest, ADownloadWhoseDataFileOrFolderWasRemovedFailsAndSaysWhy) {
  const std::string bytes(1536 * 1024, 'k');
  test::NginxServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  test::PureFtpServer ftp;
  ASSERT_TRUE(ftp.Start()) << ftp.Error();
  // A file of its own for each case, so that each run makes a task of its own.
  const struct {
    const char* name;
    bool ftp;
    bool folder;
  } cases[] = {{"http-data.bin", false, false},
               {"http-folder.bin", false, true},
               {"ftp-data.bin", true, false},
               {"ftp-folder.bin", true, true}};
  for (const auto& c : cases) {
    test::WriteFile((c.ftp ? ftp.UserRoot() : web.Root()) / c.name, bytes);
  }
  ftp.ShareFiles();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const std::string url = c.ftp ? ftp.Url(path, "alice:secret") : web.Url(path);
    const fs::path folder = Path("downloads") / c.name;
    auto run = Launch({url, "-t:2", "--limit", "300K", "-s:" + folder.string()});
    const fs::path data = folder / (std::string(c.name) + ".ks!");
    ASSERT_TRUE(WaitForFile(data)) << run->Output();
    if (c.folder) {
      fs::remove_all(folder);
    } else {
      fs::remove(data);
    }
    ASSERT_EQ(run->Wait(), 1) << run->Output();
    const std::string output = run->Output();
    EXPECT_NE(output.find("Cannot write the file. " + data.string() + ": No such file or directory"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Complete"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(folder / c.name));
    EXPECT_EQ(Listed(url, "state"), "failed");
  }
}

}  // namespace
}  // namespace kestrix
