/*
 * Exercises EventSocket, a socket whose resolve, connect, receive, send, line-read and accept
 * waits are bounded by its own time-outs and cut short when its StopEvent is signalled. The peers
 * are real loopback sockets and threads from loopback_peer.h, and host look-ups are replaced by
 * HostLookup functions where a test needs control over them. Calls follow the order Init, Create,
 * then Connect, or BindAny, Listen and Accept; after a failure, stop or time-out, the tests expect
 * Handle() back at -1. ReadLine may pull in bytes past the line, and Receive and ReadPlain hand
 * those out before reading the socket again.
 */
#include "net/event_socket.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "loopback_peer.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::DelayedStop;
using test::LoopbackListener;
using test::Milliseconds;
using test::OneShotServer;
using test::WriteAll;

// A stop ends a wait, which would otherwise last until a time-out of 10 s or more (or for
// ever): ending within this after the signal can only be the stop's doing, however loaded
// the machine.
constexpr int kPromptStopMs = 5000;

// A socket with the given time-outs and its own stop event.
struct Client {
  // Time-outs are in milliseconds, in the order connect, receive, send, and the socket keeps a
  // pointer to stop.
  explicit Client(int connectMs = 5000, int receiveMs = 5000, int sendMs = 5000) {
    socket.Init(connectMs, receiveMs, sendMs, &stop);
    socket.Create();
  }
  // Connects to 127.0.0.1:port and expects success.
  void ConnectTo(int port) {
    std::string message;
    ASSERT_EQ(socket.Connect("127.0.0.1", port, message), 0) << message;
    // The message names the address actually connected.
    EXPECT_EQ(message, "Connected to the server [127.0.0.1]");
  }
  // stop is declared before socket, so it is destroyed after it, and the socket never outlives the
  // event it points to.
  StopEvent stop;
  EventSocket socket;
};

// Deterministic letters whose offset in the 26-letter cycle moves by one every 251 bytes, so a
// block delivered at the wrong place is unlikely to match.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ---- construction and time-outs -------------------------------------------------------------

TEST(EventSocketInit, DefaultsAndNonPositiveTimeoutsBecomeSixtySeconds) {
  // A socket not yet Init-ed has 60 s time-outs, no handle and no stop event.
  EventSocket s;
  EXPECT_EQ(s.ConnectTimeout(), 60000);
  EXPECT_EQ(s.ReceiveTimeout(), 60000);
  EXPECT_EQ(s.SendTimeout(), 60000);
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_EQ(s.Stop(), nullptr);

  struct Case {
    int in;
    int out;
  } cases[] = {{0, 60000}, {-1, 60000}, {-60000, 60000}, {1, 1}, {1234, 1234}};
  StopEvent stop;
  for (const Case& c : cases) {
    s.Init(c.in, c.in, c.in, &stop);
    EXPECT_EQ(s.ConnectTimeout(), c.out) << c.in;
    EXPECT_EQ(s.ReceiveTimeout(), c.out) << c.in;
    EXPECT_EQ(s.SendTimeout(), c.out) << c.in;
    EXPECT_EQ(s.Stop(), &stop);
    s.SetReceiveTimeout(c.in);
    EXPECT_EQ(s.ReceiveTimeout(), c.out) << c.in;
  }
  EXPECT_EQ(EventSocket::Startup(), 0);
}

TEST(EventSocketInit, CreateReplacesAnOpenSocketAndCloseResets) {
  EventSocket s;
  // Create returns the new handle. A second Create replaces the first, and Close sets the handle
  // to -1 and drops buffered bytes.
  int first = s.Create();
  ASSERT_GE(first, 0);
  EXPECT_EQ(s.Handle(), first);
  int second = s.Create();
  ASSERT_GE(second, 0);
  EXPECT_EQ(s.Handle(), second);
  s.Close();
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_EQ(s.BufferedCount(), 0);
  s.Close();  // closing twice is harmless
  s.Destroy();
  EXPECT_EQ(s.Handle(), -1);
}

// ---- Resolve --------------------------------------------------------------------------------

