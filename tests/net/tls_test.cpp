// TLS in the socket layer and the trust a user gives: handshakes against nginx with
// certificates of a made-up authority, reads and writes through TLS, stops and time-outs in
// the handshake, the connection log of a refused certificate, and the trust store.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_record.h"
#include "core/registry_values.h"
#include "loopback_peer.h"
#include "net/event_socket.h"
#include "net/http_client.h"
#include "net/proxy_connector.h"
#include "net/proxy_list.h"
#include "net/proxy_record.h"
#include "net/tls_connect.h"
#include "net/tls_trust.h"
#include "net/transfer_client.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "tls_test_support.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using test::Milliseconds;

// Deterministic bytes. (i*131 + seed) alone would repeat every 256 bytes, so the i/4099 term
// shifts the pattern every 4099 bytes and a byte written at a wrong offset shows as a mismatch.
// The seed tells files apart.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xFF);
  }
  return s;
}

// Keeps the first character of each log line and drops the next 19, so expectations are written as
// that leading digit followed by the message text. Lines shorter than 20 characters are kept
// whole.
std::vector<std::string> UntimedLog(const ConnectionRecord& connection) {
  std::vector<std::string> out;
  for (const std::string& line : connection.log.Lines()) {
    out.push_back(line.size() < 20 ? line : line.substr(0, 1) + line.substr(20));
  }
  return out;
}

// Formats log lines, indented and one per line, for failure messages.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& l : lines) {
    if (l == wanted) return true;
  }
  return false;
}

// rfind(start, 0) only tries position 0, so this is a prefix test.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines) {
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

// One CA, its certificates and HTTPS servers that use them, shared by the tests of a suite:
// making keys and starting nginx once keeps the suite quick.
class TlsPeers : public ::testing::Test {
 protected:
  // Certificates are made and nginx is started once per suite, held in plain pointers that are
  // created here and deleted in TearDownTestSuite. If making the certificates failed, nothing is
  // started and SetUp fails each test with the error.
  static void SetUpTestSuite() {
    dir_ = new fs::path(test::MakeTempDir("kestrix-tls-"));
    certs_ = new test::TestCertificates(test::MakeTestCertificates(*dir_ / "certs"));
    if (!certs_->error.empty()) return;
    good_ = StartServer(certs_->serverCert, certs_->serverKey);
    wrongName_ = StartServer(certs_->wrongNameCert, certs_->wrongNameKey);
    selfSigned_ = StartServer(certs_->selfSignedCert, certs_->selfSignedKey);
  }
  // Deleting a null pointer does nothing, so this also works after an early return above.
  // remove_all takes an error_code, so a directory that cannot be removed does not throw.
  static void TearDownTestSuite() {
    delete good_;
    delete wrongName_;
    delete selfSigned_;
    delete certs_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    good_ = wrongName_ = selfSigned_ = nullptr;
  }

  // A server that fails to start is still returned, so TearDownTestSuite deletes it. Its error is
  // appended to startError_, which SetUp reports.
  static test::NginxServer* StartServer(const fs::path& cert, const fs::path& key) {
    auto* server = new test::NginxServer();
    test::NginxOptions options;
    options.tlsCertificate = cert;
    options.tlsKey = key;
    options.ipv6 = true;
    if (!server->Start(options)) {
      startError_ += server->Error() + "\n";
      return server;
    }
    test::WriteFile(server->Root() / "small.txt", "hello over tls\n");
    // 3 MiB plus 17 bytes, so the body does not end on a power-of-two boundary.
    test::WriteFile(server->Root() / "big.bin", Pattern(3 * 1024 * 1024 + 17, 5));
    return server;
  }

  // Checked in every test, before any test touches a server that was never started or a
  // certificate that was never made.
  void SetUp() override {
    ASSERT_TRUE(certs_->error.empty()) << certs_->error;
    ASSERT_TRUE(startError_.empty()) << startError_;
  }

  // Trusts the test authority through extraCaFile and leaves every other option at its default.
  static TlsOptions TrustingCa() {
    TlsOptions options;
    options.extraCaFile = certs_->caCert.string();
    return options;
  }

  static fs::path* dir_;
  static test::TestCertificates* certs_;
  static test::NginxServer* good_;
  static test::NginxServer* wrongName_;
  static test::NginxServer* selfSigned_;
  static std::string startError_;
};

fs::path* TlsPeers::dir_ = nullptr;
test::TestCertificates* TlsPeers::certs_ = nullptr;
test::NginxServer* TlsPeers::good_ = nullptr;
test::NginxServer* TlsPeers::wrongName_ = nullptr;
test::NginxServer* TlsPeers::selfSigned_ = nullptr;
std::string TlsPeers::startError_;

// A socket with its own stop event, connected to 127.0.0.1:port.
struct Client {
  // One value serves all three timeouts Init takes. stop is declared before socket, so it is built
  // first and destroyed after the socket that holds its address.
  explicit Client(int timeoutMs = 10000) {
    socket.Init(timeoutMs, timeoutMs, timeoutMs, &stop);
    socket.Create();
  }
  // The error message from Connect is dropped; only a return of 0 counts as connected.
  bool ConnectTo(const std::string& host, int port) {
    std::string message;
    return socket.Connect(host, port, message) == 0;
  }
  StopEvent stop;
  EventSocket socket;
};

// ---- handshakes ----------------------------------------------------------------------------

