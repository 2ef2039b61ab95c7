// The FTP client against tests/servers/ftp_fault_server.py, for what a real server will not
// do on demand: refuse or half-accept REST, refuse a path with a leading "/", greet in many
// lines, close the service at USER, drop the data connection mid-file, change a file's size,
// or name a foreign address in its 227 reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/ftp_client.h"
#include "net/ftp_test_support.h"
#include "net/loopback_peer.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::FtpJob;
using test::RecordingSink;
using test::Sha256File;

constexpr int64_t kFileSize = 600000;

class FtpClientFaults : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    fs::create_directories(Path("root"));
    test::WriteSourceFile(Path("root/file.bin"), kFileSize, 42);
  }

  void StartServer(const std::vector<std::string>& faults) {
    ASSERT_TRUE(server_.Start(Path("root"), faults)) << server_.Error();
  }

  std::unique_ptr<FtpClient> MakeClient() {
    auto client = std::make_unique<FtpClient>();
    client->SetEventSink(&sink_);
    client->SetTimeouts(10000, 10000, 10000);
    client->SetAnonymousMail("kestrix@localhost");
    return client;
  }

  // The commands the server received, without the session number.
  std::vector<std::string> ServerCommands() const {
    std::vector<std::string> out;
    std::istringstream lines(server_.Log());
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos) out.push_back(line.substr(blank + 1));
    }
    return out;
  }
  int ServerCount(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : ServerCommands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  fs::path Saved() const { return Path("out/file.bin.ks!"); }
  std::string SourceSha() const { return Sha256File(Path("root/file.bin")); }

  // The first `count` bytes of the saved file equal those of the source.
  bool PrefixMatches(int64_t count) const {
    const std::string saved = test::ReadFile(Saved());
    const std::string source = test::ReadFile(Path("root/file.bin"));
    return static_cast<int64_t>(saved.size()) >= count &&
           saved.compare(0, static_cast<std::size_t>(count), source, 0,
                         static_cast<std::size_t>(count)) == 0;
  }

  test::FtpFaultServer server_;
  RecordingSink sink_;
};

