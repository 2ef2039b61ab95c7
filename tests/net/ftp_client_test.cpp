// The FTP client against a real pure-ftpd on 127.0.0.1: every file arrives byte for byte
// (sha256 against the source), in passive and active mode, as the anonymous user and as a user
// with a password, directly and through a SOCKS5 proxy; a client keeps its login between
// segments; a stopped transfer resumes exactly where the disk left off.

#include "net/ftp_client.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "net/ftp_test_support.h"
#include "net/speed_limiter.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::FtpJob;
using test::RecordingSink;
using test::Sha256File;

constexpr char kMail[] = "kestrix@localhost";
// A fixed modification time of the source files: 2021-03-04 05:06:07 UTC.
constexpr int64_t kSourceTime = 1614834367;

struct SourceFile {
  const char* name;     // name on the server
  const char* urlPath;  // as written in the address
  int64_t size;
};

const SourceFile kFiles[] = {
    {"empty.bin", "/empty.bin", 0},
    {"one.bin", "/one.bin", 1},
    {"f150k.bin", "/f150k.bin", 150 * 1024},
    {"f10m.bin", "/f10m.bin", 10 * 1024 * 1024},
    {"f300m.bin", "/f300m.bin", 300LL * 1024 * 1024},
    {"with space.bin", "/with%20space.bin", 70000},
    {"数据-ü.bin", "/%E6%95%B0%E6%8D%AE-%C3%BC.bin", 33333},
};

// One pure-ftpd for the whole suite: the 300 MB file is made once.
class FtpClientPureFtpd : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::PureFtpServer();
    test::PureFtpOptions options;
    options.anonymousPassword = kMail;
    startError_.clear();
    if (!server_->Start(options)) {
      startError_ = server_->Error();
      return;
    }
    uint32_t seed = 1;
    for (const SourceFile& f : kFiles) {
      const fs::path path = server_->AnonymousRoot() / f.name;
      test::WriteSourceFile(path, f.size, seed++);
      utimbuf times{static_cast<time_t>(kSourceTime), static_cast<time_t>(kSourceTime)};
      utime(path.c_str(), &times);
      // The user with a password sees the same files.
      fs::create_hard_link(path, server_->UserRoot() / f.name);
    }
    server_->ShareFiles();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    test::Sandbox::SetUp();
    ASSERT_TRUE(startError_.empty()) << startError_;
  }

  static fs::path Source(const SourceFile& f) { return server_->AnonymousRoot() / f.name; }

  // A client as the worker configures it, anonymous unless a login is given.
  std::unique_ptr<FtpClient> MakeClient(RecordingSink& sink, const std::string& user = {},
                                        const std::string& password = {}) {
    auto client = std::make_unique<FtpClient>();
    client->SetEventSink(&sink);
    client->SetTimeouts(15000, 15000, 10000);
    client->SetAnonymousMail(kMail);
    client->SetFtpLogin(user, password);
    return client;
  }

  static test::PureFtpServer* server_;
  static std::string startError_;
};

test::PureFtpServer* FtpClientPureFtpd::server_ = nullptr;
std::string FtpClientPureFtpd::startError_;

