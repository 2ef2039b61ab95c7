// mms:// and mmsh:// addresses that lead to a peer which is no media server: a web server
// (nginx, Python's http.server), one that sends noise, one that says nothing, a port nobody
// listens on. Each attempt ends with words that name what the peer did: another protocol's
// answer is an error at once (asking again brings the same), silence and a refusal are
// failures that the worker tries again.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/connection_record.h"
#include "core/task.h"
#include "net/loopback_peer.h"
#include "streaming/mms_http_session.h"
#include "streaming/mms_tcp_session.h"
#include "support/connection_start.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

class MmsWrongPeerTest : public test::Sandbox {
 protected:
  // One attempt of a client of `scheme` ("mms" or "mmsh") at `address`; the connection's
  // failure record holds its last error afterwards.
  ClientResult Attempt(const std::string& address) {
    auto task = std::make_shared<Task>();
    task->id = 7;
    task->url = address;
    task->saveDir = Path("out").string();
    connection_ = std::make_shared<ConnectionRecord>();
    connection_->task = task;
    connection_->taskId = task->id;
    connection_->infoPending = 1;
    connection_->running = 1;
    connection_->SetAddress(address);
    std::unique_ptr<StreamingClient> client;
    if (address.starts_with("mmsh:")) {
      client = std::make_unique<MmsHttpSession>();
    } else {
      client = std::make_unique<MmsTcpSession>();
    }
    // A long connect time-out: a refusal must not wait for it. A short one for data: the
    // silent peer fails by it.
    client->SetTimeouts(1500, 1500, 60000);
    const ClientResult result = test::StartDownload(*client, connection_);
    connection_->task.reset();
    return result;
  }
  std::string Error() const { return connection_->failure.Get().error; }
  std::string Log() const { return testing::PrintToString(connection_->log.Lines()); }

  std::shared_ptr<ConnectionRecord> connection_;
};

std::string Port(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST_F(MmsWrongPeerTest, WebServersAreNamedByTheirAnswer) {
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  test::WriteFile(nginx.Root() / "clip.asf", "<html><body>No stream here</body></html>\n");
  test::PythonHttpServer python;
  ASSERT_TRUE(python.Start()) << python.Error();
  test::WriteFile(python.Root() / "clip.asf", "<html><body>No stream here</body></html>\n");

  const struct {
    std::string address;
    const char* error;
  } cases[] = {
      {"mms://" + Port(nginx.Port()) + "/clip.asf",
       "The server does not speak MMS; it answered: HTTP/1.1 400 Bad Request"},
      // (How much of the page comes with its first bytes is the server's affair.)
      {"mmsh://" + Port(nginx.Port()) + "/clip.asf",
       "The server does not speak MMS over HTTP; it answered: HTTP/1.1 200 OK with <htm"},
      {"mmsh://" + Port(python.Port()) + "/clip.asf",
       "The server does not speak MMS over HTTP; it answered: HTTP/1.0 200 OK with <htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Attempt(c.address), ClientResult::kError) << Log();
    EXPECT_EQ(Error().rfind(c.error, 0), 0u) << Error() << "\n" << Log();
  }
}

TEST_F(MmsWrongPeerTest, NoiseSilenceAndRefusalAreNamed) {
  const struct {
    const char* name;
    const char* scheme;
    std::string says;
    bool listens;
    ClientResult result;
    const char* error;
  } cases[] = {
      {"noise to mms", "mms", std::string("\x13\x37\x00\x01 not a reply", 16), true,
       ClientResult::kError, "The server does not speak MMS; it answered: bytes 13 37 00 01"},
      {"a greeting to mmsh", "mmsh", "SSH-2.0-OpenSSH_9.2\r\n", true, ClientResult::kError,
       "The server does not speak HTTP; it answered: SSH-2.0-OpenSSH_9.2"},
      {"silence to mms", "mms", "", true, ClientResult::kFailed,
       "No answer from the server within 2 seconds"},
      {"silence to mmsh", "mmsh", "", true, ClientResult::kFailed,
       "No answer from the server within 2 seconds"},
      {"refused mms", "mms", "", false, ClientResult::kFailed, "Connection refused"},
      {"refused mmsh", "mmsh", "", false, ClientResult::kFailed, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::OneShotServer> peer;
    int port = 0;
    if (c.listens) {
      peer = std::make_unique<test::OneShotServer>(test::SayThenListen(c.says));
      port = peer->Port();
    } else {
      port = test::FreePort();
    }
    EXPECT_EQ(Attempt(std::string(c.scheme) + "://" + Port(port) + "/clip.asf"), c.result) << Log();
    EXPECT_EQ(Error().rfind(c.error, 0), 0u) << Error() << "\n" << Log();
  }
}

}  // namespace
}  // namespace kestrix