// A server without REST sends the file from its first byte, one without SIZE up to the close
// of the data connection: either is fetched whole by one connection, and a broken transfer
// starts over rather than splicing.
TEST_F(FtpClientFaults, AServerWithoutRestOrSizeIsFetchedWholeAndStartsOverAfterADrop) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
    bool resumable;
    bool sized;
  } cases[] = {
      {"no REST", {"--rest", "refuse"}, false, true},
      {"no REST, dropped", {"--rest", "refuse", "--drop-after", "200000"}, false, true},
      {"no SIZE", {"--size", "refuse"}, true, false},
      {"no SIZE, dropped", {"--size", "refuse", "--drop-after", "200000"}, true, false},
      {"neither, dropped",
       {"--rest", "refuse", "--size", "refuse", "--drop-after", "200000"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FtpFaultServer server;
    ASSERT_TRUE(server.Start(Path("root"), c.faults)) << server.Error();
    fs::remove_all(Path("out"));
    FtpJob job(server.Url("/file.bin"), Path("out"));
    RecordingSink sink;
    sink.task = job.task;
    auto client = MakeClient();
    client->SetEventSink(&sink);
    const bool dropped = c.faults.back() == "200000";
    const ClientResult first = test::StartDownload(client, job.connection);
    if (dropped) {
      EXPECT_EQ(first, ClientResult::kFailed) << testing::PrintToString(job.LogLines());
      ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
          << testing::PrintToString(job.LogLines());
    } else {
      ASSERT_EQ(first, ClientResult::kComplete) << testing::PrintToString(job.LogLines());
    }
    EXPECT_EQ(Sha256File(Saved()), SourceSha());
    EXPECT_EQ(fs::file_size(Saved()), static_cast<std::uintmax_t>(kFileSize));
    EXPECT_EQ(job.task->totalSize.load(), kFileSize);
    EXPECT_EQ(job.task->sizeUnknown.load(), c.sized ? 0 : 1);
    EXPECT_EQ(client->CanResume(), c.resumable);
    EXPECT_EQ(job.Logged("0This site cannot resume broken downloads."), !c.resumable);
    EXPECT_EQ(job.Logged("0The file size is unknown; the download cannot be resumed."), !c.sized);
    // One connection, one notice from byte 0; every transfer from the first byte.
    ASSERT_EQ(sink.Notices().size(), 1u);
    EXPECT_EQ(sink.Notices()[0].resume, 0);
    EXPECT_EQ(sink.Notices()[0].size, c.sized ? kFileSize : 0);
    EXPECT_EQ(job.task->splitCount.load(), 1);
    const std::string log = server.Log();
    EXPECT_EQ(log.find("from=2"), std::string::npos) << log;
    EXPECT_NE(log.find("sent=600000 complete"), std::string::npos) << log;
  }
}

// An escaped CR, LF or NUL in the path or the login would, once decoded, end the command it
// travels in and smuggle a command of its own ("DELE x.bin") to the server. Such a task ends
// at once with an error, before the server hears anything; other control bytes travel as-is.
TEST_F(FtpClientFaults, LineBreaksDecodedFromTheAddressNeverReachTheServer) {
  fs::create_directories(Path("root/dir"));
  test::WriteSourceFile(Path("root/x.bin"), 1000, 7);
  test::WriteSourceFile(Path("root/dir/t\tb.bin"), 1000, 8);
  StartServer({});
  const std::string authority = "127.0.0.1:" + std::to_string(server_.Port());
  const struct {
    const char* name;
    std::string url;
    bool refused;
  } cases[] = {
      {"CR LF in the path", server_.Url("/dir/a%0D%0ADELE%20x.bin"), true},
      {"LF in the path", server_.Url("/dir/a%0ADELE%20x.bin"), true},
      {"NUL in the path", server_.Url("/dir/a%00.bin"), true},
      {"CR LF in the user", "ftp://u%0D%0ADELE%20x.bin:p@" + authority + "/file.bin", true},
      {"LF in the password", "ftp://u:p%0ADELE%20x.bin@" + authority + "/file.bin", true},
      {"TAB in the path", server_.Url("/dir/t%09b.bin"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t heard = ServerCommands().size();
    fs::remove_all(Path("out"));
    FtpJob job(c.url, Path("out"));
    RecordingSink sink;
    sink.task = job.task;
    auto client = MakeClient();
    client->SetEventSink(&sink);
    const ClientResult result = test::StartDownload(client, job.connection);
    const std::vector<std::string> commands = ServerCommands();
    if (c.refused) {
      EXPECT_EQ(result, ClientResult::kError) << testing::PrintToString(job.LogLines());
      EXPECT_TRUE(job.Logged(std::string("2") + kFtpLogLineBreak))
          << testing::PrintToString(job.LogLines());
      EXPECT_EQ(commands.size(), heard) << server_.Log();
    } else {
      EXPECT_EQ(result, ClientResult::kComplete) << testing::PrintToString(job.LogLines());
      EXPECT_EQ(Sha256File(Path("out/tb.bin.ks!")), Sha256File(Path("root/dir/t\tb.bin")));
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR /dir/t\tb.bin"), 1)
          << server_.Log();
    }
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& line) { return line.rfind("DELE", 0) == 0; }),
              0)
        << server_.Log();
  }
  EXPECT_TRUE(fs::exists(Path("root/x.bin")));
}

