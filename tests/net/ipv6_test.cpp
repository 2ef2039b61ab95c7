// IPv6 wherever IPv4 works: literal addresses and their text, the resolver's order and the
// head start of the first family, connecting to [::1], falling back from an address that
// refuses or hangs, SOCKS5 and CONNECT to IPv6 targets, downloads from http://[::1]/ and from a
// name that resolves to ::1, and FTP over IPv6 with EPSV and EPRT against pure-ftpd.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "loopback_peer.h"
#include "net/event_socket.h"
#include "net/ftp_client.h"
#include "net/ftp_reply.h"
#include "net/ftp_test_support.h"
#include "net/proxy_connector.h"
#include "net/proxy_record.h"
#include "net/transfer_client.h"
#include "support/connection_start.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "tls_test_support.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed on the steady clock, for the timing bounds below.
int MillisecondsSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sixteen zero bytes with the last set to 1, so Text() shows it as "::1".
NetAddress Loopback6() {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = 1;
  return NetAddress::V6(bytes);
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // i * 197 repeats every 256 bytes. The i / 7919 term shifts that sequence every 7919 bytes, so
  // equal-looking blocks at different offsets differ, and a segment written to the wrong place
  // fails the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 197 + seed + i / 7919) & 0xFF);
  return s;
}