TEST_F(TlsPeers, HandshakeOutcomes) {
  struct Case {
    const char* what;
    test::NginxServer* server;
    std::string connectHost;  // where the TCP connection goes
    std::string tlsHost;      // what the certificate must name
    bool trustCa;
    TlsStatus status;
    std::string message;  // "" for a success (then the protocol is checked)
  };
  const std::string ip = "127.0.0.1";
  const Case cases[] = {
      {"trusted through the extra CA file, by IP", good_, ip, ip, true, TlsStatus::Ok, ""},
      {"trusted, by name", good_, ip, "localhost", true, TlsStatus::Ok, ""},
      {"trusted, IPv6 literal", good_, "::1", "::1", true, TlsStatus::Ok, ""},
      {"authority not trusted", good_, ip, ip, false, TlsStatus::NotTrusted,
       "Certificate not trusted: unable to get local issuer certificate for host 127.0.0.1"},
      {"wrong host name", wrongName_, ip, "localhost", true, TlsStatus::NotTrusted,
       "Certificate not trusted: hostname mismatch for host localhost"},
      {"wrong address", wrongName_, ip, ip, true, TlsStatus::NotTrusted,
       "Certificate not trusted: IP address mismatch for host 127.0.0.1"},
      {"name the certificate does not hold", good_, ip, "other.test", true, TlsStatus::NotTrusted,
       "Certificate not trusted: hostname mismatch for host other.test"},
      {"self-signed", selfSigned_, ip, ip, true, TlsStatus::NotTrusted,
       "Certificate not trusted: self-signed certificate for host 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_TRUE(client.ConnectTo(c.connectHost, c.server->Port()));
    // Without TrustingCa only the system store applies, and it does not know the test authority.
    TlsOptions options = c.trustCa ? TrustingCa() : TlsOptions{};
    const TlsHandshakeResult r = client.socket.StartTls(c.tlsHost, options);
    EXPECT_EQ(r.status, c.status) << r.message;
    // No row names an unusable CA file, so caFileProblem stays empty even when the certificate is
    // refused.
    EXPECT_TRUE(r.caFileProblem.empty()) << r.caFileProblem;
    // The certificate is reported on success and on refusal alike. It names the host the handshake
    // checked, not the address connected to.
    ASSERT_TRUE(r.certificate.has_value());
    EXPECT_EQ(r.certificate->host, c.tlsHost);
    // 95 characters is 32 bytes written as 64 hex digits joined by 31 colons.
    EXPECT_EQ(r.certificate->fingerprint.size(), 95u);
    EXPECT_FALSE(r.acceptedByFingerprint);
    if (c.status == TlsStatus::Ok) {
      EXPECT_TRUE(client.socket.IsTls());
      EXPECT_TRUE(client.socket.IsOpen());
      // On success the message carries the negotiated protocol name.
      EXPECT_TRUE(r.message.rfind("TLSv1.", 0) == 0) << r.message;
      EXPECT_TRUE(r.certificate->reason.empty());
    } else {
      EXPECT_EQ(r.message, c.message);
      // A refused handshake leaves the socket closed and out of TLS mode.
      EXPECT_FALSE(client.socket.IsOpen());
      EXPECT_FALSE(client.socket.IsTls());
    }
  }
}

// selfSigned_ can only pass through the fingerprints the user accepted; no CA option is given.
TEST_F(TlsPeers, FingerprintTheUserAcceptedTrustsThatCertificateOnly) {
  const std::string selfPrint = test::OpenSslFingerprint(certs_->selfSignedCert);
  const std::string goodPrint = test::OpenSslFingerprint(certs_->serverCert);
  ASSERT_FALSE(selfPrint.empty());
  ASSERT_NE(selfPrint, goodPrint);
  struct Case {
    const char* what;
    std::vector<std::string> accepted;
    TlsStatus status;
  };
  // The same fingerprint in lower case without colons, to show that accepted entries are
  // normalized before they are compared.
  std::string lowerNoColons;
  for (char ch : selfPrint) {
    if (ch != ':') lowerNoColons += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  const Case cases[] = {
      {"its own fingerprint", {selfPrint}, TlsStatus::Ok},
      {"written in lower case without colons", {lowerNoColons}, TlsStatus::Ok},
      {"among others", {goodPrint, selfPrint}, TlsStatus::Ok},
      {"another certificate's", {goodPrint}, TlsStatus::NotTrusted},
      {"not a fingerprint", {"AB:CD"}, TlsStatus::NotTrusted},
      {"none", {}, TlsStatus::NotTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", selfSigned_->Port()));
    TlsOptions options;
    options.trustedFingerprints = c.accepted;
    const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", options);
    EXPECT_EQ(r.status, c.status) << r.message;
    ASSERT_TRUE(r.certificate.has_value());
    EXPECT_EQ(r.certificate->fingerprint, selfPrint);
    // The certificate's own reason stays "self-signed certificate" even when a fingerprint lets it
    // through; acceptedByFingerprint records that it was the fingerprint.
    EXPECT_EQ(r.acceptedByFingerprint, c.status == TlsStatus::Ok);
    EXPECT_EQ(r.certificate->reason, "self-signed certificate");
    EXPECT_EQ(r.certificate->subject, "CN = 127.0.0.1");
    EXPECT_EQ(r.certificate->issuer, "CN = 127.0.0.1");
  }
}

// The missing file is reported in caFileProblem while the handshake still runs against the system
// store. That store does not know the test authority, so the status is NotTrusted, not a file
// error.
TEST_F(TlsPeers, UnreadableCaFileIsReportedAndTheSystemStoreStillCounts) {
  Client client;
  ASSERT_TRUE(client.ConnectTo("127.0.0.1", good_->Port()));
  TlsOptions options;
  options.extraCaFile = (*dir_ / "no-such-ca.pem").string();
  const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", options);
  EXPECT_EQ(r.status, TlsStatus::NotTrusted);
  EXPECT_EQ(
      r.caFileProblem.rfind("The extra CA file " + options.extraCaFile + " cannot be used", 0), 0u)
      << r.caFileProblem;
}

// A plain-HTTP server and one offering only TLSv1 and TLSv1.1 both end in ProtocolError, not
// NotTrusted, and both leave the socket closed.
TEST_F(TlsPeers, PlainServerAndOldProtocolsAreProtocolErrors) {
  test::NginxServer plain;
  ASSERT_TRUE(plain.Start()) << plain.Error();
  test::NginxServer old;
  test::NginxOptions oldOptions;
  oldOptions.tlsCertificate = certs_->serverCert;
  oldOptions.tlsKey = certs_->serverKey;
  oldOptions.tlsProtocols = "TLSv1 TLSv1.1";
  ASSERT_TRUE(old.Start(oldOptions)) << old.Error();
  for (int port : {plain.Port(), old.Port()}) {
    SCOPED_TRACE(port);
    Client client;
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", port));
    const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", TrustingCa());
    EXPECT_EQ(r.status, TlsStatus::ProtocolError) << r.message;
    EXPECT_EQ(r.message.rfind("TLS handshake with host 127.0.0.1 failed: ", 0), 0u) << r.message;
    EXPECT_FALSE(client.socket.IsOpen());
  }
}

// ---- data through TLS ------------------------------------------------------------------------

// Sends a GET for `path` and reads the header lines with ReadLine; the Content-Length.
int64_t RequestOverTls(EventSocket& socket, const std::string& path, bool close) {
  // Host is fixed to 127.0.0.1. "Connection: close" is added only when asked, so two requests can
  // share one connection.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (close ? "Connection: close\r\n" : "") + "\r\n";
  SocketStatus status = SocketStatus::Ok;
  // A short send counts as failure and gives -1.
  if (socket.Send(request.data(), static_cast<int>(request.size()), status) !=
      static_cast<int>(request.size())) {
    return -1;
  }
  int64_t length = -1;
  char line[1024];
  for (;;) {
    // ReadLine returns each line with its CRLF, so the blank line that ends the headers is exactly
    // "\r\n".
    const int n = socket.ReadLine(line, sizeof line, status);
    if (status != SocketStatus::Ok) return -1;
    std::string text(line, static_cast<std::size_t>(n));
    if (text == "\r\n") break;
    // 16 is the length of "Content-Length: ". The match is case-sensitive, and without the header
    // the result stays -1.
    if (text.rfind("Content-Length: ", 0) == 0) length = std::stoll(text.substr(16));
  }
  return length;
}

TEST_F(TlsPeers, ReceiveReadLineAndReceiveAvailableCarryTheDecryptedStream) {
  const std::string big = test::ReadFile(good_->Root() / "big.bin");
  Client client;
  ASSERT_TRUE(client.ConnectTo("127.0.0.1", good_->Port()));
  ASSERT_EQ(client.socket.StartTls("127.0.0.1", TrustingCa()).status, TlsStatus::Ok);

  // Two requests on one connection: the first body with Receive in uneven pieces, the second
  // with ReceiveAvailable.
  ASSERT_EQ(RequestOverTls(client.socket, "/big.bin", false), static_cast<int64_t>(big.size()));
  std::string body;
  SocketStatus status = SocketStatus::Ok;
  // Uneven piece sizes, 77923 bytes in all. Receive must fill each piece whole before it returns,
  // however the decrypted data arrives.
  for (int piece : {1, 100, 2047, 2048, 65536, 8191}) {
    std::string part(static_cast<std::size_t>(piece), '\0');
    ASSERT_EQ(client.socket.Receive(part.data(), piece, status), piece);
    body += part;
  }
  // The rest of the 3145745-byte body, 3067822 bytes, in a single Receive.
  std::string rest(big.size() - body.size(), '\0');
  ASSERT_EQ(client.socket.Receive(rest.data(), static_cast<int>(rest.size()), status),
            static_cast<int>(rest.size()));
  body += rest;
  EXPECT_TRUE(body == big);

  ASSERT_EQ(RequestOverTls(client.socket, "/small.txt", true), 15);
  std::string small;
  char chunk[4];
  // The 4-byte buffer forces at least four ReceiveAvailable calls for the 15-byte body, and each
  // call may return fewer bytes than asked.
  while (small.size() < 15) {
    const int n = client.socket.ReceiveAvailable(chunk, sizeof chunk, status);
    ASSERT_GT(n, 0) << SocketStatusName(status);
    small.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(small, "hello over tls\n");
  // The server closes after "Connection: close": the end of the stream is PeerClosed.
  EXPECT_EQ(client.socket.ReceiveAvailable(chunk, sizeof chunk, status), 0);
  EXPECT_EQ(status, SocketStatus::PeerClosed);
  EXPECT_FALSE(client.socket.IsOpen());
}

TEST_F(TlsPeers, ReadPlainTakesWhatTheTlsLayerHas) {
  Client client;
  ASSERT_TRUE(client.ConnectTo("127.0.0.1", good_->Port()));
  ASSERT_EQ(client.socket.StartTls("127.0.0.1", TrustingCa()).status, TlsStatus::Ok);
  ASSERT_EQ(RequestOverTls(client.socket, "/small.txt", true), 15);
  std::string got;
  const auto start = Clock::now();
  // ReadPlain may return 0 or less while nothing is decrypted yet, so the loop retries every 5 ms
  // for up to 5 seconds.
  while (got.size() < 15 && Milliseconds(Clock::now() - start) < 5000) {
    char buffer[64];
    // Asks only for the bytes still missing, never more than the 15-byte body.
    const int n = client.socket.ReadPlain(buffer, 15 - static_cast<int>(got.size()));
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, "hello over tls\n");
}

// ---- stop and time-out in the handshake ------------------------------------------------------

TEST(TlsHandshakeWaits, StopEndsTheHandshakeAtOnceAndTimeOutEndsIt) {
  // A server that accepts and never answers the hello.
  test::LoopbackListener silent;
  {
    // Client(30000) sets every timeout to 30 s. silent never answers the hello, so only the stop
    // signalled after 300 ms can end this handshake early.
    Client client(30000);
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", silent.Port()));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      client.stop.Signal();
    });
    const auto start = Clock::now();
    const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", TlsOptions{});
    const int ms = Milliseconds(Clock::now() - start);
    stopper.join();
    EXPECT_EQ(r.status, TlsStatus::Stopped);
    EXPECT_EQ(r.message, "Stopped while connecting.");
    EXPECT_LT(ms, 30000);  // the stop, not the 30 s time-out
    EXPECT_FALSE(client.socket.IsOpen());
    // The stop came before any server data, so there is no certificate to report.
    EXPECT_FALSE(r.certificate.has_value());
  }
  {
    Client client(30000);
    // Only the receive timeout is cut to 400 ms, and the handshake ends as TimedOut, well before
    // the 30 s of the other timeouts.
    client.socket.SetReceiveTimeout(400);
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", silent.Port()));
    const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", TlsOptions{});
    EXPECT_EQ(r.status, TlsStatus::TimedOut);
    EXPECT_EQ(r.message, "TLS handshake with host 127.0.0.1 timed out");
    EXPECT_FALSE(client.socket.IsOpen());
  }
}

TEST(TlsHandshakeWaits, ServerThatClosesIsPeerClosed) {
  // The connection is closed as soon as it is accepted.
  test::OneShotServer server([](int) {});
  Client client;
  ASSERT_TRUE(client.ConnectTo("127.0.0.1", server.Port()));
  const TlsHandshakeResult r = client.socket.StartTls("127.0.0.1", TlsOptions{});
  // A close during the handshake is PeerClosed, kept apart from TimedOut and ProtocolError.
  EXPECT_EQ(r.status, TlsStatus::PeerClosed) << r.message;
  EXPECT_EQ(r.message,
            "TLS handshake with host 127.0.0.1 failed: the server closed the connection");
}

// The socket was never created or connected, so StartTls fails with SocketError and leaves TLS
// off.
TEST(TlsHandshakeWaits, NeedsAnOpenPlainConnection) {
  EventSocket socket;
  const TlsHandshakeResult r = socket.StartTls("127.0.0.1", TlsOptions{});
  EXPECT_EQ(r.status, TlsStatus::SocketError);
  EXPECT_FALSE(socket.IsTls());
}

// ---- ConnectTls: the connection log and the pending certificate ------------------------------

class TlsConnectLog : public TlsPeers {
 protected:
  // The base SetUp runs first for its checks. Each test then gets its own profile directory for
  // trust_, so trusted and pending certificates never carry from one test to the next.
  void SetUp() override {
    TlsPeers::SetUp();
    profile_ = test::MakeTempDir("kestrix-tls-profile-");
    trust_.SetProfileDir(profile_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  struct Rig {
    // Gives a TransferClient a fresh ConnectionRecord, whose log the tests read, sets timeouts and
    // proxy, then prepares and creates the socket. The proxy is switched on only when proxyType is
    // not kProxyTypeDirect; a direct Rig passes port 0.
    Rig(int32_t proxyType = kProxyTypeDirect, int32_t proxyPort = 0) {
      connection = std::make_shared<ConnectionRecord>();
      client.SetRecords(connection, nullptr);
      client.SetTimeouts(10000, 10000, 10000);
      client.SetProxy("127.0.0.1", proxyPort, proxyType != kProxyTypeDirect, false, "", "",
                      proxyType);
      client.PrepareSocket(socket);
      socket.Create();
    }
    std::shared_ptr<ConnectionRecord> connection;
    TransferClient client;
    EventSocket socket;
  };

  fs::path profile_;
  TlsTrust trust_;
};

// good_ is signed by the test authority, which trust_ has not been told about, so the first
// connection fails.
TEST_F(TlsConnectLog, RefusedCertificateIsLoggedInPlainWordsAndWaitsForTheUser) {
  Rig rig;
  EXPECT_EQ(ConnectTls(rig.client, rig.socket, "127.0.0.1", good_->Port(), true, trust_),
            ProxyConnectResult::kFailed);
  const std::vector<std::string> log = UntimedLog(*rig.connection);
  // One line states the refusal in words and another gives the SHA-256 fingerprint, subject and
  // issuer. Both are matched as the leading digit plus text that UntimedLog keeps.
  EXPECT_TRUE(HasLine(log,
                      "2Certificate not trusted: unable to get local issuer certificate for "
                      "host 127.0.0.1"))
      << Joined(log);
  const std::string print = test::OpenSslFingerprint(certs_->serverCert);
  EXPECT_TRUE(HasLineStartingWith(log, "0Certificate of host 127.0.0.1: SHA-256 " + print +
                                           ", subject CN = localhost, issuer CN = Kestrix Test CA"))
      << Joined(log);

  // The refused certificate waits for the user under its host, with the port and the reason.
  const std::optional<PendingCertificate> pending = trust_.PendingFor("127.0.0.1");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->fingerprint, print);
  EXPECT_EQ(pending->port, good_->Port());
  EXPECT_EQ(pending->reason, "unable to get local issuer certificate");
  EXPECT_EQ(trust_.Pending().size(), 1u);

  // The user's "trust this certificate": stored for the host, then the next connection passes
  // and says why.
  ASSERT_TRUE(trust_.AcceptPending("127.0.0.1"));
  EXPECT_FALSE(trust_.PendingFor("127.0.0.1").has_value());
  // AcceptPending moves the fingerprint into the host's trusted list and clears the pending entry.
  EXPECT_EQ(trust_.TrustedFingerprints("127.0.0.1"), std::vector<std::string>{print});
  Rig again;
  EXPECT_EQ(ConnectTls(again.client, again.socket, "127.0.0.1", good_->Port(), true, trust_),
            ProxyConnectResult::kConnected);
  const std::vector<std::string> log2 = UntimedLog(*again.connection);
  // The log still names the reason the certificate would have been refused.
  EXPECT_TRUE(HasLineStartingWith(
      log2, "0Certificate accepted by the user (unable to get local issuer certificate)"))
      << Joined(log2);
  EXPECT_TRUE(HasLineStartingWith(log2, "0Secure connection to 127.0.0.1: TLSv1.")) << Joined(log2);
  EXPECT_TRUE(again.socket.IsTls());

  // Another host gains nothing from it.
  Rig other;
  EXPECT_EQ(ConnectTls(other.client, other.socket, "localhost", good_->Port(), true, trust_),
            ProxyConnectResult::kFailed);
}

// The value is written only to the profile's registry file. ExtraCaFile shows that trust_ reads it
// from there.
TEST_F(TlsConnectLog, ExtraCaFileFromTheRegistryValue) {
  RegistryStore store(profile_ / RegistryStore::kFileName);
  ASSERT_TRUE(
      store.SetString(RegistryStore::kProgramKey, registry::kExtraCaFile, certs_->caCert.string()));
  EXPECT_EQ(trust_.ExtraCaFile(), certs_->caCert.string());
  Rig rig;
  EXPECT_EQ(ConnectTls(rig.client, rig.socket, "localhost", good_->Port(), true, trust_),
            ProxyConnectResult::kConnected)
      << Joined(UntimedLog(*rig.connection));
  const std::vector<std::string> log = UntimedLog(*rig.connection);
  EXPECT_TRUE(HasLine(log, "1Connecting to localhost:" + std::to_string(good_->Port())))
      << Joined(log);
  EXPECT_TRUE(HasLineStartingWith(log, "0Secure connection to localhost: TLSv1.")) << Joined(log);
  // A trusted certificate leaves nothing pending.
  EXPECT_TRUE(trust_.Pending().empty());
}

TEST_F(TlsConnectLog, AdvanceAcceptanceStoresTheCertificateAndConnectsAgain) {
  const std::string fingerprint = test::OpenSslFingerprint(certs_->selfSignedCert);
  // A string that is not a fingerprint is refused at once and stores nothing.
  EXPECT_FALSE(trust_.AcceptNextCertificateOf("127.0.0.1", "not a fingerprint"));
  // A fingerprint the host does not present stores nothing: the certificate stays refused.
  std::string other = fingerprint;
  // Flipping the first character between 'A' and 'B' keeps a valid hex fingerprint that surely
  // differs from the real one.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(trust_.AcceptNextCertificateOf("127.0.0.1", other));
  Rig wrong;
  EXPECT_EQ(ConnectTls(wrong.client, wrong.socket, "127.0.0.1", selfSigned_->Port(), true, trust_),
            ProxyConnectResult::kFailed);
  // The mismatch is logged with CertificateDiffersText and the connection fails.
  EXPECT_TRUE(HasLine(UntimedLog(*wrong.connection), "2" + CertificateDiffersText("127.0.0.1")))
      << Joined(UntimedLog(*wrong.connection));
  EXPECT_TRUE(trust_.TrustedFingerprints("127.0.0.1").empty());

  // The fingerprint the host shows (written in any case, without colons) is stored.
  std::string plain;
  for (char c : fingerprint) {
    if (c != ':') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Lower case without colons is accepted here as well.
  ASSERT_TRUE(trust_.AcceptNextCertificateOf("127.0.0.1", plain));
  Rig rig;
  EXPECT_EQ(ConnectTls(rig.client, rig.socket, "127.0.0.1", selfSigned_->Port(), true, trust_),
            ProxyConnectResult::kConnected);
  const std::vector<std::string> log = UntimedLog(*rig.connection);
  EXPECT_TRUE(HasLine(log, "0Certificate of host 127.0.0.1 trusted as the user asked"))
      << Joined(log);
  // The stored form equals what OpenSslFingerprint returns, not the lower-case text that was
  // passed in.
  EXPECT_EQ(trust_.TrustedFingerprints("127.0.0.1"),
            std::vector<std::string>{test::OpenSslFingerprint(certs_->selfSignedCert)});
  // Once only: another certificate of the host is refused again.
  Rig second;
  EXPECT_EQ(ConnectTls(second.client, second.socket, "127.0.0.1", good_->Port(), true, trust_),
            ProxyConnectResult::kFailed);
}

TEST_F(TlsConnectLog, HandshakeTroubleIsRetriedCertificateTroubleIsNot) {
  test::LoopbackListener silent;
  Rig rig;
  // Short connect and receive timeouts. They are applied again through PrepareSocket because the
  // Rig already prepared its socket with 10 s.
  rig.client.SetTimeouts(300, 300, 5000);
  rig.client.PrepareSocket(rig.socket);
  // A timed-out handshake gives kRefused, while the protocol error from the plain server below
  // gives kFailed.
  EXPECT_EQ(ConnectTls(rig.client, rig.socket, "127.0.0.1", silent.Port(), true, trust_),
            ProxyConnectResult::kRefused);
  EXPECT_TRUE(HasLine(UntimedLog(*rig.connection), "2TLS handshake with host 127.0.0.1 timed out"));

  test::NginxServer plain;
  ASSERT_TRUE(plain.Start()) << plain.Error();
  Rig toPlain;
  EXPECT_EQ(ConnectTls(toPlain.client, toPlain.socket, "127.0.0.1", plain.Port(), true, trust_),
            ProxyConnectResult::kFailed);
}

// ---- through proxies -------------------------------------------------------------------------

TEST_F(TlsConnectLog, ThroughSquidEvenAsAnHttpGetProxyAndThroughMicrosocks) {
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  // The test authority is set directly here, not through the registry value.
  trust_.SetExtraCaFile(certs_->caCert.string());
  struct Case {
    const char* what;
    int32_t type;
    int port;
    const char* okLine;
  };
  // The HTTP GET proxy type is also asked for a CONNECT tunnel, so both squid rows expect the same
  // log line.
  const Case cases[] = {
      {"HTTP GET proxy: asked for a tunnel", kProxyTypeHttpGet, squid.Port(),
       "0HTTP CONNECT Proxy[127.0.0.1:%d] connection OK"},
      {"HTTP CONNECT proxy", kProxyTypeHttpConnect, squid.Port(),
       "0HTTP CONNECT Proxy[127.0.0.1:%d] connection OK"},
      {"SOCKS5", kProxyTypeSocks5, socks.Port(), "0SOCKS5 Proxy[127.0.0.1:%d] connection OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.type, c.port);
    ASSERT_EQ(ConnectTls(rig.client, rig.socket, "127.0.0.1", good_->Port(), true, trust_),
              ProxyConnectResult::kConnected)
        << Joined(UntimedLog(*rig.connection));
    const std::vector<std::string> log = UntimedLog(*rig.connection);
    char okLine[128];
    // okLine holds a %d that takes the proxy port.
    std::snprintf(okLine, sizeof okLine, c.okLine, c.port);
    EXPECT_TRUE(HasLine(log, okLine)) << Joined(log);
    EXPECT_TRUE(HasLineStartingWith(log, "0Secure connection to 127.0.0.1: TLSv1.")) << Joined(log);
    // The request and its body go through the tunnel, over TLS, to good_.
    ASSERT_EQ(RequestOverTls(rig.socket, "/small.txt", true), 15);
    char body[15];
    SocketStatus status = SocketStatus::Ok;
    ASSERT_EQ(rig.socket.Receive(body, 15, status), 15);
    EXPECT_EQ(std::string(body, 15), "hello over tls\n");
  }
  // squid's own log confirms it saw a CONNECT to the server's port.
  EXPECT_NE(squid.AccessLog().find("CONNECT 127.0.0.1:" + std::to_string(good_->Port())),
            std::string::npos)
      << squid.AccessLog();
}

// ---- the trust store -------------------------------------------------------------------------

class TrustStore : public test::Sandbox {};

TEST_F(TrustStore, FingerprintsPerHostInTheProfile) {
  TlsTrust trust;  // the profile of the sandbox
  std::string fpA, fpB;
  // fpA and fpB are 32 bytes each, written as AB and 0F pairs with colons between them.
  for (int i = 0; i < 32; ++i) {
    fpA += (i ? ":" : "") + std::string("AB");
    fpB += (i ? ":" : "") + std::string("0F");
  }
  EXPECT_TRUE(trust.TrustedFingerprints("h.test").empty());
  // Hosts are stored in lower case, so "H.Test" lands under h.test.
  EXPECT_TRUE(trust.TrustCertificate("H.Test", fpA));
  // The same bytes as fpB in lower case without colons. Normalized, it joins h.test's list as fpB.
  EXPECT_TRUE(trust.TrustCertificate("h.test",
                                     "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"
                                     "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"));
  EXPECT_TRUE(trust.TrustCertificate("h.test", fpA));  // once is enough
  // Brackets around an IPv6 literal are dropped, so this entry is stored under ::1.
  EXPECT_TRUE(trust.TrustCertificate("[::1]", fpB));
  EXPECT_FALSE(trust.TrustCertificate("h.test", "not-a-fingerprint"));
  // A host containing a space is refused, like a malformed fingerprint.
  EXPECT_FALSE(trust.TrustCertificate("bad host", fpA));
  // Fingerprints come back in the order first trusted, with no duplicates.
  EXPECT_EQ(trust.TrustedFingerprints("h.test"), (std::vector<std::string>{fpA, fpB}));
  EXPECT_EQ(trust.TrustedFingerprints("::1"), std::vector<std::string>{fpB});
  EXPECT_TRUE(trust.TrustedFingerprints("other.test").empty());

  // What another process (the GUI, kestrix-cli) reads.
  const fs::path profile = ProfileDirectoryPath();
  // The sandbox puts the profile directory under its own Dir.
  ASSERT_EQ(profile.string().rfind(Dir().string(), 0), 0u) << profile;
  EXPECT_EQ(trust.TrustedCertsPath(), profile / kTrustedCertsFileName);
  const std::string file = test::ReadFile(profile / kTrustedCertsFileName);
  // The file holds one "host fingerprint" line per entry.
  EXPECT_NE(file.find("h.test " + fpA + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find("::1 " + fpB + "\n"), std::string::npos) << file;
  // A fresh TlsTrust reads the same file, and OptionsFor matches the host regardless of case.
  TlsTrust other;
  EXPECT_EQ(other.OptionsFor("H.TEST").trustedFingerprints, (std::vector<std::string>{fpA, fpB}));

  // Forgetting is per host: ::1 keeps its entry.
  EXPECT_TRUE(trust.ForgetCertificates("h.test"));
  EXPECT_TRUE(trust.TrustedFingerprints("h.test").empty());
  EXPECT_EQ(trust.TrustedFingerprints("::1"), std::vector<std::string>{fpB});
}

TEST_F(TrustStore, PendingCertificatesOnePerHost) {
  TlsTrust trust;
  PendingCertificate first;
  first.host = "h.test";
  first.fingerprint = NormalizeFingerprint(std::string(64, 'a'));
  PendingCertificate second = first;
  second.fingerprint = NormalizeFingerprint(std::string(64, 'b'));
  trust.AddPending(first);
  trust.AddPending(second);
  // A second pending certificate for the same host replaces the first instead of adding to the
  // list.
  ASSERT_EQ(trust.Pending().size(), 1u);
  // PendingFor ignores case.
  EXPECT_EQ(trust.PendingFor("H.TEST")->fingerprint, second.fingerprint);
  EXPECT_FALSE(trust.AcceptPending("other.test"));
  EXPECT_TRUE(trust.AcceptPending("h.test"));
  EXPECT_EQ(trust.TrustedFingerprints("h.test"), std::vector<std::string>{second.fingerprint});
  EXPECT_TRUE(trust.Pending().empty());
}

TEST(TlsFingerprint, Normalized) {
  const std::string upper = NormalizeFingerprint(std::string(64, 'c'));
  // 64 hex digits become 32 upper-case pairs joined by colons, 95 characters. A second pass
  // changes nothing, and surrounding spaces are trimmed.
  ASSERT_EQ(upper.size(), 95u);
  EXPECT_EQ(upper.substr(0, 6), "CC:CC:");
  EXPECT_EQ(NormalizeFingerprint(upper), upper);
  EXPECT_EQ(NormalizeFingerprint(" " + std::string(64, 'C') + " "), upper);
  // Any other length, or any non-hex digit, gives an empty string.
  EXPECT_EQ(NormalizeFingerprint(std::string(62, 'c')), "");
  EXPECT_EQ(NormalizeFingerprint(std::string(66, 'c')), "");
  EXPECT_EQ(NormalizeFingerprint(std::string(63, 'c') + "g"), "");
  EXPECT_EQ(NormalizeFingerprint(""), "");
}

// ---- the request lines of an https: url ------------------------------------------------------

TEST(HttpsRequestLines, HostLineDefaultPortsIpv6AndIfRange) {
  HttpRequestInput in;
  in.host = "files.example";
  in.path = "/a.bin";
  in.userAgent = "A";
  struct Case {
    const char* what;
    std::string host;
    int32_t port;
    int32_t defaultPort;
    const char* hostLine;
  };
  const Case cases[] = {
      {"https on its own port", "files.example", 443, 443, "Host: files.example"},
      {"https elsewhere", "files.example", 8443, 443, "Host: files.example:8443"},
      {"https on port 80", "files.example", 80, 443, "Host: files.example:80"},
      {"http on 443", "files.example", 443, 80, "Host: files.example:443"},
      {"IPv6 literal", "::1", 8443, 443, "Host: [::1]:8443"},
      {"IPv6 literal on the default port", "2001:db8::7", 80, 80, "Host: [2001:db8::7]"},
  };
  for (const Case& c : cases) {
    in.host = c.host;
    in.port = c.port;
    in.defaultPort = c.defaultPort;
    // Index 1 is the Host line. The port is added only when it differs from defaultPort, and IPv6
    // literals get brackets.
    EXPECT_EQ(BuildRequestLines(in)[1], c.hostLine) << c.what;
  }

  // If-Range follows the range, as an HTTP date, only with a range and a known date.
  in.host = "h";
  in.port = 443;
  in.defaultPort = 443;
  in.totalSize = 1000;
  in.ifRangeTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  in.rangeStart = 0;
  // With rangeStart 0 there is no range, so there is no If-Range either.
  for (const std::string& line : BuildRequestLines(in)) EXPECT_NE(line.rfind("If-Range", 0), 0u);
  in.rangeStart = 100;
  const std::vector<std::string> lines = BuildRequestLines(in);
  // At least 7 lines keep the indices from the end in range. The Range line ends at totalSize - 1,
  // here 999, and If-Range follows it directly.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[lines.size() - 4], "Range: bytes=100-999");
  EXPECT_EQ(lines[lines.size() - 3], "If-Range: Sun, 06 Nov 1994 08:49:37 GMT");
  // Without a known date there is no If-Range, even with a range.
  in.ifRangeTime = 0;
  for (const std::string& line : BuildRequestLines(in)) EXPECT_NE(line.rfind("If-Range", 0), 0u);
}

// ---- https: downloads through the whole engine -----------------------------------------------

class HttpsEngine : public test::EngineDownload {
 protected:
  // Same once-per-suite pattern as TlsPeers, with a single HTTPS server that also listens on IPv6.
  // big.bin has an odd size, 12 MiB plus 4099 bytes.
  static void SetUpTestSuite() {
    dir_ = new fs::path(test::MakeTempDir("kestrix-https-"));
    certs_ = new test::TestCertificates(test::MakeTestCertificates(*dir_ / "certs"));
    if (!certs_->error.empty()) return;
    server_ = new test::NginxServer();
    test::NginxOptions options;
    options.tlsCertificate = certs_->serverCert;
    options.tlsKey = certs_->serverKey;
    options.ipv6 = true;
    if (!server_->Start(options)) {
      startError_ = server_->Error();
      return;
    }
    test::WriteFile(server_->Root() / "big.bin", Pattern(12 * 1024 * 1024 + 4099, 11));
    test::WriteFile(server_->Root() / "small.bin", Pattern(150 * 1024, 3));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete certs_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    test::EngineDownload::SetUp();
    ASSERT_TRUE(certs_->error.empty()) << certs_->error;
    ASSERT_TRUE(startError_.empty()) << startError_;
  }
  // TlsTrust::Global outlives each test, so pending certificates left by refused connections to
  // these two hosts are dropped before the next test.
  void TearDown() override {
    TlsTrust::Global().DropPending("127.0.0.1");
    TlsTrust::Global().DropPending("wrong.test");
    test::EngineDownload::TearDown();
  }

  // The user's option: the made-up authority is trusted through "Extra CA File".
  void TrustTheTestCa() {
    // Writes to the engine's profile registry file, from which the downloads below take the extra
    // CA file.
    RegistryStore store(Profile() / RegistryStore::kFileName);
    ASSERT_TRUE(store.SetString(RegistryStore::kProgramKey, registry::kExtraCaFile,
                                certs_->caCert.string()));
  }

  static std::string Source(const std::string& name) {
    return test::ReadFile(server_->Root() / name);
  }

  static fs::path* dir_;
  static test::TestCertificates* certs_;
  static test::NginxServer* server_;
  static std::string startError_;
};

fs::path* HttpsEngine::dir_ = nullptr;
test::TestCertificates* HttpsEngine::certs_ = nullptr;
test::NginxServer* HttpsEngine::server_ = nullptr;
std::string HttpsEngine::startError_;

TEST_F(HttpsEngine, TrustedThroughTheExtraCaOptionEightConnectionsByteExact) {
  TrustTheTestCa();
  // Eight connections per task.
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 8);
  Make();
  // The same file over IPv4 and IPv6. Logs are cleared for each URL so the counts below belong to
  // one task.
  for (const std::string& url : {server_->Url("/big.bin"), server_->UrlV6("/big.bin")}) {
    SCOPED_TRACE(url);
    observer_.logs.clear();
    auto task = Add(url);
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
    ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
    EXPECT_EQ(task->splitCount.load(), 8);
    const fs::path file = observer_.finished[task->id];
    EXPECT_TRUE(test::ReadFile(file) == Source("big.bin")) << file;
    // Every connection that reached the server went over TLS. How many did depends on the
    // machine's pace: a connection whose segment a faster one took over never connects.
    const int secure = observer_.ConnectionsWith("Secure connection to ");
    EXPECT_EQ(secure, observer_.ConnectionsWith("Connected to the server")) << observer_.AllLogs();
    EXPECT_GE(secure, 2) << observer_.AllLogs();
    fs::remove(file);
  }
  EXPECT_TRUE(TlsTrust::Global().Pending().empty());
}

TEST_F(HttpsEngine, NotTrustedIsAnErrorWithThePlainLogLine) {
  // With kErrorStop at 1 the task ends in kStateFailed after this connection's error, as the wait
  // below expects.
  settings_.SetOptionNumber(Option::kErrorStop, 1);
  Make();
  auto task = Add(server_->Url("/small.bin"));
  ASSERT_TRUE(task);
  // The engine has taken the connection's end in: a start before that would be undone by it.
  ASSERT_TRUE(RunUntil([&] {
    auto c = task->connections[0];
    return c && c->status.load() == ClientResult::kError && c->running.load() == 0 &&
           task->state.load() == kStateFailed;
  })) << observer_.AllLogs();
  EXPECT_EQ(observer_.ConnectionsWith("Certificate not trusted: unable to get local issuer "
                                      "certificate for host 127.0.0.1"),
            1)
      << observer_.AllLogs();
  EXPECT_EQ(observer_.ConnectionsWith("Download error."), 1) << observer_.AllLogs();
  // One attempt: a certificate does not get better by asking again.
  EXPECT_EQ(observer_.ConnectionsWith("Wait "), 0) << observer_.AllLogs();
  // A refusal during a download leaves the certificate pending in the global trust store.
  const std::optional<PendingCertificate> pending = TlsTrust::Global().PendingFor("127.0.0.1");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->fingerprint, test::OpenSslFingerprint(certs_->serverCert));
  EXPECT_FALSE(Finished(*task));
  // The same as data: the client's error (the worker's summary does not replace it), the
  // result, and the certificate waiting for the user.
  const ConnectionFailure failure = task->connections[0]->failure.Get();
  EXPECT_EQ(failure.error,
            "Certificate not trusted: unable to get local issuer certificate for host 127.0.0.1");
  EXPECT_FALSE(failure.errorIsSummary);
  EXPECT_EQ(failure.result, ClientResult::kError);
  ASSERT_TRUE(failure.certificate.has_value());
  EXPECT_EQ(failure.certificate->host, "127.0.0.1");
  EXPECT_EQ(failure.certificate->fingerprint, pending->fingerprint);
  EXPECT_EQ(failure.certificate->issuer, pending->issuer);

  // The user trusts it: the same task completes.
  ASSERT_TRUE(TlsTrust::Global().AcceptPending("127.0.0.1"));
  // Once the fingerprint is accepted, restarting the same task completes it.
  ASSERT_EQ(engine_->StartTask(task->id), 1);
  ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(observer_.finished[task->id]) == Source("small.bin"));
}

TEST_F(HttpsEngine, NamesResolvedAndCheckedWrongNameIsAnError) {
  TrustTheTestCa();
  settings_.SetOptionNumber(Option::kErrorStop, 1);
  // Both names lead to the server; only one is in its certificate.
  Make(std::make_shared<test::LookupClientFactory>(&settings_, [](const std::string& host) {
    if (host == "kestrix.test") return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1)};
    if (host == "wrong.test") return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1)};
    return std::vector<NetAddress>{};
  }));
  const std::string port = std::to_string(server_->Port());
  auto good = Add("https://kestrix.test:" + port + "/small.bin");
  auto wrong = Add("https://wrong.test:" + port + "/small.bin");
  ASSERT_TRUE(good && wrong);
  // Waits until the good task has ended and the wrong one's first connection has stopped with an
  // error and no longer runs.
  ASSERT_TRUE(RunUntil([&] {
    auto c = wrong->connections[0];
    return Ended(*good) && c && c->status.load() == ClientResult::kError && c->running.load() == 0;
  })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*good)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(observer_.finished[good->id]) == Source("small.bin"));
  EXPECT_FALSE(Finished(*wrong));
  EXPECT_EQ(
      observer_.ConnectionsWith("Certificate not trusted: hostname mismatch for host wrong.test"),
      1)
      << observer_.AllLogs();
}

