// Proves each behaviour of tests/servers/http_fault_server.py, which the HTTP client tests
// rely on: exact answers are read over a plain socket, client-side effects (chunk decoding,
// time-outs, redirect chains) through curl. Everything talks to 127.0.0.1 only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The generated body of /gen/<size>.
std::string Pattern(int64_t from, int64_t count) {
  // Tests compare /gen bodies against this, so a range of a generated body is checked as
  // Pattern(start, count), e.g. bytes 70000 onward of a 200000-byte body as Pattern(70000,
  // 130000).
  return test::HttpFaultServer::Generated(from, count);
}

// Raw fills this by cutting the received bytes at the first blank line; when connect fails every
// field stays empty and Status() gives 0.
struct Reply {
  std::string head;  // status line and header lines, up to the empty line
  std::string body;  // every byte after it, until the server closed
  // Set only when recv returned 0 or an error before a poll timed out, so it tells a server close
  // apart from a silence of waitMs.
  bool closed = false;

  // The three digits after "HTTP/1.1 " sit at offset 9, e.g. "HTTP/1.1 206 Partial Content" gives
  // 206; a head of 12 bytes or fewer, such as the empty head of a failed connect, gives 0.
  int Status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
  // Matches a whole header line between two CRLFs, so repeated headers such as two Set-Cookie
  // lines can each be checked, which Header cannot do since it stops at the first match.
  bool HasLine(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// exitCode stays -1 when popen fails or curl did not exit normally.
struct CurlResult {
  int exitCode = -1;
  std::string out;  // what -w printed
  std::string body;
};

// One server process serves every test of the suite, so its per-target state such as failure
// counters carries over between tests; tests use distinct queries where a count must start fresh.
class HttpFaultServerTest : public test::Sandbox {
 protected:
  // Writes a 300000-byte file and a script of canned answers into a fresh root, starts the server
  // on port 0 and learns the port it chose from its first output line.
  static void SetUpTestSuite() {
    root_ = test::MakeTempDir("kestrix-fault-server-").string();
    // a.bin holds the pattern from offset 12345, so file tests compare against FileBytes() rather
    // than Pattern.
    test::WriteFile(fs::path(root_) / "a.bin", Pattern(12345, 300000));
    // Each target maps to a list of answers; ScriptFileAnswersInTurn shows them given in turn with
    // the last one repeating.
    test::WriteFile(fs::path(root_) / "script.json", R"({
      "/scripted": [{"status": 503}, {"gen": 100, "header": ["X-Answer: second"]}],
      "/rawreply": [{"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}],
      "/rfc6266": [{"gen": 10,
                    "disposition": "attachment; filename=\"x.txt\"; filename*=UTF-8''%E2%82%AC.txt"}]
    })");
    log_ = root_ + "/requests.log";

    // out carries the child's stdout (the READY line) back; in becomes the child's stdin, whose
    // write end is kept in stdin_ until TearDownTestSuite closes it.
    int out[2];
    int in[2];
    // O_CLOEXEC keeps these ends out of other programs this process starts, such as the curl
    // children of popen; dup2 in the child gives fds 0 and 1 without that flag, so the server
    // still inherits them.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string server = std::string(KESTRIX_TEST_SERVERS) + "/http_fault_server.py";
    const std::string script = root_ + "/script.json";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      execlp("python3", "python3", server.c_str(), "--port", "0", "--root", root_.c_str(), "--log",
             log_.c_str(), "--script", script.c_str(), "--exit-on-stdin-eof",
             static_cast<char*>(nullptr));
      // Reached only if exec failed; _exit leaves the forked copy without running the parent's
      // exit handlers or test teardown.
      _exit(127);
    }
    // Closing our copy of the write end lets read return 0 if the child dies, instead of waiting
    // on an end this process still holds.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives, the pipe ends (read ≤ 0) or 10 s pass without data; in the
    // last two cases the READY check below fails.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
      char c[64];
      const ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The line must start with "READY "; stoi stops at the newline, so "READY 40123\n" gives port
    // 40123.
    ASSERT_EQ(line.rfind("READY ", 0), 0u) << line;
    port_ = std::stoi(line.substr(6));
    ASSERT_GT(port_, 0);
  }

  // SIGTERM and waitpid reap the server; the error_code overload of remove_all reports failure
  // without throwing.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string Url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  // Sends `request` as it is and reads the whole answer (until close or `waitMs` of silence).
  static Reply Raw(const std::string& request, int waitMs = 10000) {
    // Left empty when connect fails, so such a test sees status 0.
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return reply;
    }
    // MSG_NOSIGNAL makes a send to a closed socket return an error instead of raising SIGPIPE in
    // the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    pollfd p{fd, POLLIN, 0};
    // waitMs bounds each wait for data, not the whole read, so a slow trickle can take longer in
    // total; a timeout leaves closed false.
    while (poll(&p, 1, waitMs) == 1) {
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        reply.closed = true;
        break;
      }
      all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // The head keeps the CRLF that ends the last header line (end + 2) so Header and HasLine also
    // find that line; with no blank line everything lands in head and body stays empty.
    const auto end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end == std::string::npos ? all.size() : end + 2);
    if (end != std::string::npos) reply.body = all.substr(end + 4);
    return reply;
  }

