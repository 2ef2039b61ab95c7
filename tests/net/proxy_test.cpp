/*
 * Tests the proxy connector in two ways. The first uses real proxies (squid, tinyproxy,
 * microsocks, dante and a SOCKS4A server) that carry a known binary file from an nginx origin
 * started once per suite. The second uses ScriptedProxy, a loopback server on its own thread that
 * replays a fixed script of reads and writes and keeps every byte the client sent. Rig wires a
 * TransferClient, its ConnectionRecord and an EventSocket. FetchThrough and RunScript each build
 * one Rig per attempt, connect, and return the result, the log without times and whatever the
 * socket carries next. Log lines are compared as one kind character followed by the text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "net/auth.h"
#include "net/event_socket.h"
#include "net/proxy_connector.h"
#include "net/proxy_list.h"
#include "net/proxy_record.h"
#include "net/transfer_client.h"
#include "proxy_test_support.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using test::MakeRecord;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// ---- Connecting: helpers -------------------------------------------------------------------

// A log line without its time: the kind character followed by the text.
std::string Untimed(const std::string& line) {
  // Keeps character 0 and drops characters 1 to 19. A line of 25 characters becomes its first
  // character plus its last 5. Lines shorter than 20 characters come back unchanged, so a short
  // line is never cut into nothing.
  return line.size() < 20 ? line : line.substr(0, 1) + line.substr(20);
}

// Copies every log line of the record in order, each passed through Untimed, so tests can compare
// exact text and exact counts.
std::vector<std::string> UntimedLog(const ConnectionRecord& connection) {
  std::vector<std::string> out;
  for (const std::string& line : connection.log.Lines()) out.push_back(Untimed(line));
  return out;
}

// Only builds failure output for the EXPECT messages: each line is indented by two spaces and ends
// with a newline.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

// Requires a whole-line match, kind character included, so "2Connection refused" does not match a
// longer line that starts with it.
bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& l : lines) {
    if (l == wanted) return true;
  }
  return false;
}

// Matches a substring anywhere in a line. An empty `part` would match any non-empty list, because
// find("") returns 0.
bool HasLineContaining(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Describes the proxy a Rig uses. A default-constructed spec ({}) means a direct connection with
// port 0 and no credentials. Brace lists such as {kProxyTypeSocks5, port, "u", "p"} fill the
// constructor arguments in order.
struct ProxySpec {
  ProxySpec(int32_t type = kProxyTypeDirect, int32_t port = 0, std::string user = "",
            std::string password = "")
      : type(type), port(port), user(std::move(user)), password(std::move(password)) {}

  int32_t type = kProxyTypeDirect;
  int32_t port = 0;
  std::string user;
  std::string password;
  // Every test here points the proxy at the loopback address, where the real and scripted proxies
  // listen.
  std::string host = "127.0.0.1";
};

// A client, its connection record and a created socket, wired as a protocol client wires them.
struct Rig {
  // The record is attached before the proxy and the socket are set up, and the socket is created
  // last, in the order the struct comment gives for a protocol client. All three time-outs take
  // the same value. The proxy is switched on exactly when the type is not direct.
  explicit Rig(const ProxySpec& proxy, int timeoutMs = 10000) {
    connection = std::make_shared<ConnectionRecord>();
    client.SetRecords(connection, nullptr);
    client.SetTimeouts(timeoutMs, timeoutMs, timeoutMs);
    client.SetProxy(proxy.host, proxy.port, proxy.type != kProxyTypeDirect, true, proxy.user,
                    proxy.password, proxy.type);
    client.PrepareSocket(socket);
    socket.Create();
  }
  // Makes every host name unknown to this machine (no DNS traffic, no waiting).
  void NoNameResolves() {
    // The lookup returns an empty list for every name, so resolving fails at once. The tests then
    // show SOCKS5 and SOCKS4A sending the name to the proxy, and SOCKS4 failing without sending
    // anything.
    socket.SetHostLookup([](const std::string&) { return std::vector<NetAddress>{}; });
  }
  ProxyConnectResult Connect(const std::string& host, int32_t port) {
    return ConnectVia(client, socket, host, port, true);
  }
  // Reads the log afresh on each call, so it also sees lines written after Connect returned.
  std::vector<std::string> Log() const { return UntimedLog(*connection); }

  // Held through a shared pointer so tests, including one on another thread, can set stopRequest
  // and signal wakeEvent on the same record the client uses.
  std::shared_ptr<ConnectionRecord> connection;
  TransferClient client;
  EventSocket socket;
};

struct Fetched {
  // Starts as kFailed, so an early return before Connect is reported as a failure. After a failed
  // Send the result stays kConnected but statusLine stays empty, and ExpectFileThrough's status
  // checks catch that.
  ProxyConnectResult result = ProxyConnectResult::kFailed;
  // Stays 0 unless the connection succeeded and the socket reports a peer. ExpectFileThrough uses
  // it to tell proxy from origin.
  int peerPort = 0;
  std::string statusLine;
  std::string body;
  std::vector<std::string> log;
};

// Connects through the proxy and fetches `path` from the origin with HTTP/1.0.
Fetched FetchThrough(const ProxySpec& proxy, const std::string& targetHost, int targetPort,
                     const std::string& path, bool namesFail = false) {
  // Each call builds a fresh Rig, so no connection, log or socket state carries over between
  // fetches within one test.
  Fetched f;
  Rig rig(proxy);
  if (namesFail) rig.NoNameResolves();
  f.result = rig.Connect(targetHost, targetPort);
  f.log = rig.Log();
  if (f.result != ProxyConnectResult::kConnected) return f;
  // The peer port shows where the socket really goes: the proxy's port for every proxy type, the
  // origin's port only when direct.
  if (auto peer = rig.socket.PeerEndpoint()) f.peerPort = peer->port;

  std::string authority = targetHost + ":" + std::to_string(targetPort);
  std::string request;
  // An HTTP GET proxy has no handshake of its own, so the request uses the absolute URL and
  // carries the proxy credentials itself. For CONNECT, SOCKS and direct connections the socket
  // already reaches the origin, so only the path is sent and no credentials.
  if (proxy.type == kProxyTypeHttpGet) {
    request = "GET http://" + authority + path + " HTTP/1.0\r\nHost: " + authority + "\r\n";
    if (!proxy.user.empty()) request += BasicAuthLine(true, proxy.user, proxy.password);
  } else {
    request = "GET " + path + " HTTP/1.0\r\nHost: " + authority + "\r\n";
  }
  // Asks the origin to close after the reply, which ends the stream after the file.
  request += "Connection: close\r\n\r\n";
  SocketStatus status;
  if (rig.socket.Send(request.data(), static_cast<int>(request.size()), status) !=
      static_cast<int>(request.size())) {
    return f;
  }
  // A single Receive into a 1 MiB buffer. That is far more than the 96 KiB file plus headers, and
  // the test relies on this one call returning the whole reply.
  std::string reply(1 << 20, '\0');
  int got = rig.socket.Receive(reply.data(), static_cast<int>(reply.size()), status);
  // A zero or negative count empties the reply. The finds below then return npos, statusLine
  // becomes the empty string and body stays empty.
  reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // The status line is everything before the first CRLF, or the whole reply if there is none. The
  // body is everything after the first blank line, and stays empty if no blank line came.
  std::size_t lineEnd = reply.find("\r\n");
  f.statusLine = reply.substr(0, lineEnd);
  std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd != std::string::npos) f.body = reply.substr(headEnd + 4);
  return f;
}

// A xorshift generator with shifts 13, 17 and 5 from a fixed seed keeps the low byte of each step,
// producing 96 × 1024 = 98304 bytes. The output is the same on every call, so the same function
// both writes the origin's file and gives the expected body. The content holds every byte value,
// so any change to binary data in transit shows.
std::string TestFileBytes() {
  std::string bytes;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 96 * 1024; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes += static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// The origin every proxy test fetches from: nginx with one binary file and an index page.
class ProxyPeers : public test::Sandbox {
 protected:
  // Runs once for the suite. The files are written before nginx starts so that it serves them from
  // its first request. The start result is stored rather than asserted, and each test's SetUp
  // asserts it.
  static void SetUpTestSuite() {
    origin_ = new test::NginxServer;
    std::filesystem::create_directories(origin_->Dir() / "www");
    WriteFile(origin_->Dir() / "www" / "file.bin", TestFileBytes());
    WriteFile(origin_->Dir() / "www" / "index.html", "<html>kestrix</html>\n");
    originStarted_ = origin_->Start();
  }
  // Deletes the origin after the last test of the suite and clears the pointer.
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  // The base SetUp runs first. A failed origin start then fails every test with nginx's error
  // text, not with confusing fetch errors.
  void SetUp() override {
    test::Sandbox::SetUp();
    ASSERT_TRUE(originStarted_) << origin_->Error();
  }

  static int OriginPort() { return origin_->Port(); }

  // Fetches /file.bin through the proxy and checks the whole way: the handshake result, that
  // the socket is connected to the proxy (not straight to the origin), and the file.
  static Fetched ExpectFileThrough(const ProxySpec& proxy, const std::string& target = "127.0.0.1",
                                   bool namesFail = false) {
    // Returns early when the connection failed. The peer, status and body checks would only add
    // noise to the one real failure.
    Fetched f = FetchThrough(proxy, target, OriginPort(), "/file.bin", namesFail);
    EXPECT_EQ(f.result, ProxyConnectResult::kConnected) << Joined(f.log);
    if (f.result != ProxyConnectResult::kConnected) return f;
    // For any proxy type the peer must be the proxy, which proves the file did not come from a
    // direct connection to the origin.
    EXPECT_EQ(f.peerPort, proxy.type == kProxyTypeDirect ? OriginPort() : proxy.port);
    EXPECT_TRUE(f.statusLine.starts_with("HTTP/1.")) << f.statusLine;
    EXPECT_NE(f.statusLine.find(" 200 "), std::string::npos) << f.statusLine;
    // EXPECT_TRUE on the comparison keeps a failure message to the body size, instead of printing
    // 96 KiB of binary.
    EXPECT_TRUE(f.body == TestFileBytes()) << "body of " << f.body.size() << " bytes";
    return f;
  }

  static std::string Proxy(int port) { return "127.0.0.1:" + std::to_string(port); }

  static test::NginxServer* origin_;
  static bool originStarted_;
};

// Definitions of the suite-wide statics. The origin exists only between SetUpTestSuite and
// TearDownTestSuite.
test::NginxServer* ProxyPeers::origin_ = nullptr;
bool ProxyPeers::originStarted_ = false;

// ---- Connecting through real proxies -------------------------------------------------------

TEST_F(ProxyPeers, DirectConnectionLogsTargetAndServerAddress) {
  // A direct connection logs exactly two lines: the target with kind 1, then the server address
  // with kind 0.
  Fetched f = ExpectFileThrough({});
  std::vector<std::string> expected = {"1Connecting to 127.0.0.1:" + std::to_string(OriginPort()),
                                       "0Connected to the server [127.0.0.1]"};
  EXPECT_EQ(f.log, expected) << Joined(f.log);
}

TEST_F(ProxyPeers, RecordPastTheEndOfTheListMeansDirect) {
  std::filesystem::path profile = Dir() / "home";
  // A proxy file with a single record, which points at port 1 where nothing serves.
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(profile),
                             {MakeRecord("dead", "127.0.0.1", 1, kProxyHttpConnect)}));
  ProxyRecord record;
  // The list holds one record, so asking for number 2 returns 0. The title check below shows the
  // record keeps what the first call put in it.
  ASSERT_EQ(FindProxy(profile, 1, &record), 1);
  ASSERT_EQ(FindProxy(profile, 2, &record), 0);
  // What the worker does with the 0: no proxy at all. The dead entry 1 would have failed.
  EXPECT_EQ(record.title.str(), "dead");
  // Goes straight to the origin, as a 0 from FindProxy calls for.
  Fetched f = ExpectFileThrough({});
  ASSERT_FALSE(f.log.empty());
  EXPECT_EQ(f.log.front(), "1Connecting to 127.0.0.1:" + std::to_string(OriginPort()));
}

TEST_F(ProxyPeers, SquidCarriesGetAndConnect) {
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  const std::string proxy = Proxy(squid.Port());
  const std::string target = "127.0.0.1:" + std::to_string(OriginPort());

  // Through an HTTP GET proxy the log holds only the proxy line and the OK line, because no
  // handshake bytes are exchanged.
  Fetched get = ExpectFileThrough({kProxyTypeHttpGet, squid.Port()});
  EXPECT_EQ(get.log, (std::vector<std::string>{"1Connecting to proxy " + proxy,
                                               "0HTTP GET Proxy connection OK"}))
      << Joined(get.log);

  Fetched tunnel = ExpectFileThrough({kProxyTypeHttpConnect, squid.Port()});
  // Only the first five lines are checked. Squid's further reply header lines are not part of what
  // the connector decides.
  ASSERT_GE(tunnel.log.size(), 5u) << Joined(tunnel.log);
  EXPECT_EQ(tunnel.log[0], "1Connecting to proxy " + proxy);
  EXPECT_EQ(tunnel.log[1], "0HTTP CONNECT Proxy[" + proxy + "] connection OK");
  // The CONNECT request lines are logged with kind 1 and the proxy's status line with kind 3.
  EXPECT_EQ(tunnel.log[2], "1CONNECT " + target + " HTTP/1.1");
  EXPECT_EQ(tunnel.log[3], "1Host: " + target);
  EXPECT_TRUE(tunnel.log[4].starts_with("3HTTP/1.1 200")) << tunnel.log[4];
}

TEST_F(ProxyPeers, SquidWithBasicAuthentication) {
  test::SquidProxy squid;
  // The password holds a colon and a space. Only the first colon of the Basic credentials
  // separates user from password, so the login works only if the password is sent unchanged.
  ASSERT_TRUE(squid.Start({"kestrix", "pa:ss word"})) << squid.Error();

  ExpectFileThrough({kProxyTypeHttpGet, squid.Port(), "kestrix", "pa:ss word"});
  Fetched tunnel =
      ExpectFileThrough({kProxyTypeHttpConnect, squid.Port(), "kestrix", "pa:ss word"});
  // The credentials never reach the log.
  EXPECT_FALSE(HasLineContaining(tunnel.log, "Proxy-Authorization")) << Joined(tunnel.log);
  // The encoded form of the credentials must not appear in the log either.
  EXPECT_FALSE(HasLineContaining(tunnel.log, Base64Encode("kestrix:pa:ss word")));

  const struct {
    const char* user;
    const char* password;
  } refused[] = {{"", ""}, {"kestrix", "wrong"}, {"nobody", "pa:ss word"}};
  for (const auto& c : refused) {
    Fetched f = FetchThrough({kProxyTypeHttpConnect, squid.Port(), c.user, c.password}, "127.0.0.1",
                             OriginPort(), "/file.bin");
    EXPECT_EQ(f.result, ProxyConnectResult::kFailed) << c.user << "\n" << Joined(f.log);
    EXPECT_TRUE(HasLineContaining(f.log, "3HTTP/1.1 407")) << Joined(f.log);
  }
}

TEST_F(ProxyPeers, TinyproxyCarriesGetAndConnect) {
  test::TinyProxy tiny;
  ASSERT_TRUE(tiny.Start()) << tiny.Error();
  ExpectFileThrough({kProxyTypeHttpGet, tiny.Port()});
  Fetched tunnel = ExpectFileThrough({kProxyTypeHttpConnect, tiny.Port()});
  // Tinyproxy answers CONNECT with an HTTP/1.0 status line, which the connector accepts just as
  // well.
  EXPECT_TRUE(HasLineContaining(tunnel.log, "3HTTP/1.0 200")) << Joined(tunnel.log);
}

TEST_F(ProxyPeers, MicrosocksSocks5WithoutLogin) {
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  // A dotted address and a name that resolves here both go as IPv4 requests.
  for (const char* target : {"127.0.0.1", "localhost"}) {
    // Both targets give the same two log lines. Nothing in the log shows which one was a name.
    Fetched f = ExpectFileThrough({kProxyTypeSocks5, socks.Port()}, target);
    EXPECT_EQ(f.log, (std::vector<std::string>{
                         "1Connecting to proxy " + Proxy(socks.Port()),
                         "0SOCKS5 Proxy[" + Proxy(socks.Port()) + "] connection OK"}))
        << Joined(f.log);
  }
}

TEST_F(ProxyPeers, MicrosocksSocks5WithLogin) {
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start({"kx", "secret"})) << socks.Error();
  ExpectFileThrough({kProxyTypeSocks5, socks.Port(), "kx", "secret"});

  // A wrong password is turned down in the login step, after microsocks has chosen user and
  // password login.
  Fetched wrong = FetchThrough({kProxyTypeSocks5, socks.Port(), "kx", "nope"}, "127.0.0.1",
                               OriginPort(), "/file.bin");
  EXPECT_EQ(wrong.result, ProxyConnectResult::kFailed) << Joined(wrong.log);
  EXPECT_TRUE(HasLineContaining(wrong.log, "rejected the user name or password"))
      << Joined(wrong.log);

  // Offered only "no authentication", microsocks answers that no method is acceptable.
  Fetched none =
      FetchThrough({kProxyTypeSocks5, socks.Port()}, "127.0.0.1", OriginPort(), "/file.bin");
  EXPECT_EQ(none.result, ProxyConnectResult::kFailed) << Joined(none.log);
  EXPECT_TRUE(HasLineContaining(none.log, "chose no usable method (255)")) << Joined(none.log);
}

TEST_F(ProxyPeers, DanteSocks4Socks5AndSocks4aFallback) {
  test::DanteServer dante;
  ASSERT_TRUE(dante.Start()) << dante.Error();
  const std::string proxy = Proxy(dante.Port());

  // A plain SOCKS4 request, answered with the two-line log.
  Fetched v4 = ExpectFileThrough({kProxyTypeSocks4, dante.Port()});
  EXPECT_EQ(v4.log, (std::vector<std::string>{"1Connecting to proxy " + proxy,
                                              "0SOCKS4 Proxy[" + proxy + "] connection OK"}))
      << Joined(v4.log);

  // The same Dante instance also serves SOCKS5.
  ExpectFileThrough({kProxyTypeSocks5, dante.Port()});

  // Dante cannot serve a SOCKS4A request (it would connect to 0.0.0.1), so this only works
  // because a name that resolves here is sent as a plain SOCKS4 request.
  Fetched v4a = ExpectFileThrough({kProxyTypeSocks4a, dante.Port()}, "localhost");
  // The SOCKS4A connection logs "Connecting to proxy" twice before the final line, and that final
  // line names SOCKS4 rather than SOCKS4A.
  EXPECT_EQ(v4a.log, (std::vector<std::string>{"1Connecting to proxy " + proxy,
                                               "1Connecting to proxy " + proxy,
                                               "0SOCKS4 Proxy[" + proxy + "] connection OK"}))
      << Joined(v4a.log);

  // A target nobody listens on: dante answers 91.
  Fetched closed =
      FetchThrough({kProxyTypeSocks4, dante.Port()}, "127.0.0.1", test::FreePort(), "/");
  EXPECT_EQ(closed.result, ProxyConnectResult::kFailed);
  EXPECT_TRUE(HasLine(closed.log, "2SOCKS4 Proxy[" + proxy + "] refused the request, status 91"))
      << Joined(closed.log);
}

TEST_F(ProxyPeers, Socks4aSendsTheNameThatDoesNotResolveHere) {
  test::Socks4aServer server;
  // The server maps the test name to the loopback address and accepts only the user id "kx".
  ASSERT_TRUE(server.Start({{"origin.kestrix.test=127.0.0.1"}, "kx"})) << server.Error();
  const std::string proxy = Proxy(server.Port());

  // namesFail makes the name unresolvable here, so it has to travel inside the SOCKS4A request.
  // The password has no place in a SOCKS4A request.
  Fetched f = ExpectFileThrough({kProxyTypeSocks4a, server.Port(), "kx", "unused"},
                                "origin.kestrix.test", /*namesFail=*/true);
  EXPECT_EQ(f.log, (std::vector<std::string>{"1Connecting to proxy " + proxy,
                                             "0SOCKS4A Proxy[" + proxy + "] connection OK"}))
      << Joined(f.log);
  // The server's own log shows the user, the name and the port it parsed from the request.
  EXPECT_NE(server.Log().find("SOCKS4A user=kx host=origin.kestrix.test port=" +
                              std::to_string(OriginPort())),
            std::string::npos)
      << server.Log();

  // The server checks every byte: a user id it does not expect is refused with 91.
  Fetched other = FetchThrough({kProxyTypeSocks4a, server.Port(), "someone"}, "origin.kestrix.test",
                               OriginPort(), "/", true);
  EXPECT_EQ(other.result, ProxyConnectResult::kFailed);
  EXPECT_NE(server.Log().find("REJECT user id"), std::string::npos) << server.Log();
}

