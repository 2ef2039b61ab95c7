// The two libraries through their C interface, against a program instance served in this
// process (the real socket, handler and database test), with a stand-in program that records
// how the libraries start it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/handover.h"
#include "browser/clickhook/clickhook.h"
#include "browser/common/browser_side.h"
#include "browser/urlbridge/urlbridge.h"
#include "core/main_loop.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "platform/instance_channel.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "support/accepting_ui.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one link's filter inputs: the target address, whether monitoring is on, the watched types,
// and whether the link should be caught.
struct FilterCase {
  const char* target;
  bool monitorIe;
  const char* fileTypes;
  bool caught;
};

TEST(ClickFilter, SchemesSwitchAndFileTypes) {
  // Scheme and extension are compared without case. The extension is the text after the last dot,
  // so a query after the name hides it ("a.zip?x=1") while a name inside the query shows it
  // ("?file=a.zip"). Trailing spaces do not count, and file: and javascript: links are never
  // caught.
  const FilterCase cases[] = {
      {"http://h/a.zip", true, ".ZIP;.EXE;", true},
      {"HTTP://h/A.Zip", true, ".ZIP;.EXE;", true},
      {"http://h/index.html", true, ".ZIP;.EXE;", false},
      {"http://h/a.zip", false, ".ZIP;.EXE;", false},
      {"http://h/a.zip", true, "", false},
      // The extension is searched as plain text in the list.
      {"http://h/a.z", true, ".ZIP;", true},
      {"http://h/a.z", true, ".Z;", true},
      {"http://h/get?file=a.zip", true, ".ZIP;", true},
      {"http://h/a.zip?x=1", true, ".ZIP;", false},
      {"http://h/a.zip  ", true, ".ZIP;", true},
      {"http://h/noextension", true, ".ZIP;", false},
      {"http://h/trailingdot.", true, ".ZIP;", false},
      // https is downloadable, so its links are caught like http's.
      {"https://h/a.zip", true, ".ZIP;", true},
      {"ftp://h/a.zip", true, ".ZIP;", true},
      {"mms://h/a.wmv", true, ".WMV;", true},
      {"mmsh://h/a.wmv", true, ".WMV;", true},
      {"mmst://h/a.wmv", true, ".WMV;", true},
      {"rtsp://h/a.rm", true, ".RM;", true},
      {"file:///a.zip", true, ".ZIP;", false},
      {"javascript:a.zip", true, ".ZIP;", false},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(browser::CatchesLink(c.target, c.monitorIe, c.fileTypes), c.caught)
        << c.target << " in \"" << c.fileTypes << "\" monitor " << c.monitorIe;
  }
}

class BrowserLibraries : public test::Sandbox {
 protected:
  // Each test starts with monitoring on, ".ZIP;.EXE;" as the watched types, a recording program
  // that never comes up, and the program folder pointing at it, so the libraries can find the
  // program and start it.
  void SetUp() override {
    test::Sandbox::SetUp();
    registry_ = std::make_unique<RegistryStore>(Dir() / "home" / RegistryStore::kFileName);
    ASSERT_TRUE(registry_->SetDword(RegistryStore::kProgramKey, registry::kMonitorIe, 1));
    ASSERT_TRUE(
        registry_->SetString(RegistryStore::kProgramKey, registry::kFileType, ".ZIP;.EXE;"));
    WriteStandIn(false);
    ASSERT_TRUE(RegistryValues(*registry_).SetProgramDirectory(Dir() / "program"));
  }

  // The stand-in program notes each start's arguments; one that comes up listens at the
  // profile's instance socket (and takes nothing) until the test ends.
  void WriteStandIn(bool comesUp) {
    fs::create_directories(Dir() / "program");
    const fs::path program = Dir() / "program" / browser::kProgramName;
    // Every start appends its arguments, joined by spaces, as one line to the starts file.
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + StartsFile().string() + "'\n";
    if (comesUp) {
      // exec replaces the shell with Python under the same process id, so the pid written here is
      // the listener that TearDown kills.
      script += "echo $$ > '" + (Dir() / "standin.pid").string() + "'\n" +
                "exec python3 -c 'import socket, sys, time\n"
                "s = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(8)\n"
                "time.sleep(120)' '" +
                browser::InstanceSocket().string() + "'\n";
    }
    test::WriteFile(program, script);
    fs::permissions(program, fs::perms::owner_all);
  }