TEST_F(HttpsEngine, RedirectFromHttpToHttpsCompletes) {
  TrustTheTestCa();
  test::NginxServer plain;
  test::NginxOptions options;
  // The plain server redirects every path to the HTTPS server, keeping $request_uri.
  options.serverSnippet =
      "return 301 https://127.0.0.1:" + std::to_string(server_->Port()) + "$request_uri;";
  ASSERT_TRUE(plain.Start(options)) << plain.Error();
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 4);
  Make();
  auto task = Add(plain.Url("/big.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(observer_.finished[task->id]) == Source("big.bin"));
  // The redirect is followed once, and the task's effectiveUrl becomes the https URL.
  EXPECT_EQ(observer_.ConnectionsWith("Location: " + server_->Url("/big.bin")), 1)
      << observer_.AllLogs();
  EXPECT_EQ(task->effectiveUrl.str(), server_->Url("/big.bin"));
}

TEST_F(HttpsEngine, ThroughSquidAndMicrosocks) {
  TrustTheTestCa();
  test::SquidProxy squid;
  ASSERT_TRUE(squid.Start()) << squid.Error();
  test::MicroSocks socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  // Only title, server, port and type are set, with no user or password, which is why no
  // Proxy-Authorization is expected.
  auto record = [](std::string title, int32_t port, int32_t kind) {
    ProxyRecord r;
    r.title = title;
    r.server = "127.0.0.1";
    r.port = port;
    r.type = kind;
    return r;
  };
  // Kinds: 0 HTTP (full-URL requests), 1 HTTP CONNECT, 4 SOCKS5.
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Profile()), {record("squid get", squid.Port(), 0),
                                                        record("squid connect", squid.Port(), 1),
                                                        record("microsocks", socks.Port(), 4)}));
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 3);
  Make();
  // Three records were written, and each pass adds the task with one of the numbers 1, 2 and 3.
  for (int32_t proxy : {1, 2, 3}) {
    SCOPED_TRACE(proxy);
    observer_.logs.clear();
    auto task = Add(server_->Url("/small.bin"), proxy);
    ASSERT_TRUE(task);
    ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
    ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
    const fs::path file = observer_.finished[task->id];
    EXPECT_TRUE(test::ReadFile(file) == Source("small.bin"));
    fs::remove(file);
    EXPECT_GE(observer_.ConnectionsWith("Secure connection to 127.0.0.1: TLSv1."), 1)
        << observer_.AllLogs();
    // Never a full-URL request: the proxy cannot read what goes through the tunnel.
    EXPECT_EQ(observer_.ConnectionsWith("GET https://"), 0) << observer_.AllLogs();
    EXPECT_EQ(observer_.ConnectionsWith("Proxy-Authorization"), 0) << observer_.AllLogs();
  }
  EXPECT_NE(squid.AccessLog().find("CONNECT 127.0.0.1:" + std::to_string(server_->Port())),
            std::string::npos)
      << squid.AccessLog();
}

