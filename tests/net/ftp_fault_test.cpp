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

TEST_F(FtpClientFaults, RefusedRestMakesTheSiteUndownloadable) {
  StartServer({"--rest", "refuse"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  auto client = MakeClient();
  EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kFailed);
  EXPECT_TRUE(job.Logged("2This site cannot resume broken downloads."));
  EXPECT_FALSE(client->CanResume());
  EXPECT_TRUE(client->LoggedIn()) << "the control connection stays logged in";
  // A retry on the same login tests again and fails again: it never reports a download of
  // nothing as complete.
  EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kFailed);
  EXPECT_EQ(job.Count("2This site cannot resume broken downloads."), 2);
  EXPECT_EQ(ServerCount("USER"), 1);
  EXPECT_EQ(ServerCount("RETR"), 0);
  EXPECT_TRUE(sink_.Notices().empty());
  EXPECT_FALSE(fs::exists(Saved()));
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

// A server that refuses for the whole connect time-out ends the attempt as an error, as for
// HTTP, so that the worker's hundred retries of one time-out each do not follow; a proxy
// that refused only its method stays a failure worth another attempt.
TEST_F(FtpClientFaults, AServerThatCannotBeReachedIsAnError) {
  FtpJob job("ftp://127.0.0.1:" + std::to_string(test::FreePort()) + "/file.bin", Path("out"));
  auto client = MakeClient();
  client->SetTimeouts(1500, 1500, 1500);
  EXPECT_EQ(test::StartDownload(client, job.connection), ClientResult::kError);
  EXPECT_TRUE(job.Logged("2Connection refused")) << testing::PrintToString(job.LogLines());
  EXPECT_FALSE(client->LoggedIn());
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

TEST_F(FtpClientFaults, ASizeThatChangedStopsAResumedTask) {
  StartServer({"--size-differs-after", "1"});
  FtpJob job(server_.Url("/file.bin"), Path("out"));
  sink_.task = job.task;
  auto client = MakeClient();
  // The first start fetches part of the file and is stopped.
  sink_.onFileInfo = [&](const FileInfoNotice&) { job.task->segments.SetEnd(0, 100000); };
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete);
  ASSERT_EQ(job.task->totalSize.load(), kFileSize);

  // A later start of the task: the server now tells another size.
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = job.task;
  connection->index = 0;
  connection->infoPending = 1;
  connection->SetAddress(server_.Url("/file.bin"));
  job.task->segments.SetEnd(0, kFileSize);
  EXPECT_EQ(test::StartDownload(MakeClient(), connection), ClientResult::kError);
  bool reported = false;
  for (const std::string& line : connection->log.Lines()) {
    reported |= line[0] == '2' &&
                line.substr(20) == "The file's length differs from the task's; cannot download.";
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(ServerCount("RETR"), 1);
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