TEST(EventSocketResolve, LiteralNameAndFailure) {
  StopEvent stop;
  // A literal address comes back as the only result.
  auto literal = EventSocket::Resolve("127.0.0.1", &stop);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0], NetAddress::V4(127, 0, 0, 1));
  EXPECT_EQ(literal[0].Text(), "127.0.0.1");

  // A literal never reaches the look-up.
  bool asked = false;
  HostLookup spy = [&asked](const std::string&) {
    asked = true;
    return std::vector<NetAddress>{};
  };
  EXPECT_EQ(EventSocket::Resolve("10.1.2.3", &stop, spy).at(0), NetAddress::V4(10, 1, 2, 3));
  EXPECT_FALSE(asked);

  auto local = EventSocket::Resolve("localhost", &stop);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local[0], NetAddress::V4(127, 0, 0, 1));

  HostLookup none = [](const std::string&) { return std::vector<NetAddress>{}; };
  EXPECT_TRUE(EventSocket::Resolve("nowhere.invalid", &stop, none).empty());
  // An empty host resolves to nothing.
  EXPECT_TRUE(EventSocket::Resolve("", &stop).empty());
}

// A null stop event is accepted, and the look-up's list comes back in its own order.
TEST(EventSocketResolve, LookupListIsKeptInOrder) {
  HostLookup two = [](const std::string& host) {
    EXPECT_EQ(host, "mirror.example");
    return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1), NetAddress::V4(127, 0, 0, 2)};
  };
  auto found = EventSocket::Resolve("mirror.example", nullptr, two);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].Text(), "127.0.0.2");
}

// A look-up that answers only when the test lets it: the helper thread must be abandoned by a
// stop and finish later on its own without touching the caller.
struct HangingLookup {
  // The promise, its shared future and the counter live behind shared pointers that the lambda
  // copies. So the helper thread still holds them after Resolve gives up on it, and even after
  // this object is gone.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  HostLookup Fn() {
    return [released = released, finished = finished](const std::string&) {
      released.wait();
      finished->fetch_add(1);
      return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1)};
    };
  }
  // set_value may be called only once; a second call on the same promise would throw
  // std::future_error.
  void Release() { release->set_value(); }
};

TEST(EventSocketResolve, StopAbandonsALookupThatNeverAnswers) {
  HangingLookup hang;
  StopEvent stop;
  // The stop comes 50 ms into a look-up that would otherwise wait until Release.
  DelayedStop stopper(stop, 50ms);
  auto found = EventSocket::Resolve("never.answers", &stop, hang.Fn());
  int late = stopper.MillisecondsSinceSignal();
  EXPECT_TRUE(found.empty());
  EXPECT_LT(late, kPromptStopMs);
  // The abandoned helper is still waiting; let it finish into its own state.
  hang.Release();
  // Polls for up to 200 × 5 ms = 1 s for the abandoned helper to finish after its release.
  for (int i = 0; i < 200 && hang.finished->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hang.finished->load(), 1);
}

// ---- Connect --------------------------------------------------------------------------------

TEST(EventSocketConnect, ConnectsByNameAndReportsTheAddress) {
  LoopbackListener listener;
  Client c;
  std::string message;
  ASSERT_EQ(c.socket.Connect("localhost", listener.Port(), message), 0);
  EXPECT_EQ(message, "Connected to the server [127.0.0.1]");
  auto peer = c.socket.PeerEndpoint();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->port, listener.Port());
  auto local = c.socket.LocalEndpoint();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->address.Text(), "127.0.0.1");
  EXPECT_NE(local->port, 0);
}

TEST(EventSocketConnect, UsesTheFirstAddressOfTheLookup) {
  LoopbackListener listener;
  Client c;
  c.socket.SetHostLookup([](const std::string&) {
    return std::vector<NetAddress>{NetAddress::V4(127, 0, 0, 1), NetAddress::V4(127, 0, 0, 9)};
  });
  std::string message;
  ASSERT_EQ(c.socket.Connect("some.host", listener.Port(), message), 0);
  EXPECT_EQ(message, "Connected to the server [127.0.0.1]");
}