  void TearDown() override {
    // An empty read means no listener came up, so there is nothing to kill.
    const std::string standIn = test::ReadFile(Dir() / "standin.pid");
    if (!standIn.empty()) ::kill(std::stoi(standIn), SIGKILL);
    if (owner_.joinable()) {
      // Stop and quit run on the loop's own thread, where the host was created; join then waits
      // for run() to return.
      loop_->post([this] {
        host_->Stop();
        loop_->quit();
      });
      owner_.join();
    }
    test::Sandbox::TearDown();
  }

  fs::path StartsFile() const { return Dir() / "starts.txt"; }
  fs::path HandoverFile() const { return RunDirectoryPath() / kHandoverFileName; }

  // The program's starts so far, once `count` of them are noted.
  std::vector<std::string> Starts(std::size_t count) {
    // Polls the starts file for up to 20 seconds and returns whatever it holds, even with fewer
    // than count lines, so a failed expectation shows the actual starts.
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
      lines = SplitHandoverLines(test::ReadFile(StartsFile()));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return lines;
  }

  std::vector<std::string> HandoverLines() {
    return SplitHandoverLines(test::ReadFile(HandoverFile()));
  }

  // A program that owns the profile and takes every new address.
  void RunOwner() {
    settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    std::promise<void> ready;
    // The loop, handler and host are all created inside the thread that runs the loop; ready is
    // set once the socket listens, and waiting on it keeps the test from calling the libraries any
    // earlier.
    owner_ = std::thread([this, &ready] {
      loop_ = std::make_unique<PlainMainLoop>();
      // The predicate reports whether the UI already knows an address, which is how a repeated
      // link gets refused.
      handler_ = std::make_unique<HandoverHandler>(
          settings_, *registry_, [this](std::string_view address) { return ui_.Known(address); },
          ui_);
      host_ = std::make_unique<InstanceHost>(*loop_, *handler_);
      std::string error;
      EXPECT_TRUE(host_->Start(browser::InstanceSocket(), &error)) << error;
      ready.set_value();
      loop_->run();
    });
    ready.get_future().wait();
  }

  std::unique_ptr<RegistryStore> registry_;
  Settings settings_;
  test::AcceptingUi ui_;
  std::unique_ptr<PlainMainLoop> loop_;
  std::unique_ptr<HandoverHandler> handler_;
  std::unique_ptr<InstanceHost> host_;
  std::thread owner_;
};

TEST_F(BrowserLibraries, AddUrlWritesThreeLinesWithoutBreaksAndStartsTheProgram) {
  // CR and LF are removed from both the address and the text; the file holds the referrer, the
  // address and the text, in that order.
  EXPECT_EQ(kx_urlbridge_add_url("http://h/a\r\nb.zip", "the\ntext", "http://h/page"),
            KX_URLBRIDGE_OK);
  EXPECT_EQ(HandoverLines(),
            (std::vector<std::string>{"http://h/page", "http://h/ab.zip", "thetext"}));
  // Each call starts the program once with "-u addurl".
  EXPECT_EQ(Starts(1), (std::vector<std::string>{"-u addurl"}));

  EXPECT_EQ(kx_urlbridge_add_url("http://h/b.zip", "", nullptr), KX_URLBRIDGE_OK);
  // A null referrer and empty text become empty lines, so the file still has three lines.
  EXPECT_EQ(test::ReadFile(HandoverFile()), "\nhttp://h/b.zip\n\n");
  EXPECT_EQ(Starts(2).size(), 2u);
}