TEST_F(FtpClientFaults, Rest501InAsciiModeCountsAsResumable) {
  StartServer({"--rest", "501-ascii"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  const int64_t half = 250000;
  sink_.onFileInfo = [&](const FileInfoNotice&) { job.task->segments.SetEnd(0, half); };
  auto client = MakeClient();
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_TRUE(job.Logged("0This site can resume broken downloads."));
  EXPECT_TRUE(client->CanResume());

  job.task->segments.SetStart(0, half);
  job.task->segments.SetLive(0, half);
  job.task->segments.SetEnd(0, kFileSize);
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  EXPECT_EQ(ServerCount("REST 250000"), 1);
}

TEST_F(FtpClientFaults, Rest501ForADataPositionIsNotTakenAsARestart) {
  StartServer({"--rest", "501-always"});
  // A second connection of a task whose first connection made the file.
  FtpJob first(server_.Url("/file.bin"), Path("out"));
  sink_.task = first.task;
  const int64_t cut = 300000;
  sink_.onFileInfo = [&](const FileInfoNotice&) { first.task->segments.SetEnd(0, cut); };
  ASSERT_EQ(test::StartDownload(MakeClient(), first.connection), ClientResult::kComplete);

  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = first.task;
  connection->index = 1;
  connection->SetAddress(server_.Url("/file.bin"));
  first.task->segments.SetCount(2);
  first.task->segments.SetStart(1, cut);
  first.task->segments.SetLive(1, cut);
  first.task->segments.SetEnd(1, kFileSize);
  EXPECT_EQ(test::StartDownload(MakeClient(), connection), ClientResult::kFailed);
  EXPECT_EQ(first.task->segments.Start(1), cut) << "nothing was written for slot 1";
  EXPECT_TRUE(PrefixMatches(cut));
  EXPECT_EQ(ServerCount("RETR"), 1) << "no transfer starts after the refused marker";
}

TEST_F(FtpClientFaults, Retr550WithALeadingSlashIsRetriedWithoutIt) {
  StartServer({"--retr-slash-550"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  ASSERT_EQ(test::StartDownload(MakeClient(), job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  const auto commands = ServerCommands();
  std::vector<std::string> retr;
  for (const std::string& c : commands) {
    if (c.rfind("RETR", 0) == 0) retr.push_back(c);
  }
  EXPECT_EQ(retr, (std::vector<std::string>{"RETR /file.bin", "RETR file.bin"}));
}

// Only the leading "/" is ever dropped: a name is never cut further, on any try, and a file
// that is missing under both forms is an error, not a failure worth retrying.
TEST_F(FtpClientFaults, PathsLoseOnlyTheirLeadingSlashAndAMissingFileIsAnError) {
  StartServer({"--query-slash-550", "--retr-slash-550"});
  {
    FtpJob job(server_.Url("/file.bin"), Path("out"));
    sink_.task = job.task;
    ASSERT_EQ(test::StartDownload(MakeClient(), job.connection), ClientResult::kComplete)
        << testing::PrintToString(job.LogLines());
    EXPECT_EQ(Sha256File(Saved()), SourceSha());
  }
  {
    FtpJob job(server_.Url("/nope.bin"), Path("out2"));
    sink_.task = job.task;
    auto client = MakeClient();
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kError);
    }
    const auto lines = job.LogLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                             return l.find(kFtpLogNoSuchFile) != std::string::npos;
                           }),
              lines.end())
        << testing::PrintToString(lines);
  }
  std::vector<std::string> named;
  for (const std::string& c : ServerCommands()) {
    for (const char* verb : {"MDTM ", "SIZE ", "RETR "}) {
      if (c.rfind(verb, 0) == 0) named.push_back(c.substr(5));
    }
  }
  ASSERT_FALSE(named.empty());
  for (const std::string& name : named) {
    EXPECT_TRUE(name == "/file.bin" || name == "file.bin" || name == "/nope.bin" ||
                name == "nope.bin")
        << name;
  }
}

TEST_F(FtpClientFaults, AMultiLineGreetingIsReadToItsEnd) {
  StartServer({"--greeting", "multiline", "--completion-lines", "3"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  const int64_t cut = 100000;
  sink_.onFileInfo = [&](const FileInfoNotice&) { job.task->segments.SetEnd(0, cut); };
  auto client = MakeClient();
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_TRUE(job.Logged("3220-Welcome to the fault server."));
  EXPECT_TRUE(job.Logged("3   This line carries no code at all."));
  EXPECT_TRUE(job.Logged("3220 Ready."));
  EXPECT_TRUE(job.Logged("1USER anonymous"));

  // The abort of the first transfer and a later multi-line 226 keep the replies matched.
  job.task->segments.SetStart(0, cut);
  job.task->segments.SetLive(0, cut);
  job.task->segments.SetEnd(0, kFileSize);
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  EXPECT_EQ(ServerCount("USER"), 1);
}

struct LoginFault {
  std::vector<std::string> faults;
  ClientResult result;
  const char* error;  // kind 2 line, or "" for none
};

TEST_F(FtpClientFaults, LoginReplies) {
  const LoginFault cases[] = {
      {{"--user-reply", "421"}, ClientResult::kFailed, ""},
      {{"--user-reply", "530"}, ClientResult::kError, "The server refuses this user."},
      {{"--user-reply", "500"}, ClientResult::kError, "Odd return code after USER"},
      {{"--user", "bob", "--password", "right"},
       ClientResult::kError,
       "The username and/or the password are incorrect"},
  };
  for (const LoginFault& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.faults));
    test::FtpFaultServer server;
    ASSERT_TRUE(server.Start(Path("root"), c.faults)) << server.Error();
    FtpJob job(server.Url("/file.bin"), Path("out"));
    auto client = MakeClient();
    EXPECT_EQ(test::StartDownload(client, job.connection), c.result);
    EXPECT_FALSE(client->LoggedIn());
    EXPECT_EQ(job.Count("2"), c.error[0] ? 1 : 0) << testing::PrintToString(job.LogLines());
    if (c.error[0]) {
      EXPECT_TRUE(job.Logged(std::string("2") + c.error));
    }
    EXPECT_FALSE(job.Logged("0Login Successful"));
  }
}

// A refused connection is said at once, and is a failure that the worker tries again after
// the retry delay (a server being restarted), not an error that ends the connection.
TEST_F(FtpClientFaults, ARefusedConnectionIsAFailureNamedAtOnce) {
  FtpJob job("ftp://127.0.0.1:" + std::to_string(test::FreePort()) + "/file.bin", Path("out"));
  auto client = MakeClient();
  client->SetTimeouts(60000, 60000, 60000);
  EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kFailed);
  EXPECT_TRUE(job.Logged("2Connection refused")) << testing::PrintToString(job.LogLines());
  EXPECT_EQ(job.connection->failure.Get().error, "Connection refused");
  EXPECT_FALSE(client->LoggedIn());
}