// ---- If-Range ----------------------------------------------------------------------------------

TEST_F(HttpsEngine, FileReplacedBetweenStopAndResumeRestartsFromZero) {
  TrustTheTestCa();
  // A slow server, so that the stop comes in the middle; a plain one and a TLS one.
  test::NginxServer slowPlain;
  test::NginxOptions options;
  // limit_rate 400k slows the body so the stop lands partway through the file.
  options.serverSnippet = "limit_rate 400k;";
  ASSERT_TRUE(slowPlain.Start(options)) << slowPlain.Error();
  test::NginxServer slowTls;
  options.tlsCertificate = certs_->serverCert;
  options.tlsKey = certs_->serverKey;
  // options keeps the rate limit and adds the certificate, so slowTls differs from slowPlain only
  // by TLS.
  ASSERT_TRUE(slowTls.Start(options)) << slowTls.Error();
  Make();
  for (test::NginxServer* server : {&slowPlain, &slowTls}) {
    SCOPED_TRACE(server->Url("/"));
    observer_.logs.clear();
    const fs::path served = server->Root() / "file.bin";
    // Same size, other bytes, another date: only the date tells the two apart.
    const std::string before = Pattern(2 * 1024 * 1024, 1);
    const std::string after = Pattern(2 * 1024 * 1024, 2);
    ASSERT_NE(before, after);
    test::WriteFile(served, before);
    // The first modification time, which the task should report as remoteFileTime.
    utimbuf old{1500000000, 1500000000};
    ASSERT_EQ(utime(served.c_str(), &old), 0);

    auto task = Add(server->Url("/file.bin"));
    ASSERT_TRUE(task);
    // Waits until segment 0's start has moved past 300 KiB, or the task has ended. An ended task
    // means the stop came too late, which the next check catches.
    ASSERT_TRUE(RunUntil([&] { return task->segments.Start(0) > 300 * 1024 || Ended(*task); }))
        << observer_.AllLogs();
    ASSERT_FALSE(Ended(*task));
    EXPECT_EQ(task->remoteFileTime.load(), 1500000000);
    engine_->StopTask(task->id);
    // Bytes already saved; the resume must not keep them.
    const int64_t saved = task->segments.Start(0);
    ASSERT_GT(saved, 0);

    // Same size, other bytes and a later time.
    test::WriteFile(served, after);
    utimbuf changed{1600000000, 1600000000};
    ASSERT_EQ(utime(served.c_str(), &changed), 0);

    ASSERT_EQ(engine_->StartTask(task->id), 1);
    ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
    ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
    const std::string got = test::ReadFile(observer_.finished[task->id]);
    EXPECT_TRUE(got == after) << "the old bytes were kept";
    EXPECT_EQ(task->remoteFileTime.load(), 1600000000);
    // nginx names the version with a strong ETag, which the resume sends in If-Range instead
    // of the date; the answer names another one.
    EXPECT_GE(observer_.ConnectionsWith("If-Range: \""), 1) << observer_.AllLogs();
    EXPECT_GE(observer_.ConnectionsWith("The file changed on the server (ETag "), 1)
        << observer_.AllLogs();
    fs::remove(observer_.finished[task->id]);
  }
}