TEST_F(BrowserLibraries, AddUrlListWritesTheListOrLeavesTheFileForANonList) {
  const char* const page[] = {"http://h/page"};
  // A one-item list is written as that single line.
  EXPECT_EQ(kx_urlbridge_add_url_list(page, 1), KX_URLBRIDGE_OK);
  EXPECT_EQ(test::ReadFile(HandoverFile()), "http://h/page\n");
  EXPECT_EQ(Starts(1), (std::vector<std::string>{"-u addlist"}));

  const char* const links[] = {"http://h/page", "http://h/a.zip", "A\r\n", "http://h/b.zip", ""};
  EXPECT_EQ(kx_urlbridge_add_url_list(links, 5), KX_URLBRIDGE_OK);
  // The five items become five lines, with "A\r\n" losing its line break.
  EXPECT_EQ(test::ReadFile(HandoverFile()), "http://h/page\nhttp://h/a.zip\nA\nhttp://h/b.zip\n\n");

  // Not a list: the file stays as it was, the program is started all the same.
  EXPECT_EQ(kx_urlbridge_add_url_list(nullptr, -1), KX_URLBRIDGE_OK);
  // The file still holds the previous list, byte for byte.
  EXPECT_EQ(test::ReadFile(HandoverFile()), "http://h/page\nhttp://h/a.zip\nA\nhttp://h/b.zip\n\n");
  // There are three starts by now, and the last one is for the non-list call.
  EXPECT_EQ(Starts(3).back(), "-u addlist");
}

TEST_F(BrowserLibraries, WithoutAProgramDirectoryTheFileIsWrittenAndNothingStarts) {
  // Without the program folder, the libraries find no program to start.
  ASSERT_TRUE(registry_->DeleteValue(RegistryStore::kProgramKey, registry::kProgramDirectory));
  EXPECT_EQ(kx_urlbridge_add_url("http://h/a.zip", "a", "http://h/"), KX_URLBRIDGE_OK);
  EXPECT_EQ(HandoverLines()[1], "http://h/a.zip");
  // A caught link still returns 0, which leaves the download to the browser.
  EXPECT_EQ(kx_clickhook_before_download("http://h/c.zip", "http://h/", "", "", 200), 0);
  // The starts file never appears, which shows that no program was run at all.
  EXPECT_FALSE(fs::exists(StartsFile()));
}

TEST_F(BrowserLibraries, AnUnwritableFileStopsAddUrlButNotAddUrlList) {
  // A folder where the file should be: it cannot be created.
  fs::create_directories(HandoverFile());
  // The write fails, so add_url returns FALSE and starts nothing.
  EXPECT_EQ(kx_urlbridge_add_url("http://h/a.zip", "a", "http://h/"), KX_URLBRIDGE_FALSE);
  // The non-list call writes nothing, so the blocked file does not matter and the program is still
  // started.
  EXPECT_EQ(kx_urlbridge_add_url_list(nullptr, -1), KX_URLBRIDGE_OK);
  EXPECT_EQ(Starts(1), (std::vector<std::string>{"-u addlist"}));
}

TEST_F(BrowserLibraries, TheFilterWritesTheSingleAddressLayoutOnlyForCaughtLinks) {
  // Both arguments lose their CR and LF; for the filter, the third line (the text) is empty.
  EXPECT_EQ(kx_clickhook_filter("http://h/a\r.ZIP", "http://h/page\n"), 1);
  EXPECT_EQ(HandoverLines(), (std::vector<std::string>{"http://h/page", "http://h/a.ZIP", ""}));
  // A page address is not caught: the call returns 0 and the file keeps the earlier link's
  // referrer.
  EXPECT_EQ(kx_clickhook_filter("http://h/index.html", "http://h/other"), 0);
  EXPECT_EQ(HandoverLines()[0], "http://h/page");
  // With monitoring switched off, the same kind of link is no longer caught and the file is left
  // untouched.
  ASSERT_TRUE(registry_->SetDword(RegistryStore::kProgramKey, registry::kMonitorIe, 0));
  EXPECT_EQ(kx_clickhook_filter("http://h/b.zip", "http://h/other"), 0);
  EXPECT_EQ(HandoverLines()[1], "http://h/a.ZIP");
}