TEST_F(FtpClientPureFtpd, EveryFileArrivesIntactInPassiveAndActiveMode) {
  for (bool active : {false, true}) {
    for (const SourceFile& f : kFiles) {
      // The large file once is enough; active mode runs the rest.
      if (active && f.size > 20 * 1024 * 1024) continue;
      SCOPED_TRACE(std::string(f.name) + (active ? " active" : " passive"));
      const fs::path folder = Path(active ? "active" : "passive");
      FtpJob job(server_->Url(f.urlPath), folder);
      RecordingSink sink;
      sink.task = job.task;
      auto client = MakeClient(sink);
      client->SetActiveMode(active);
      ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
          << testing::PrintToString(job.LogLines());

      const fs::path saved = folder / (std::string(f.name) + ".ks!");
      EXPECT_EQ(Sha256File(saved), Sha256File(Source(f)));
      EXPECT_EQ(job.task->fileName.str(), f.name);
      EXPECT_EQ(job.task->totalSize.load(), f.size);
      EXPECT_EQ(job.task->segments.Start(0), f.size);
      EXPECT_EQ(job.task->remoteFileTime.load(), kSourceTime);
      EXPECT_EQ(job.connection->infoPending.load(), 0);
      ASSERT_EQ(sink.Notices().size(), 1u);
      const FileInfoNotice notice = sink.Notices()[0];
      EXPECT_EQ(notice.size, f.size);
      EXPECT_EQ(notice.name, f.name);
      EXPECT_EQ(notice.resume, 0);
      EXPECT_EQ(notice.from, 0);
      EXPECT_EQ(notice.extra, active ? 1 : 0);
      EXPECT_EQ(notice.address, server_->Url(f.urlPath));
      EXPECT_TRUE(job.Logged("1USER anonymous"));
      EXPECT_TRUE(job.Logged("1PASS ******"));
      EXPECT_TRUE(job.Logged("0Login Successful"));
      EXPECT_TRUE(job.Logged("0This site can resume broken downloads."));
      EXPECT_TRUE(job.Logged("1REST 100"));
      EXPECT_TRUE(job.Logged("1REST 0"));
      EXPECT_TRUE(job.Logged("1TYPE I"));
      EXPECT_TRUE(job.Logged(std::string("1SIZE /") + f.name));
      EXPECT_TRUE(job.Logged(std::string("1RETR /") + f.name)) << "the path goes out decoded";
      EXPECT_EQ(job.Count(active ? "1PORT 127,0,0,1," : "1PASV"), 1);
      EXPECT_TRUE(job.Logged("0" + FtpStartPositionText(0, f.size)));
      for (const std::string& line : job.Texts()) {
        EXPECT_EQ(line.find(kMail), std::string::npos) << "the password reached the log";
      }
    }
  }
}

TEST_F(FtpClientPureFtpd, AFileOfTheSameNameGetsANumberedName) {
  const SourceFile& f = kFiles[2];
  test::WriteFile(Path(f.name), "already here");
  FtpJob job(server_->Url(f.urlPath), Dir());
  RecordingSink sink;
  sink.task = job.task;
  ASSERT_EQ(test::StartDownload(MakeClient(sink), job.connection), ClientResult::kComplete);
  EXPECT_EQ(job.task->fileName.str(), "f150k(0).bin");
  EXPECT_EQ(Sha256File(Path("f150k(0).bin.ks!")), Sha256File(Source(f)));
  EXPECT_EQ(test::ReadFile(Path(f.name)), "already here");
}

struct LoginCase {
  const char* name;
  bool taskLogin;        // the task carries the login
  std::string url;       // credentials in the address ("" none)
  std::string password;  // the task's password
  ClientResult result;
  const char* error;  // log line of kind 2, or ""
};

TEST_F(FtpClientPureFtpd, UserWithPassword) {
  const LoginCase cases[] = {
      {"task login", true, "", "secret", ClientResult::kComplete, ""},
      {"login in the address", false, "alice:secret", "", ClientResult::kComplete, ""},
      {"task login wins over the address", true, "alice:wrong", "secret", ClientResult::kComplete,
       ""},
      {"wrong password", true, "", "wrong", ClientResult::kError,
       "The username and/or the password are incorrect"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = Path(c.name);
    FtpJob job(server_->Url("/f150k.bin", c.url), folder);
    if (c.taskLogin) {
      job.task->login = 1;
      job.task->userName = "alice";
      job.task->password = c.password;
    }
    RecordingSink sink;
    sink.task = job.task;
    EXPECT_EQ(test::StartDownload(MakeClient(sink), job.connection), c.result);
    EXPECT_TRUE(job.Logged("1USER alice"));
    if (c.result == ClientResult::kComplete) {
      EXPECT_EQ(Sha256File(folder / "f150k.bin.ks!"),
                Sha256File(server_->UserRoot() / "f150k.bin"));
    } else {
      EXPECT_TRUE(job.Logged(std::string("2") + c.error));
      EXPECT_FALSE(fs::exists(folder / "f150k.bin.ks!"));
    }
  }
}

TEST_F(FtpClientPureFtpd, ASecondSegmentOnTheSameClientNeedsNoSecondLogin) {
  const SourceFile& f = kFiles[3];
  const int64_t half = f.size / 2 + 12345;
  FtpJob job(server_->Url(f.urlPath), Dir());
  RecordingSink sink;
  sink.task = job.task;
  // The planner's answer to the file information: this connection takes the first part.
  sink.onFileInfo = [&](const FileInfoNotice&) { job.task->segments.SetEnd(0, half); };
  auto client = MakeClient(sink);
  // Of what an attempt opens only the control connection outlives it: the data connection
  // and the data file are closed whichever way the attempt ends.
  const auto before = test::OpenDescriptorCount();
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete);
  EXPECT_EQ(job.task->segments.Start(0), half);
  EXPECT_EQ(test::OpenDescriptorCount(), before + 1);
  const std::size_t firstPart = job.LogLines().size();

  // The planner hands the same connection the rest of the file.
  job.task->segments.SetStart(0, half);
  job.task->segments.SetLive(0, half);
  job.task->segments.SetEnd(0, f.size);
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Path(std::string(f.name) + ".ks!")), Sha256File(Source(f)));
  EXPECT_EQ(test::OpenDescriptorCount(), before + 1);

  std::vector<std::string> second;
  const auto texts = job.Texts();
  second.assign(texts.begin() + static_cast<std::ptrdiff_t>(firstPart), texts.end());
  std::vector<std::string> commands;
  for (const std::string& t : second) {
    // Commands of the control connection (the connector logs its connects as well).
    if (t[0] == '1' && t.rfind("1Connecting", 0) != 0) commands.push_back(t.substr(1));
  }
  const std::vector<std::string> expected = {"TYPE I", "PASV", "REST " + std::to_string(half),
                                             std::string("RETR /") + f.name};
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(job.Count("1USER"), 1);
}