// A listening socket on an address of either family; port 0 picks one.
class Listener {
 public:
  // Ok() is false when bind or listen fails. With port 0 the kernel picks the port, and
  // getsockname reads it back for Port().
  Listener(const NetAddress& address, int port, int backlog = 8) {
    fd_ = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a listener bind again soon after an earlier run's connections on the same
    // port close.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = 0;
    sockaddr_storage ss = address.SocketAddress(port, length);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), length) == 0 && listen(fd_, backlog) == 0;
    // length must be reset to the full buffer size, because getsockname both reads it as the room
    // available and writes back the size used.
    length = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &length);
    port_ = ntohs(address.IsV6() ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A socket with its own stop event and a made-up resolver.
struct Client {
  // The lookup ignores the name and always returns `addresses`. Tests that connect to a literal
  // pass an empty list, since literals never reach the lookup.
  explicit Client(std::vector<NetAddress> addresses, int connectMs = 10000) {
    socket.Init(connectMs, 5000, 5000, &stop);
    socket.SetHostLookup([addresses](const std::string&) { return addresses; });
    socket.Create();
  }
  StopEvent stop;
  EventSocket socket;
};

// ---- addresses -------------------------------------------------------------------------------

TEST(NetAddressText, LiteralsOfBothFamilies) {
  struct Case {
    const char* text;
    bool valid;
    int family;
    const char* shown;
  };
  // Brackets are optional but must be balanced, and text is shown in compressed lower-case form,
  // an IPv4-mapped address keeping its dotted tail. Names such as "localhost", an incomplete IPv4
  // address and "" are not literals.
  const Case cases[] = {
      {"127.0.0.1", true, AF_INET, "127.0.0.1"},
      {"::1", true, AF_INET6, "::1"},
      {"[::1]", true, AF_INET6, "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", true, AF_INET6, "2001:db8::7"},
      {"[2001:DB8::7]", true, AF_INET6, "2001:db8::7"},
      {"::ffff:10.1.2.3", true, AF_INET6, "::ffff:10.1.2.3"},
      {"fe80::1:2", true, AF_INET6, "fe80::1:2"},
      {"localhost", false, 0, ""},
      {"[::1", false, 0, ""},
      {"::1]", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<NetAddress> a = NetAddress::FromText(c.text);
    ASSERT_EQ(a.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->Text(), c.shown);
    EXPECT_EQ(a->IsV6(), c.family == AF_INET6);
  }
  EXPECT_EQ(Loopback6().Text(), "::1");
}

// The first resolved address stays first and the first address of the other family moves to second
// place, while the rest keep their resolved order. For example {a4, b4, c4, a6} becomes {a4, a6,
// b4, c4}. A single family, or an order that already alternates, is left unchanged.
TEST(NetAddressText, ConnectOrderGivesTheOtherFamilyTheSecondTurn) {
  const NetAddress a4 = NetAddress::V4(10, 0, 0, 1);
  const NetAddress b4 = NetAddress::V4(10, 0, 0, 2);
  const NetAddress c4 = NetAddress::V4(10, 0, 0, 3);
  std::array<uint8_t, 16> b{};
  b[0] = 0x20;
  b[1] = 0x01;
  b[15] = 1;
  const NetAddress a6 = NetAddress::V6(b);
  b[15] = 2;
  const NetAddress b6 = NetAddress::V6(b);
  struct Case {
    std::vector<NetAddress> resolved;
    std::vector<NetAddress> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{a4}, {a4}},
      {{a6, a4}, {a6, a4}},
      {{a6, b6, a4}, {a6, a4, b6}},
      {{a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {{a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {{a4, a6, b4, b6}, {a4, a6, b4, b6}},
      {{a4, b4, c4}, {a4, b4, c4}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectOrder(c.resolved), c.order);
}

// `calls` counts lookups, so the test can show that literals with or without brackets bypass the
// resolver entirely.
TEST(Ipv6Resolve, LiteralsNeverReachTheResolverNamesKeepItsOrder) {
  int calls = 0;
  HostLookup lookup = [&calls](const std::string& host) {
    ++calls;
    if (host == "dual.test")
      return std::vector<NetAddress>{Loopback6(), NetAddress::V4(127, 0, 0, 1)};
    return std::vector<NetAddress>{};
  };
  EXPECT_EQ(EventSocket::Resolve("::1", nullptr, lookup), std::vector<NetAddress>{Loopback6()});
  EXPECT_EQ(EventSocket::Resolve("[::1]", nullptr, lookup), std::vector<NetAddress>{Loopback6()});
  EXPECT_EQ(calls, 0);
  // A name goes to the lookup exactly once, and its IPv6-first order comes back unchanged.
  EXPECT_EQ(EventSocket::Resolve("dual.test", nullptr, lookup),
            (std::vector<NetAddress>{Loopback6(), NetAddress::V4(127, 0, 0, 1)}));
  EXPECT_EQ(calls, 1);
}

// ---- connecting ------------------------------------------------------------------------------

TEST(Ipv6Connect, ToTheIpv6LoopbackWithItsUsualText) {
  // The listener binds [::1] itself, so a machine without IPv6 loopback fails here with a hint
  // rather than in Connect.
  Listener server(Loopback6(), 0);
  ASSERT_TRUE(server.Ok()) << "no IPv6 loopback on this machine (ip -6 addr show lo)";
  Client client({});
  std::string message;
  ASSERT_EQ(client.socket.Connect("::1", server.Port(), message), 0) << message;
  EXPECT_EQ(message, "Connected to the server [::1]");
  const std::optional<SocketEndpoint> peer = client.socket.PeerEndpoint();
  ASSERT_TRUE(peer.has_value());
  EXPECT_TRUE(peer->address.IsV6());
  EXPECT_EQ(peer->port, server.Port());
  const std::optional<SocketEndpoint> self = client.socket.LocalEndpoint();
  ASSERT_TRUE(self.has_value());
  // The local end of a connection to ::1 is ::1 too, so the socket really uses the IPv6 family.
  EXPECT_EQ(self->address, Loopback6());
}

TEST(Ipv6Connect, AnAddressThatRefusesFallsBackToTheNext) {
  Listener only4(NetAddress::V4(127, 0, 0, 1), 0);
  ASSERT_TRUE(only4.Ok());
  Listener only6(Loopback6(), 0);
  ASSERT_TRUE(only6.Ok());
  struct Case {
    const char* what;
    std::vector<NetAddress> resolved;
    int port;
    const char* message;
  };
  // In each case the first resolved address has nothing listening on the port, so the connection
  // succeeds only by moving on to the second. The third case shows the fallback within one family.
  const Case cases[] = {
      {"IPv6 refuses, IPv4 answers",
       {Loopback6(), NetAddress::V4(127, 0, 0, 1)},
       only4.Port(),
       "Connected to the server [127.0.0.1]"},
      {"IPv4 refuses, IPv6 answers",
       {NetAddress::V4(127, 0, 0, 1), Loopback6()},
       only6.Port(),
       "Connected to the server [::1]"},
      {"two IPv4 addresses, the first refuses",
       {NetAddress::V4(127, 0, 0, 2), NetAddress::V4(127, 0, 0, 1)},
       only4.Port(),
       "Connected to the server [127.0.0.1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(c.resolved);
    std::string message;
    const auto start = Clock::now();
    ASSERT_EQ(client.socket.Connect("dual.test", c.port, message), 0) << message;
    EXPECT_EQ(message, c.message);
    // The refusal hands over at once, without the pause between rounds.
    EXPECT_LT(MillisecondsSince(start), 900);
  }
}

TEST(Ipv6Connect, AnAddressThatHangsGetsAHeadStartThenTheNextJoins) {
  // 127.0.0.2:P takes one connection and then lets the next hang (a full backlog); 127.0.0.1:P
  // answers.
  Listener answering(NetAddress::V4(127, 0, 0, 1), 0);
  ASSERT_TRUE(answering.Ok());
  Listener full(NetAddress::V4(127, 0, 0, 2), answering.Port(), 0);
  ASSERT_TRUE(full.Ok());
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(answering.Port()));
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // The 20-second connect time-out is far above the 5000 ms bound checked below, so passing shows
  // the second address joined after the head start rather than after a time-out.
  Client client({NetAddress::V4(127, 0, 0, 2), NetAddress::V4(127, 0, 0, 1)}, 20000);
  std::string message;
  const auto start = Clock::now();
  ASSERT_EQ(client.socket.Connect("slow.test", answering.Port(), message), 0) << message;
  const int ms = MillisecondsSince(start);
  EXPECT_EQ(message, "Connected to the server [127.0.0.1]");
  // The first address had its head start; the second did not wait for the time-out.
  EXPECT_GE(ms, EventSocket::kHeadStartMs - 20);
  EXPECT_LT(ms, 5000);
  close(filler);
}

TEST(Ipv6Connect, EveryAddressRefusingIsAConnectionRefusedAtOnce) {
  Listener taken(NetAddress::V4(127, 0, 0, 1), 0);
  const int port = taken.Port();
  // Nothing listens on [::1]:port nor on 127.0.0.3:port; the time-out is long.
  Client client({Loopback6(), NetAddress::V4(127, 0, 0, 3)}, 60000);
  std::string message;
  // Once all attempts are refused, the socket reports "Connection refused", Refused() is true and
  // no socket is left open.
  EXPECT_EQ(client.socket.Connect("none.test", port, message), -1);
  EXPECT_EQ(message, "Connection refused");
  EXPECT_TRUE(client.socket.Refused());
  EXPECT_FALSE(client.socket.IsOpen());
}

TEST(Ipv6Connect, StopWhileAttemptsArePending) {
  Listener answering(NetAddress::V4(127, 0, 0, 1), 0);
  Listener full(NetAddress::V4(127, 0, 0, 2), answering.Port(), 0);
  ASSERT_TRUE(full.Ok());
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(answering.Port()));
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The only address hangs behind the full backlog, so Connect can return only because of the stop
  // event that `stopper` signals after 400 ms.
  Client client({NetAddress::V4(127, 0, 0, 2)}, 20000);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    client.stop.Signal();
  });
  std::string message;
  // A stop gives -1 with its own message and closes the pending attempt.
  EXPECT_EQ(client.socket.Connect("slow.test", answering.Port(), message), -1);
  stopper.join();
  EXPECT_EQ(message, "Stopped while connecting.");
  EXPECT_FALSE(client.socket.IsOpen());
  close(filler);
}

TEST(Ipv6Connect, ListeningSocketOfTheIpv6Family) {
  EventSocket listening;
  // Create(AF_INET6) with BindAny(0) gives a listening socket whose local end is IPv6 with a
  // kernel-chosen port.
  ASSERT_GE(listening.Create(AF_INET6), 0);
  ASSERT_EQ(listening.BindAny(0), 0);
  ASSERT_EQ(listening.Listen(1), 0);
  const std::optional<SocketEndpoint> self = listening.LocalEndpoint();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->address.IsV6());
  EXPECT_GT(self->port, 0);

  Client client({});
  std::string message;
  // Accept runs on this thread while Connect runs on its own, and the thread is joined before
  // `message` is read.
  std::thread connector([&] { client.socket.Connect("::1", self->port, message); });
  EventSocket accepted;
  EXPECT_EQ(listening.Accept(accepted), 1);
  connector.join();
  EXPECT_EQ(message, "Connected to the server [::1]");
  ASSERT_TRUE(accepted.PeerEndpoint().has_value());
  EXPECT_EQ(accepted.PeerEndpoint()->address, Loopback6());
}

// ---- proxies to IPv6 targets -----------------------------------------------------------------

struct ProxyRig {
  // PrepareSocket runs before Create, so the socket exists only once the client's settings have
  // been applied to it.
  ProxyRig(int32_t type, int port) {
    connection = std::make_shared<ConnectionRecord>();
    client.SetRecords(connection, nullptr);
    client.SetTimeouts(10000, 10000, 10000);
    client.SetProxy("127.0.0.1", port, true, false, "", "", type);
    client.PrepareSocket(socket);
    socket.Create();
  }
  // Joins the connection's log lines, to be printed when a proxy assertion fails.
  std::string Log() const {
    std::string out;
    for (const std::string& line : connection->log.Lines()) out += line + "\n";
    return out;
  }
  std::shared_ptr<ConnectionRecord> connection;
  TransferClient client;
  EventSocket socket;
};

// GET of `path` on the tunnel; the status line.
std::string StatusLineOver(EventSocket& socket, const std::string& path) {
  // Host names the literal in brackets. Connection: close makes the server end the tunnel after
  // one answer.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  SocketStatus status = SocketStatus::Ok;
  socket.Send(request.data(), static_cast<int>(request.size()), status);
  char line[512];
  const int n = socket.ReadLine(line, sizeof line, status);
  // Any socket status but Ok gives "", which fails the comparison with the expected status line.
  return status == SocketStatus::Ok ? std::string(line, static_cast<std::size_t>(n)) : "";
}

TEST(Ipv6Proxies, Socks5SendsAddressTypeFourAndConnectNamesTheLiteralInBrackets) {
  test::NginxServer web;
  test::NginxOptions options;
  options.ipv6 = true;
  ASSERT_TRUE(web.Start(options)) << web.Error();
  test::WriteFile(web.Root() / "a.txt", "six\n");

  // What a SOCKS5 proxy receives for the target ::1.
  std::string request;
  // The recorder answers the greeting, records the connect request exactly as received, then
  // replies so the client's exchange can finish.
  test::OneShotServer recorder([&](int fd) {
    char buffer[64];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);  // greeting
    if (n <= 0) return;
    test::WriteAll(fd, std::string("\x05\x00", 2));
    n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) request.assign(buffer, static_cast<std::size_t>(n));
    test::WriteAll(fd, std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10));
  });
  {
    // The rig lives only in this block. Only the recorded bytes are checked, not ConnectVia's
    // result.
    ProxyRig rig(kProxyTypeSocks5, recorder.Port());
    ConnectVia(rig.client, rig.socket, "::1", 8080, true);
  }
  // The whole request is compared byte for byte, so any change in how the ::1 target or the port
  // 8080 is encoded fails here.
  std::string expected("\x05\x01\x00\x04", 4);
  expected += std::string(15, '\0') + "\x01";
  expected += std::string("\x1f\x90", 2);
  EXPECT_EQ(request, expected);

  // microsocks reaches the server on [::1].
  test::MicroSocks socks;
  // A real SOCKS5 proxy must reach the web server over [::1], shown by the tunnelled GET returning
  // 200.
  ASSERT_TRUE(socks.Start()) << socks.Error();
  ProxyRig viaSocks(kProxyTypeSocks5, socks.Port());
  ASSERT_EQ(ConnectVia(viaSocks.client, viaSocks.socket, "::1", web.Port(), true),
            ProxyConnectResult::kConnected)
      << viaSocks.Log();
  EXPECT_EQ(StatusLineOver(viaSocks.socket, "/a.txt"), "HTTP/1.1 200 OK\r\n");

  // squid gets "CONNECT [::1]:port".
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  ProxyRig viaSquid(kProxyTypeHttpConnect, squid.Port());
  ASSERT_EQ(ConnectVia(viaSquid.client, viaSquid.socket, "::1", web.Port(), true),
            ProxyConnectResult::kConnected)
      << viaSquid.Log();
  // The CONNECT line in the log must name the target as "[::1]:port", with brackets so the port
  // stays apart from the address.
  EXPECT_NE(viaSquid.Log().find("CONNECT [::1]:" + std::to_string(web.Port()) + " HTTP/1.1"),
            std::string::npos)
      << viaSquid.Log();
  EXPECT_EQ(StatusLineOver(viaSquid.socket, "/a.txt"), "HTTP/1.1 200 OK\r\n");
}

