// mmsh:// recordings through the whole engine against the own MMS-over-HTTP server, which
// serves ASF files made by ffmpeg in the media server's chunk framing.

#include <gtest/gtest.h>

#include "streaming/mms_http_session.h"
#include "streaming_test_support.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

TEST(MmshRequest, CarriesThePlayersHeadersInOrder) {
  MmshRequestInput in;
  in.url = "mmsh://media.test:8080/live?x=1";
  in.host = "media.test";
  in.path = "/live?x=1";
  in.authorization = "Authorization: Basic YTpi\r\n";
  // 0x123 is 291, which is why stream-offset reads 0:291.
  in.streamOffset = 0x100000123ULL;  // only the low 32 bits go out
  in.clientGuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
  in.sendReferrer = true;
  in.cookie = "k=v";
  const std::vector<std::string> expected = {
      "GET /live?x=1 HTTP/1.1",
      "Authorization: Basic YTpi",
      "Host: media.test",
      "Accept: */*",
      "User-Agent: NSPlayer/9.0.0.2980",
      "X-Accept-Authentication: NTLM, Basic",
      "Pragma: no-cache,rate=1.000,stream-time=0,stream-offset=0:291,packet-num=4294967295,"
      "max-duration=0",
      "Pragma: xPlayStrm=1",
      "Pragma: xClientGUID={01234567-89AB-CDEF-0123-456789ABCDEF}",
      "Pragma: Speed=5.000;Bandwidth=2147483647",
      "Pragma: AccelDuration=1000000;AccelBandwidth=2147483647",
      "Referer: mmsh://media.test:8080/live?x=1",
      "Cookie: k=v",
      "Connection: Keep-Alive",
      ""};
  // The lines come in this exact order and end with an empty line, the one that closes the request
  // header.
  EXPECT_EQ(BuildMmshRequestLines(in), expected);

  // Through an HTTP proxy, the request line carries the whole mmsh URL and the proxy login becomes
  // the second line.
  in.viaHttpProxy = true;
  in.proxyLogin = true;
  in.proxyUser = "p";
  in.proxyPassword = "q";
  in.sendReferrer = false;
  const auto proxied = BuildMmshRequestLines(in);
  EXPECT_EQ(proxied[0], "GET mmsh://media.test:8080/live?x=1 HTTP/1.1");
  EXPECT_EQ(proxied[1], "Proxy-Authorization: Basic cDpx");
  // With sendReferrer off, no Referer line is sent at all.
  EXPECT_EQ(std::count_if(proxied.begin(), proxied.end(),
                          [](const std::string& l) { return l.rfind("Referer", 0) == 0; }),
            0);
}

using MmsHttpTest = test::AsfSourceEngineTest;

// connections is the split count set for the task, and server holds extra arguments for the test
// server. login is put into the address as user:password. expectLog is a line the task log must
// contain, and is empty when nothing is checked.
struct HttpCase {
  const char* name;
  int connections;
  std::vector<std::string> server;
  const char* login;
  const char* expectLog;
};

class MmsHttpOnDemandTest : public MmsHttpTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(MmsHttpOnDemandTest, RecordsThePacketsOfTheSource) {
  const HttpCase& c = GetParam();
  test::MmsTestServer server("mms_http_server.py");
  ASSERT_TRUE(server.Start(source_, c.server)) << server.Error();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, c.connections);
  Make();
  std::string url = server.Url("mmsh", "/clip.asf");
  if (*c.login) url = "mmsh://" + std::string(c.login) + "@" + url.substr(7);
  auto task = Add(url);
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
      << Logs(*task);
  ASSERT_TRUE(Finished(*task)) << Logs(*task) << server.LogTail();

  const fs::path recorded = downloads_ / "clip.asf";
  test::AsfParts parts;
  ASSERT_TRUE(test::SplitAsfFile(test::ReadFile(recorded), parts));
  // The recorded header must match the source byte for byte; only then are the packets compared.
  EXPECT_TRUE(parts.header == sourceParts_.header) << "the header is saved as received";
  ExpectSamePackets(recorded);
  EXPECT_EQ(server.Events({"\"error\""}), std::vector<std::string>{});
  // Each connection makes the server log at least one start event.
  EXPECT_GE(server.Events({"\"start\""}).size(), static_cast<std::size_t>(c.connections));
  if (*c.expectLog) {
    EXPECT_NE(Logs(*task).find(c.expectLog), std::string::npos) << Logs(*task);
  }
}

// The drop case still expects the task to finish, with the failed attempt left behind in the log.
INSTANTIATE_TEST_SUITE_P(
    Cases, MmsHttpOnDemandTest,
    ::testing::Values(HttpCase{"one", 1, {}, "", "Start receiving data!"},
                      HttpCase{"five", 5, {}, "", ""},
                      HttpCase{"pieces", 1, {"--header-piece", "101"}, "", ""},
                      HttpCase{"basic", 1, {"--auth", "basic"}, "alice:secret", ""},
                      HttpCase{"ntlm", 1, {"--auth", "ntlm"}, "alice:secret", ""},
                      HttpCase{"redirect", 1, {"--redirect-first"}, "", ""},
                      HttpCase{"drop", 1, {"--drop-after", "11"}, "", "Download failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MmsHttpTest, ALiveBroadcastStoppedByTheUserIsFinalisedIntoAPlayableFile) {
  RecordLiveAndStop("mms_http_server.py", "mmsh", "Real time live media!");
}

TEST_F(MmsHttpTest, ALiveAddressWithoutExtensionIsRecordedAsAnAsfFile) {
  // An address without an extension must still be saved as live.asf.
  RecordLiveAndStop("mms_http_server.py", "mmsh", "Real time live media!", "/live", "live.asf");
}

}  // namespace
}  // namespace kestrix