TEST_F(FtpClientPureFtpd, AStoppedTransferResumesByteExact) {
  const SourceFile& f = kFiles[3];
  FtpJob job(server_->Url(f.urlPath), Dir());
  RecordingSink sink;
  sink.task = job.task;
  auto client = MakeClient(sink);
  SpeedLimiter limiter;
  limiter.SetMode(SpeedLimiter::kFixed);
  limiter.SetLimit(200 * 1024);
  client->SetSpeedLimiter(&limiter);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      limiter.Tick();
      if (job.task->segments.Live(0) > 3 * 1024 * 1024 && job.connection->stopRequest.load() == 0) {
        job.connection->stopRequest = 1;
        job.connection->wakeEvent.Signal();
      }
    }
  });
  const ClientResult first = test::StartDownload(client, job.connection);
  done = true;
  ticker.join();
  ASSERT_EQ(first, ClientResult::kStopped);
  const int64_t saved = job.task->segments.Start(0);
  EXPECT_GT(saved, 3 * 1024 * 1024);
  EXPECT_LT(saved, f.size);
  EXPECT_EQ(job.task->segments.Live(0), saved) << "everything received is on disk";
  EXPECT_FALSE(client->LoggedIn()) << "a stop closes the control connection";

  // A new start of the task: connection 0 again, the size known, the position saved.
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = job.task;
  connection->index = 0;
  connection->infoPending = 1;
  connection->SetAddress(job.task->url.str());
  RecordingSink sink2;
  sink2.task = job.task;
  auto resumed = MakeClient(sink2);
  ASSERT_EQ(test::StartDownload(resumed, connection), ClientResult::kComplete)
      << testing::PrintToString(connection->log.Lines());
  EXPECT_EQ(Sha256File(Path(std::string(f.name) + ".ks!")), Sha256File(Source(f)));
  ASSERT_EQ(sink2.Notices().size(), 1u);
  EXPECT_EQ(sink2.Notices()[0].resume, 1);
  EXPECT_EQ(sink2.Notices()[0].from, saved);
  EXPECT_EQ(sink2.Notices()[0].to, f.size);
  bool restAtSaved = false;
  for (const std::string& line : connection->log.Lines()) {
    restAtSaved |= line.size() > 20 && line.substr(20) == "REST " + std::to_string(saved);
  }
  EXPECT_TRUE(restAtSaved);
}

TEST_F(FtpClientPureFtpd, ThroughASocks5ProxyForBothConnections) {
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  const SourceFile& f = kFiles[3];
  FtpJob job(server_->Url(f.urlPath), Dir());
  RecordingSink sink;
  sink.task = job.task;
  auto client = MakeClient(sink);
  client->SetProxy("127.0.0.1", socks.Port(), true, false, "", "", 5);
  // Active mode cannot work through a proxy: the client stays passive.
  client->SetActiveMode(true);
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  EXPECT_EQ(Sha256File(Path(std::string(f.name) + ".ks!")), Sha256File(Source(f)));
  EXPECT_EQ(job.Count("1Connecting to proxy 127.0.0.1:" + std::to_string(socks.Port())), 2);
  EXPECT_EQ(job.Count("1PASV"), 1);
  EXPECT_EQ(job.Count("1PORT"), 0);
}

}  // namespace
}  // namespace kestrix