// A profile whose options were never confirmed has no "File Type": the default types apply,
// the modern ones among them.
TEST_F(BrowserLibraries, WithoutFileTypeTheDefaultTypesAreCaught) {
  // With the value deleted, the libraries fall back on their default list.
  ASSERT_TRUE(registry_->DeleteValue(RegistryStore::kProgramKey, registry::kFileType));
  for (const char* link : {"http://h/a.zip", "http://h/disk.iso", "http://h/film.mkv",
                           "http://h/pkg.deb", "http://h/App.AppImage", "http://h/clip.RMVB"}) {
    EXPECT_EQ(kx_clickhook_filter(link, "http://h/page"), 1) << link;
  }
  // Even with the defaults, ordinary pages stay with the browser.
  EXPECT_EQ(kx_clickhook_filter("http://h/index.html", "http://h/page"), 0);
}

TEST_F(BrowserLibraries, TheRunningProgramTakesACaughtLinkWithTheBrowsersSession) {
  // With an owner running, the libraries hand the link over its socket instead of starting the
  // program.
  RunOwner();
  // The cookie and user agent travel with the link; a return of 1 means the program took it.
  EXPECT_EQ(kx_clickhook_before_download("https://h/a.zip", "https://h/page", "sid=1; x=2",
                                         "TestBrowser/1.0", 200),
            1);
  // Taken already: the program refuses it, the browser keeps its download.
  EXPECT_EQ(kx_clickhook_before_download("https://h/a.zip", "https://h/page", "", "", 200), 0);
  // Not a watched type: the program is not asked at all.
  EXPECT_EQ(kx_clickhook_before_download("https://h/a.html", "https://h/page", "", "", 200), 0);
  // Only the first request reached the UI, carrying all four fields as sent.
  const std::vector<NewTaskRequest> taken = ui_.Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].address, "https://h/a.zip");
  EXPECT_EQ(taken[0].referrer, "https://h/page");
  EXPECT_EQ(taken[0].cookie, "sid=1; x=2");
  EXPECT_EQ(taken[0].userAgent, "TestBrowser/1.0");
  // No start was needed while a program owned the profile.
  EXPECT_FALSE(fs::exists(StartsFile()));
}

TEST_F(BrowserLibraries, AProgramThatDoesNotComeUpLeavesTheDownloadToTheBrowser) {
  // The stand-in never opens a socket.
  EXPECT_EQ(kx_clickhook_before_download("http://h/a.zip", "http://h/", "", "", 300), 0);
  EXPECT_EQ(Starts(1), (std::vector<std::string>{"-u hooklink"}));
  EXPECT_EQ(HandoverLines()[1], "http://h/a.zip");
}

TEST_F(BrowserLibraries, AProgramStartedForALinkTakesItOnceItsSocketAnswers) {
  // This time the recording program listens at the instance socket.
  WriteStandIn(true);
  // The started program reads the hand-over file itself; it is not asked a second time.
  EXPECT_EQ(kx_clickhook_before_download("http://h/a.zip", "http://h/", "", "", 20000), 1);
  EXPECT_EQ(Starts(1), (std::vector<std::string>{"-u hooklink"}));
  EXPECT_EQ(HandoverLines(), (std::vector<std::string>{"http://h/", "http://h/a.zip", ""}));
}

TEST(BrowserSession, TravelsWholeAndWithoutLineBreaks) {
  // A cookie of over 5000 bytes checks that nothing gets cut.
  const std::string longCookie(5000, 'c');
  const BrowserSession session{"a=1\r\nb=2; " + longCookie, "Agent\n/1"};
  // Encoding drops CR and LF from both fields, so the round trip returns them without breaks.
  const BrowserSession decoded = DecodeBrowserSession(EncodeBrowserSession(session));
  EXPECT_EQ(decoded.cookie, "a=1b=2; " + longCookie);
  EXPECT_EQ(decoded.userAgent, "Agent/1");
  // Empty text decodes to an empty session.
  EXPECT_EQ(DecodeBrowserSession(""), BrowserSession{});
  // Only the "User-Agent:" line is read; other lines are ignored and the trailing CR LF is
  // dropped.
  EXPECT_EQ(DecodeBrowserSession("Other: x\nUser-Agent: U\r\n"), (BrowserSession{"", "U"}));
}

}  // namespace
}  // namespace kestrix