// ---- A scripted proxy for replies no real proxy gives on demand ----------------------------

// Accepts one connection and runs a script of reads and writes on its own thread; every byte
// it read is kept for assertions on the exact request.
class ScriptedProxy {
 public:
  // One step of the script: `count` is used only by kRead and `bytes` only by kWrite.
  struct Step {
    enum Kind { kRead, kReadHeader, kWrite, kClose, kHold } kind;
    std::size_t count = 0;
    std::string bytes;
  };
  static Step Read(std::size_t n) { return {Step::kRead, n, {}}; }
  // Reads up to and including an empty line.
  static Step ReadHeader() { return {Step::kReadHeader, 0, {}}; }
  static Step Write(std::string bytes) { return {Step::kWrite, 0, std::move(bytes)}; }
  static Step Close() { return {Step::kClose, 0, {}}; }
  // Keeps the connection open without answering until the client goes away.
  static Step Hold() { return {Step::kHold, 0, {}}; }

  // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back.
  // The socket listens before the thread starts, so a client connecting right after construction
  // is queued rather than refused.
  explicit ScriptedProxy(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // quit_ ends WaitReadable within one 100 ms poll, so the join returns promptly even while the
  // script waits for data. The listener closes only after the thread that polls it has ended.
  ~ScriptedProxy() {
    quit_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  // Everything read so far; waits until the script has run, unless no client ever came.
  std::string Received() {
    for (int i = 0; i < 500 && !done_; ++i) {
      if (!accepted_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Waits for the connection to become readable; false on quit or after 10 s.
  bool WaitReadable(int fd) {
    for (int i = 0; i < 100 && !quit_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) return true;
    }
    return false;
  }
  // Reading one byte at a time means a step never takes bytes meant for a later step. kRead stops
  // after exactly `count` bytes, and kReadHeader stops right after the blank line.
  bool ReadByte(int fd, char* c) { return WaitReadable(fd) && recv(fd, c, 1, 0) == 1; }
  // Takes the mutex because Received copies received_ from the test's thread while Serve appends.
  void Keep(char c) {
    std::lock_guard lock(mutex_);
    received_ += c;
  }

  // Serves one connection only. Any failing step ends the script, and the final close is what the
  // client sees as the end of the connection. That is why kClose simply sets ok to false.
  void Serve() {
    // With no client within about 10 s, or once quit_ is set, the script ends without accepting.
    // Received then stops waiting because done_ is set.
    if (!WaitReadable(listener_)) {
      done_ = true;
      return;
    }
    accepted_ = true;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    for (const Step& step : steps_) {
      bool ok = true;
      switch (step.kind) {
        case Step::kRead:
          for (std::size_t i = 0; ok && i < step.count; ++i) {
            char c;
            ok = ReadByte(fd, &c);
            if (ok) Keep(c);
          }
          break;
        case Step::kReadHeader: {
          std::string tail;
          while (ok && !tail.ends_with("\r\n\r\n")) {
            char c;
            ok = ReadByte(fd, &c);
            // The comma runs both statements under the one if: the byte is kept for assertions and
            // also added to the tail that detects the blank line.
            if (ok) Keep(c), tail += c;
          }
          break;
        }
        case Step::kWrite:
          // MSG_NOSIGNAL turns a write to a client that has already gone into a failed send,
          // instead of a SIGPIPE that would end the test process.
          ok = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(step.bytes.size());
          break;
        case Step::kClose:
          ok = false;
          break;
        // Reads and keeps everything until the client closes, quit_ is set or 10 s pass without
        // data, then ends the script.
        case Step::kHold: {
          char c;
          while (ReadByte(fd, &c)) Keep(c);
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    // done_ is set before the socket closes, so a Received that sees it set already has every byte
    // the script read.
    done_ = true;
    close(fd);
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // The three flags are written by the serving thread and read by the test thread, hence atomic.
  // The mutex guards received_ alone.
  std::atomic<bool> quit_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::string received_;
};

using S = ScriptedProxy;

// Each value becomes one byte, truncated to char. For example Bytes({5, 1, 0}) is three bytes
// long.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A port in network order, high byte first. For example 8081 = 31 × 256 + 145 gives {31, 145}.
std::string PortBytes(int port) {
  return Bytes({port >> 8, port & 0xFF});
}

constexpr int kTarget = 8081;  // where the scripted proxies "connect"; nobody listens there
const std::string kTargetPort = PortBytes(kTarget);

// Connects through a scripted proxy; the rest of the socket's data follows in `after`.
struct ScriptRun {
  ProxyConnectResult result = ProxyConnectResult::kFailed;
  std::vector<std::string> log;
  std::string received;
  std::string after;  // what the client can read after the handshake
  bool socketOpen = false;
};

// The proxy is built first so that it is listening before the Rig connects. Each connection uses a
// 5 s time-out.
ScriptRun RunScript(int32_t type, std::vector<S::Step> steps, const std::string& target,
                    std::string user = "", std::string password = "", bool namesFail = false) {
  ScriptedProxy proxy(std::move(steps));
  Rig rig({type, proxy.Port(), user, password}, 5000);
  if (namesFail) rig.NoNameResolves();
  ScriptRun run;
  run.result = rig.Connect(target, kTarget);
  run.log = rig.Log();
  // Recorded before the Close below, so it shows whether the connector itself left the socket
  // open.
  run.socketOpen = rig.socket.IsOpen();
  // Reads at most 64 bytes in one call, and only after a successful handshake. This shows whether
  // the handshake consumed exactly its own bytes.
  if (run.result == ProxyConnectResult::kConnected) {
    char buffer[64];
    SocketStatus status;
    int got = rig.socket.Receive(buffer, sizeof buffer, status);
    run.after.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  // Closing before Received lets a kHold step see the end of the connection and finish. Otherwise
  // Received would wait out its 5 s cap.
  rig.socket.Close();
  run.received = proxy.Received();
  return run;
}

// The SOCKS5 greetings: version 5, then the number of methods, then the methods themselves. They
// are 0 alone, or 0 and 2 when a user is set.
const std::string kGreetingNoUser = Bytes({5, 1, 0});
const std::string kGreetingWithUser = Bytes({5, 2, 0, 2});
// The SOCKS5 request: version 5, command 1, a reserved zero, address type 1, the four IPv4 bytes,
// then the port. That makes 10 bytes in all.
const std::string kSocks5RequestV4 = Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + kTargetPort;

TEST(ProxyHandshake, Socks5MethodChoices) {
  const struct {
    const char* name;
    int method;
    bool user;
    ProxyConnectResult result;
    const char* logPart;
  } cases[] = {
      {"picks login without a user", 2, false, ProxyConnectResult::kRefused,
       "no proxy user is set"},
      {"picks GSSAPI", 1, true, ProxyConnectResult::kRefused,
       "authentication method 1, which is not"},
      {"picks challenge-response", 3, false, ProxyConnectResult::kRefused,
       "authentication method 3"},
      {"accepts no method", 0xFF, true, ProxyConnectResult::kFailed,
       "chose no usable method (255)"},
      {"picks an unknown method", 7, false, ProxyConnectResult::kFailed,
       "chose no usable method (7)"},
  };
  // The proxy reads exactly the greeting, answers with the case's method and then holds. The
  // client must close the connection itself, or the Hold step would run until the client went
  // away.
  for (const auto& c : cases) {
    const std::string& greeting = c.user ? kGreetingWithUser : kGreetingNoUser;
    ScriptRun run = RunScript(kProxyTypeSocks5,
                              {S::Read(greeting.size()), S::Write(Bytes({5, c.method})), S::Hold()},
                              "127.0.0.1", c.user ? "u" : "", "p");
    EXPECT_EQ(run.result, c.result) << c.name << "\n" << Joined(run.log);
    // The proxy must have read nothing beyond the greeting: after an unusable choice the client
    // sends no login and no request.
    EXPECT_EQ(run.received, greeting) << c.name;
    EXPECT_TRUE(HasLineContaining(run.log, c.logPart)) << c.name << "\n" << Joined(run.log);
    EXPECT_FALSE(run.socketOpen) << c.name;
  }
}

TEST(ProxyHandshake, Socks5SendsExactlyTheDescribedBytes) {
  // Without a user: method 0, an IPv4 request for a dotted target.
  ScriptRun plain = RunScript(kProxyTypeSocks5,
                              {S::Read(3), S::Write(Bytes({5, 0})), S::Read(10),
                               S::Write(Bytes({5, 0, 0, 1, 10, 0, 0, 2, 0x1F, 0x90}) + "DATA")},
                              "127.0.0.1");
  EXPECT_EQ(plain.result, ProxyConnectResult::kConnected) << Joined(plain.log);
  EXPECT_EQ(plain.received, kGreetingNoUser + kSocks5RequestV4);
  EXPECT_EQ(plain.after, "DATA");

  // With a user, and a target name this machine cannot resolve: login, then a domain request.
  const std::string login = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3:cr%";
  // A domain request: address type 3, then the length 14 of "origin.kx.test", then the name and
  // the port.
  const std::string domain = Bytes({5, 1, 0, 3, 14}) + "origin.kx.test" + kTargetPort;
  ScriptRun named = RunScript(
      kProxyTypeSocks5,
      {S::Read(4), S::Write(Bytes({5, 2})), S::Read(login.size()), S::Write(Bytes({1, 0})),
       S::Read(domain.size()), S::Write(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "DATA")},
      "origin.kx.test", "alice", "s3:cr%", /*namesFail=*/true);
  EXPECT_EQ(named.result, ProxyConnectResult::kConnected) << Joined(named.log);
  EXPECT_EQ(named.received, kGreetingWithUser + login + domain);
  EXPECT_EQ(named.after, "DATA");
}

TEST(ProxyHandshake, Socks5ReplyIsReadToItsLastByteAndNoFurther) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"IPv4", Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})},
      {"IPv6", Bytes({5, 0, 0, 4}) + std::string(16, '\x7f') + Bytes({0, 80})},
      {"name of 255 bytes", Bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + Bytes({0, 80})},
      {"empty name", Bytes({5, 0, 0, 3, 0, 0, 80})},
      {"unknown address type", Bytes({5, 0, 0, 9, 0, 80})},
  };
  // The reply's length follows its address type: 4 bytes for IPv4, 16 for IPv6, a length byte plus
  // the name for type 3, then 2 port bytes. For the unknown type 9 the case sends no address
  // bytes. In every case the status line after the reply must be left intact for the client.
  for (const auto& c : cases) {
    ScriptRun run = RunScript(kProxyTypeSocks5,
                              {S::Read(3), S::Write(Bytes({5, 0})), S::Read(10),
                               S::Write(c.reply + "HTTP/1.1 200 OK\r\n")},
                              "127.0.0.1");
    EXPECT_EQ(run.result, ProxyConnectResult::kConnected) << c.name << "\n" << Joined(run.log);
    EXPECT_EQ(run.after, "HTTP/1.1 200 OK\r\n") << c.name;
  }
}

TEST(ProxyHandshake, BadSocksRepliesFailCleanly) {
  const struct {
    const char* name;
    int32_t type;
    std::vector<S::Step> steps;
    const char* logPart;
  } cases[] = {
      {"SOCKS5 name length 255 but 10 bytes, then close",
       kProxyTypeSocks5,
       {S::Read(3), S::Write(Bytes({5, 0})), S::Read(10),
        S::Write(Bytes({5, 0, 0, 3, 255}) + "0123456789"), S::Close()},
       "Reading the reply failed: SOCKS5 reply address"},
      {"SOCKS5 reply cut after 2 bytes",
       kProxyTypeSocks5,
       {S::Read(3), S::Write(Bytes({5, 0})), S::Read(10), S::Write(Bytes({5, 0})), S::Close()},
       "Reading the reply failed: SOCKS5 reply from"},
      {"SOCKS5 refuses the connection",
       kProxyTypeSocks5,
       {S::Read(3), S::Write(Bytes({5, 0})), S::Read(10), S::Write(Bytes({5, 5, 0, 1})), S::Hold()},
       "refused the request, reply 5"},
      {"SOCKS5 closes after the greeting",
       kProxyTypeSocks5,
       {S::Read(3), S::Close()},
       "Reading the reply failed: SOCKS5 method choice"},
      {"SOCKS5 closes at once", kProxyTypeSocks5, {S::Close()}, "Reading the reply failed"},
      {"SOCKS5 sends one byte of its choice",
       kProxyTypeSocks5,
       {S::Read(3), S::Write(Bytes({5})), S::Close()},
       "1 of 2 bytes"},
      {"SOCKS4 reply of 5 bytes",
       kProxyTypeSocks4,
       {S::Read(9), S::Write(Bytes({0, 90, 0, 0, 0})), S::Close()},
       "5 of 8 bytes"},
      {"SOCKS4 rejected",
       kProxyTypeSocks4,
       {S::Read(9), S::Write(Bytes({0, 91, 0, 0, 0, 0, 0, 0})), S::Hold()},
       "refused the request, status 91"},
      {"SOCKS4 closes mid-request",
       kProxyTypeSocks4,
       {S::Read(4), S::Close()},
       "Reading the reply failed"},
  };
  // Each case must fail with kFailed, leave the stated log text and close the socket.
  for (const auto& c : cases) {
    ScriptRun run = RunScript(c.type, c.steps, "127.0.0.1");
    EXPECT_EQ(run.result, ProxyConnectResult::kFailed) << c.name << "\n" << Joined(run.log);
    EXPECT_TRUE(HasLineContaining(run.log, c.logPart)) << c.name << "\n" << Joined(run.log);
    EXPECT_FALSE(run.socketOpen) << c.name;
  }
}

TEST(ProxyHandshake, Socks5LoginRejectedOrUnsendable) {
  // The login for user "u" and password "p": version 1, length 1, "u", length 1, "p".
  const std::string login = Bytes({1, 1}) + "u" + Bytes({1}) + "p";
  ScriptRun rejected = RunScript(kProxyTypeSocks5,
                                 {S::Read(4), S::Write(Bytes({5, 2})), S::Read(login.size()),
                                  S::Write(Bytes({1, 1})), S::Hold()},
                                 "127.0.0.1", "u", "p");
  EXPECT_EQ(rejected.result, ProxyConnectResult::kFailed);
  EXPECT_EQ(rejected.received, kGreetingWithUser + login);
  EXPECT_TRUE(HasLineContaining(rejected.log, "rejected the user name or password (1)"));

  // A name too long for its length byte is not sent cut or wrapped.
  ScriptRun longName = RunScript(kProxyTypeSocks5, {S::Read(3), S::Write(Bytes({5, 0})), S::Hold()},
                                 std::string(256, 'h'), "", "", /*namesFail=*/true);
  EXPECT_EQ(longName.result, ProxyConnectResult::kFailed);
  EXPECT_EQ(longName.received, kGreetingNoUser);
  EXPECT_TRUE(HasLineContaining(longName.log, "Host name of 256 bytes")) << Joined(longName.log);
}

TEST(ProxyHandshake, Socks4AndSocks4aRequestBytes) {
  // SOCKS4: the resolved address and the user id.
  const std::string v4 = Bytes({4, 1}) + kTargetPort + Bytes({127, 0, 0, 1}) + "kx" + Bytes({0});
  ScriptRun plain = RunScript(
      kProxyTypeSocks4, {S::Read(v4.size()), S::Write(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "DATA")},
      "127.0.0.1", "kx");
  EXPECT_EQ(plain.result, ProxyConnectResult::kConnected) << Joined(plain.log);
  EXPECT_EQ(plain.received, v4);
  EXPECT_EQ(plain.after, "DATA");

  // SOCKS4A with a name that resolves here: the same plain request, the first line twice.
  ScriptRun fallback =
      RunScript(kProxyTypeSocks4a, {S::Read(v4.size()), S::Write(Bytes({0, 90, 0, 0, 0, 0, 0, 0}))},
                "localhost", "kx");
  EXPECT_EQ(fallback.result, ProxyConnectResult::kConnected) << Joined(fallback.log);
  EXPECT_EQ(fallback.received, v4);
  // The fallback gives exactly three lines: the same first line twice, then a line naming SOCKS4
  // rather than SOCKS4A.
  ASSERT_EQ(fallback.log.size(), 3u) << Joined(fallback.log);
  EXPECT_EQ(fallback.log[0], fallback.log[1]);
  EXPECT_TRUE(fallback.log[2].starts_with("0SOCKS4 Proxy[")) << fallback.log[2];

  // SOCKS4A with a name that does not: 0.0.0.1, the user id, the name.
  const std::string v4a = Bytes({4, 1}) + kTargetPort + Bytes({0, 0, 0, 1}) + "kx" + Bytes({0}) +
                          "far.test" + Bytes({0});
  ScriptRun named = RunScript(
      kProxyTypeSocks4a, {S::Read(v4a.size()), S::Write(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "DATA")},
      "far.test", "kx", "", /*namesFail=*/true);
  EXPECT_EQ(named.result, ProxyConnectResult::kConnected) << Joined(named.log);
  EXPECT_EQ(named.received, v4a);
  EXPECT_EQ(named.after, "DATA");
  ASSERT_EQ(named.log.size(), 2u) << Joined(named.log);
  EXPECT_TRUE(named.log[1].starts_with("0SOCKS4A Proxy[")) << named.log[1];

  // SOCKS4 needs the address here; without it nothing is sent.
  ScriptRun unresolved =
      RunScript(kProxyTypeSocks4, {S::Hold()}, "far.test", "", "", /*namesFail=*/true);
  // Without a local address SOCKS4 cannot build a request, so the connector fails and logs that
  // the name could not be resolved.
  EXPECT_EQ(unresolved.result, ProxyConnectResult::kFailed);
  EXPECT_TRUE(HasLine(unresolved.log, "2The server name could not be resolved."));
}

// The expected CONNECT request, with 8081 matching kTarget. It is one request line, a Host line
// and the blank line, with no other headers.
const std::string kConnectRequest =
    "CONNECT 127.0.0.1:8081 HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";

TEST(ProxyHandshake, ConnectRequestBytes) {
  ScriptRun plain = RunScript(
      kProxyTypeHttpConnect,
      {S::ReadHeader(), S::Write("HTTP/1.1 200 Connection established\r\n\r\nDATA")}, "127.0.0.1");
  EXPECT_EQ(plain.result, ProxyConnectResult::kConnected) << Joined(plain.log);
  EXPECT_EQ(plain.received, kConnectRequest);
  EXPECT_EQ(plain.after, "DATA");

  // The second reply is an HTTP/1.0 status line with an extra header line. The header is logged
  // with kind 3, and the CONNECT request gains a Basic Proxy-Authorization line built from "user"
  // and "pass".
  ScriptRun login = RunScript(kProxyTypeHttpConnect,
                              {S::ReadHeader(), S::Write("HTTP/1.0 200 OK\r\nVia: x\r\n\r\n")},
                              "127.0.0.1", "user", "pass");
  EXPECT_EQ(login.result, ProxyConnectResult::kConnected) << Joined(login.log);
  EXPECT_EQ(login.received,
            "CONNECT 127.0.0.1:8081 HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_TRUE(HasLine(login.log, "3Via: x")) << Joined(login.log);
}

TEST(ProxyHandshake, ConnectReplies) {
  const struct {
    const char* name;
    std::vector<S::Step> steps;
    ProxyConnectResult result;
    const char* logPart;
  } cases[] = {
      {"407",
       {S::ReadHeader(), S::Write("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
       ProxyConnectResult::kFailed,
       "refused the tunnel"},
      {"status glued to version",
       {S::ReadHeader(), S::Write("HTTP/1.1200 OK\r\n\r\n")},
       ProxyConnectResult::kFailed,
       "refused the tunnel"},
      {"status 2000",
       {S::ReadHeader(), S::Write("HTTP/1.1 2000 OK\r\n\r\n")},
       ProxyConnectResult::kFailed,
       "refused the tunnel"},
      {"empty reply",
       {S::ReadHeader(), S::Write("\r\n")},
       ProxyConnectResult::kFailed,
       "refused the tunnel"},
      {"status line with blanks around",
       {S::ReadHeader(), S::Write("  HTTP/1.1 200\t\r\n\r\n")},
       ProxyConnectResult::kConnected,
       "3  HTTP/1.1 200"},
      {"reply line of 4 KB",
       {S::ReadHeader(), S::Write("HTTP/1.1 200 " + std::string(4096, 'x') + "\r\n\r\n")},
       ProxyConnectResult::kRefused,
       "2Reading the reply failed."},
      {"closes mid-header",
       {S::ReadHeader(), S::Write("HTTP/1.1 200 OK\r\nVia: "), S::Close()},
       ProxyConnectResult::kRefused,
       "2Reading the reply failed."},
      {"closes before replying",
       {S::ReadHeader(), S::Close()},
       ProxyConnectResult::kRefused,
       "2Reading the reply failed."},
      {"header without end",
       {S::ReadHeader(),
        [] {
          // The reply has 300 header lines and no blank line, more than the connector's limit of
          // 256. This lambda is invoked where it is written.
          std::string lines = "HTTP/1.1 200 OK\r\n";
          for (int i = 0; i < 300; ++i) lines += "X-Filler: " + std::to_string(i) + "\r\n";
          return S::Write(lines);
        }(),
        S::Hold()},
       ProxyConnectResult::kRefused,
       "more than 256 header lines"},
  };
  // A refusal in the reply gives kFailed, while a broken or overlong reply gives kRefused. The
  // socket stays open only when the tunnel was set up.
  for (const auto& c : cases) {
    ScriptRun run = RunScript(kProxyTypeHttpConnect, c.steps, "127.0.0.1");
    EXPECT_EQ(run.result, c.result) << c.name << "\n" << Joined(run.log);
    EXPECT_TRUE(HasLineContaining(run.log, c.logPart)) << c.name << "\n" << Joined(run.log);
    EXPECT_EQ(run.socketOpen, c.result == ProxyConnectResult::kConnected) << c.name;
  }
}

TEST(ProxyHandshake, ConnectStopRequestEndsTheReplyWait) {
  ScriptedProxy proxy({S::ReadHeader(), S::Hold()});
  Rig rig({kProxyTypeHttpConnect, proxy.Port()}, 30000);
  // The stop flag is set before Connect, yet the proxy still receives the full CONNECT request.
  // The test therefore expects the connector to send the request first and end with kStopped while
  // waiting for the reply.
  rig.connection->stopRequest = 1;
  EXPECT_EQ(rig.Connect("127.0.0.1", kTarget), ProxyConnectResult::kStopped);
  EXPECT_EQ(proxy.Received(), kConnectRequest);
}

TEST(ProxyHandshake, StopEventCutsASilentSocksProxyShort) {
  ScriptedProxy proxy({S::Read(3), S::Hold()});
  Rig rig({kProxyTypeSocks5, proxy.Port()}, 60000);
  // The flag is set before the signal, so whatever the signal wakes finds the flag already set.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.connection->stopRequest = 1;
    rig.connection->wakeEvent.Signal();
  });
  auto start = Clock::now();
  ProxyConnectResult result = rig.Connect("127.0.0.1", kTarget);
  auto waited = Clock::now() - start;
  stopper.join();
  // This SOCKS5 stop ends as kFailed with "(Stopped)" in the log, unlike the CONNECT case above,
  // which returns kStopped.
  EXPECT_EQ(result, ProxyConnectResult::kFailed);
  EXPECT_LT(waited, std::chrono::seconds(10));  // far below the 60 s receive time-out
  EXPECT_FALSE(rig.socket.IsOpen());
  EXPECT_TRUE(HasLineContaining(rig.Log(), "(Stopped)")) << Joined(rig.Log());
}

// A refusal is worth another attempt after the retry delay (kRefused, a failure), not an
// error that ends the connection.
TEST(ProxyHandshake, ARefusingProxyLogsConnectionRefused) {
  for (int32_t type : {kProxyTypeHttpGet, kProxyTypeHttpConnect, kProxyTypeSocks4,
                       kProxyTypeSocks4a, kProxyTypeSocks5}) {
    // Nothing listens on the free port, so the connection to the proxy itself is refused, whatever
    // the proxy type.
    Rig rig({type, test::FreePort()}, 60000);
    EXPECT_EQ(rig.Connect("127.0.0.1", kTarget), ProxyConnectResult::kRefused) << type;
    EXPECT_TRUE(HasLine(rig.Log(), "2Connection refused")) << type << "\n" << Joined(rig.Log());
  }
}

// ---- Proxy test of the manager -------------------------------------------------------------

TEST(ProxyTestRequestText, IsAFullUrlHttp10Request) {
  // An absolute-URL HTTP/1.0 request with fixed headers. Port 80 is left out of both the URL and
  // Host, while 8080 is kept in both.
  EXPECT_EQ(ProxyTestRequest("example.com", 80),
            "GET http://example.com/ HTTP/1.0\r\n"
            "Host: example.com\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n"
            "Accept: */*\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "\r\n");
  EXPECT_TRUE(ProxyTestRequest("127.0.0.1", 8080)
                  .starts_with("GET http://127.0.0.1:8080/ HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n"));
}

TEST_F(ProxyPeers, TestProxyAgainstRealProxies) {
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  ProxyTestOptions options;
  options.targetHost = "127.0.0.1";
  options.targetPort = OriginPort();
  // Short link and data time-outs keep the failing cases, with no one listening or the wrong
  // protocol, from taking long.
  options.linkTimeoutSeconds = 1;
  options.dataTimeoutSeconds = 3;

  const struct {
    const char* name;
    ProxyRecord record;
    const char* validation;
  } cases[] = {
      {"squid GET", MakeRecord("s", "127.0.0.1", squid.Port(), kProxyHttpGet), "OK!"},
      {"squid CONNECT", MakeRecord("s", "127.0.0.1", squid.Port(), kProxyHttpConnect), "OK!"},
      {"microsocks", MakeRecord("m", "127.0.0.1", socks.Port(), kProxySocks5), "OK!"},
      {"nobody there", MakeRecord("n", "127.0.0.1", test::FreePort(), kProxySocks5), "Error"},
      {"not a proxy", MakeRecord("x", "127.0.0.1", squid.Port(), kProxySocks4), "Error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> progress;
    auto connection = std::make_shared<ConnectionRecord>();
    ProxyTestResult r = TestProxy(
        c.record, options, [&](std::string_view text) { progress.emplace_back(text); }, connection);
    EXPECT_EQ(r.validation, c.validation) << c.name << "\n" << Joined(UntimedLog(*connection));
    ASSERT_FALSE(progress.empty()) << c.name;
    EXPECT_EQ(progress.front(), "Connecting...") << c.name;
    // On success timeUsed is a run of decimal digits followed by "ms", and progress shows exactly
    // two steps. On failure timeUsed stays empty.
    if (r.validation == "OK!") {
      ASSERT_TRUE(r.timeUsed.ends_with("ms")) << r.timeUsed;
      std::string digits = r.timeUsed.substr(0, r.timeUsed.size() - 2);
      EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
          << r.timeUsed;
      EXPECT_EQ(progress, (std::vector<std::string>{"Connecting...", "Send Request..."}));
      EXPECT_EQ(r.connectResult, ProxyConnectResult::kConnected);
    } else {
      EXPECT_TRUE(r.timeUsed.empty()) << c.name;
    }
  }
  // Through a tunnel the test's full-URL request reaches the origin as it was sent.
  EXPECT_NE(origin_->ReadLog("access.log")
                .find("GET http://127.0.0.1:" + std::to_string(OriginPort()) + "/ HTTP/1.0"),
            std::string::npos)
      << origin_->ReadLog("access.log");
}

}  // namespace
}  // namespace kestrix