// A peer that is no FTP server: one whose first line is no reply speaks another protocol (an
// error, at once); one that says nothing fails by the time-out, and says so.
TEST_F(FtpClientFaults, APeerThatIsNoFtpServerIsNamed) {
  const struct {
    const char* says;
    ClientResult result;
    const char* error;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", ClientResult::kError,
       "The server does not speak FTP; it answered: SSH-2.0-OpenSSH_9.2"},
      {"", ClientResult::kFailed, "No answer from the server within 2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    test::OneShotServer peer(test::SayThenListen(c.says));
    FtpJob job("ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/file.bin", Path("out"));
    auto client = MakeClient();
    client->SetTimeouts(1500, 1500, 60000);
    EXPECT_EQ(test::StartDownload(client, job.connection), c.result);
    EXPECT_EQ(job.connection->failure.Get().error, c.error)
        << testing::PrintToString(job.LogLines());
    EXPECT_FALSE(client->LoggedIn());
  }
}

TEST_F(FtpClientFaults, ADroppedDataConnectionResumesFromTheBytesOnDisk) {
  StartServer({"--drop-after", "200000"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  auto client = MakeClient();
  EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kFailed);
  const int64_t saved = job.task->segments.Start(0);
  EXPECT_EQ(saved, 200000);
  EXPECT_TRUE(PrefixMatches(saved));
  EXPECT_FALSE(client->LoggedIn()) << "an interrupted transfer closes the control connection";

  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  EXPECT_EQ(ServerCount("USER"), 2);
  EXPECT_EQ(ServerCount("REST 200000"), 1);
}

TEST_F(FtpClientFaults, ASizeThatChangedStartsAResumedTaskOverFromZero) {
  StartServer({"--size-differs-after", "1"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  auto client = MakeClient();
  // The first start fetches part of the file and is stopped.
  sink_.onFileInfo = [&](const FileInfoNotice&) { job.task->segments.SetEnd(0, 100000); };
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete);
  ASSERT_EQ(job.task->totalSize.load(), kFileSize);

  // A later start of the task: the server now tells another size. The bytes saved are of
  // another version: the file is fetched again from zero, with the new size.
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = job.task;
  connection->index = 0;
  connection->infoPending = 1;
  connection->SetAddress(server_.Url("/file.bin"));
  job.task->segments.SetEnd(0, kFileSize);
  sink_.onFileInfo = nullptr;
  // This server sends one byte less than it says: the transfer ends short of the segment.
  EXPECT_EQ(test::StartDownload(MakeClient(), connection), ClientResult::kFailed);
  bool reported = false;
  for (const std::string& line : connection->log.Lines()) {
    reported |= line.substr(20) == VersionChangedText("size 600000 -> 600001");
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(job.task->totalSize.load(), kFileSize + 1);
  const std::vector<FileInfoNotice> notices = sink_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices.back().resume, 0);
  EXPECT_EQ(notices.back().from, 0);
  EXPECT_EQ(ServerCount("RETR"), 2);
}

TEST_F(FtpClientFaults, TheAddressInThe227ReplyIsIgnored) {
  // Nobody listens on 127.0.0.9: a client that used it would fail.
  StartServer({"--pasv-host", "127,0,0,9"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  ASSERT_EQ(test::StartDownload(MakeClient(), job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  EXPECT_EQ(job.Count("1Connecting to 127.0.0.1:"), 2);
}

TEST_F(FtpClientFaults, ActiveModeTakesTheServersConnection) {
  StartServer({});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  auto client = MakeClient();
  client->SetActiveMode(true);
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  EXPECT_EQ(ServerCount("PORT 127,0,0,1,"), 1);
  EXPECT_EQ(ServerCount("PASV"), 0);
}

TEST_F(FtpClientFaults, ASegmentRunsOnIntoTheFollowingOneNobodyStarted) {
  StartServer({});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  // The planner divides the file into three; slots 1 and 2 have not fetched anything.
  sink_.onFileInfo = [&](const FileInfoNotice&) {
    Task& t = *job.task;
    t.segments.SetCount(3);
    t.segments.SetEnd(0, 200000);
    t.segments.SetStart(1, 200000);
    t.segments.SetEnd(1, 400000);
    t.segments.SetLive(1, 200000);
    t.segments.SetStart(2, 400000);
    t.segments.SetEnd(2, kFileSize);
    t.segments.SetLive(2, 400000);
  };
  ASSERT_EQ(test::StartDownload(MakeClient(), job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Saved()), SourceSha());
  const Task& t = *job.task;
  EXPECT_EQ(t.segments.End(0), kFileSize);
  for (int slot : {1, 2}) {
    EXPECT_EQ(t.segments.Start(slot), kFileSize) << slot;
    EXPECT_EQ(t.segments.End(slot), kFileSize) << slot;
    EXPECT_EQ(t.segments.Live(slot), kFileSize) << slot;
  }
  EXPECT_EQ(ServerCount("RETR"), 1);
}

}  // namespace
}  // namespace kestrix