TEST(EventSocketConnect, UnknownHostAndMissingSocket) {
  Client c;
  // An empty look-up fails the connect with the resolve message, and the handle opened by Client
  // is closed.
  c.socket.SetHostLookup([](const std::string&) { return std::vector<NetAddress>{}; });
  std::string message = "untouched";
  EXPECT_EQ(c.socket.Connect("nowhere.invalid", 80, message), -1);
  EXPECT_EQ(message, "The server name could not be resolved.");
  EXPECT_EQ(c.socket.Handle(), -1);

  // This socket was never created, so Connect fails at once with the invalid-socket message.
  EventSocket never;
  EXPECT_EQ(never.Connect("127.0.0.1", 80, message), -1);
  EXPECT_EQ(message, "Invalid socket (code 9).");
}

// The stop ends the connect during the look-up, and the message is the same one an unknown host
// gives.
TEST(EventSocketConnect, StopWhileResolvingClosesAtOnce) {
  HangingLookup hang;
  Client c;
  c.socket.SetHostLookup(hang.Fn());
  std::string message;
  DelayedStop stopper(c.stop, 50ms);
  EXPECT_EQ(c.socket.Connect("never.answers", 80, message), -1);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(message, "The server name could not be resolved.");
  EXPECT_EQ(c.socket.Handle(), -1);
  hang.Release();
}

TEST(EventSocketConnect, ARefusedPortIsReportedAtOnceAndAListeningOneConnects) {
  // Bound but not listening: every attempt is refused, and the port stays ours. Asking again
  // each second until the (long) connect time-out would only repeat that answer.
  LoopbackListener port(0, false);
  Client c(60000);
  std::string message;
  EXPECT_EQ(c.socket.Connect("127.0.0.1", port.Port(), message), -1);
  EXPECT_EQ(message, "Connection refused");
  EXPECT_TRUE(c.socket.Refused());
  EXPECT_EQ(c.socket.Handle(), -1);

  port.StartListening(4);
  // The refused Connect closed the handle, so a new one is created before trying again, and the
  // successful connect clears Refused().
  ASSERT_GE(c.socket.Create(), 0);
  EXPECT_EQ(c.socket.Connect("127.0.0.1", port.Port(), message), 0) << message;
  EXPECT_EQ(message, "Connected to the server [127.0.0.1]");
  EXPECT_FALSE(c.socket.Refused());
  EXPECT_GE(c.socket.Handle(), 0);
}

// A listener whose accept queue is full drops further SYNs, so a connect to it waits: the
// nearest thing to an unreachable host that stays on 127.0.0.1.
struct FullBacklog {
  // filler is a plain connection made at construction to fill the listener's queue; the destructor
  // closes it if it was opened.
  FullBacklog() : listener(0) { filler = test::ConnectTo(listener.Port()); }
  ~FullBacklog() {
    if (filler >= 0) close(filler);
  }
  LoopbackListener listener;
  int filler = -1;
};

TEST(EventSocketConnect, StopWhileConnectingEndsAtOnce) {
  FullBacklog full;
  ASSERT_GE(full.filler, 0);
  // A 10 s connect time-out, so only the stop 100 ms in can end the wait within kPromptStopMs.
  Client c(10000);
  std::string message;
  DelayedStop stopper(c.stop, 100ms);
  EXPECT_EQ(c.socket.Connect("127.0.0.1", full.listener.Port(), message), -1);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(message, "Stopped while connecting.");
  EXPECT_EQ(c.socket.Handle(), -1);
}

TEST(EventSocketConnect, WaitIsBoundedByTheConnectTimeOut) {
  FullBacklog full;
  ASSERT_GE(full.filler, 0);
  // A 300 ms connect time-out against a peer that never answers; the lower bound of 290 allows 10
  // ms for clock granularity.
  Client c(300);
  std::string message;
  auto start = Clock::now();
  EXPECT_EQ(c.socket.Connect("127.0.0.1", full.listener.Port(), message), -1);
  int took = Milliseconds(Clock::now() - start);
  EXPECT_EQ(message, "Timed out connecting to the server.");
  EXPECT_FALSE(c.socket.Refused());
  EXPECT_EQ(c.socket.Handle(), -1);
  // Ended by its own short time-out, not by the system's minutes of SYN retries.
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 30000);
}

