/*
 * Starts and stops the external servers and proxies that tests talk to, each in its own temporary
 * folder. PeerProcess::Launch resolves the program and spawns it in a new process group with its
 * output in <name>.out. It then polls until the program accepts a connection on its port or exits.
 * Stop signals the whole group and reaps the leader. Each peer type writes a config into its
 * folder, registers its log files and calls Launch. Fail stores the reason together with the tail
 * of every registered log. The destructor stops the peer and deletes the folder unless
 * KESTRIX_KEEP_PEER_DIRS is set.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sandbox.h"

extern char** environ;

namespace kestrix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Account that ShareDirWithUnprivilegedUser hands the peer folder to when the tests run as root.
constexpr char kUnprivilegedUser[] = "nobody";

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Folders pass access(X_OK) too, so they are excluded explicitly.
bool IsExecutable(const std::filesystem::path& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

// One TCP connect to the loopback address on `port`; success means something is listening. The
// socket is closed at once whatever the result.
bool ConnectsOnce(int port, bool ipv6 = false) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  close(fd);
  return ok;
}

// Output of a short helper command (its stdout), or empty when it could not run.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  // A nonzero exit status discards any partial output, so callers only test for an empty result.
  if (pclose(pipe) != 0) return {};
  return out;
}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::filesystem::path FindProgram(const std::string& name) {
  // A name containing a slash is a path and is used as given, with no search.
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // System folders are appended after $PATH, so daemons in sbin folders are found even when the
  // test's PATH omits them; earlier entries still win.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (IsExecutable(candidate)) return candidate;
  }
  return {};
}

bool WaitForPort(int port, int timeoutMs) {
  auto start = Clock::now();
  while (true) {
    if (ConnectsOnce(port)) return true;
    if (ElapsedMs(start) >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string FileTail(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const std::string& l : tail) out += l + "\n";
  return out;
}

// ---- PeerProcess ----------------------------------------------------------------------------

PeerProcess::PeerProcess(std::string name) : name_(std::move(name)) {
  // Each peer gets a fresh folder, and <name>.out, the spawned program's stdout and stderr, is the
  // first log LogTail shows.
  dir_ = MakeTempDir("kestrix-" + name_ + "-");
  logs_.push_back(dir_ / (name_ + ".out"));
}

PeerProcess::~PeerProcess() {
  Stop();
  // Setting KESTRIX_KEEP_PEER_DIRS keeps the folder and its logs for inspection after the run.
  if (!getenv("KESTRIX_KEEP_PEER_DIRS")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT only peeks, so an exited child stays unreaped and Stop or Launch can still collect its
  // status; si_pid stays 0 while the child is alive.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

bool PeerProcess::Launch(const std::vector<std::string>& argv, int port, int timeoutMs,
                         const std::vector<std::string>& env) {
  // An earlier run of this peer is stopped first, so one object holds at most one child.
  Stop();
  error_.clear();
  port_ = port;
  if (argv.empty()) return Fail("no program to start");
  std::filesystem::path program = FindProgram(argv[0]);
  if (program.empty()) {
    return Fail("the peer program \"" + argv[0] +
                "\" is not installed (scripts/setup.sh installs the test peers)");
  }

  std::vector<std::string> args = argv;
  // The child runs the resolved full path, because posix_spawn does no $PATH search.
  args[0] = program.string();
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The child inherits the test process's environment with the entries of `env` appended after it.
  std::vector<std::string> envCopy;
  for (char** e = environ; *e; ++e) envCopy.emplace_back(*e);
  for (const std::string& e : env) envCopy.push_back(e);
  std::vector<char*> cenv;
  for (std::string& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::string outPath = (dir_ / (name_ + ".out")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in the peer's folder, so relative paths a daemon writes land there.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND, together with descriptor 2 copied from 1, keeps stdout and stderr writes from
  // overwriting each other in the shared file.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // Its own process group, so that a stop reaches the helpers and children a daemon starts;
  // default signal handling and an empty mask, whatever the test process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child the leader of a new group whose id equals its pid, which
  // kill(-pid_) in Stop relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("cannot start " + program.string() + ": " + std::strerror(rc));
  pid_ = pid;

  auto start = Clock::now();
  while (true) {
    // A child that exits before listening is reaped here, and its exit status or signal goes into
    // the failure message along with the log tails.
    if (!Running()) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      std::string how = WIFEXITED(status)
                            ? "exited with status " + std::to_string(WEXITSTATUS(status))
                            : "ended by signal " + std::to_string(WTERMSIG(status));
      return Fail(name_ + " " + how + " before it listened on port " + std::to_string(port));
    }
    // Readiness is the first accepted connection; readyOnIpv6_ makes the probe use ::1 for peers
    // that listen only there.
    if (ConnectsOnce(port, readyOnIpv6_)) return true;
    if (ElapsedMs(start) >= timeoutMs) {
      // On timeout the child is stopped before the failure is reported, so no half-started peer
      // outlives the call.
      Stop();
      return Fail(name_ + " did not listen on 127.0.0.1:" + std::to_string(port) + " within " +
                  std::to_string(timeoutMs) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PeerProcess::Stop(int graceMs) {
  if (pid_ <= 0) return;
  // SIGTERM goes to the whole group first; graceMs bounds how long the leader gets to exit on its
  // own.
  kill(-pid_, SIGTERM);
  auto start = Clock::now();
  while (Running() && ElapsedMs(start) < graceMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The leader is not reaped yet, so its group id cannot have been reused: sweep whatever
  // is left of the group (children, helpers) before collecting it.
  kill(-pid_, SIGKILL);
  int status = 0;
  // Blocks until the leader is reaped, repeating the wait on EINTR.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string PeerProcess::LogTail(std::size_t lines) const {
  std::string out;
  for (const auto& log : logs_) {
    std::string tail = FileTail(log, lines);
    // Missing or empty logs are skipped, so a header appears only above a log with content.
    if (tail.empty()) continue;
    out += "---- " + log.string() + " ----\n" + tail;
  }
  return out;
}

std::string PeerProcess::ReadLog(const std::string& fileName) const {
  return ReadFile(dir_ / fileName);
}

void PeerProcess::AddLog(const std::filesystem::path& file) {
  logs_.push_back(file);
}

// Returns false so callers can write return Fail(...) in one step.
bool PeerProcess::Fail(const std::string& why) {
  error_ = why;
  std::string tail = LogTail();
  if (!tail.empty()) error_ += "\n" + tail;
  return false;
}

std::filesystem::path PeerProcess::WriteConfig(const std::string& fileName,
                                               const std::string& text) {
  std::filesystem::path path = dir_ / fileName;
  WriteFile(path, text);
  return path;
}

// Checks the effective uid, so a setuid-root run counts as root.
bool PeerProcess::RunningAsRoot() {
  return geteuid() == 0;
}

// Acts only as root and only when the account exists. It hands the folder and everything already
// in it to that account, and returns at the first lchown that fails. lchown changes links
// themselves rather than their targets.
void PeerProcess::ShareDirWithUnprivilegedUser() {
  if (!RunningAsRoot()) return;
  passwd* account = getpwnam(kUnprivilegedUser);
  if (!account) return;
  std::error_code ec;
  if (chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec)) {
    if (lchown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0) return;
  }
}

// ---- nginx --------------------------------------------------------------------------------

bool NginxServer::Start(const NginxOptions& options) {
  // root_ defaults to the www folder inside the peer folder, and nginx serves files from there.
  root_ = options.root.empty() ? Dir() / "www" : options.root;
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(Dir() / "temp");
  AddLog(Dir() / "error.log");
  int port = FreePort();
  const std::string d = Dir().string();
  std::string conf;
  // daemon off keeps nginx in the foreground, so the spawned pid is the one Running and Stop
  // track.
  conf += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  // Workers would otherwise switch to an account that cannot read a test's private folder.
  if (RunningAsRoot()) conf += "user root root;\n";
  conf += "pid " + d + "/nginx.pid;\n";
  conf += "error_log " + d + "/error.log info;\n";
  conf += "events { worker_connections 256; }\n";
  conf += "http {\n";
  conf += "  default_type application/octet-stream;\n";
  conf += "  access_log " + d + "/access.log;\n";
  // Every temp path points inside the peer folder, so nginx writes nothing outside it.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + kind + "_temp_path " + d + "/temp/" + kind + ";\n";
  }
  conf += "  sendfile on;\n  keepalive_timeout 30;\n";
  // The caller's snippets are inserted as given: httpSnippet at http level, serverSnippet inside
  // the server block.
  conf += options.httpSnippet + "\n";
  // TLS is on only when both a certificate and a key are given; the same flag picks https in Url
  // and UrlV6.
  tls_ = !options.tlsCertificate.empty() && !options.tlsKey.empty();
  const std::string ssl = tls_ ? " ssl" : "";
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + std::to_string(port) + ssl + ";\n";
  // With ipv6, the same port is also bound on ::1, which UrlV6 addresses.
  if (options.ipv6) conf += "    listen [::1]:" + std::to_string(port) + ssl + ";\n";
  conf += "    server_name localhost;\n";
  conf += "    root " + root_.string() + ";\n";
  if (tls_) {
    conf += "    ssl_certificate " + options.tlsCertificate.string() + ";\n";
    conf += "    ssl_certificate_key " + options.tlsKey.string() + ";\n";
    const std::string protocols =
        options.tlsProtocols.empty() ? "TLSv1.2 TLSv1.3" : options.tlsProtocols;
    conf += "    ssl_protocols " + protocols + ";\n";
    // Old versions need the old ciphers, which OpenSSL's default security level refuses.
    if (!options.tlsProtocols.empty()) conf += "    ssl_ciphers DEFAULT:@SECLEVEL=0;\n";
  }
  if (options.chunkedLocation) {
    // SSI processing drops Content-Length, so HTTP/1.1 replies go out chunked.
    conf += "    location /chunked/ {\n      alias " + root_.string() +
            "/;\n      ssi on;\n      ssi_types *;\n    }\n";
  }
  conf += "    " + options.serverSnippet + "\n";
  conf += "  }\n}\n";
  std::filesystem::path confPath = WriteConfig("nginx.conf", conf);
  // -p sets the prefix to the peer folder, and -e sends early errors to error.log before the
  // config is read.
  return Launch({"nginx", "-p", d + "/", "-c", confPath.string(), "-e", d + "/error.log"}, port);
}

std::string NginxServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string NginxServer::UrlV6(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://[::1]:" + std::to_string(Port()) + path;
}

// ---- Python http.server --------------------------------------------------------------------

bool PythonHttpServer::Start(const std::filesystem::path& root) {
  root_ = root.empty() ? Dir() / "www" : root;
  std::filesystem::create_directories(root_);
  int port = FreePort();
  return Launch({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                 "--directory", root_.string()},
                port, 20000, {"PYTHONUNBUFFERED=1"});
}

std::string PythonHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

// ---- squid ---------------------------------------------------------------------------------

bool SquidProxy::Start(const SquidOptions& options) {
  // cache.log is registered before launch, so a failed start shows squid's own reasons.
  AddLog(Dir() / "cache.log");
  int port = FreePort();
  const std::string d = Dir().string();
  std::string conf;
  conf += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "pid_filename " + d + "/squid.pid\n";
  conf += "cache_log " + d + "/cache.log\n";
  conf += "access_log stdio:" + d + "/access.log\n";
  conf += "cache_store_log none\n";
  conf += "netdb_filename none\n";
  conf += "coredump_dir " + d + "\n";
  // No caching, so every request through the proxy reaches the origin.
  conf += "cache deny all\ncache_mem 8 MB\n";
  conf += "pinger_enable off\n";
  conf += "shutdown_lifetime 0 seconds\n";
  conf += "visible_hostname kestrix-test\n";
  conf += "max_filedescriptors 1024\n";
  conf += "dns_v4_first on\n";
  // squid refuses to keep root; it runs as nobody, which owns the test folder.
  if (RunningAsRoot()) conf += "cache_effective_user nobody\ncache_effective_group nogroup\n";
  // Tests only ever reach origins on this machine.
  conf += "acl to_loopback dst 127.0.0.0/8\n";
  conf += "acl to_loopback dst ::1\n";
  // Any destination outside loopback is denied before the allow rules are reached, since squid
  // applies http_access lines in order.
  conf += "http_access deny !to_loopback\n";
  if (!options.user.empty()) {
    // The password reaches openssl through a file read with -in rather than through the command
    // line, and the file is removed right after hashing.
    std::filesystem::path secret = WriteConfig("password.txt", options.password + "\n");
    std::string hash = TrimLineEnd(
        CommandOutput("openssl passwd -apr1 -in '" + secret.string() + "' 2>/dev/null"));
    std::filesystem::remove(secret);
    if (hash.empty()) return Fail("cannot hash the proxy password with \"openssl passwd -apr1\"");
    std::filesystem::path passwd = WriteConfig("passwd", options.user + ":" + hash + "\n");
    std::filesystem::path helper = "/usr/lib/squid/basic_ncsa_auth";
    if (!IsExecutable(helper)) return Fail("squid's basic_ncsa_auth helper is missing");
    conf += "auth_param basic program " + helper.string() + " " + passwd.string() + "\n";
    conf += "auth_param basic children 2 startup=1 idle=1\n";
    conf += "auth_param basic realm kestrix-test\n";
    conf += "acl authenticated proxy_auth REQUIRED\n";
    conf += "http_access allow authenticated\n";
  } else {
    conf += "acl loopback src 127.0.0.0/8\n";
    conf += "http_access allow loopback\n";
  }
  conf += "http_access deny all\n";
  std::filesystem::path confPath = WriteConfig("squid.conf", conf);
  ShareDirWithUnprivilegedUser();
  // -N keeps squid in the foreground; the -n service name includes the port so that squids started
  // side by side get different names. Start-up gets 30 seconds.
  return Launch({"squid", "-N", "-f", confPath.string(), "-n", "kestrix" + std::to_string(port)},
                port, 30000);
}

// ---- tinyproxy -----------------------------------------------------------------------------

bool TinyProxy::Start() {
  AddLog(Dir() / "tinyproxy.log");
  int port = FreePort();
  const std::string d = Dir().string();
  std::string conf;
  conf += "Port " + std::to_string(port) + "\n";
  conf += "Listen 127.0.0.1\n";
  conf += "Timeout 60\n";
  conf += "LogFile \"" + d + "/tinyproxy.log\"\n";
  conf += "LogLevel Info\n";
  conf += "PidFile \"" + d + "/tinyproxy.pid\"\n";
  conf += "MaxClients 50\n";
  conf += "Allow 127.0.0.1\n";
  // As root, tinyproxy drops to nobody, which owns the folder after ShareDirWithUnprivilegedUser.
  if (RunningAsRoot()) conf += "User nobody\nGroup nogroup\n";
  std::filesystem::path confPath = WriteConfig("tinyproxy.conf", conf);
  ShareDirWithUnprivilegedUser();
  // -d keeps tinyproxy in the foreground.
  return Launch({"tinyproxy", "-d", "-c", confPath.string()}, port);
}

// ---- microsocks ----------------------------------------------------------------------------

bool MicroSocks::Start(const MicroSocksOptions& options) {
  int port = FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!options.user.empty()) {
    // With a user set, microsocks asks clients for this username and password.
    argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
  }
  return Launch(argv, port);
}

// ---- dante ---------------------------------------------------------------------------------

bool DanteServer::Start() {
  AddLog(Dir() / "danted.log");
  int port = FreePort();
  const std::string d = Dir().string();
  std::string conf;
  conf += "logoutput: " + d + "/danted.log\n";
  conf += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
  conf += "external: lo\n";
  conf += "socksmethod: none\n";
  conf += "clientmethod: none\n";
  if (RunningAsRoot()) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  conf += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error connect\n}\n";
  conf +=
      "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
      "  log: error connect\n}\n";
  conf += "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error connect\n}\n";
  std::filesystem::path confPath = WriteConfig("danted.conf", conf);
  ShareDirWithUnprivilegedUser();
  return Launch({"danted", "-f", confPath.string(), "-p", d + "/danted.pid"}, port);
}

// ---- own SOCKS4A server --------------------------------------------------------------------

bool Socks4aServer::Start(const Socks4aOptions& options) {
  AddLog(Dir() / "socks4a.log");
  int port = FreePort();
  std::vector<std::string> argv = {
      "python3",       std::string(KESTRIX_TEST_SERVERS) + "/socks4a_server.py",
      "--port",        std::to_string(port),
      "--log",         (Dir() / "socks4a.log").string(),
      "--expect-user", options.expectUser};
  // Each allowed host name becomes its own --host argument.
  for (const std::string& host : options.hosts) argv.insert(argv.end(), {"--host", host});
  return Launch(argv, port, 20000, {"PYTHONUNBUFFERED=1"});
}

// ---- HttpFaultServer ----------------------------------------------------------------------

bool HttpFaultServer::Start(const std::string& script) {
  root_ = Dir() / "www";
  std::filesystem::create_directories(root_);
  log_ = Dir() / "requests.log";
  const int port = FreePort();
  std::vector<std::string> argv{
      "python3", std::string(KESTRIX_TEST_SERVERS) + "/http_fault_server.py",
      "--port",  std::to_string(port),
      "--root",  root_.string(),
      "--log",   log_.string()};
  if (!script.empty()) {
    argv.push_back("--script");
    // A non-empty script is written to script.json and passed by path.
    argv.push_back(WriteConfig("script.json", script).string());
  }
  return Launch(argv, port);
}

std::string HttpFaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string HttpFaultServer::HostLine() const {
  return "Host: 127.0.0.1:" + std::to_string(Port());
}

// Splits the request log at each blank line (CRLF CRLF) and keeps the terminator with its request;
// text after the last terminator becomes a final partial entry. Example: "A\r\n\r\nB" gives
// "A\r\n\r\n" and "B".
std::vector<std::string> HttpFaultServer::Requests() const {
  const std::string text = ReadFile(log_);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end + 4 - at));
    at = end + 4;
  }
  return out;
}

void HttpFaultServer::ClearLog() const {
  // Empties the log file that Requests reads.
  WriteFile(log_, "");
}

// Each byte depends only on its absolute offset modulo 65521, so Generated(a, n) equals the
// matching slice of Generated(0, a + n). Example: offset 1 gives 31; offset 256 gives (256*31 + 1)
// & 0xff = 1; offset 65521 repeats offset 0.
std::string HttpFaultServer::Generated(int64_t from, int64_t count) {
  constexpr int64_t kPatternLength = 65521;
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (int64_t i = from; i < from + count; ++i) {
    const int64_t k = i % kPatternLength;
    out.push_back(static_cast<char>((k * 31 + (k >> 8)) & 0xff));
  }
  return out;
}

}  // namespace kestrix::test

// ---- pure-ftpd -----------------------------------------------------------------------------

namespace kestrix::test {
namespace {

// One line of a pure-pw file. The password is hashed with SHA-512 crypt: pure-pw's own
// default (argon2 with 255 passes) costs pure-ftpd three seconds per login, which a suite
// that logs in hundreds of times cannot afford.
std::string PureUserLine(const std::string& user, const std::string& password,
                         const std::filesystem::path& home, uid_t uid, gid_t gid) {
  // The fixed salt makes the same password give the same hash on every run.
  const std::string hash = TrimLineEnd(
      CommandOutput("openssl passwd -6 -salt kestrixtest -stdin <<'EOF'\n" + password + "\nEOF\n"));
  if (hash.empty()) return {};
  // A pure-pw line: user:hash:uid:gid::home/./ followed by empty fields; the /./ marks the folder
  // the user is confined to.
  return user + ":" + hash + ":" + std::to_string(uid) + ":" + std::to_string(gid) +
         "::" + home.string() + "/./::::::::::::\n";
}

}  // namespace

bool PureFtpServer::Start(const PureFtpOptions& options) {
  userRoot_ = Dir() / "user";
  anonymousRoot_ = Dir() / "anon";
  std::filesystem::create_directories(userRoot_);
  std::filesystem::create_directories(anonymousRoot_);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (RunningAsRoot()) {
    // pure-ftpd refuses to log anybody in as root; the files are handed to nobody instead.
    passwd* account = getpwnam("nobody");
    if (!account) return Fail("the account \"nobody\" that virtual FTP users map to is missing");
    uid = account->pw_uid;
    gid = account->pw_gid;
  }
  const std::filesystem::path passwdFile = Dir() / "pureftpd.passwd";
  const std::filesystem::path dbFile = Dir() / "pureftpd.pdb";
  // The anonymous account is a virtual user too, with its own password and home.
  const std::string userLine = PureUserLine(options.user, options.password, userRoot_, uid, gid);
  const std::string anonymousLine =
      PureUserLine("anonymous", options.anonymousPassword, anonymousRoot_, uid, gid);
  if (userLine.empty() || anonymousLine.empty()) {
    return Fail("cannot hash the FTP passwords with \"openssl passwd -6\"");
  }
  WriteConfig("pureftpd.passwd", userLine + anonymousLine);
  const std::filesystem::path purePw = FindProgram("pure-pw");
  if (purePw.empty()) return Fail("pure-pw (of the pure-ftpd package) is not installed");
  // Success is read from the echoed word, because CommandOutput gives text rather than a status;
  // echo runs only when mkdb succeeded.
  if (CommandOutput("'" + purePw.string() + "' mkdb '" + dbFile.string() + "' -f '" +
                    passwdFile.string() + "' && echo made")
          .find("made") == std::string::npos) {
    return Fail("pure-pw mkdb could not make the virtual user database");
  }
  // Runs before launch, so the homes can be read by the account the virtual users map to.
  ShareFiles();
  int port = FreePort();
  const std::string clients = std::to_string(options.maxClients);
  ipv6_ = options.ipv6;
  SetReadyOnIpv6(ipv6_);
  // The listen address follows ipv6 and matches the address Launch probes after SetReadyOnIpv6;
  // maxClients bounds both -c and -C.
  return Launch(
      {"pure-ftpd", "-S", (ipv6_ ? "::1," : "127.0.0.1,") + std::to_string(port), "-l",
       "puredb:" + dbFile.string(), "-E", "-H", "-A", ipv6_ ? "-6" : "-4", "-u", "1", "-c", clients,
       "-C", clients, "-g", (Dir() / "pure-ftpd.pid").string(), "-f", "none"},
      port);
}

std::string PureFtpServer::Url(const std::string& path, const std::string& credentials) const {
  std::string url = "ftp://";
  if (!credentials.empty()) url += credentials + "@";
  // Credentials go before the host as user:password@ when given; the IPv6 host is bracketed.
  return url + (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(Port()) + path;
}

void PureFtpServer::ShareFiles() {
  std::error_code ec;
  // The folder above the two homes must let the users through.
  std::filesystem::permissions(Dir(), std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, ec);
  passwd* account = RunningAsRoot() ? getpwnam("nobody") : nullptr;
  // Each home and everything under it become 0755 folders or 0644 files, and as root they are also
  // handed to nobody. Errors land in ec and are not reported.
  for (const auto& root : {userRoot_, anonymousRoot_}) {
    std::vector<std::filesystem::path> paths = {root};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      paths.push_back(entry.path());
    }
    for (const auto& path : paths) {
      const bool folder = std::filesystem::is_directory(path, ec);
      std::filesystem::permissions(path, std::filesystem::perms(folder ? 0755 : 0644),
                                   std::filesystem::perm_options::replace, ec);
      if (account && lchown(path.c_str(), account->pw_uid, account->pw_gid) != 0) continue;
    }
  }
}

}  // namespace kestrix::test