  static Reply Get(const std::string& target, const std::string& extraHeaders = "",
                   int waitMs = 10000) {
    // extraHeaders must end each of its lines with CRLF; the final CRLF ends the request head.
    return Raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n",
               waitMs);
  }

  // curl with `args` (already quoted); -w output in `out`, the body in `body`.
  CurlResult Curl(const std::string& args) {
    // Any body from an earlier call in the same test is removed so it cannot be read back as this
    // call's body.
    const fs::path body = Path("curl.body");
    std::error_code ec;
    fs::remove(body, ec);
    // The command runs through the shell, so args must arrive quoted; -s and the discarded stderr
    // leave only the -w output on the pipe.
    const std::string cmd = "curl -s -o '" + body.string() + "' " + args + " 2>/dev/null";
    CurlResult r;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    const int status = pclose(f);
    // Tests check curl's exit codes such as 18, 28 and 56; a curl killed by a signal gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.body = test::ReadFile(body);
    return r;
  }

  static std::string FileBytes() { return test::ReadFile(fs::path(root_) / "a.bin"); }

  static inline std::string root_;
  static inline std::string log_;
  // pid_ and stdin_ at -1 mean no server and no pipe, which TearDownTestSuite checks before
  // acting.
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int port_ = 0;
};

TEST_F(HttpFaultServerTest, ServesFilesAndRanges) {
  const std::string file = FileBytes();
  Reply whole = Get("/a.bin");
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Header("Content-Length"), "300000");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, file);

  struct Case {
    const char* range;
    const char* contentRange;
    std::size_t from;
    std::size_t count;
  } cases[] = {{"bytes=1000-", "bytes 1000-299999/300000", 1000, 299000},
               {"bytes=1000-1999", "bytes 1000-1999/300000", 1000, 1000},
               {"bytes=299999-299999", "bytes 299999-299999/300000", 299999, 1},
               {"bytes=-10", "bytes 299990-299999/300000", 299990, 10},
               {"bytes=5-400000", "bytes 5-299999/300000", 5, 299995}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = Get("/a.bin", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.Status(), 206);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.count));
    EXPECT_EQ(r.body, file.substr(c.from, c.count));
  }
  // A start equal to the size is beyond the file, answered with 416 and the total in
  // Content-Range.
  Reply past = Get("/a.bin", "Range: bytes=300000-\r\n");
  EXPECT_EQ(past.Status(), 416);
  EXPECT_EQ(past.Header("Content-Range"), "bytes */300000");
}

TEST_F(HttpFaultServerTest, GeneratesPatternBodiesAndRefusesPathsOutsideTheRoot) {
  // The trailing name after the size is ignored for the content: bytes 70000 onward of 200000 are
  // 130000 bytes.
  Reply r = Get("/gen/200000/name.bin", "Range: bytes=70000-\r\n");
  EXPECT_EQ(r.Status(), 206);
  EXPECT_EQ(r.body, Pattern(70000, 130000));
  EXPECT_EQ(Get("/gen/0").body, "");
  EXPECT_EQ(Get("/missing.bin").Status(), 404);
  // Both the plain and the percent-encoded ".." forms must miss the root and give 404.
  EXPECT_EQ(Get("/../../etc/passwd").Status(), 404);
  EXPECT_EQ(Get("/%2e%2e/%2e%2e/etc/passwd").Status(), 404);
}

