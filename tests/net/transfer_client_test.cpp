/*
 * Checks TransferClient's settings, its log lines and main-thread notifications, header lookup,
 * byte widening and speed-limited receiving. Most tests use a Fixture, which binds the client to a
 * fresh ConnectionRecord and Task. Report writes into that record's log, and PrepareSocket copies
 * the client's time-outs and the record's wake event onto an EventSocket. The ReceiveLimited tests
 * connect that socket to a OneShotServer on the loopback address. A SpeedLimiter shared with the
 * client decides how many bytes each read may take, while stop requests arrive through the same
 * ConnectionRecord.
 */
#include "net/transfer_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/task.h"
#include "loopback_peer.h"
#include "net/event_socket.h"
#include "platform/local_time.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::Milliseconds;
using test::OneShotServer;
using test::WriteAll;

// A client serving a fresh connection of a fresh task.
struct Fixture {
  // SetRecords runs in the constructor body, after both shared pointers are built, so the client
  // holds the same records the test later inspects.
  Fixture() { client.SetRecords(connection, task); }
  std::shared_ptr<ConnectionRecord> connection = std::make_shared<ConnectionRecord>();
  std::shared_ptr<Task> task = std::make_shared<Task>();
  TransferClient client;
};

TEST(TransferClient, ConstructionDefaults) {
  TransferClient c;
  // Every time-out defaults to 10000 ms. SetTimeoutsZeroLeavesAValue depends on this, because a
  // zero argument leaves the default in place.
  EXPECT_EQ(c.ConnectTimeout(), 10000);
  EXPECT_EQ(c.ReceiveTimeout(), 10000);
  EXPECT_EQ(c.SendTimeout(), 10000);
  EXPECT_FALSE(c.HasLogin());
  EXPECT_FALSE(c.Proxy().on);
  EXPECT_EQ(c.Proxy().type, 0);
  EXPECT_FALSE(c.HasNotify());
  EXPECT_EQ(c.Connection(), nullptr);
  EXPECT_EQ(c.StopSignal(), nullptr);
  EXPECT_FALSE(c.StopRequested());
  // The default buffer is 64 KB, the same size DataBufferKb gives for any option outside 64..512.
  EXPECT_EQ(c.DataBufferSize(), 64 * 1024);
  EXPECT_EQ(c.DataCount(), 0);
}

TEST(TransferClient, SetTimeoutsZeroLeavesAValue) {
  TransferClient c;
  // Arguments are receive, send and connect. A zero keeps the field as it was: receive becomes
  // 30000 while send and connect stay at 10000, and the second call then changes only send and
  // connect.
  c.SetTimeouts(30000, 0, 0);
  EXPECT_EQ(c.ReceiveTimeout(), 30000);
  EXPECT_EQ(c.SendTimeout(), 10000);
  EXPECT_EQ(c.ConnectTimeout(), 10000);
  c.SetTimeouts(0, 20000, 5000);
  EXPECT_EQ(c.ReceiveTimeout(), 30000);
  EXPECT_EQ(c.SendTimeout(), 20000);
  EXPECT_EQ(c.ConnectTimeout(), 5000);

  Fixture f;
  f.client.SetTimeouts(1500, 2500, 3500);
  EventSocket s;
  // PrepareSocket copies all three time-outs onto the socket and points its stop event at the
  // connection's wakeEvent. The StopRequestAndFailures test relies on that event to end a socket
  // wait early.
  f.client.PrepareSocket(s);
  EXPECT_EQ(s.ReceiveTimeout(), 1500);
  EXPECT_EQ(s.SendTimeout(), 2500);
  EXPECT_EQ(s.ConnectTimeout(), 3500);
  EXPECT_EQ(s.Stop(), &f.connection->wakeEvent);
}

