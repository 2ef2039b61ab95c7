// A file that changes on its server while a task fetches it: the task keeps the validators of
// the first answer (ETag, Last-Modified and size; MDTM and SIZE over FTP), holds every later
// answer against them, and starts over from zero when they differ, so that the finished file
// is one version, never the front of one and the back of another.

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_validators.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "net/ftp_test_support.h"
#include "net/speed_limiter.h"
#include "support/engine_fixture.h"
#include "support/peers.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRestartLine[] = "The file changed on the server (";

class FileVersionTest : public test::EngineFixture<test::ConnectionLogObserver> {
 protected:
  FileVersionTest() : EngineFixture(200, "1") {}

  bool Done(const Task& task) const { return Finished(task) || task.state == kStateFailed; }

  // Two versions of one file of the same size: only the bytes say which one arrived.
  static std::string Version(char which, std::size_t size) {
    std::string bytes = test::HttpFaultServer::Generated(0, static_cast<int64_t>(size));
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = which;
    return bytes;
  }

  // A server whose first answer of /obj.bin is the first version (its ETag "v1", sent at
  // `rateKb` KiB a second) and every later one the second ("v2").
  void ServeTwoVersions(test::HttpFaultServer& server, std::size_t size, int rateKb) {
    const std::string script =
        R"({"/obj.bin": [{"file": "v1.bin", "rate": ")" + std::to_string(rateKb) +
        R"(", "header": ["ETag: \"v1\""]}, {"file": "v2.bin", "header": ["ETag: \"v2\""]}]})";
    ASSERT_TRUE(server.Start(script)) << server.Error();
    test::WriteFile(server.Root() / "v1.bin", Version('1', size));
    test::WriteFile(server.Root() / "v2.bin", Version('2', size));
  }
};

// The server's second answer brings the other version as the rest of the file (it ignores
// If-Range): the resume sees other validators, logs so and fetches the whole file again.
TEST_F(FileVersionTest, AnotherVersionOnResumeStartsOverFromZero) {
  struct Case {
    const char* name;
    const char* first;    // the validator lines of the first version
    const char* second;   // ... and of the second
    const char* ifRange;  // what the resume must send as If-Range
    const char* change;   // what the log says changed
  };
  const Case cases[] = {
      {"ETag only", "ETag: \\\"v1\\\"", "ETag: \\\"v2\\\"", "If-Range: \"v1\"", "ETag \"v1\""},
      {"Last-Modified only", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT",
       "Last-Modified: Wed, 02 Dec 2026 11:00:00 GMT", "If-Range: Tue, 01 Dec 2026 10:00:00 GMT",
       "Last-Modified Tue"},
  };
  const std::size_t size = 300000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string(R"({"/obj.bin": [)") +
                               R"({"file": "v1.bin", "drop": "64", "header": [")" + c.first +
                               R"("]}, {"file": "v2.bin", "header": [")" + c.second + R"("]}]})";
    test::HttpFaultServer server;
    ASSERT_TRUE(server.Start(script)) << server.Error();
    test::WriteFile(server.Root() / "v1.bin", Version('1', size));
    test::WriteFile(server.Root() / "v2.bin", Version('2', size));
    Make();
    auto task = Add(server.Url("/obj.bin"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Done(*task); }, 60s)) << observer_.AllLogs();
    ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
    EXPECT_TRUE(test::ReadFile(downloads_ / "obj.bin") == Version('2', size))
        << "the file is not the second version alone";
    EXPECT_NE(observer_.AllLogs().find(std::string(kRestartLine) + c.change), std::string::npos)
        << observer_.AllLogs();
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].find(c.ifRange), std::string::npos) << requests[1];
    EXPECT_EQ(requests[2].find("Range:"), std::string::npos) << requests[2];
    // The task keeps the version it finished with.
    EXPECT_EQ(ReadValidators(task->extras).etag.empty(), std::string(c.name) != "ETag only");
    engine_.reset();
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
  }
}