TEST_F(HttpFaultServerTest, DropsTheConnectionEveryNKb) {
  const std::string file = FileBytes();
  // drop=10 ends the connection after 10 KiB = 10240 bytes while Content-Length still claims
  // 300000; a resumed range again gets only 10240 bytes.
  Reply first = Get("/a.bin?drop=10");
  EXPECT_EQ(first.Header("Content-Length"), "300000");
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.body, file.substr(0, 10240));
  Reply next = Get("/a.bin?drop=10", "Range: bytes=10240-\r\n");
  EXPECT_EQ(next.body, file.substr(10240, 10240));

  // curl sees a transfer that ended early (18), or a reset (56) with rst=1.
  CurlResult fin = Curl("-w '%{size_download}' '" + Url("/a.bin?drop=7") + "'");
  EXPECT_EQ(fin.exitCode, 18);
  // drop=7 gives curl 7 * 1024 = 7168 bytes before the close.
  EXPECT_EQ(fin.body, file.substr(0, 7168));
  CurlResult rst = Curl("'" + Url("/gen/1000000?drop=64&rst=1") + "'");
  EXPECT_EQ(rst.exitCode, 56);
}

TEST_F(HttpFaultServerTest, StallsPastADataTimeOut) {
  // curl gives up after 1 s (28) holding exactly the bytes sent before the stall.
  CurlResult r = Curl("--max-time 1 '" + Url("/gen/100000?stall=20&stallat=4096") + "'");
  EXPECT_EQ(r.exitCode, 28);
  EXPECT_EQ(r.body, Pattern(0, 4096));
  // stallhead holds back the head, so curl never sees a status line and -w prints "000".
  CurlResult head = Curl("--max-time 1 -w '%{http_code}' '" + Url("/gen/10?stallhead=20") + "'");
  EXPECT_EQ(head.exitCode, 28);
  EXPECT_EQ(head.out, "000");
}
TEST_F(HttpFaultServerTest, AnswersRangesFromTheStartAndTricklesTheHead) {
  // Both variants answer 206 for a range from 1000 but send bytes from offset 0; none omits
  // Content-Range, zero names 0-3999.
  Reply none = Get("/gen/5000?badrange=none", "Range: bytes=1000-\r\n");
  EXPECT_EQ(none.Status(), 206);
  EXPECT_EQ(none.Header("Content-Range"), "<none>");
  EXPECT_EQ(none.Header("Content-Length"), "4000");
  EXPECT_EQ(none.body, Pattern(0, 4000));
  Reply zero = Get("/gen/5000?badrange=zero", "Range: bytes=1000-\r\n");
  EXPECT_EQ(zero.Status(), 206);
  EXPECT_EQ(zero.Header("Content-Range"), "bytes 0-3999/5000");
  EXPECT_EQ(zero.body, Pattern(0, 4000));
  // Without a range the answer is the plain whole file.
  EXPECT_EQ(Get("/gen/50?badrange=none").body, Pattern(0, 50));

  // A trickled head is the same head; curl, bounded to 2 s, sees no status line within it.
  Reply slow = Get("/gen/20?trickle=0.001");
  EXPECT_EQ(slow.Status(), 200);
  EXPECT_EQ(slow.body, Pattern(0, 20));
  CurlResult head = Curl("--max-time 2 -w '%{http_code}' '" + Url("/gen/10?trickle=1") + "'");
  EXPECT_EQ(head.exitCode, 28);
  EXPECT_EQ(head.out, "000");
}

TEST_F(HttpFaultServerTest, AnswersLaterConnectionsWithAnotherSize) {
  // The first connection reports the real 300000 bytes; a later one for the same target reports a
  // total of 1000 and serves from the file within it.
  Reply first = Get("/a.bin?othersize=1000");
  EXPECT_EQ(first.Header("Content-Length"), "300000");
  Reply second = Get("/a.bin?othersize=1000", "Range: bytes=500-\r\n");
  EXPECT_EQ(second.Status(), 206);
  EXPECT_EQ(second.Header("Content-Range"), "bytes 500-999/1000");
  EXPECT_EQ(second.body, FileBytes().substr(500, 500));
  // Only makes the next request a later connection; the longer second answer pads the 10 real
  // bytes with 10 zero bytes.
  Reply bigger = Get("/gen/10?othersize=20");
  bigger = Get("/gen/10?othersize=20");
  EXPECT_EQ(bigger.body, Pattern(0, 10) + std::string(10, '\0'));
}