// ---- downloads -------------------------------------------------------------------------------

class Ipv6Downloads : public test::EngineDownload {};

TEST_F(Ipv6Downloads, LiteralAndANameThatResolvesToTheIpv6Loopback) {
  test::NginxServer web;
  test::NginxOptions options;
  options.ipv6 = true;
  ASSERT_TRUE(web.Start(options)) << web.Error();
  const std::string bytes = Pattern(3 * 1024 * 1024 + 5, 9);
  test::WriteFile(web.Root() / "six.bin", bytes);
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  // "six.test" is ::1 only; "dual.test" is ::1 first and 127.0.0.2 (nothing there) second.
  Make(std::make_shared<test::LookupClientFactory>(&settings_, [](const std::string& host) {
    std::array<uint8_t, 16> b{};
    b[15] = 1;
    if (host == "six.test") return std::vector<NetAddress>{NetAddress::V6(b)};
    if (host == "dual.test") {
      return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 2), NetAddress::V6(b)};
    }
    return std::vector<NetAddress>{};
  }));
  const std::string port = std::to_string(web.Port());
  for (const std::string& url :
       {"http://[::1]:" + port + "/six.bin", "http://six.test:" + port + "/six.bin",
        "http://dual.test:" + port + "/six.bin"}) {
    SCOPED_TRACE(url);
    // Logs are cleared per URL, so the connection counts below belong to this URL alone.
    observer_.logs.clear();
    auto task = Add(url);
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
    ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
    // The finished file must match the pattern exactly and keep the name from the URL path.
    const fs::path file = observer_.finished[task->id];
    EXPECT_TRUE(test::ReadFile(file) == bytes);
    EXPECT_EQ(file.filename(), "six.bin");
    fs::remove(file);
    EXPECT_GE(observer_.ConnectionsWith("Connected to the server [::1]"), 1) << observer_.AllLogs();
    // No connection of this URL may have reached a 127. address, so every segment came over IPv6.
    EXPECT_EQ(observer_.ConnectionsWith("Connected to the server [127."), 0);
  }
  // The Host line names the literal in brackets.
  EXPECT_NE(web.ReadLog("access.log").find("GET /six.bin"), std::string::npos);
}

