// ftp:// tasks through the whole engine (planner, workers, the FTP client) against a real
// pure-ftpd: the file is split like an HTTP one among 1, 5 and 32 connections, every byte
// arrives (sha256 against the source), and a stopped task resumes to the same bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/engine.h"
#include "net/ftp_client.h"
#include "net/ftp_test_support.h"
#include "net/proxy_list.h"
#include "net/speed_limiter.h"
#include "support/engine_fixture.h"
#include "support/peers.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Sha256File;

constexpr char kMail[] = "ftp-tests@localhost";

class FtpEngineTest : public test::EngineFixture<test::ConnectionLogObserver> {
 protected:
  FtpEngineTest() : EngineFixture(200, "1") {}

  void SetUp() override {
    EngineFixture::SetUp();
    settings_.SetOptionString(Option::kMaxJobs, "3");
    settings_.SetOptionString(Option::kFtpAnonymousMail, kMail);
    test::PureFtpOptions options;
    options.anonymousPassword = kMail;
    ASSERT_TRUE(server_.Start(options)) << server_.Error();
  }

  // Every connection's log, for a failure message.
  static std::string Logs(const Task& task) {
    std::string out;
    for (int i = 0; i < kMaxSegments; ++i) {
      if (!task.connections[i]) continue;
      out += "-- connection " + std::to_string(i) + "\n";
      for (const std::string& line : task.connections[i]->log.Lines()) out += line + "\n";
    }
    return out;
  }

  test::PureFtpServer server_;
};

class FtpEngineSplitTest : public FtpEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(FtpEngineSplitTest, SplitsAndDownloadsByteForByte) {
  const int connections = GetParam();
  const int64_t size = 10 * 1024 * 1024 + 4321;
  test::WriteSourceFile(server_.AnonymousRoot() / "split.bin", size, 5);
  server_.ShareFiles();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, connections);
  Make();
  auto task = Add(server_.Url("/split.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
  EXPECT_EQ(task->splitCount.load(), connections);
  EXPECT_EQ(Sha256File(downloads_ / "split.bin"),
            Sha256File(server_.AnonymousRoot() / "split.bin"));
  EXPECT_FALSE(fs::exists(downloads_ / "split.bin.ks!"));
  // Every connection that logged in did so as the anonymous user. On a slow machine (or under
  // a sanitizer) the first connections may fetch the whole file before the last ones start, so
  // not every one of them needs to log in.
  int users = 0;
  int logins = 0;
  for (const auto& [connection, lines] : observer_.logs) {
    for (const std::string& line : lines) {
      if (line.size() <= 20 || !line.substr(20).starts_with("USER ")) continue;
      ++users;
      logins += line.substr(20) == "USER anonymous" ? 1 : 0;
    }
  }
  EXPECT_EQ(logins, users);
  EXPECT_GE(logins, 1);
}

INSTANTIATE_TEST_SUITE_P(Connections, FtpEngineSplitTest, ::testing::Values(1, 5, 32));

TEST_F(FtpEngineTest, SmallFilesAndAUserWithAPassword) {
  struct Case {
    const char* name;
    int64_t size;
  };
  // (An empty file is fetched by the client alone in ftp_client_test: the scheduler does not
  // count a task of size 0 as complete.)
  const Case cases[] = {{"tiny-1.bin", 1}, {"tiny-150k.bin", 150 * 1024}};
  for (const Case& c : cases) test::WriteSourceFile(server_.UserRoot() / c.name, c.size, 9);
  server_.ShareFiles();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 5);
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = Add(server_.Url(std::string("/") + c.name, "alice:secret"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }, 30s))
        << "state " << task->state.load() << "\n"
        << Logs(*task);
    ASSERT_TRUE(Finished(*task)) << Logs(*task);
    EXPECT_EQ(Sha256File(downloads_ / c.name), Sha256File(server_.UserRoot() / c.name));
  }
}

TEST_F(FtpEngineTest, ThroughASocksEntryAnFtpAddressKeepsTheFtpClient) {
  // Entry 1 of the proxy list is a SOCKS5 proxy: only an HTTP (full-URL) proxy fetches other
  // schemes for the HTTP client, so this address is fetched over FTP through the tunnel.
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  ProxyRecord entry;
  entry.server = "127.0.0.1";
  entry.port = socks.Port();
  entry.type = kProxySocks5;
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Dir() / "home"), {entry}));
  test::WriteSourceFile(server_.AnonymousRoot() / "socks.bin", 300000, 4);
  server_.ShareFiles();
  Make();
  Task templ;
  templ.url = server_.Url("/socks.bin");
  templ.fileName = "socks.bin";
  templ.saveDir = downloads_.string();
  templ.category = -2;
  templ.splitCount = 1;
  templ.startStyle = 1;
  templ.proxy = 1;
  auto task = engine_->AddTask(templ);
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }, 60s))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
  EXPECT_EQ(Sha256File(downloads_ / "socks.bin"),
            Sha256File(server_.AnonymousRoot() / "socks.bin"));
  const std::string logs = observer_.AllLogs();
  EXPECT_NE(logs.find("USER anonymous"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("GET "), std::string::npos) << logs;
}