TEST_F(HttpFaultServerTest, StatusCodesAndServiceUnavailableThenOk) {
  EXPECT_EQ(Get("/a.bin?status=404").Status(), 404);
  EXPECT_EQ(Get("/a.bin?status=500").Status(), 500);
  EXPECT_EQ(Get("/a.bin?status=403").Status(), 403);
  // The counter is per target: another query starts its own count.
  for (const char* target : {"/gen/10?failcount=2", "/gen/10?failcount=2&x=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target).Status(), 503);
    EXPECT_EQ(Get(target).Status(), 503);
    Reply ok = Get(target);
    EXPECT_EQ(ok.Status(), 200);
    EXPECT_EQ(ok.body, Pattern(0, 10));
  }
  // failstatus replaces 503 as the status of the counted failures.
  EXPECT_EQ(Get("/gen/10?failcount=1&failstatus=500").Status(), 500);
  EXPECT_EQ(Get("/gen/10?failcount=1&failstatus=500").Status(), 200);
}

TEST_F(HttpFaultServerTest, RedirectsSendTheLocationVerbatim) {
  struct Case {
    const char* query;
    const char* location;
    int code;
  } cases[] = {
      {"to=/x/y.bin", "/x/y.bin", 302},
      {"to=./y.bin", "./y.bin", 302},
      {"to=../../b/c.zip", "../../b/c.zip", 302},
      {"to=ftp://127.0.0.1/pub/f.bin", "ftp://127.0.0.1/pub/f.bin", 302},
      {"to=mms://127.0.0.1/s", "mms://127.0.0.1/s", 302},
      {"to=a%5Cb.bin&code=301", "a\\b.bin", 301},
      {"to=http://127.0.0.1:1/z&code=307", "http://127.0.0.1:1/z", 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(std::string("/redirect?") + c.query);
    EXPECT_EQ(r.Status(), c.code);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  // /hops/N points to /hops/N-1 and /hops/0 to the remaining path; hopsabs does the same with
  // absolute addresses.
  EXPECT_EQ(Get("/hops/2/gen/10").Header("Location"), "/hops/1/gen/10");
  EXPECT_EQ(Get("/hops/0/gen/10").Header("Location"), "/gen/10");
  EXPECT_EQ(Get("/hopsabs/1/gen/10").Header("Location"), Url("/hopsabs/0/gen/10"));

  // /hopsabs/4 redirects to 3, 2, 1 and 0, and 0 redirects to /gen/5000, so curl counts five
  // redirects.
  CurlResult chain = Curl("-L -w '%{num_redirects}' '" + Url("/hopsabs/4/gen/5000") + "'");
  EXPECT_EQ(chain.exitCode, 0);
  EXPECT_EQ(chain.out, "5");
  EXPECT_EQ(chain.body, Pattern(0, 5000));
}

TEST_F(HttpFaultServerTest, HeadersOnRequest) {
  Reply r =
      Get("/gen/10?ctype=video/x-ms-wvx&lastmod=Tue,%2015%20Jun%202021%2010:20:30%20GMT"
          "&setcookie=a=1;%20path=/&setcookie=b=2&header=X-Extra:%20yes"
          "&disposition=attachment;%20filename=%22../../etc/passwd%22");
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Header("Content-Type"), "video/x-ms-wvx");
  EXPECT_EQ(r.Header("Last-Modified"), "Tue, 15 Jun 2021 10:20:30 GMT");
  EXPECT_TRUE(r.HasLine("Set-Cookie: a=1; path=/"));
  EXPECT_TRUE(r.HasLine("Set-Cookie: b=2"));
  EXPECT_EQ(r.Header("X-Extra"), "yes");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"../../etc/passwd\"");

  Reply star = Get("/gen/10?disposition=attachment;%20filename*=UTF-8''%25E2%2582%25AC.txt");
  EXPECT_EQ(star.Header("Content-Disposition"), "attachment; filename*=UTF-8''%E2%82%AC.txt");

  // longheader counts the whole line "X-Long: " plus value, without its CRLF, as 1100 bytes.
  Reply longLine = Get("/gen/10?longheader=1100");
  const std::string value = longLine.Header("X-Long");
  EXPECT_EQ(std::string("X-Long: ").size() + value.size(), 1100u);
}

TEST_F(HttpFaultServerTest, ChunkedRepliesEndAtTheLastChunkEvenWhenLeftOpen) {
  Reply r = Get("/gen/2500?chunked=1&chunk=1000");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Length"), "<none>");
  // Chunk sizes are hexadecimal: 1000 is 3e8 and 500 is 1f4; a zero chunk and an empty line end
  // the body.
  EXPECT_EQ(r.body, "3e8\r\n" + Pattern(0, 1000) + "\r\n3e8\r\n" + Pattern(1000, 1000) +
                        "\r\n1f4\r\n" + Pattern(2000, 500) + "\r\n0\r\n\r\n");

  // With keepopen the server is silent but does not close after the last chunk.
  Reply open = Get("/gen/100?chunked=1&keepopen=20", "", 1500);
  EXPECT_FALSE(open.closed);
  EXPECT_EQ(open.body, "64\r\n" + Pattern(0, 100) + "\r\n0\r\n\r\n");
  // A client that decodes chunks is done long before the server closes.
  CurlResult c = Curl("--max-time 5 '" + Url("/gen/70000?chunked=1&keepopen=20") + "'");
  EXPECT_EQ(c.exitCode, 0);
  EXPECT_EQ(c.body, Pattern(0, 70000));
}

TEST_F(HttpFaultServerTest, IgnoresRangeOmitsOrLiesAboutTheLength) {
  Reply ignored = Get("/a.bin?norange=1", "Range: bytes=1000-\r\n");
  EXPECT_EQ(ignored.Status(), 200);
  EXPECT_EQ(ignored.Header("Content-Range"), "<none>");
  EXPECT_EQ(ignored.body, FileBytes());

  // Without a length the body ends only when the server closes, hence closed must be true.
  Reply unknown = Get("/gen/5000?nolength=1");
  EXPECT_EQ(unknown.Header("Content-Length"), "<none>");
  EXPECT_TRUE(unknown.closed);
  EXPECT_EQ(unknown.body, Pattern(0, 5000));

  // The head claims 9000 bytes while only 5000 are sent.
  Reply lie = Get("/gen/5000?lielength=9000");
  EXPECT_EQ(lie.Header("Content-Length"), "9000");
  EXPECT_EQ(lie.body, Pattern(0, 5000));
}

TEST_F(HttpFaultServerTest, RecordsEveryRequestByteForByte) {
  // The double blanks and the Range line must come back unchanged in the log; distinct logged=
  // values keep these requests apart from others in the shared log.
  const std::string odd =
      "GET /gen/3?logged=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Odd:  two  blanks \r\n"
      "Range: bytes=1-\r\n\r\n";
  const std::string lfOnly = "GET /gen/3?logged=2 HTTP/1.1\nHost: 127.0.0.1\n\n";
  EXPECT_EQ(Raw(odd).Status(), 206);
  EXPECT_EQ(Raw(lfOnly).Status(), 200);
  const std::string log = test::ReadFile(log_);
  // The odd request must be followed directly by the next one, so nothing was added or dropped
  // between them.
  EXPECT_NE(log.find(odd + "GET /gen/3?logged=2"), std::string::npos);
  EXPECT_NE(log.find(lfOnly), std::string::npos);
}

TEST_F(HttpFaultServerTest, ScriptFileAnswersInTurn) {
  // The first scripted answer is 503 and the last one repeats for later requests, whatever their
  // query.
  EXPECT_EQ(Get("/scripted").Status(), 503);
  for (int i = 0; i < 2; ++i) {
    Reply r = Get("/scripted?any=query");
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Header("X-Answer"), "second");
    EXPECT_EQ(r.body, Pattern(0, 100));
  }
  Reply raw = Get("/rawreply");
  // The raw answer is sent verbatim; its head ends with the CRLF that Raw keeps.
  EXPECT_EQ(raw.head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
  EXPECT_EQ(raw.body, "hi");
  EXPECT_EQ(Get("/rfc6266").Header("Content-Disposition"),
            "attachment; filename=\"x.txt\"; filename*=UTF-8''%E2%82%AC.txt");
}

TEST_F(HttpFaultServerTest, ThrottledBodyIsStillExact) {
  // rate=2000 throttles the transfer; the bytes must still match exactly.
  CurlResult r = Curl("'" + Url("/gen/300000?rate=2000") + "'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.body, Pattern(0, 300000));
}

}  // namespace
}  // namespace kestrix