// The other connections get the second version while the first one still fetches the first:
// they end without writing a byte, and the first connection's answer, which runs to the end of
// the file, brings the rest of the first version.
TEST_F(FileVersionTest, ConnectionsThatMeetAnotherVersionNeverWriteIntoTheFile) {
  const std::size_t size = 4 * 1024 * 1024;
  test::HttpFaultServer server;
  ServeTwoVersions(server, size, 512);
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  Make();
  auto task = Add(server.Url("/obj.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Done(*task); }, 120s)) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(downloads_ / "obj.bin") == Version('1', size))
      << "the file is not the first version alone\n"
      << observer_.AllLogs();
  EXPECT_EQ(ReadValidators(task->extras).etag, "\"v1\"");
  EXPECT_NE(observer_.AllLogs().find(std::string(kRestartLine) + "ETag \"v1\" -> \"v2\""),
            std::string::npos)
      << observer_.AllLogs();
}

// The validators are saved with the task: a program started anew checks the resume against
// them too.
TEST_F(FileVersionTest, KeptValidatorsOutliveARestartOfTheProgram) {
  const std::size_t size = 2 * 1024 * 1024;
  test::HttpFaultServer server;
  ServeTwoVersions(server, size, 256);
  Make();
  auto task = Add(server.Url("/obj.bin"));
  ASSERT_TRUE(task);
  const int32_t id = task->id;
  ASSERT_TRUE(RunUntil([&] { return task->doneSize.load() > 256 * 1024; }, 60s))
      << observer_.AllLogs();
  engine_->StopTask(id);
  ASSERT_FALSE(Finished(*task));
  task.reset();
  engine_.reset();

  Make();
  task = engine_->FindTask(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(ReadValidators(task->extras).etag, "\"v1\"");
  EXPECT_GT(task->segments.Start(0), 0);
  ASSERT_EQ(engine_->StartTask(id), 1);
  ASSERT_TRUE(RunUntil([&] { return Done(*task); }, 60s)) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(downloads_ / "obj.bin") == Version('2', size));
  EXPECT_NE(observer_.AllLogs().find(kRestartLine), std::string::npos) << observer_.AllLogs();
}

// FTP: the same size, another MDTM after a stop and a new start of the program. The time the
// finished file gets is the new version's.
TEST_F(FileVersionTest, FtpFileWithAnotherTimeStartsOverFromZero) {
  test::PureFtpServer ftp;
  test::PureFtpOptions options;
  options.anonymousPassword = "ftp-tests@localhost";
  settings_.SetOptionString(Option::kFtpAnonymousMail, options.anonymousPassword);
  ASSERT_TRUE(ftp.Start(options)) << ftp.Error();
  const int64_t size = 4 * 1024 * 1024;
  const fs::path source = ftp.AnonymousRoot() / "moving.bin";
  test::WriteSourceFile(source, size, 21);
  const utimbuf before{1700000000, 1700000000};
  ASSERT_EQ(utime(source.c_str(), &before), 0);
  ftp.ShareFiles();
  Make();
  engine_->SetLimitMode(SpeedLimiter::kFixed);
  engine_->SetBandLimit(200 * 1024);
  auto task = Add(ftp.Url("/moving.bin"));
  ASSERT_TRUE(task);
  const int32_t id = task->id;
  ASSERT_TRUE(RunUntil([&] { return task->doneSize.load() > 512 * 1024; }, 60s))
      << observer_.AllLogs();
  engine_->StopTask(id);
  engine_->SetLimitMode(SpeedLimiter::kNoLimit);
  EXPECT_EQ(ReadValidators(task->extras).mdtm, "20231114221320");
  task.reset();
  engine_.reset();

  // Another version of the same size.
  test::WriteSourceFile(source, size, 22);
  const utimbuf after{1750000000, 1750000000};
  ASSERT_EQ(utime(source.c_str(), &after), 0);
  ftp.ShareFiles();

  Make();
  task = engine_->FindTask(id);
  ASSERT_TRUE(task);
  ASSERT_EQ(engine_->StartTask(id), 1);
  ASSERT_TRUE(RunUntil([&] { return Done(*task); }, 60s)) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_EQ(test::Sha256File(downloads_ / "moving.bin"), test::Sha256File(source));
  EXPECT_NE(
      observer_.AllLogs().find(std::string(kRestartLine) + "MDTM 20231114221320 -> 20250615150640"),
      std::string::npos)
      << observer_.AllLogs();
  EXPECT_EQ(task->remoteFileTime.load(), 1750000000);
}

}  // namespace
}  // namespace kestrix