TEST(TransferClient, DataBufferSizeFromTheOption) {
  // Options in 64..512 are kept as KB, and anything else falls back to 64: 63 gives 64, 65 gives
  // 65, 513 gives 64, and -1 or 0 give 64. The constructor argument goes through the same rule.
  struct Case {
    int32_t option;
    int32_t kb;
  } cases[] = {{-1, 64},   {0, 64},    {63, 64},  {64, 64},    {65, 65},
               {256, 256}, {512, 512}, {513, 64}, {100000, 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(DataBufferKb(c.option), c.kb) << c.option;
    TransferClient client(c.option);
    EXPECT_EQ(client.DataBufferSize(), c.kb * 1024) << c.option;
  }
  TransferClient client;
  // Changing the buffer size resets DataCount, here from 10 to 0.
  client.SetDataCount(10);
  client.SetDataBufferKb(128);
  EXPECT_EQ(client.DataBufferSize(), 128 * 1024);
  EXPECT_EQ(client.DataCount(), 0);
}

TEST(TransferClient, SetLogin) {
  // Each case starts from an old login, so the kept fields show whether SetLogin clears it. An
  // empty user or on == false drops both user and password and leaves no login, while an empty
  // password alone is accepted.
  struct Case {
    const char* user;
    const char* password;
    bool on;
    bool login;
    const char* keptUser;
    const char* keptPassword;
  } cases[] = {
      {"anna", "secret", true, true, "anna", "secret"},
      {"", "secret", true, false, "", ""},
      {"anna", "secret", false, false, "", ""},
      {"anna", "", true, true, "anna", ""},
  };
  for (const Case& k : cases) {
    TransferClient c;
    c.SetLogin("old", "old", true);
    c.SetLogin(k.user, k.password, k.on);
    EXPECT_EQ(c.HasLogin(), k.login) << k.user << k.on;
    EXPECT_EQ(c.User(), k.keptUser);
    EXPECT_EQ(c.Password(), k.keptPassword);
  }
}

TEST(TransferClient, SetProxy) {
  TransferClient c;
  // Arguments are host, port, proxy on, login on, user, password and type, as the checks below
  // read them back.
  c.SetProxy("proxy.lan", 3128, true, true, "pu", "pp", 2);
  EXPECT_TRUE(c.Proxy().on);
  EXPECT_EQ(c.Proxy().host, "proxy.lan");
  EXPECT_EQ(c.Proxy().port, 3128);
  EXPECT_EQ(c.Proxy().type, 2);
  EXPECT_TRUE(c.Proxy().login);
  EXPECT_EQ(c.Proxy().user, "pu");
  EXPECT_EQ(c.Proxy().password, "pp");

  // Like SetLogin, an empty user switches the proxy login off and clears the password too.
  c.SetProxy("proxy.lan", 1080, true, true, "", "pp", 5);  // no user: no proxy login
  EXPECT_TRUE(c.Proxy().on);
  EXPECT_EQ(c.Proxy().type, 5);
  EXPECT_FALSE(c.Proxy().login);
  EXPECT_EQ(c.Proxy().password, "");

  c.SetProxy("proxy.lan", 1080, true, false, "pu", "pp", 5);  // login off
  EXPECT_FALSE(c.Proxy().login);
  EXPECT_EQ(c.Proxy().user, "");

  // Switching the proxy off resets type to 0 and clears the host as well as the login.
  c.SetProxy("proxy.lan", 1080, false, true, "pu", "pp", 5);  // proxy off: direct
  EXPECT_FALSE(c.Proxy().on);
  EXPECT_EQ(c.Proxy().type, 0);
  EXPECT_EQ(c.Proxy().host, "");
  EXPECT_FALSE(c.Proxy().login);
}

TEST(TransferClient, ReportKindMapping) {
  // ReportLogKind maps kinds 0, 1, 2 and 3 to '1', '3', '0' and '2'. Any other kind, negative or
  // too large, maps to '0', and the same character becomes the first byte of the logged line.
  struct Case {
    int32_t kind;
    char character;
  } cases[] = {{0, '1'}, {1, '3'}, {2, '0'}, {3, '2'}, {4, '0'}, {-1, '0'}, {99, '0'}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<char>(ReportLogKind(c.kind)), c.character) << c.kind;
    Fixture f;
    f.client.Report(c.kind, "text", false);
    auto lines = f.connection->log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], c.character) << c.kind;
  }
}

