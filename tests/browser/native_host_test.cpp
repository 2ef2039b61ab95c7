// The native host: its JSON, its frames, its answers, and the program itself over pipes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "browser/host/host_requests.h"
#include "browser/host/json_value.h"
#include "browser/host/native_message.h"
#include "support/sandbox.h"

namespace kestrix::browser {
namespace {

TEST(Json, ParsesWhatTheExtensionSends) {
  const auto v = ParseJson(
      R"( {"type":"addUrlList","items":["a","b\u00e9\ud83d\ude00",1,null,true],"n":-1.5e2,"o":{}} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->StringOf("type"), "addUrlList");
  const JsonValue* items = v->Find("items");
  ASSERT_TRUE(items && items->IsArray());
  ASSERT_EQ(items->items.size(), 5u);
  EXPECT_EQ(items->items[1].text, "b\xC3\xA9\xF0\x9F\x98\x80");
  // -1.5e2 parses as -150.
  EXPECT_EQ(v->Find("n")->number, -150);
  EXPECT_EQ(v->StringOf("missing"), "");
  // StringOf returns an empty string both for a missing key and for a value that is not a string.
  EXPECT_EQ(v->StringOf("n"), "");
}

TEST(Json, RefusesWhatIsNotOneValue) {
  // The nesting here is one level deeper than kMaxJsonDepth allows.
  const std::string deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The inputs cover empty text, unclosed values, a trailing comma, a missing colon, a cut-off
  // literal, two top-level values, a lone surrogate, an unknown escape, a raw line break in a
  // string, a malformed number and invalid UTF-8.
  const std::string bad[] = {"",         "{",   "{\"a\":}", "[1,]",        "{\"a\" 1}",
                             "\"open",   "tru", "{} {}",    "\"\\ud800\"", "\"\\x\"",
                             "\"a\nb\"", "01x", "\"\xC3\"", "\"\xFF\"",    deep};
  for (const std::string& text : bad) {
    std::string error;
    EXPECT_FALSE(ParseJson(text, &error)) << text;
    // Every refusal must also explain itself.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Frames, AreReadAcrossAnyCutAndOverlongOnesRefused) {
  // The middle message is empty, so a length of zero must still produce a message.
  const std::string stream = EncodeMessage("{\"a\":1}") + EncodeMessage("") + EncodeMessage("[2]");
  MessageReader reader;
  std::vector<std::string> messages;
  // One byte at a time: every cut of the stream.
  for (char c : stream) {
    std::size_t used = 0;
    // Fed one byte at a time, used is always 1, whether or not that byte completes a message.
    if (reader.Feed(std::string_view(&c, 1), used) == MessageReader::State::kMessage) {
      messages.push_back(reader.Take());
    }
    EXPECT_EQ(used, 1u);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"{\"a\":1}", "", "[2]"}));

  // All at once: each Feed stops at the end of a message.
  MessageReader whole;
  std::string_view rest = stream;
  messages.clear();
  while (!rest.empty()) {
    std::size_t used = 0;
    // Given the whole rest, Feed consumes only up to the end of one message and reports that count
    // in used, so the loop skips those bytes before the next call.
    ASSERT_EQ(whole.Feed(rest, used), MessageReader::State::kMessage);
    messages.push_back(whole.Take());
    rest.remove_prefix(used);
  }
  EXPECT_EQ(messages.size(), 3u);

  const uint32_t tooLong = kMaxIncomingMessage + 1;
  // The four-byte length header is written lowest byte first.
  const std::string header{
      static_cast<char>(tooLong & 0xFF), static_cast<char>(tooLong >> 8 & 0xFF),
      static_cast<char>(tooLong >> 16 & 0xFF), static_cast<char>(tooLong >> 24)};
  MessageReader refused;
  std::size_t used = 0;
  // The header alone is enough for a refusal; no body is needed.
  EXPECT_EQ(refused.Feed(header, used), MessageReader::State::kTooLong);
  // An outgoing message over the limit encodes to an empty string.
  EXPECT_TRUE(EncodeMessage(std::string(kMaxOutgoingMessage + 1, 'x')).empty());
}

struct Calls {
  std::vector<std::string> log;
};

// Builds actions that log each call as one line. beforeDownload returns take, and the menu names
// contain quotes to check that the answer escapes them.
HostActions Recording(Calls& calls, bool take) {
  HostActions actions;
  actions.addUrl = [&calls](const std::string& u, const std::string& i, const std::string& d) {
    calls.log.push_back("addUrl " + u + "|" + i + "|" + d);
    return 0;
  };
  actions.addUrlList = [&calls](const std::vector<std::string>* items) {
    std::string line = "addUrlList";
    if (!items)
      line += " none";
    else
      for (const std::string& item : *items) line += " [" + item + "]";
    calls.log.push_back(line);
    return 0;
  };
  actions.beforeDownload = [&calls, take](const std::string& u, const std::string& r,
                                          const std::string& c, const std::string& a) {
    calls.log.push_back("beforeDownload " + u + "|" + r + "|" + c + "|" + a);
    return take;
  };
  actions.menuNames = [] { return BrowserMenuNames{"One \"link\"", "All"}; };
  return actions;
}

TEST(HostAnswers, EachMessageGoesToItsAction) {
  struct Case {
    std::string message;
    bool take;
    std::string answer;
    std::string call;  // "" when no action runs
  };
  // Missing fields reach the action as empty strings. A non-string list item becomes an empty
  // item, and "items" that is not an array gives the action a null list. Unknown types and
  // non-object messages get an error and call nothing.
  const Case cases[] = {
      {R"({"type":"addUrl","url":"http://h/a.zip","info":"A","docUrl":"http://h/"})", false,
       R"({"ok":true})", "addUrl http://h/a.zip|A|http://h/"},
      {R"({"type":"addUrl","url":"http://h/a.zip"})", false, R"({"ok":true})",
       "addUrl http://h/a.zip||"},
      {R"({"type":"addUrlList","items":["p","http://h/a",7]})", false, R"({"ok":true})",
       "addUrlList [p] [http://h/a] []"},
      {R"({"type":"addUrlList","items":"p"})", false, R"({"ok":true})", "addUrlList none"},
      {R"({"type":"beforeDownload","url":"u","referrer":"r","cookie":"c=1","userAgent":"ua"})",
       true, R"({"cancel":true})", "beforeDownload u|r|c=1|ua"},
      {R"({"type":"beforeDownload","url":"u"})", false, R"({"cancel":false})",
       "beforeDownload u|||"},
      {R"({"type":"nothing"})", false, R"({"error":"unknown message type \"nothing\""})", ""},
      {R"(["addUrl"])", false, R"({"error":"a message is an object"})", ""},
  };
  for (const Case& c : cases) {
    Calls calls;
    EXPECT_EQ(AnswerMessage(c.message, Recording(calls, c.take)), c.answer) << c.message;
    EXPECT_EQ(calls.log,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.message;
  }
  Calls calls;
  const auto hello = ParseJson(AnswerMessage(R"({"type":"hello"})", Recording(calls, false)));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->StringOf("menuOneLink"), "One \"link\"");
  EXPECT_EQ(hello->StringOf("menuAllLinks"), "All");
  // Cut-off JSON still gets a well-formed JSON answer carrying the error.
  const auto broken = ParseJson(AnswerMessage("{\"type\":", Recording(calls, false)));
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->StringOf("error").starts_with("malformed message"))
      << broken->StringOf("error");
}