TEST(EventSocketConnect, StopBetweenRetriesEndsAtOnce) {
  // A failure other than a refusal is tried again after a pause. A link-local address without
  // its interface fails in the system call itself (nothing is sent), and the stop comes
  // during the pause that follows.
  Client c(20000);
  c.socket.SetHostLookup([](const std::string&) {
    // The address is fe80::1, given without an interface.
    std::array<uint8_t, 16> linkLocal{0xfe, 0x80};
    linkLocal[15] = 1;
    return std::vector<NetAddress>{NetAddress::V6(linkLocal)};
  });
  std::string message;
  DelayedStop stopper(c.stop, 300ms);
  EXPECT_EQ(c.socket.Connect("link-local.test", 4321, message), -1);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(message, "Stopped while connecting.");
  EXPECT_EQ(c.socket.Handle(), -1);
}

// ---- Receive --------------------------------------------------------------------------------

TEST(EventSocketReceive, ZeroOrLessReadsNothing) {
  // The server writes three bytes and then blocks in recv, which keeps the connection open until
  // the client closes at the end of the test.
  OneShotServer server([](int fd) {
    WriteAll(fd, "xyz");
    char b;
    recv(fd, &b, 1, 0);  // hold the connection until the client leaves
  });
  Client c;
  c.ConnectTo(server.Port());
  SocketStatus status = SocketStatus::SocketError;
  char buffer[8] = {};
  // Zero and negative lengths return 0 with Ok and pull nothing into the socket's buffer, so the
  // three bytes are still there for the read that follows.
  EXPECT_EQ(c.socket.Receive(buffer, 0, status), 0);
  EXPECT_EQ(status, SocketStatus::Ok);
  EXPECT_EQ(c.socket.Receive(buffer, -4, status), 0);
  EXPECT_EQ(status, SocketStatus::Ok);
  EXPECT_EQ(c.socket.BufferedCount(), 0);
  EXPECT_EQ(c.socket.Receive(buffer, 3, status), 3);
  EXPECT_EQ(status, SocketStatus::Ok);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  c.socket.Close();
}

TEST(EventSocketReceive, DeliversExactlyTheBytesInOrderAcrossBufferAndDirectReads) {
  // Three MiB and 17 bytes come behind an 8-byte header line, so ReadLine may already have
  // buffered part of the body.
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  OneShotServer server([&](int fd) {
    WriteAll(fd, "HEAD 1\r\n");
    // Dribble the first part, then send the rest at once.
    for (size_t i = 0; i < 3000; i += 100) {
      WriteAll(fd, body.substr(i, 100));
      std::this_thread::sleep_for(1ms);
    }
    WriteAll(fd, body.substr(3000));
  });
  Client c;
  c.ConnectTo(server.Port());
  SocketStatus status;
  char line[64];
  ASSERT_EQ(c.socket.ReadLine(line, sizeof line, status), 8);
  std::string got;
  // Sizes that hit the buffered path, the direct path and the mix of both.
  const int sizes[] = {1, 7, 100, 2047, 2048, 8192, 8193, 65536, 1 << 20};
  size_t k = 0;
  while (got.size() < body.size()) {
    // The sizes cycle, and min cuts the last request to what remains. Each Receive must return
    // exactly want, or the ASSERT stops the loop.
    int want =
        std::min<int>(sizes[k++ % std::size(sizes)], static_cast<int>(body.size() - got.size()));
    std::string chunk(static_cast<size_t>(want), '\0');
    ASSERT_EQ(c.socket.Receive(chunk.data(), want, status), want);
    ASSERT_EQ(status, SocketStatus::Ok);
    got += chunk;
  }
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two multi-megabyte strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(got == body);
}

TEST(EventSocketReceive, PeerClosingMidwayGivesTheBytesSoFar) {
  OneShotServer server([](int fd) {
    WriteAll(fd, std::string(100, 'p'));
    std::this_thread::sleep_for(30ms);
    WriteAll(fd, std::string(50, 'q'));
  });
  Client c;
  c.ConnectTo(server.Port());
  std::vector<char> buffer(1000);
  SocketStatus status = SocketStatus::Ok;
  // Receive waits through the 30 ms pause for all 1000 bytes, then returns the 150 that came
  // before the peer closed, and closes its own handle.
  EXPECT_EQ(c.socket.Receive(buffer.data(), 1000, status), 150);
  EXPECT_EQ(status, SocketStatus::PeerClosed);
  EXPECT_EQ(std::string(buffer.data(), 150), std::string(100, 'p') + std::string(50, 'q'));
  EXPECT_EQ(c.socket.Handle(), -1);
}