// "%04d-%02d-%02d %02d:%02d:%02d"
bool IsTimeText(const std::string& t) {
  // Each 'd' must be a decimal digit and every other character must match exactly, so a stamp with
  // a missing leading zero already fails on its length.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // The cast to unsigned char keeps isdigit defined for bytes above 0x7F, which a plain char
    // would pass as negative.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// A line is the kind character, a 19-character local time stamp and the text up to its first CR or
// LF. For "first\rsecond" that is 1 + 19 + 5 = 25 characters, and a text that starts with a line
// end keeps only the 20-character prefix.
TEST(TransferClient, ReportLineIsKindTimeAndTextCutAtLineEnd) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"RETR file.zip", "RETR file.zip"},
      {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1"},
      {"first\nsecond", "first"},
      {"first\rsecond", "first"},
      {"\r\nall cut", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Reading the clock before and after bounds the stamp: it must equal one of the two readings,
    // which holds as long as Report takes less than a second.
    const std::string before = LocalTimeText();
    f.client.Report(kReportCommand, c.text, false);
    const std::string after = LocalTimeText();
    auto lines = f.connection->log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The exact length proves nothing follows the kept text, not even the cut CR or LF.
    ASSERT_EQ(line.size(), 1 + 19 + std::strlen(c.kept)) << line;
    EXPECT_EQ(line[0], '1');
    const std::string stamp = line.substr(1, 19);
    EXPECT_TRUE(IsTimeText(stamp)) << stamp;
    EXPECT_TRUE(stamp == before || stamp == after) << stamp;
    EXPECT_EQ(line.substr(20), c.kept);
  }
}

TEST(TransferClient, ReportWithoutConnectionIsHarmless) {
  TransferClient c;
  // With no records set there is no log to write into, and Report must simply return. The test
  // passes if nothing crashes.
  c.Report(kReportError, "nobody listens", true);
  SUCCEED();
}

TEST(TransferClient, NotifyPostsTheLogLineToTheMainThread) {
  PlainMainLoop loop;
  Fixture f;
  int calls = 0;
  int32_t parameter = 0;
  std::shared_ptr<ConnectionRecord> seen;
  bool onMainThread = false;
  // SetNotify takes a main loop, a callback and an on flag. The callback later receives a notify
  // parameter and the connection record.
  f.client.SetNotify(
      &loop,
      [&](int32_t p, const std::shared_ptr<ConnectionRecord>& connection) {
        ++calls;
        parameter = p;
        seen = connection;
        onMainThread = loop.isMainThread();
      },
      true);
  ASSERT_TRUE(f.client.HasNotify());
  std::thread worker([&] {
    // Only a report whose last argument is true posts a notification. The quiet one is still
    // logged, as the log size of 2 below shows.
    f.client.Report(kReportState, "quiet", false);
    f.client.Report(kReportState, "loud", true);
  });
  worker.join();
  EXPECT_EQ(calls, 0);  // posted, not called on the worker
  // runUntil pumps the loop on this thread until the callback has run or 2 s pass. processPending
  // then drains further posts for 20 ms, so a count of 1 shows the quiet report posted nothing.
  EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }, 2000ms));
  loop.processPending(20ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(parameter, kNotifyLogLine);
  EXPECT_EQ(seen, f.connection);
  EXPECT_TRUE(onMainThread);
  EXPECT_EQ(f.connection->log.Size(), 2u);
}

TEST(TransferClient, SetNotifyClearsWhenOffOrIncomplete) {
  PlainMainLoop loop;
  ConnectionNotify fn = [](int32_t, const std::shared_ptr<ConnectionRecord>&) {};
  // A notify is kept only when a loop, a callback and on == true come together. Each row starts
  // from a working notify, so a false row shows that SetNotify clears the old one rather than
  // keeping it.
  struct Case {
    MainLoop* loop;
    bool withFn;
    bool on;
    bool kept;
  } cases[] = {
      {&loop, true, true, true},
      {&loop, true, false, false},
      {nullptr, true, true, false},
      {&loop, false, true, false},
  };
  for (const Case& c : cases) {
    TransferClient client;
    client.SetNotify(&loop, fn, true);
    client.SetNotify(c.loop, c.withFn ? fn : ConnectionNotify{}, c.on);
    EXPECT_EQ(client.HasNotify(), c.kept);
  }
}

TEST(TransferClient, HeaderValueTable) {
  const std::string header =
      "HTTP/1.1 206 Partial Content\r\n"
      "Content-Length: 1234\r\n"
      "Content-Type: application/zip\r\n"
      "Empty: \r\n"
      "Bare:\r\n"
      "Next: after bare\r\n"
      "Unended: tail";
  // The name is found by plain first-match search, so "Length" matches inside "Content-Length" and
  // "Content" matches first in the status line. The value is the text after the colon and space,
  // up to the next line end. A name whose line ends at once, or a value with no line end after it,
  // gives an empty string.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Content-Length", "1234"},
      {"Content-Type", "application/zip"},
      {"Length", "1234"},  // found inside "Content-Length"
      {"Content", ""},     // first found in the status line, which ends before a value
      {"Empty", ""},
      {"Bare", ""},  // the line ends before a value could begin
      {"Next", "after bare"},
      {"Unended", ""},  // no line end
      {"Missing", ""},
      {"content-length", ""},  // case matters; callers search a lower-cased copy
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderValue(header, c.name), c.value) << c.name;
    // The free function and the static member must agree on every case.
    EXPECT_EQ(TransferClient::HeaderValue(header, c.name), c.value) << c.name;
  }
  EXPECT_EQ(HeaderValue("X: y\r\n", "X"), "y");
  EXPECT_EQ(HeaderValue("X:", "X"), "");
}

