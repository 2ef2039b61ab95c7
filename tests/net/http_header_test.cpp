// The HTTP client against answers with long or hostile headers, from
// tests/servers/http_fault_server.py, which keeps every request as it arrived: the long lines
// real servers send (presigned addresses, big cookies, long file names) are taken; a header past
// its bounds ends the download at once, naming the bound; the control bytes of a Location reach
// the wire only percent-encoded, and a Location with a NUL is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "net/http_client.h"
#include "net/http_response.h"
#include "support/connection_start.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// What the planner does with the file information of a one-connection download.
class OneSegmentSink : public TaskEventSink {
 public:
  // Only SendFileInfo acts: it takes the announced size and name and makes segment 0 cover bytes 0
  // to the full size; log and restart notices are dropped.
  explicit OneSegmentSink(Task& task) : task_(task) {}
  void PostLogLine(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendLogLine(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendRestart(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendFileInfo(const FileInfoNotice& notice) override {
    task_.totalSize = notice.size;
    task_.fileName = notice.name;
    task_.segments.SetCount(1);
    task_.segments.SetStart(0, 0);
    task_.segments.SetEnd(0, notice.size);
    task_.segments.SetLive(0, 0);
  }

 private:
  Task& task_;
};

// How one download attempt of a fresh task ended.
struct Attempt {
  // Stays kStarting until StartDownload returns a result.
  ClientResult result = ClientResult::kStarting;
  std::vector<std::string> log;  // kind character + text
  std::string fileName;
  std::string data;  // the data file
};

// Every byte but letters, digits, "/" and "." as "%XX", for a query value the server decodes.
std::string QueryValue(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    // The cast keeps bytes of 0x80 and up positive, so c >> 4 and c & 15 both index kHex within 0
    // to 15.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class HttpHeaderTest : public test::Sandbox {
 protected:
  // One fault server serves the suite; its script gives /longname a 3000-byte body whose
  // Content-Disposition names a 4984-byte file.
  static void SetUpTestSuite() {
    const std::string longName = std::string(4980, 'n') + ".bin";
    fault_ = std::make_unique<test::HttpFaultServer>();
    ASSERT_TRUE(fault_->Start(R"({
      "/longname": [{"gen": 3000, "disposition": "attachment; filename=\")" +
                              longName + R"(\""}]
    })"))
        << fault_->Error();
  }
  static void TearDownTestSuite() { fault_.reset(); }

  void SetUp() override {
    test::Sandbox::SetUp();
    // Clearing the log before each test lets Requests() return only this test's requests.
    fault_->ClearLog();
  }

  // Sets up a task and connection as the planner leaves them before the first reply, with the file
  // information still pending, runs one attempt and collects its log, chosen file name and data
  // file.
  Attempt Download(const std::string& path) {
    auto task = std::make_shared<Task>();
    task->id = 5;
    task->saveDir = Dir().string();
    task->segments.SetCount(1);
    task->state = kStateDownloading;
    auto connection = std::make_shared<ConnectionRecord>();
    connection->task = task;
    connection->taskId = task->id;
    connection->infoPending = 1;
    connection->running = 1;
    connection->SetAddress(fault_->Url(path));
    task->connections[0] = connection;
    OneSegmentSink sink(*task);
    HttpClient client;
    client.SetEventSink(&sink);
    client.SetTimeouts(10000, 10000, 5000);

    Attempt attempt;
    attempt.result = test::StartDownload(client, connection);
    for (const std::string& line : connection->log.Lines()) {
      // Log lines of 20 bytes or more keep their kind character and the text from byte 20 on; Has
      // matches exactly this form, e.g. "2" followed by the refusal text.
      attempt.log.push_back(line.size() >= 20 ? line.substr(0, 1) + line.substr(20) : line);
    }
    attempt.fileName = task->fileName.str();
    // The data file is the chosen name with ".ks!" appended, in the sandbox directory.
    attempt.data = test::ReadFile(Dir() / (attempt.fileName + ".ks!"));
    task->connections[0].reset();
    return attempt;
  }

  static bool Has(const Attempt& attempt, const std::string& line) {
    return std::find(attempt.log.begin(), attempt.log.end(), line) != attempt.log.end();
  }

  static std::unique_ptr<test::HttpFaultServer> fault_;
};

std::unique_ptr<test::HttpFaultServer> HttpHeaderTest::fault_;

std::string Printable(const std::vector<std::string>& lines) {
  std::string out;
  // Each line is cut to 200 bytes so a logged long header does not flood the failure output.
  for (const std::string& line : lines) out += line.substr(0, 200) + "\n";
  return out;
}

TEST_F(HttpHeaderTest, LongLinesOfRealServersAreTaken) {
  struct Case {
    const char* name;
    std::string path;
    int requests;
    std::string fileName;  // empty: any
  };
  const std::string longTarget = "/gen/3000?sig=" + std::string(3000, 's');
  // longheader=65534 is taken here while 65535 fails in the next test, so the line bound lies
  // between them; the redirect case must make two requests.
  const std::vector<Case> cases = {
      {"a header line of 1,100 bytes", "/gen/3000?longheader=1100", 1, ""},
      // The announced name, shortened before its extension to what a file name may hold.
      {"a 5,000-byte Content-Disposition", "/longname", 1,
       std::string(kMaxSafeFileNameBytes - 4, 'n') + ".bin"},
      {"an 8 KiB cookie", "/gen/3000?setcookie=" + std::string(8192, 'c'), 1, ""},
      {"a header line of exactly 64 KiB", "/gen/3000?longheader=65534", 1, ""},
      {"a header of 900 KiB", "/gen/3000?padheader=921600", 1, ""},
      {"a 3 KB Location", "/redirect?to=" + QueryValue(longTarget), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault_->ClearLog();
    const Attempt attempt = Download(c.path);
    ASSERT_EQ(attempt.result, ClientResult::kComplete) << Printable(attempt.log);
    EXPECT_TRUE(attempt.data == test::HttpFaultServer::Generated(0, 3000));
    const std::vector<std::string> requests = fault_->Requests();
    // A redirect makes two requests, and the second must carry the 3000-byte target unchanged.
    ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
    if (c.requests == 2) {
      EXPECT_TRUE(requests[1].starts_with("GET " + longTarget + " HTTP/1.1\r\n"));
    }
    if (!c.fileName.empty()) {
      EXPECT_EQ(attempt.fileName, c.fileName);
    }
  }
}

TEST_F(HttpHeaderTest, AHeaderPastItsBoundsEndsTheDownloadAtOnceNamingTheBound) {
  struct Case {
    const char* name;
    std::string path;
    HeaderLimit limit;
  };
  // padheader=20020 with padline=20 makes 20020 / 20 = 1001 lines, one past the line-count bound.
  const std::vector<Case> cases = {
      {"one byte over 64 KiB", "/gen/3000?longheader=65535", HeaderLimit::kLine},
      {"a header line of 70 KiB", "/gen/3000?longheader=71680", HeaderLimit::kLine},
      {"a header of 2 MiB", "/gen/3000?padheader=2097152", HeaderLimit::kSize},
      {"1,001 header lines", "/gen/3000?padheader=20020&padline=20", HeaderLimit::kLineCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault_->ClearLog();
    const Attempt attempt = Download(c.path);
    // An error, which the worker does not retry: the same request brings the same header.
    EXPECT_EQ(attempt.result, ClientResult::kError);
    // The kind character "2" followed by the bound's text must appear, with one request and an
    // empty data file.
    EXPECT_TRUE(Has(attempt, "2" + HeaderLimitText(c.limit))) << Printable(attempt.log);
    EXPECT_EQ(fault_->Requests().size(), 1u);
    EXPECT_EQ(attempt.data, "");
  }
  EXPECT_EQ(HeaderLimitText(HeaderLimit::kLine),
            "Reading the reply failed. A header line of the answer is longer than the limit of 64 KiB.");
  EXPECT_EQ(HeaderLimitText(HeaderLimit::kSize),
            "Reading the reply failed. The answer's header is larger than the limit of 1 MiB.");
  EXPECT_EQ(HeaderLimitText(HeaderLimit::kLineCount),
            "Reading the reply failed. The answer's header has more than the limit of 1000 lines.");
}

TEST_F(HttpHeaderTest, ControlBytesOfALocationArePercentEncodedOnTheWire) {
  struct Case {
    std::string location;
    std::string target;  // of the request that follows the redirect
  };
  // The relative "gen/3000..." resolves against /redirect to "/gen/3000..."; each control byte
  // arrives as uppercase %XX.
  const std::vector<Case> cases = {
      {"/gen/3000?x=1\rX-Injected: yes", "/gen/3000?x=1%0DX-Injected:%20yes"},
      {"/gen/3000?a\tb\x01\x1f\x7f", "/gen/3000?a%09b%01%1F%7F"},
      {"gen/3000?q=\r\rz", "/gen/3000?q=%0D%0Dz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QueryValue(c.location));
    fault_->ClearLog();
    const Attempt attempt = Download("/redirect?to=" + QueryValue(c.location));
    ASSERT_EQ(attempt.result, ClientResult::kComplete) << Printable(attempt.log);
    const std::vector<std::string> requests = fault_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("GET " + c.target + " HTTP/1.1\r\n"))
        << QueryValue(requests[1]);
    // Every CR of the request ends a line.
    for (std::size_t at = requests[1].find('\r'); at != std::string::npos;
         at = requests[1].find('\r', at + 1)) {
      EXPECT_EQ(requests[1][at + 1], '\n') << QueryValue(requests[1]);
    }
    EXPECT_TRUE(attempt.data == test::HttpFaultServer::Generated(0, 3000));
  }
}

TEST_F(HttpHeaderTest, ALocationWithANulIsRefused) {
  struct Case {
    std::string location;
    const char* refusal;
  };
  // The explicit lengths keep the embedded NUL, which a string built from the literal alone would
  // cut off; a CR in an ftp Location is refused rather than encoded.
  const std::vector<Case> cases = {
      {std::string("/gen/3000\0.exe", 14), kRedirectNulRefused},
      {std::string("/gen/3000?x=\0", 13), kRedirectNulRefused},
      {"ftp://127.0.0.1/x\rDELE y", kRedirectControlRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QueryValue(c.location));
    fault_->ClearLog();
    const Attempt attempt = Download("/redirect?to=" + QueryValue(c.location));
    EXPECT_EQ(attempt.result, ClientResult::kError);
    EXPECT_TRUE(Has(attempt, std::string("2") + c.refusal)) << Printable(attempt.log);
    // A refused Location must not be followed, so only the first request is logged.
    EXPECT_EQ(fault_->Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace kestrix