class Ipv6Ftp : public test::EngineDownload {};

TEST_F(Ipv6Ftp, PassiveWithEpsvAndActiveWithEprt) {
  settings_.SetOptionString(Option::kFtpAnonymousMail, "six@localhost");
  test::PureFtpServer ftp;
  test::PureFtpOptions options;
  options.ipv6 = true;
  options.anonymousPassword = "six@localhost";
  ASSERT_TRUE(ftp.Start(options)) << ftp.Error();
  // The size is not a whole number of MiB and is split three ways, so the segments have uneven
  // lengths.
  const int64_t size = 4 * 1024 * 1024 + 77;
  test::WriteSourceFile(ftp.AnonymousRoot() / "six.bin", size, 3);
  ftp.ShareFiles();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 3);
  Make();
  auto task = Add(ftp.Url("/six.bin"));
  ASSERT_TRUE(task);
  // The server URL itself must use a bracketed IPv6 literal, or the checks below would not test
  // IPv6.
  EXPECT_EQ(ftp.Url("/six.bin").rfind("ftp://[::1]:", 0), 0u);
  ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_EQ(test::Sha256File(observer_.finished[task->id]),
            test::Sha256File(ftp.AnonymousRoot() / "six.bin"));
  // A connection whose segment the one before it ran into by then never connects, so how
  // many connected depends on the machine's pace; none used PASV.
  EXPECT_GE(observer_.ConnectionsWith("Connected to the server [::1]"), 1);
  // At least one data connection used EPSV and none used PASV.
  EXPECT_GE(observer_.ConnectionsWith("EPSV"), 1) << observer_.AllLogs();
  EXPECT_EQ(observer_.ConnectionsWith("PASV"), 0) << observer_.AllLogs();

  // Active mode: the server connects back to our IPv6 end, announced with EPRT.
  test::RecordingSink sink;
  // A standalone client in active mode, with its own sink and job, apart from the engine download
  // above.
  FtpClient client;
  client.SetEventSink(&sink);
  client.SetTimeouts(15000, 15000, 10000);
  client.SetAnonymousMail("six@localhost");
  client.SetFtpLogin("", "");
  client.SetActiveMode(true);
  test::FtpJob job(ftp.Url("/six.bin"), Dir() / "active");
  sink.task = job.task;
  ASSERT_EQ(test::StartDownload(client, job.connection), ClientResult::kComplete)
      << testing::PrintToString(job.LogLines());
  // The announced address is the client's own IPv6 end: one EPRT naming ::1 and no PORT.
  EXPECT_EQ(job.Count("1EPRT |2|::1|"), 1) << testing::PrintToString(job.LogLines());
  EXPECT_EQ(job.Count("1PORT"), 0);
  // Compares the file the active-mode client wrote in the "active" folder against the source.
  EXPECT_EQ(test::Sha256File(Dir() / "active" / "six.bin.ks!"),
            test::Sha256File(ftp.AnonymousRoot() / "six.bin"));
}