// The real host program, talked to as the browser does.
class HostProgram : public test::Sandbox {
 protected:
  void Start() {
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the host, while dup2 makes stdin and stdout copies
    // without that flag, so only those two stay open across execl.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const char* path = KESTRIX_BINARY_DIR "/kestrix-browser-host";
      // The argument is the origin a Chromium browser passes to its host.
      execl(path, path, "chrome-extension://test/", nullptr);
      // Exit code 127 marks an exec that failed.
      _exit(127);
    }
    // The parent closes the child's ends, so the host sees end of input when toHost_ is closed and
    // Receive sees end of output when the host exits.
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  void TearDown() override {
    if (toHost_ >= 0) close(toHost_);
    if (fromHost_ >= 0) close(fromHost_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    test::Sandbox::TearDown();
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(toHost_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next answer; "" when the host closed its output first.
  std::string Receive() {
    // Reads one byte at a time so nothing past this answer is taken from the pipe; a 20-second
    // poll timeout, a failed read or end of output returns "".
    MessageReader reader;
    char c;
    for (;;) {
      pollfd p{fromHost_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || read(fromHost_, &c, 1) != 1) return "";
      std::size_t used = 0;
      if (reader.Feed(std::string_view(&c, 1), used) == MessageReader::State::kMessage)
        return reader.Take();
    }
  }
  int ExitCode() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // pid_ is cleared so TearDown neither kills nor waits for a process that has already been
    // reaped.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
};

TEST_F(HostProgram, AnswersInTurnAndSurvivesMalformedMessages) {
  Start();
  // All three messages arrive in one write and must be answered one by one, in order.
  Send(EncodeMessage(R"({"type":"hello"})") + EncodeMessage("{nonsense") +
       EncodeMessage(R"({"type":"beforeDownload","url":"http://127.0.0.1/a.html"})"));
  const auto hello = ParseJson(Receive());
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->Find("ok"));
  // The malformed message gets an error answer and the host keeps running.
  EXPECT_TRUE(Receive().starts_with("{\"error\":\"malformed message"));
  EXPECT_EQ(Receive(), R"({"cancel":false})");
  // Closing its input tells the host to finish, which it does with exit code 0.
  close(toHost_);
  toHost_ = -1;
  EXPECT_EQ(ExitCode(), 0);
}

TEST_F(HostProgram, RefusesAnOverlongMessageAndEnds) {
  Start();
  const uint32_t n = kMaxIncomingMessage + 1;
  // Only the four header bytes are sent; the host refuses on the length alone.
  Send(std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                   static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24)});
  EXPECT_EQ(Receive(), R"({"error":"message too long"})");
  // A message that is too long ends the host with exit code 1.
  EXPECT_EQ(ExitCode(), 1);
}

}  // namespace
}  // namespace kestrix::browser