TEST(TransferClient, WidenWritesLittleEndianCharactersAndAZero) {
  uint8_t out[16];
  // The 0xEE fill shows exactly which bytes Widen wrote.
  std::memset(out, 0xEE, sizeof out);
  // Each input byte becomes a two-byte little-endian unit with a zero high byte, followed by a
  // two-byte zero terminator, and the count n is returned. For n = 3 that writes 2 * 3 + 2 = 8
  // bytes. 0xC3 is widened on its own, not decoded as part of a multi-byte sequence.
  EXPECT_EQ(TransferClient::Widen(out, "ab\xC3", 3), 3);
  const uint8_t expected[] = {'a', 0, 'b', 0, 0xC3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
  EXPECT_EQ(out[8], 0xEE);  // nothing beyond 2n + 2
  // Empty input writes only the terminator. out[2] still holds 'b' from the first call, which
  // shows nothing else was touched.
  EXPECT_EQ(TransferClient::Widen(out, "", 0), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 'b');
}

TEST(TransferClient, AllowanceDrawsOnTheGivenLimiter) {
  SpeedLimiter limiter;
  Fixture f;
  f.client.SetSpeedLimiter(&limiter);
  // With the limiter off, the full request is granted.
  EXPECT_EQ(f.client.Allowance(8192), 8192);  // off
  limiter.SetMode(SpeedLimiter::kFixed);
  limiter.SetLimit(20000);
  // Under a fixed limit of 20000 a single request for 8192 is granted 2000. The client keeps that
  // grant in its LimiterShare.
  EXPECT_EQ(f.client.Allowance(8192), 2000);
  // Counting 500 bytes of traffic leaves 1500 of the grant as the share's remainder. The next
  // request for 1000 is served from it, so the limiter's granted total stays at 2000.
  f.client.AddTraffic(500);
  EXPECT_EQ(f.client.LimiterState().remainder, 1500);
  EXPECT_EQ(f.client.Allowance(1000), 1000);  // from the remainder alone
  EXPECT_EQ(limiter.GrantedThisSecond(), 2000);
  EXPECT_EQ(limiter.Traffic(), 500);
}

// ---- ReceiveLimited against a real peer ------------------------------------------------------

struct LimitedDownload : Fixture {
  // The limiter and the time-outs are set before PrepareSocket, and PrepareSocket runs before
  // Create and Connect. That way the socket carries the time-outs and the wake event from its
  // first wait. Connect returns 0 on success and otherwise fills message.
  void Connect(int port, int timeoutMs = 5000) {
    client.SetSpeedLimiter(&limiter);
    client.SetTimeouts(timeoutMs, timeoutMs, timeoutMs);
    client.PrepareSocket(socket);
    socket.Create();
    std::string message;
    ASSERT_EQ(socket.Connect("127.0.0.1", port, message), 0) << message;
  }
  SpeedLimiter limiter;
  EventSocket socket;
};

TEST(TransferClientReceiveLimited, ReadsExactlyNAndCountsTraffic) {
  std::string body(300000, '\0');
  // Bytes cycle through 251 values. Because 251 does not divide the 100000 and 200000 chunk sizes,
  // a chunk written at the wrong offset would break the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  OneShotServer server([&](int fd) { WriteAll(fd, body); });
  LimitedDownload d;
  d.Connect(server.Port());
  d.limiter.SetMode(SpeedLimiter::kFixed);
  // A limit of 10,000,000 is far above 300,000, so no read has to wait. Afterwards traffic and
  // grants both equal exactly the bytes read, showing that ReceiveLimited asks the limiter only
  // for what it still needs.
  d.limiter.SetLimit(10'000'000);
  std::string got(body.size(), '\0');
  EXPECT_EQ(d.client.ReceiveLimited(d.socket, got.data(), 100000), 100000);
  EXPECT_EQ(d.client.ReceiveLimited(d.socket, got.data() + 100000, 200000), 200000);
  EXPECT_TRUE(got == body);
  EXPECT_EQ(d.limiter.Traffic(), 300000);
  EXPECT_EQ(d.limiter.GrantedThisSecond(), 300000);
}

// With a limit of 2000 and 3000 bytes waiting, the first 2000 come from the first second's budget.
// The ticker starts the next second only once that budget is granted, so ReceiveLimited must wait
// for it. After the Tick reset, the last 1000 bytes leave GrantedThisSecond at 1000.
TEST(TransferClientReceiveLimited, WaitsForTheNextSecondWhenTheBudgetIsSpent) {
  OneShotServer server([&](int fd) { WriteAll(fd, std::string(3000, 'z')); });
  LimitedDownload d;
  d.Connect(server.Port());
  d.limiter.SetMode(SpeedLimiter::kFixed);
  d.limiter.SetLimit(2000);
  // The second begins only once the first budget is spent and the receive waits for more.
  std::atomic<bool> ticked{false};
  std::thread ticker([&] {
    while (d.limiter.GrantedThisSecond() < 2000) std::this_thread::sleep_for(1ms);
    ticked = true;
    d.limiter.Tick();
  });
  char buffer[3000];
  EXPECT_EQ(d.client.ReceiveLimited(d.socket, buffer, 3000), 3000);
  EXPECT_TRUE(ticked.load());  // the last 1000 bytes needed the new second
  ticker.join();
  EXPECT_EQ(d.limiter.GrantedThisSecond(), 1000);
}

TEST(TransferClientReceiveLimited, StopRequestAndFailures) {
  {
    std::promise<void> done;
    // The promise keeps the server's connection open and silent until the check below is done, so
    // only the stop can end the receive.
    OneShotServer server([&](int) { done.get_future().wait(); });
    LimitedDownload d;
    d.Connect(server.Port());
    // A stop requested before the call makes ReceiveLimited return -1 at once.
    d.connection->stopRequest = 1;
    char buffer[10];
    EXPECT_EQ(d.client.ReceiveLimited(d.socket, buffer, 10), -1);
    done.set_value();
  }
  {
    // Budget spent and a stop comes: the 10 ms waits see the flag.
    std::promise<void> done;
    OneShotServer server([&](int) { done.get_future().wait(); });
    LimitedDownload d;
    d.Connect(server.Port());
    d.limiter.SetMode(SpeedLimiter::kFixed);
    d.limiter.SetLimit(1000);
    LimiterShare other;
    // Another share drains this second's whole budget, so the client finds nothing left and has to
    // keep waiting in its short sleeps.
    while (d.limiter.Allowance(1000, other) > 0) {
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      d.connection->stopRequest = 1;
      d.connection->wakeEvent.Signal();
    });
    char buffer[10];
    EXPECT_EQ(d.client.ReceiveLimited(d.socket, buffer, 10), -1);
    EXPECT_EQ(d.limiter.GrantedThisSecond(), 1000) << "no budget was taken after the stop";
    stopper.join();
    done.set_value();
  }
  {
    // The peer ends early.
    OneShotServer server([](int fd) { WriteAll(fd, "short"); });
    LimitedDownload d;
    d.Connect(server.Port());
    char buffer[100];
    // Only 5 bytes arrive before the peer closes. The call fails and closes the socket (handle
    // -1), yet the 5 bytes still count as traffic.
    EXPECT_EQ(d.client.ReceiveLimited(d.socket, buffer, 100), -1);
    EXPECT_EQ(d.socket.Handle(), -1);
    EXPECT_EQ(d.limiter.Traffic(), 5);
  }
  {
    // A stop while the socket waits for data.
    std::promise<void> done;
    OneShotServer server([&](int) { done.get_future().wait(); });
    LimitedDownload d;
    // Only the stop can end the wait soon: the time-out is far away.
    d.Connect(server.Port(), 600000);
    // DelayedStop signals the wake event after 100 ms. The stop flag stays unset here, so the
    // socket wait itself must end on the event.
    test::DelayedStop stopper(d.connection->wakeEvent, 100ms);
    char buffer[100];
    EXPECT_EQ(d.client.ReceiveLimited(d.socket, buffer, 100), -1);
    // 300000 ms is half the 600000 ms time-out, so a smaller value shows the wake event, not the
    // time-out, ended the wait.
    EXPECT_LT(stopper.MillisecondsSinceSignal(), 300000) << "ended by the time-out";
    EXPECT_EQ(d.socket.Handle(), -1);
    done.set_value();
  }
}

}  // namespace
}  // namespace kestrix
