#include "core/connection_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection_record.h"

namespace kestrix {
namespace {

// The reason a user is shown: a refusing status says more than the client's comment on it, a
// summary says least, and the newest failure of another kind replaces what came before.
TEST(FailureRecord, ReasonInTheUsersWords) {
  struct Step {
    const char* statusLine;  // null: an error line instead
    const char* error;
    bool summary;
    const char* reason;
  };
  const std::vector<Step> steps = {
      {nullptr, "Download failed.", true, "Download failed."},
      {"HTTP/1.1 404 Not Found", nullptr, false, "HTTP 404 Not Found"},
      {nullptr, "HTTP error!", false, "HTTP 404 Not Found"},
      {nullptr, "Download failed.", true, "HTTP 404 Not Found"},
      {nullptr, "Connection refused", false, "Connection refused"},
      {"HTTP/1.0 503 Service Unavailable\r\n", nullptr, false, "HTTP 503 Service Unavailable"},
      {nullptr, "HTTP error!", false, "HTTP 503 Service Unavailable"},
      {"HTTP/1.1 200 OK", nullptr, false, "HTTP 503 Service Unavailable"},
      {nullptr, "Certificate not trusted: self-signed for host h", false,
       "Certificate not trusted: self-signed for host h"},
  };
  FailureRecord record;
  EXPECT_EQ(record.Get().reason, "");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.statusLine ? step.statusLine : step.error);
    if (step.statusLine) {
      record.NoteStatusLine(step.statusLine, HttpStatusCode(step.statusLine));
    } else {
      record.NoteError(step.error, step.summary);
    }
    EXPECT_EQ(record.Get().reason, step.reason);
  }
  EXPECT_EQ(StatusLineReason("HTTP/1.1 404 Not Found"), "HTTP 404 Not Found");
  EXPECT_EQ(StatusLineReason("HTTP/2 410 Gone\r\n"), "HTTP 410 Gone");
}

// A summary never hides a client's error; any error drops the certificate of the one before.
TEST(FailureRecord, KeepsTheLastErrorThatSaysMost) {
  struct Step {
    const char* text;
    bool summary;
    const char* kept;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"Download failed.", true, "Download failed.", true},  // nothing better yet
      {"HTTP error!", false, "HTTP error!", true},
      {"Download error.", true, "HTTP error!", false},
      {"Connect error!\r\n", false, "Connect error!", true},
  };
  FailureRecord record;
  uint64_t changes = record.Get().errorChanges;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    record.NoteError(step.text, step.summary);
    const ConnectionFailure f = record.Get();
    EXPECT_EQ(f.error, step.kept);
    EXPECT_EQ(f.errorChanges != changes, step.changed);
    changes = f.errorChanges;
  }

  record.NoteUntrustedCertificate({"h.test", "AB:CD", "Test CA"});
  EXPECT_NE(record.Get().errorChanges, changes) << "news for a reader of the error alone";
  record.NoteError("Download error.", true);
  ASSERT_TRUE(record.Get().certificate.has_value()) << "a summary keeps it";
  EXPECT_EQ(record.Get().certificate->fingerprint, "AB:CD");
  record.NoteError("Certificate of host h.test is not the one the user trusted");
  EXPECT_FALSE(record.Get().certificate.has_value());
}

TEST(FailureRecord, StatusLinesAndResults) {
  FailureRecord record;
  EXPECT_EQ(record.Get().statusChanges, 0u);
  record.NoteStatusLine("HTTP/1.1 404 Not Found\r\n", 404);
  EXPECT_FALSE(record.Get().result.has_value());
  record.NoteResult(ClientResult::kError);
  ConnectionFailure f = record.Get();
  EXPECT_EQ(f.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(f.httpStatus, 404);
  EXPECT_EQ(f.result, ClientResult::kError);
  EXPECT_EQ(f.statusChanges, 1u);
  // The same line again is still news: a second attempt got the same answer.
  record.NoteStatusLine("HTTP/1.1 404 Not Found", 404);
  EXPECT_EQ(record.Get().statusChanges, 2u);
}

TEST(FailureRecord, HttpStatusCode) {
  const struct {
    const char* line;
    int32_t code;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/1.1 503", 503},
      {"HTTP/1.1 20 Short", 0},
      {"HTTP/1.1 2x0 Bad", 0},
      {"RTSP/1.0 200 OK", 0},
      {"HTTP/1.1", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatusCode(c.line), c.code) << c.line;
}

}  // namespace
}  // namespace kestrix
