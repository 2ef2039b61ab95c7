/*
 * Tests the update check: turning version text into a comparable number, judging a fetched
 * document into a verdict and message, filling the message template, and building the document
 * address. The pure functions are checked with tables. A fixture then starts a local test web
 * server with a chunked location and a redirect, and writes one newver.xml per folder for
 * CheckForUpdate and FetchUpdateDocument to read. Last, StartUpdateCheck is shown delivering its
 * answer through a callback on another thread.
 */
#include "app/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected texts for an unreachable site and for an up-to-date program, shared by several tables.
constexpr char kCannotConnect[] = "Cannot connect to the Kestrix home site.";
constexpr char kLatest[] = "You already have the latest version of Kestrix.";

// Wraps the attributes in a self-closing root element after an XML declaration, with CR LF line
// ends.
std::string Document(const std::string& attributes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Kestrix " + attributes + "/>\r\n";
}

// A document whose root is complete only after the 512th byte.
std::string LongDocument() {
  return "<?xml version=\"1.0\"?>\r\n<Kestrix Version=\"1.3\" Build=\"200\">\r\n<!--" +
         std::string(600, 'x') + "-->\r\n</Kestrix>\r\n";
}

// Values are scaled by 1000 and cut after three decimals: "1.2509" gives 1250 and "0.001" gives 1.
// Leading blanks and a sign are accepted, trailing junk is ignored, text that is not a number
// gives 0, and overflow stops at INT64_MAX.
TEST(UpdateVersion, ValueTable) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"1.25", 1250},  {"1.250", 1250},      {"1.251", 1251},   {"1.2509", 1250}, {"1.3", 1300},
      {" 1.3", 1300},  {"+2", 2000},         {"1.25abc", 1250}, {"abc", 0},       {"", 0},
      {"-1.5", -1500}, {"1e400", INT64_MAX}, {"0.001", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateVersionValue(c.text), c.value) << c.text;
}