TEST(EventSocketReceive, StopWhileReceivingEndsAtOnce) {
  std::promise<void> done;
  OneShotServer server([&](int fd) {
    WriteAll(fd, "12");
    done.get_future().wait();
  });
  Client c(5000, 10000);
  c.ConnectTo(server.Port());
  char buffer[10];
  SocketStatus status = SocketStatus::Ok;
  DelayedStop stopper(c.stop, 100ms);
  // Two bytes arrive and the rest never does; the stop returns those two with status Stopped and
  // closes the socket.
  EXPECT_EQ(c.socket.Receive(buffer, 10, status), 2);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(status, SocketStatus::Stopped);
  EXPECT_EQ(c.socket.Handle(), -1);
  // Releases the server thread so the OneShotServer can finish.
  done.set_value();
}

TEST(EventSocketReceive, SilenceEndsWithTheReceiveTimeOut) {
  std::promise<void> done;
  OneShotServer server([&](int) { done.get_future().wait(); });
  // With a 200 ms receive time-out and a peer that sends nothing, Receive returns 0 with TimedOut
  // after at least about 190 ms.
  Client c(5000, 200);
  c.ConnectTo(server.Port());
  char buffer[10];
  SocketStatus status = SocketStatus::Ok;
  auto start = Clock::now();
  EXPECT_EQ(c.socket.Receive(buffer, 10, status), 0);
  int took = Milliseconds(Clock::now() - start);
  EXPECT_EQ(status, SocketStatus::TimedOut);
  EXPECT_EQ(c.socket.Handle(), -1);
  EXPECT_GE(took, 190);
  done.set_value();
}

TEST(EventSocketReceive, OnAClosedSocketIsAnError) {
  // Without Create there is no handle, so both Receive and Send report SocketError and move no
  // bytes.
  EventSocket s;
  char b[4];
  SocketStatus status = SocketStatus::Ok;
  EXPECT_EQ(s.Receive(b, 4, status), 0);
  EXPECT_EQ(status, SocketStatus::SocketError);
  EXPECT_EQ(s.Send(b, 4, status), 0);
  EXPECT_EQ(status, SocketStatus::SocketError);
}

// ---- Send -----------------------------------------------------------------------------------

TEST(EventSocketSend, LargeSendArrivesWhole) {
  // Eight MiB go out in one call. The reader thread reads until end of stream, which comes when
  // the client closes.
  const std::string body = Pattern(8 * 1024 * 1024);
  std::string received;
  LoopbackListener listener;
  std::thread reader([&] {
    int fd = listener.AcceptOne();
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
      received.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  });
  Client c;
  c.ConnectTo(listener.Port());
  SocketStatus status = SocketStatus::SocketError;
  EXPECT_EQ(c.socket.Send(body.data(), static_cast<int>(body.size()), status),
            static_cast<int>(body.size()));
  EXPECT_EQ(status, SocketStatus::Ok);
  EXPECT_GE(c.socket.Handle(), 0);
  // A zero-length Send returns 0 with Ok and leaves the socket open.
  EXPECT_EQ(c.socket.Send(body.data(), 0, status), 0);
  EXPECT_EQ(status, SocketStatus::Ok);
  c.socket.Close();
  // received is read only after join, when the reader thread has finished writing it.
  reader.join();
  EXPECT_TRUE(received == body);
}

// A peer that accepts but never reads: a big send fills both socket buffers and must wait.
TEST(EventSocketSend, StopWhileSendingEndsAtOnce) {
  std::promise<void> done;
  OneShotServer server([&](int) { done.get_future().wait(); });
  Client c(5000, 5000, 10000);
  c.ConnectTo(server.Port());
  // 64 MiB is far more than the socket buffers hold while the peer never reads, so Send has to
  // wait.
  const std::string big(64 * 1024 * 1024, 'x');
  SocketStatus status = SocketStatus::Ok;
  DelayedStop stopper(c.stop, 200ms);
  int sent = c.socket.Send(big.data(), static_cast<int>(big.size()), status);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(status, SocketStatus::Stopped);
  // Send returns the count sent before the stop, which is less than the whole.
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_EQ(c.socket.Handle(), -1);
  done.set_value();
}

