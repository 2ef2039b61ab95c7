#pragma once

// Launchers for the real servers the test suites talk to on 127.0.0.1: web servers behind
// which downloads run, and the proxies in front of them. Each peer writes its own
// configuration into a temporary folder of its own, listens on a free port, logs into that
// folder, and is stopped (its whole process group) when the object goes away. A peer whose
// program is not installed fails to start with a message saying so: a missing peer is a test
// failure, never a skip.
//
//   NginxServer web;
//   ASSERT_TRUE(web.Start()) << web.Error();
//   SquidProxy proxy;
//   ASSERT_TRUE(proxy.Start()) << proxy.Error();

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::test {

// The path of an installed program, looked up in $PATH and then in the sbin folders (daemons
// live there and a test's $PATH may lack them); empty when it is not installed.
std::filesystem::path FindProgram(const std::string& name);

// True once a TCP connection to 127.0.0.1:port is accepted, polling until timeoutMs passed.
bool WaitForPort(int port, int timeoutMs);

// The last `lines` lines of a text file (empty when the file is missing).
std::string FileTail(const std::filesystem::path& file, std::size_t lines);

// One peer program: its folder, its process (group), its port and its logs.
class PeerProcess {
 public:
  explicit PeerProcess(std::string name);
  virtual ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& Name() const { return name_; }
  // The peer's private folder (configuration, logs, pid files); made by the constructor and
  // removed by the destructor unless $KESTRIX_KEEP_PEER_DIRS is set.
  const std::filesystem::path& Dir() const { return dir_; }
  // The port the peer listens on (127.0.0.1), chosen by Start.
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  bool Running();
  // Why the last start failed, followed by the tail of the peer's logs.
  const std::string& Error() const { return error_; }

  // Starts argv (argv[0] looked up with FindProgram unless it holds a '/') in its own process
  // group, with the working folder Dir() and stdout and stderr going to Dir()/<name>.out, and
  // waits until 127.0.0.1:port accepts connections. `env` entries ("NAME=value") are added to
  // the environment. False, with Error(), when the program is missing, exits early or does
  // not open the port within timeoutMs.
  bool Launch(const std::vector<std::string>& argv, int port, int timeoutMs = 20000,
              const std::vector<std::string>& env = {});

  // SIGTERM to the peer's process group, then SIGKILL when it has not ended after graceMs.
  void Stop(int graceMs = 3000);

  // The captured output and every registered log file, each headed by its name.
  std::string LogTail(std::size_t lines = 40) const;
  // The whole text of a registered log (or any file in Dir()), for assertions.
  std::string ReadLog(const std::string& fileName) const;

 protected:
  // Registers a file whose tail goes into Error() and LogTail().
  void AddLog(const std::filesystem::path& file);
  // Launch waits for [::1]:port instead of 127.0.0.1:port (a peer that listens on IPv6 only).
  void SetReadyOnIpv6(bool on) { readyOnIpv6_ = on; }
  // Fails a start: sets Error() to `why` plus the log tail and returns false.
  bool Fail(const std::string& why);
  // Writes a file in Dir() (configuration, password files).
  std::filesystem::path WriteConfig(const std::string& fileName, const std::string& text);
  // When running as root: the daemon drops to this account (nobody), so Dir() and the files
  // in it are handed to it. Does nothing for an ordinary user.
  void ShareDirWithUnprivilegedUser();
  static bool RunningAsRoot();

 private:
  std::string name_;
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> logs_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool readyOnIpv6_ = false;
};

// nginx serving a document root over HTTP/1.1 with byte ranges.
struct NginxOptions {
  // Files to serve; empty: Dir()/www (created).
  std::filesystem::path root;
  // Extra directives inside server { } (for example "limit_rate 100k;").
  std::string serverSnippet;
  // Extra directives inside http { }.
  std::string httpSnippet;
  // Adds /chunked/, which serves the document root without Content-Length (chunked
  // transfer coding).
  bool chunkedLocation = false;
  // HTTPS instead of HTTP: the certificate (followed by any intermediate ones) and its key,
  // both PEM files. Both empty: plain HTTP.
  std::filesystem::path tlsCertificate;
  std::filesystem::path tlsKey;
  // The TLS versions the server offers (nginx's ssl_protocols); empty: "TLSv1.2 TLSv1.3".
  std::string tlsProtocols;
  // Listens on [::1] too, at the same port.
  bool ipv6 = false;
};

class NginxServer : public PeerProcess {
 public:
  NginxServer() : PeerProcess("nginx") {}
  bool Start(const NginxOptions& options = {});
  const std::filesystem::path& Root() const { return root_; }
  // "http://127.0.0.1:<port>" + path (path starts with '/'); "https://" with TLS.
  std::string Url(const std::string& path) const;
  // The same on the IPv6 loopback: "http://[::1]:<port>" + path.
  std::string UrlV6(const std::string& path) const;
  bool Tls() const { return tls_; }

 private:
  std::filesystem::path root_;
  bool tls_ = false;
};

// Python's http.server: a plain origin that ignores Range and always sends the whole file.
class PythonHttpServer : public PeerProcess {
 public:
  PythonHttpServer() : PeerProcess("pyhttp") {}
  // `root` empty: Dir()/www (created).
  bool Start(const std::filesystem::path& root = {});
  const std::filesystem::path& Root() const { return root_; }
  std::string Url(const std::string& path) const;

 private:
  std::filesystem::path root_;
};

// squid as an HTTP proxy (full-URL requests) and CONNECT tunnel to any port. With a user,
// every request needs Basic proxy authentication (basic_ncsa_auth with an htpasswd file).
struct SquidOptions {
  std::string user;  // empty: no authentication
  std::string password;
};

class SquidProxy : public PeerProcess {
 public:
  SquidProxy() : PeerProcess("squid") {}
  bool Start(const SquidOptions& options = {});
  // The proxy's access log (one line per request it handled).
  std::string AccessLog() const { return ReadLog("access.log"); }
};

// tinyproxy as a second HTTP proxy and CONNECT tunnel to any port.
class TinyProxy : public PeerProcess {
 public:
  TinyProxy() : PeerProcess("tinyproxy") {}
  bool Start();
};

// microsocks as a SOCKS5 proxy, with user/password authentication when a user is given.
struct MicroSocksOptions {
  std::string user;
  std::string password;
};

class MicroSocks : public PeerProcess {
 public:
  MicroSocks() : PeerProcess("microsocks") {}
  bool Start(const MicroSocksOptions& options = {});
};

// dante (danted) as a SOCKS4 and SOCKS5 proxy without authentication, on 127.0.0.1 with the
// loopback interface as its outside. Dante does not take SOCKS4A requests (it would connect
// to 0.0.0.1); Socks4aServer below stands in for that.
class DanteServer : public PeerProcess {
 public:
  DanteServer() : PeerProcess("danted") {}
  bool Start();
  // Dante's log (one "pass" line per accepted client and per connection made).
  std::string Log() const { return ReadLog("danted.log"); }
};

// tests/servers/socks4a_server.py: a SOCKS4/4A proxy that checks every byte of the request,
// resolves names only from its own table (never through DNS), connects only to 127.0.0.1 and
// logs one line per request ("SOCKS4A user=<u> host=<h> port=<p>", "SOCKS4 user=<u>
// ip=<a.b.c.d> port=<p>" or "REJECT <reason>").
struct Socks4aOptions {
  // Host names the server knows, each "name=a.b.c.d".
  std::vector<std::string> hosts;
  // The user id the request must carry (empty: it must be empty).
  std::string expectUser;
};

class Socks4aServer : public PeerProcess {
 public:
  Socks4aServer() : PeerProcess("socks4a") {}
  bool Start(const Socks4aOptions& options = {});
  // The request log.
  std::string Log() const { return ReadLog("socks4a.log"); }
};

// pure-ftpd on 127.0.0.1 with its own virtual-user file (pure-pw, puredb) in Dir(): a user
// with a password whose home is UserRoot(), and an "anonymous" user whose home is
// AnonymousRoot(). A real anonymous area needs the system account "ftp", which a test must not
// create, so anonymous logins are served by a virtual user whose password is the anonymous
// mail the client sends (`anonymousPassword`). Passive and active data connections; every
// user is locked into its home. When running as root the virtual users map to "nobody", so
// call ShareFiles() after putting files into the roots.
struct PureFtpOptions {
  std::string user = "alice";
  std::string password = "secret";
  std::string anonymousPassword = "kestrix@localhost";
  int maxClients = 200;
  // Listens on [::1] instead of 127.0.0.1 (Url() then names "[::1]").
  bool ipv6 = false;
};

class PureFtpServer : public PeerProcess {
 public:
  PureFtpServer() : PeerProcess("pure-ftpd") {}
  bool Start(const PureFtpOptions& options = {});
  const std::filesystem::path& UserRoot() const { return userRoot_; }
  const std::filesystem::path& AnonymousRoot() const { return anonymousRoot_; }
  // "ftp://127.0.0.1:<port>" + path (path starts with '/'), with "user:password@" when
  // `credentials` is not empty (given already escaped).
  std::string Url(const std::string& path, const std::string& credentials = {}) const;
  // Makes every file and folder under the two roots readable by the account the virtual
  // users run as.
  void ShareFiles();

 private:
  std::filesystem::path userRoot_;
  std::filesystem::path anonymousRoot_;
  bool ipv6_ = false;
};

// tests/servers/http_fault_server.py as a peer process: an HTTP server that misbehaves on
// request (drops, stalls, wrong lengths and ranges, error codes, redirect chains).
class HttpFaultServer : public PeerProcess {
 public:
  HttpFaultServer() : PeerProcess("faultserver") {}
  // `script` is the text of its --script file (none when empty).
  bool Start(const std::string& script = "");
  const std::filesystem::path& Root() const { return root_; }
  std::string Url(const std::string& path) const;
  std::string HostLine() const;
  // Every request head received since the last ClearLog, byte for byte.
  std::vector<std::string> Requests() const;
  void ClearLog() const;
  // Bytes `from` to `from + count` of its generated bodies (/gen/<size>): byte i is
  // P[i % 65521], P[k] = (k * 31 + (k >> 8)) & 0xff.
  static std::string Generated(int64_t from, int64_t count);

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
};

}  // namespace kestrix::test