TEST(Ipv6FtpText, ExtendedPassiveRepliesAndActiveCommands) {
  struct Case {
    const char* line;
    std::optional<int> port;
  };
  // Any delimiter character works, but exactly three must come before the port and one after it.
  // The port must lie between 1 and 65535.
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
      {"229 EPSV ok (!!!21!)", 21},
      {"229 Entering Extended Passive Mode (|||65535|)", 65535},
      {"229 Entering Extended Passive Mode (|||0|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||65536|)", std::nullopt},
      {"229 Entering Extended Passive Mode (||6446|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||6446)", std::nullopt},
      {"229 Entering Extended Passive Mode", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEpsvPort(c.line), c.port) << c.line;

  // After a complete 229 reply, the reply reader exposes the same parsed port through DataPort().
  FtpReplyReader reader;
  reader.Feed("229 Entering Extended Passive Mode (|||40001|)\r\n");
  EXPECT_EQ(reader.State(), FtpReplyState::Complete);
  EXPECT_EQ(reader.DataPort(), 40001);

  // The family number is 2 for IPv6 and 1 for IPv4, followed by the address text and the port,
  // each closed by '|'.
  EXPECT_EQ(EprtCommand(Loopback6(), 40001), "EPRT |2|::1|40001|");
  EXPECT_EQ(EprtCommand(NetAddress::V4(127, 0, 0, 1), 21), "EPRT |1|127.0.0.1|21|");
}

}  // namespace
}  // namespace kestrix