TEST_F(HttpsEngine, UnchangedFileResumesWithTheRange) {
  TrustTheTestCa();
  test::NginxServer slow;
  test::NginxOptions options;
  options.serverSnippet = "limit_rate 400k;";
  options.tlsCertificate = certs_->serverCert;
  options.tlsKey = certs_->serverKey;
  ASSERT_TRUE(slow.Start(options)) << slow.Error();
  const std::string bytes = Pattern(2 * 1024 * 1024, 4);
  test::WriteFile(slow.Root() / "same.bin", bytes);
  Make();
  auto task = Add(slow.Url("/same.bin"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(RunUntil([&] { return task->segments.Start(0) > 300 * 1024 || Ended(*task); }));
  engine_->StopTask(task->id);
  // saved is the offset the resumed request must ask from.
  const int64_t saved = task->segments.Start(0);
  ASSERT_EQ(engine_->StartTask(task->id), 1);
  ASSERT_TRUE(RunUntil([&] { return Ended(*task); })) << observer_.AllLogs();
  ASSERT_TRUE(Finished(*task)) << observer_.AllLogs();
  EXPECT_TRUE(test::ReadFile(observer_.finished[task->id]) == bytes);
  // The resumed request asks from exactly the saved offset.
  EXPECT_GE(observer_.ConnectionsWith("Range: bytes=" + std::to_string(saved) + "-"), 1)
      << observer_.AllLogs();
  EXPECT_EQ(observer_.ConnectionsWith("The server does not support resuming."), 0)
      << observer_.AllLogs();
  // nginx's access log: the resumed request was answered 206.
  EXPECT_NE(slow.ReadLog("access.log").find("\"GET /same.bin HTTP/1.1\" 206"), std::string::npos)
      << slow.ReadLog("access.log");
}

}  // namespace
}  // namespace kestrix