TEST(EventSocketSend, NoRoomEndsWithTheSendTimeOut) {
  std::promise<void> done;
  OneShotServer server([&](int) { done.get_future().wait(); });
  // The same stalled send, ended this time by its 200 ms send time-out.
  Client c(5000, 5000, 200);
  c.ConnectTo(server.Port());
  const std::string big(64 * 1024 * 1024, 'x');
  SocketStatus status = SocketStatus::Ok;
  EXPECT_LT(c.socket.Send(big.data(), static_cast<int>(big.size()), status),
            static_cast<int>(big.size()));
  EXPECT_EQ(status, SocketStatus::TimedOut);
  EXPECT_EQ(c.socket.Handle(), -1);
  done.set_value();
}

// ---- ReadLine -------------------------------------------------------------------------------

TEST(EventSocketReadLine, CapacityMustHoldTheLineAndItsNul) {
  // "abc\r\n" is 5 bytes with its CRLF, so capacity 6 holds it and its NUL, while 5 or less
  // overflows. ReadLine then returns 0, writes NUL at index 0 and closes the socket.
  struct Case {
    int capacity;
    int length;
    SocketStatus status;
  } cases[] = {
      {64, 5, SocketStatus::Ok},
      {6, 5, SocketStatus::Ok},
      {5, 0, SocketStatus::LineOverflow},
      {1, 0, SocketStatus::LineOverflow},
  };
  for (const Case& k : cases) {
    OneShotServer server([](int fd) { WriteAll(fd, "abc\r\nnext"); });
    Client c;
    c.ConnectTo(server.Port());
    // Four spare '#' bytes past the capacity reveal any write beyond it.
    std::vector<char> buffer(static_cast<size_t>(k.capacity) + 4, '#');
    SocketStatus status = SocketStatus::SocketError;
    EXPECT_EQ(c.socket.ReadLine(buffer.data(), k.capacity, status), k.length) << k.capacity;
    EXPECT_EQ(status, k.status) << k.capacity;
    EXPECT_EQ(buffer[static_cast<size_t>(k.length)], '\0') << k.capacity;
    // Nothing is written past the capacity.
    EXPECT_EQ(buffer[static_cast<size_t>(k.capacity)], '#') << k.capacity;
    if (k.status == SocketStatus::Ok) {
      EXPECT_STREQ(buffer.data(), "abc\r\n");
      EXPECT_GE(c.socket.Handle(), 0);
    } else {
      EXPECT_EQ(c.socket.Handle(), -1);
    }
  }
}

TEST(EventSocketReadLine, LinesSplitAcrossPacketsAndTheRestStaysForReceive) {
  // The first line comes in three packets ("22", "0 ready\r", "\n..."), so ReadLine must join
  // them.
  OneShotServer server([](int fd) {
    WriteAll(fd, "22");
    std::this_thread::sleep_for(20ms);
    WriteAll(fd, "0 ready\r");
    std::this_thread::sleep_for(20ms);
    WriteAll(fd, "\nbare lf\nsecond\r\nBODY");
    std::this_thread::sleep_for(20ms);
    WriteAll(fd, "TAIL");
  });
  Client c;
  c.ConnectTo(server.Port());
  char line[128];
  SocketStatus status;
  // Lengths include the line ending: "220 ready" is 9 bytes plus CRLF.
  EXPECT_EQ(c.socket.ReadLine(line, sizeof line, status), 11);
  EXPECT_STREQ(line, "220 ready\r\n");
  // A bare LF ends a line as well.
  EXPECT_EQ(c.socket.ReadLine(line, sizeof line, status), 8);
  EXPECT_STREQ(line, "bare lf\n");
  EXPECT_EQ(c.socket.ReadLine(line, sizeof line, status), 8);
  EXPECT_STREQ(line, "second\r\n");
  char body[8];
  // "BODY" was buffered along with the last line; Receive hands it out first, then reads "TAIL"
  // from the socket.
  EXPECT_EQ(c.socket.Receive(body, 8, status), 8);
  EXPECT_EQ(status, SocketStatus::Ok);
  EXPECT_EQ(std::string(body, 8), "BODYTAIL");
}