TEST_F(FtpEngineTest, ARedirectToAnotherServerGetsNoneOfTheTasksLogin) {
  // The task's login belongs to the web server of its address; the FTP server a redirect
  // names is another server, where the client logs in anonymously.
  test::HttpFaultServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  test::WriteSourceFile(server_.AnonymousRoot() / "moved.bin", 200000, 6);
  server_.ShareFiles();
  Make();
  const std::string target = server_.Url("/moved.bin");
  const std::string address =
      "http://alice:secret@127.0.0.1:" + std::to_string(web.Port()) + "/redirect?to=" + target;
  auto task = Add(address);
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }, 60s))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
  EXPECT_EQ(Sha256File(downloads_ / "moved.bin"),
            Sha256File(server_.AnonymousRoot() / "moved.bin"));
  const std::string logs = observer_.AllLogs();
  EXPECT_NE(logs.find("USER anonymous"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("USER alice"), std::string::npos) << logs;
  // The web server it was given for did get it.
  const std::vector<std::string> requests = web.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos)
      << requests[0];
}

TEST_F(FtpEngineTest, AStoppedTaskResumesToTheSameBytes) {
  const int64_t size = 12 * 1024 * 1024;
  test::WriteSourceFile(server_.AnonymousRoot() / "resume.bin", size, 11);
  server_.ShareFiles();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  Make();
  // Slow enough to stop in the middle.
  engine_->SetLimitMode(SpeedLimiter::kFixed);
  engine_->SetBandLimit(100 * 1024);
  auto task = Add(server_.Url("/resume.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return task->doneSize.load() > 3 * 1024 * 1024; }, 60s))
      << Logs(*task);
  engine_->StopTask(task->id);
  ASSERT_FALSE(Finished(*task));
  const int64_t savedAt0 = task->segments.Start(0);
  EXPECT_GT(savedAt0, 0) << "connection 0 kept what it had written";

  engine_->SetLimitMode(SpeedLimiter::kNoLimit);
  ASSERT_EQ(engine_->StartTask(task->id), 1);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << Logs(*task);
  EXPECT_EQ(Sha256File(downloads_ / "resume.bin"),
            Sha256File(server_.AnonymousRoot() / "resume.bin"));
  // The restart went on from the saved positions instead of fetching everything again.
  bool resumedAtSaved = false;
  const std::string rest = "REST " + std::to_string(savedAt0);
  for (const auto& [connection, lines] : observer_.logs) {
    // The first start asked for 0 in slot 0; only a resumed one asks for the saved position.
    for (const std::string& line : lines)
      resumedAtSaved |= line.size() > 20 && line.substr(20) == rest;
  }
  EXPECT_TRUE(resumedAtSaved) << rest;
}

TEST_F(FtpEngineTest, AMissingFileFailsTheTaskAndItsNameIsNeverCut) {
  server_.ShareFiles();
  settings_.SetOptionString(Option::kMaxRetries, "2");
  Make();
  // "Error Stop" on: the first 550 ends the task; off: the retries run out, each asking for
  // the same name.
  for (const int errorStop : {1, 0}) {
    SCOPED_TRACE(errorStop);
    settings_.SetOptionNumber(Option::kErrorStop, errorStop);
    observer_.logs.clear();
    auto task = Add(server_.Url(errorStop ? "/nope.bin" : "/nope2.bin"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return task->state == kStateFailed; }, 60s))
        << "state " << task->state.load() << "\n"
        << Logs(*task);
    EXPECT_FALSE(Finished(*task));
    // Every query names the file, with or without its leading "/", and the failure says why.
    const std::string file = errorStop ? "nope.bin" : "nope2.bin";
    int said = 0;
    int sizes = 0;
    for (const auto& [connection, lines] : observer_.logs) {
      for (const std::string& line : lines) {
        if (line.size() <= 20) continue;
        const std::string text = line.substr(20);
        said += text == kFtpLogNoSuchFile ? 1 : 0;
        for (const char* verb : {"MDTM ", "SIZE ", "RETR "}) {
          if (text.rfind(verb, 0) != 0) continue;
          sizes += text.rfind("SIZE ", 0) == 0 ? 1 : 0;
          const std::string name = text.substr(5);
          EXPECT_TRUE(name == "/" + file || name == file) << text;
        }
      }
    }
    EXPECT_EQ(said, errorStop ? 1 : 3) << Logs(*task);
    EXPECT_EQ(sizes, errorStop ? 1 : 3);
  }
}

// A server without REST and SIZE, through the whole engine: the task asks for 4 connections
// but is one stream of unknown length, which starts over after a dropped transfer and
// completes with the server's 226.
TEST_F(FtpEngineTest, AServerWithoutRestOrSizeCompletesAsOneStream) {
  const fs::path root = Dir() / "fault-root";
  fs::create_directories(root);
  const int64_t size = 3 * 1024 * 1024 + 17;
  test::WriteSourceFile(root / "whole.bin", size, 11);
  test::FtpFaultServer fault;
  ASSERT_TRUE(
      fault.Start(root, {"--rest", "refuse", "--size", "refuse", "--drop-after", "1000000"}))
      << fault.Error();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  Make();
  auto task = Add(fault.Url("/whole.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
  EXPECT_EQ(Sha256File(downloads_ / "whole.bin"), Sha256File(root / "whole.bin"));
  EXPECT_EQ(task->splitCount.load(), 1);
  const std::string log = fault.Log();
  EXPECT_NE(log.find("DATA /whole.bin from=0 sent=1000000 dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("DATA /whole.bin from=0 sent=" + std::to_string(size) + " complete"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kestrix