// The table pins the current version at 1.25 build 118: any higher version is new whatever its
// build, an equal version compares builds, and a lower or unparsable version is latest. For
// example, "1.2509" scales to 1250, so build 119 is new and 118 is not.
TEST(UpdateVersion, Answers) {
  struct Case {
    std::string document;
    UpdateVerdict verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Document("Version=\"1.25\" Build=\"118\""), UpdateVerdict::kLatest, kLatest},
      {Document("Version=\"1.25\" Build=\"119\""), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.25, build 119. Please update."},
      // Any build with a higher version, a missing build reading as 0.
      {Document("Version=\"1.3\""), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.3, build . Please update."},
      {Document("Build=\"5\" Version=\"1.251\""), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.251, build 5. Please update."},
      {Document("Version=\"1.24\" Build=\"9999\""), UpdateVerdict::kLatest, kLatest},
      {Document("Version=\"1.2509\" Build=\"119\""), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.2509, build 119. Please update."},
      {Document("Version=\"1.2509\" Build=\"118\""), UpdateVerdict::kLatest, kLatest},
      {Document("Version=\"unknown\" Build=\"500\""), UpdateVerdict::kLatest, kLatest},
      {Document("Build=\"500\""), UpdateVerdict::kLatest, kLatest},
      {"<Other Version=\"9\" Build=\"999\"/>", UpdateVerdict::kNoInformation,
       "Cannot get new version infomation!"},
      {"<html><body>Not Found</body></html>", UpdateVerdict::kNoInformation,
       "Cannot get new version infomation!"},
      {"not xml at all", UpdateVerdict::kNoInformation, "Cannot get new version infomation!"},
      // Only the first 512 bytes count.
      {LongDocument(), UpdateVerdict::kNoInformation, "Cannot get new version infomation!"},
      {"", UpdateVerdict::kCannotConnect, kCannotConnect},
  };
  for (const Case& c : cases) {
    UpdateAnswer answer = JudgeUpdateDocument(c.document);
    EXPECT_EQ(answer.verdict, c.verdict) << c.document;
    EXPECT_EQ(answer.text, c.text) << c.document;
  }
  // Confirms the long document really exceeds kUpdateDocumentMax, so its no-information verdict
  // comes from the cut.
  EXPECT_GT(LongDocument().size(), kUpdateDocumentMax);
}

TEST(UpdateVersion, MessageFilling) {
  // Only the first two %s are replaced, version then build; later conversions and a lone '%' pass
  // through as plain text.
  EXPECT_EQ(FillNewVersionText("v%s b%s", "1.3", "7"), "v1.3 b7");
  // A language file's text cannot make the formatting read more than the two texts.
  EXPECT_EQ(FillNewVersionText("%s %s %s %d %n%", "1.3", "7"), "1.3 7 %s %d %n%");
  EXPECT_EQ(FillNewVersionText("no place", "1.3", "7"), "no place");
}

TEST(UpdateSite, AddressAndDocument) {
  // Trailing slashes are trimmed before "/newver.xml" is appended, so "kx//" gives
  // "kx/newver.xml".
  EXPECT_EQ(UpdateDocumentUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/newver.xml");
  EXPECT_EQ(UpdateDocumentUrl("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/newver.xml");
  EXPECT_EQ(UpdateDocumentUrl("http://127.0.0.1/kx//"), "http://127.0.0.1/kx/newver.xml");

  const fs::path dir = test::MakeTempDir();
  {
    // The store lives in its own block, so it goes out of scope before remove_all deletes its
    // directory.
    RegistryStore store(dir / "registry.txt");
    EXPECT_EQ(UpdateAddress(store), kDefaultUpdateAddress);
    ASSERT_TRUE(
        store.SetString(RegistryStore::kProgramKey, kUpdateAddressValue, "http://127.0.0.1:9/kx"));
    EXPECT_EQ(UpdateAddress(store), "http://127.0.0.1:9/kx");
    ASSERT_TRUE(store.SetString(RegistryStore::kProgramKey, kUpdateAddressValue, ""));
    // An empty stored address counts as unset and gives the default.
    EXPECT_EQ(UpdateAddress(store), kDefaultUpdateAddress);
  }
  fs::remove_all(dir);
}

class UpdateCheckTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    test::NginxOptions options;
    options.chunkedLocation = true;
    options.serverSnippet = "location = /moved/newver.xml { return 302 /c/newver.xml; }";
    // A server that fails to start aborts the test and reports the server's error.
    ASSERT_TRUE(web_.Start(options)) << web_.Error();
    Put("a", Document("Version=\"1.25\" Build=\"118\""));
    Put("b", Document("Version=\"1.25\" Build=\"119\""));
    Put("c", Document("Version=\"1.3\" Build=\"1\""));
    Put("cut", LongDocument());
  }
  void Put(const std::string& folder, const std::string& document) {
    fs::create_directories(web_.Root() / folder);
    test::WriteFile(web_.Root() / folder / "newver.xml", document);
  }

  test::NginxServer web_;
};

// A trailing slash on the site address still works, and a 404 page served for /missing gives no
// information rather than a failed connection.
TEST_F(UpdateCheckTest, AnswersFromAServedDocument) {
  struct Case {
    std::string site;
    UpdateVerdict verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {web_.Url("/a"), UpdateVerdict::kLatest, kLatest},
      {web_.Url("/b/"), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.25, build 119. Please update."},
      {web_.Url("/c"), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.3, build 1. Please update."},
      {web_.Url("/cut"), UpdateVerdict::kNoInformation, "Cannot get new version infomation!"},
      // Without Content-Length (chunked), and after a redirect.
      {web_.Url("/chunked/b"), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.25, build 119. Please update."},
      {web_.Url("/moved"), UpdateVerdict::kNewVersion,
       "A new version is out: version 1.3, build 1. Please update."},
      // nginx's error page is a body, but not the document.
      {web_.Url("/missing"), UpdateVerdict::kNoInformation, "Cannot get new version infomation!"},
  };
  for (const Case& c : cases) {
    UpdateAnswer answer = CheckForUpdate(c.site, 10000);
    EXPECT_EQ(answer.verdict, c.verdict) << c.site;
    EXPECT_EQ(answer.text, c.text) << c.site;
  }
}

TEST_F(UpdateCheckTest, OnlyTheFirst512BytesAreRead) {
  // The body is cut at kUpdateDocumentMax both with a Content-Length and with a chunked reply,
  // while a short document comes back whole.
  UpdateFetch fetch = FetchUpdateDocument(web_.Url("/cut/newver.xml"), 10000);
  EXPECT_TRUE(fetch.connected) << fetch.error;
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.body, LongDocument().substr(0, kUpdateDocumentMax));
  UpdateFetch chunked = FetchUpdateDocument(web_.Url("/chunked/cut/newver.xml"), 10000);
  EXPECT_EQ(chunked.body, LongDocument().substr(0, kUpdateDocumentMax));
  UpdateFetch small = FetchUpdateDocument(web_.Url("/a/newver.xml"), 10000);
  EXPECT_EQ(small.body, Document("Version=\"1.25\" Build=\"118\""));
}

TEST_F(UpdateCheckTest, NoSiteNoAnswer) {
  const int closedPort = test::FreePort();
  // Nothing is served on the port from test::FreePort, and an ftp address is not fetched either;
  // both give the cannot-connect verdict.
  UpdateAnswer answer = CheckForUpdate("http://127.0.0.1:" + std::to_string(closedPort), 2000);
  EXPECT_EQ(answer.verdict, UpdateVerdict::kCannotConnect);
  EXPECT_EQ(answer.text, kCannotConnect);
  EXPECT_EQ(CheckForUpdate("ftp://127.0.0.1/", 2000).verdict, UpdateVerdict::kCannotConnect);
}

TEST_F(UpdateCheckTest, TheCheckRunsOnItsOwnThread) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<UpdateAnswer> answer;
  // The callback stores the answer under the mutex and notifies; the predicate wait covers a
  // notify that comes before the wait begins, and the 20s limit keeps a lost callback from hanging
  // the test.
  StartUpdateCheck(web_.Url("/b"), [&](const UpdateAnswer& a) {
    std::lock_guard lock(mutex);
    answer = a;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->verdict, UpdateVerdict::kNewVersion);
  // The answer also carries the version and build as separate strings.
  EXPECT_EQ(answer->version, "1.25");
  EXPECT_EQ(answer->build, "119");
}

}  // namespace
}  // namespace kestrix