TEST(EventSocketReadLine, PeerClosingInALineKeepsThePartNulTerminated) {
  OneShotServer server([](int fd) { WriteAll(fd, "partial"); });
  Client c;
  c.ConnectTo(server.Port());
  char line[64];
  std::memset(line, '#', sizeof line);
  SocketStatus status = SocketStatus::Ok;
  // The peer closes without a line ending, so the 7 bytes come back NUL-terminated with PeerClosed
  // and the socket closed.
  EXPECT_EQ(c.socket.ReadLine(line, sizeof line, status), 7);
  EXPECT_EQ(status, SocketStatus::PeerClosed);
  EXPECT_STREQ(line, "partial");
  EXPECT_EQ(c.socket.Handle(), -1);
}

TEST(EventSocketReadLine, StopWhileWaitingForALine) {
  std::promise<void> done;
  OneShotServer server([&](int fd) {
    WriteAll(fd, "no end");
    done.get_future().wait();
  });
  Client c(5000, 10000);
  c.ConnectTo(server.Port());
  char line[64];
  SocketStatus status = SocketStatus::Ok;
  DelayedStop stopper(c.stop, 100ms);
  // A stop while the line is unfinished keeps the 6 bytes so far, NUL-terminated, and reports
  // Stopped.
  EXPECT_EQ(c.socket.ReadLine(line, sizeof line, status), 6);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(status, SocketStatus::Stopped);
  EXPECT_STREQ(line, "no end");
  EXPECT_EQ(c.socket.Handle(), -1);
  done.set_value();
}

// ---- ReadPlain ------------------------------------------------------------------------------

TEST(EventSocketReadPlain, ReadsWhatIsThereWithoutWaiting) {
  std::promise<void> sentSecond;
  std::promise<void> done;
  OneShotServer server([&](int fd) {
    WriteAll(fd, "line\r\nabcdef");
    std::this_thread::sleep_for(50ms);
    WriteAll(fd, "ghij");
    sentSecond.set_value();
    done.get_future().wait();
  });
  Client c;
  c.ConnectTo(server.Port());
  char buffer[64];
  SocketStatus status;
  ASSERT_EQ(c.socket.ReadLine(buffer, sizeof buffer, status), 6);
  // A length of zero or less returns -1.
  EXPECT_EQ(c.socket.ReadPlain(buffer, 0), -1);
  EXPECT_EQ(c.socket.ReadPlain(buffer, -1), -1);
  // "abcdef" is (or soon is) buffered or waiting; ReadPlain takes at most n.
  EXPECT_EQ(c.socket.ReadPlain(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // The wait on sentSecond and the 20 ms after it let "ghij" reach the socket before the next
  // read.
  sentSecond.get_future().wait();
  std::this_thread::sleep_for(20ms);
  // Asking for more than there is returns what there was; the socket stays open.
  EXPECT_EQ(c.socket.ReadPlain(buffer, 64), 8);
  EXPECT_EQ(std::string(buffer, 8), "cdefghij");
  EXPECT_GE(c.socket.Handle(), 0);
  auto start = Clock::now();
  // With nothing waiting, ReadPlain returns 0 at once and the socket stays open.
  EXPECT_EQ(c.socket.ReadPlain(buffer, 64), 0);
  EXPECT_LT(Milliseconds(Clock::now() - start), 2500);  // no wait for the 5 s time-out
  EXPECT_GE(c.socket.Handle(), 0);
  done.set_value();
}

TEST(EventSocketReadPlain, WithoutBufferDropsTheBufferedBytes) {
  std::promise<void> done;
  OneShotServer server([&](int fd) {
    WriteAll(fd, "250 ok\r\nleftover");
    done.get_future().wait();
    WriteAll(fd, "fresh");
  });
  Client c;
  c.ConnectTo(server.Port());
  char buffer[64];
  SocketStatus status;
  // The 8 counted are "250 ok\r\n"; "leftover" came in with it and sits in the buffer.
  ASSERT_EQ(c.socket.ReadLine(buffer, sizeof buffer, status), 8);
  EXPECT_EQ(c.socket.BufferedCount(), 8);  // "leftover" arrived with the reply
  // A null buffer with length 0 drops the buffered bytes and returns -1.
  EXPECT_EQ(c.socket.ReadPlain(nullptr, 0), -1);
  EXPECT_EQ(c.socket.BufferedCount(), 0);
  // Only now does the server send "fresh", so Receive sees the fresh bytes and none of "leftover".
  done.set_value();
  EXPECT_EQ(c.socket.Receive(buffer, 5, status), 5);
  EXPECT_EQ(std::string(buffer, 5), "fresh");
}

TEST(EventSocketReadPlain, PeerCloseClosesTheSocket) {
  OneShotServer server([](int fd) { WriteAll(fd, "bye"); });
  Client c;
  c.ConnectTo(server.Port());
  // ReadPlain does not wait: first the bytes and the close must both have arrived.
  pollfd p{c.socket.Handle(), POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buffer[64];
  // ReadPlain returns the 3 bytes and, having found the peer closed, closes the socket.
  EXPECT_EQ(c.socket.ReadPlain(buffer, 64), 3);
  EXPECT_EQ(c.socket.Handle(), -1);
}

// ---- BindAny, Listen, Accept ----------------------------------------------------------------

TEST(EventSocketAccept, TakesAnIncomingConnection) {
  StopEvent stop;
  EventSocket listen;
  listen.Init(5000, 5000, 5000, &stop);
  ASSERT_GE(listen.Create(), 0);
  // Port 0 lets the system pick one, and the socket is bound to 0.0.0.0.
  ASSERT_EQ(listen.BindAny(0), 0);
  ASSERT_EQ(listen.Listen(1), 0);
  auto bound = listen.LocalEndpoint();
  ASSERT_TRUE(bound);
  ASSERT_NE(bound->port, 0);
  EXPECT_EQ(bound->address.Text(), "0.0.0.0");

  std::thread peer([port = bound->port] {
    // The peer waits 50 ms so that Accept is already waiting when it connects.
    std::this_thread::sleep_for(50ms);
    int fd = test::ConnectTo(port);
    WriteAll(fd, "data!");
    close(fd);
  });
  EventSocket data;
  data.Init(5000, 5000, 5000, &stop);
  ASSERT_GE(data.Create(), 0);  // Accept closes what the target held
  // Accept returns 1 and puts the new connection into data.
  EXPECT_EQ(listen.Accept(data), 1);
  peer.join();
  ASSERT_GE(data.Handle(), 0);
  EXPECT_EQ(data.PeerEndpoint()->address.Text(), "127.0.0.1");
  char buffer[16];
  SocketStatus status;
  EXPECT_EQ(data.Receive(buffer, 16, status), 5);
  // The peer wrote five bytes and closed, so one Receive gets them with PeerClosed.
  EXPECT_EQ(status, SocketStatus::PeerClosed);
  EXPECT_EQ(std::string(buffer, 5), "data!");
  EXPECT_GE(listen.Handle(), 0);  // the listening socket stays
}

TEST(EventSocketAccept, TimeOutAndStopGiveZero) {
  StopEvent stop;
  EventSocket listen;
  // Accept's wait is bounded by the third Init value, here 200 ms, and ends with 0.
  listen.Init(5000, 5000, 200, &stop);
  ASSERT_GE(listen.Create(), 0);
  ASSERT_EQ(listen.BindAny(0), 0);
  ASSERT_EQ(listen.Listen(1), 0);
  EventSocket data;
  auto start = Clock::now();
  EXPECT_EQ(listen.Accept(data), 0);
  EXPECT_GE(Milliseconds(Clock::now() - start), 190);

  // Init again with a 10 s bound, so the stop 100 ms in is what ends the second Accept.
  listen.Init(5000, 5000, 10000, &stop);
  DelayedStop stopper(stop, 100ms);
  EXPECT_EQ(listen.Accept(data), 0);
  EXPECT_LT(stopper.MillisecondsSinceSignal(), kPromptStopMs);
  EXPECT_EQ(data.Handle(), -1);

  // On a socket never created, Accept gives 0 and BindAny and Listen give -1.
  EventSocket closed;
  EXPECT_EQ(closed.Accept(data), 0);
  EXPECT_EQ(closed.BindAny(0), -1);
  EXPECT_EQ(closed.Listen(1), -1);
}

TEST(EventSocketAccept, BindToAPortInUseFails) {
  LoopbackListener taken;
  EventSocket s;
  ASSERT_GE(s.Create(), 0);
  // The listener holds this port, so binding it fails with -1.
  EXPECT_EQ(s.BindAny(taken.Port()), -1);
}

}  // namespace
}  // namespace kestrix
