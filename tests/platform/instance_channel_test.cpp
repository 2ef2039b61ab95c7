/*
 * Tests the channel through which one process hands numbered messages to another process that
 * serves a Unix-domain stream socket for the same profile. Frames have a fixed little-endian
 * header and a payload of at most kMaxInstancePayload bytes, and decoding reports complete,
 * incomplete or invalid. InstanceServer binds the socket and gives each frame, together with an
 * InstanceReply, to a handler. A sender either posts without waiting or sends and waits for at
 * most one reply. The tests also cover stale sockets, foreign files, garbage input and which
 * socket Stop removes.
 */
#include "platform/instance_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstanceFrames, RoundTripAndEveryPrefixIsIncomplete) {
  const std::vector<InstanceFrame> frames = {
      {kHookLinkMessage, true, ""},
      {kAddListMessage, false, ""},
      {kCommandLineMessage, false, std::string("a\0b", 3)},
      {kActivateMessage, true, std::string(kMaxInstancePayload, 'x')},
  };
  for (const InstanceFrame& frame : frames) {
    const std::string bytes = EncodeInstanceFrame(frame);
    ASSERT_EQ(bytes.size(), kInstanceFrameHeaderSize + frame.payload.size());
    InstanceFrame decoded;
    std::size_t used = 0;
    // Bytes after a frame are left alone: used counts only the frame itself.
    ASSERT_EQ(DecodeInstanceFrame(bytes + "trailing", decoded, used), FrameParse::kComplete);
    EXPECT_EQ(decoded, frame);
    EXPECT_EQ(used, bytes.size());
    // Every prefix length up to 64 is tried, then every 4099th one. This reaches into the payload
    // of the largest frame without decoding every one of its prefixes.
    for (std::size_t n = 0; n < bytes.size(); n += (n < 64 ? 1 : 4099)) {
      EXPECT_EQ(DecodeInstanceFrame(std::string_view(bytes).substr(0, n), decoded, used),
                FrameParse::kIncomplete)
          << n;
    }
  }
  // The layout is fixed: magic, message, flags, length, all little-endian.
  EXPECT_EQ(EncodeInstanceFrame({6031, true, "ab"}),
            std::string("KXIF\x8f\x17\0\0\x01\0\0\0\x02\0\0\0ab", 18));
}

TEST(InstanceFrames, WhatIsNotAFrame) {
  InstanceFrame frame;
  std::size_t used = 0;
  std::string good = EncodeInstanceFrame({kAddUrlMessage, false, "p"});

  std::string badMagic = good;
  badMagic[0] = 'G';
  EXPECT_EQ(DecodeInstanceFrame(badMagic, frame, used), FrameParse::kInvalid);
  // Already the first byte tells a stranger ("GET / HTTP/1.1").
  EXPECT_EQ(DecodeInstanceFrame("G", frame, used), FrameParse::kInvalid);

  std::string badFlags = good;
  // Byte 8 starts the flags field. A value of 2 cannot come from the boolean flag, so the frame is
  // rejected.
  badFlags[8] = 2;
  EXPECT_EQ(DecodeInstanceFrame(badFlags, frame, used), FrameParse::kInvalid);

  std::string tooLong = good;
  // Bytes 12..15 hold the payload length. One more than the limit is rejected from the header
  // alone, and EncodeInstanceFrame refuses such a payload by returning an empty string.
  const uint32_t length = kMaxInstancePayload + 1;
  std::memcpy(tooLong.data() + 12, &length, 4);  // the test host is little-endian
  EXPECT_EQ(DecodeInstanceFrame(tooLong, frame, used), FrameParse::kInvalid);

  EXPECT_EQ(EncodeInstanceFrame({kAddUrlMessage, false, std::string(kMaxInstancePayload + 1, 'x')}),
            "");
}

TEST(InstanceSocketName, OneNamePerProfile) {
  // The name has a fixed length, with 16 characters between prefix and suffix. The profile path is
  // normalized first, so a trailing slash, "./", a doubled slash and "x/.." all give the same
  // name.
  const std::string name = InstanceSocketName("/srv/profiles/a");
  ASSERT_EQ(name.size(), std::string("kestrix-0123456789abcdef.sock").size()) << name;
  EXPECT_TRUE(name.starts_with("kestrix-"));
  EXPECT_TRUE(name.ends_with(".sock"));
  EXPECT_EQ(InstanceSocketName("/srv/profiles/a/"), name);
  EXPECT_EQ(InstanceSocketName("/srv/./profiles//a"), name);
  EXPECT_EQ(InstanceSocketName("/srv/x/../profiles/a"), name);
  EXPECT_NE(InstanceSocketName("/srv/profiles/b"), name);
  EXPECT_EQ(InstanceSocketPath("/run/user/1/kestrix", "/srv/profiles/a"),
            fs::path("/run/user/1/kestrix") / name);
}

// Frames the server hands over, collected for the test thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstanceFrame> frames;
  std::vector<InstanceReply> replies;

  // Each frame and its reply are stored under the mutex, and WaitFor is woken. Keeping the reply
  // lets a test answer later, or destroy it unanswered.
  InstanceServer::Handler Handler() {
    return [this](InstanceFrame frame, InstanceReply reply) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      replies.push_back(std::move(reply));
      changed.notify_all();
    };
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits up to 5 s for at least count frames. It returns false if they do not arrive in time.
    return changed.wait_for(lock, 5s, [&] { return frames.size() >= count; });
  }
};

class InstanceChannelTest : public test::Sandbox {
 protected:
  fs::path Socket() const { return Dir() / "run" / "k.sock"; }
};

TEST_F(InstanceChannelTest, PostedAndSentFrames) {
  InstanceServer server;
  std::string error;
  // An answering handler: 6031 with payload "yes" is taken, anything else not.
  std::vector<InstanceFrame> seen;
  std::mutex mutex;
  ASSERT_TRUE(server.Start(
      Socket(),
      [&](InstanceFrame frame, InstanceReply reply) {
        // The bool converts to 1 only for a hook-link message with payload "yes", and to 0
        // otherwise.
        const int32_t result = frame.message == kHookLinkMessage && frame.payload == "yes";
        {
          std::lock_guard lock(mutex);
          seen.push_back(frame);
        }
        // Posted frames expect no reply, so Send is called only when one is expected.
        if (reply.Expected()) reply.Send(result);
      },
      &error))
      << error;

  struct stat st {};
  ASSERT_EQ(lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kDelivered);

  InstanceCallResult taken = SendToInstance(Socket(), kHookLinkMessage, "yes", 5000);
  EXPECT_TRUE(taken.delivered()) << taken.error;
  EXPECT_TRUE(taken.answered);
  EXPECT_EQ(taken.reply, 1);

  InstanceCallResult refused = SendToInstance(Socket(), kHookLinkMessage, "no", 5000);
  EXPECT_TRUE(refused.delivered());
  EXPECT_TRUE(refused.answered);
  EXPECT_EQ(refused.reply, 0);

  InstanceCallResult posted = PostToInstance(Socket(), kAddListMessage, "list");
  EXPECT_TRUE(posted.delivered()) << posted.error;
  EXPECT_FALSE(posted.answered);

  // The post does not wait for the handler, so this polls for up to 200 * 10 ms until all three
  // frames are seen.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (InstanceFrame{kHookLinkMessage, true, "yes"}));
  EXPECT_EQ(seen[1], (InstanceFrame{kHookLinkMessage, true, "no"}));
  EXPECT_EQ(seen[2], (InstanceFrame{kAddListMessage, false, "list"}));
}

TEST_F(InstanceChannelTest, AnswersMayComeLaterFromAnotherThreadOrNever) {
  Inbox inbox;
  InstanceServer server;
  ASSERT_TRUE(server.Start(Socket(), inbox.Handler()));

  // Answered a while later, from another thread (the main loop after a dialog).
  std::optional<InstanceCallResult> late;
  // With a time-out of -1, the sender is still waiting 50 ms after the frame arrived, when the
  // answer is finally sent.
  std::thread sender([&] { late = SendToInstance(Socket(), kHookLinkMessage, {}, -1); });
  ASSERT_TRUE(inbox.WaitFor(1));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(inbox.mutex);
    EXPECT_TRUE(inbox.replies[0].Expected());
    // The first Send succeeds and clears Expected. Any later Send returns false and sends nothing.
    EXPECT_TRUE(inbox.replies[0].Send(1));
    EXPECT_FALSE(inbox.replies[0].Expected());
    EXPECT_FALSE(inbox.replies[0].Send(0));  // one answer only
  }
  sender.join();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->answered);
  EXPECT_EQ(late->reply, 1);

  // Not answered in time.
  InstanceCallResult slow = SendToInstance(Socket(), kHookLinkMessage, {}, 100);
  EXPECT_EQ(slow.status, InstanceCallStatus::kTimedOut);

  // Dropped without an answer: delivered, not taken.
  std::optional<InstanceCallResult> dropped;
  std::thread third([&] { dropped = SendToInstance(Socket(), kHookLinkMessage, {}, 5000); });
  ASSERT_TRUE(inbox.WaitFor(3));
  {
    std::lock_guard lock(inbox.mutex);
    // The moved-out reply is destroyed at the end of this block without an answer. That ends the
    // sender's wait as delivered, not answered, with reply 0.
    InstanceReply gone = std::move(inbox.replies[2]);
  }
  third.join();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->delivered());
  EXPECT_FALSE(dropped->answered);
  EXPECT_EQ(dropped->reply, 0);
}

TEST_F(InstanceChannelTest, NobodyThere) {
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kNoInstance);
  EXPECT_EQ(PostToInstance(Socket(), kAddUrlMessage).status, InstanceCallStatus::kNoInstance);
  EXPECT_EQ(SendToInstance(Socket(), kHookLinkMessage).status, InstanceCallStatus::kNoInstance);

  // A path too long for a socket address is a failure, not a silent cut.
  const fs::path deep = Dir() / std::string(120, 'd') / "k.sock";
  InstanceServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      deep, [](InstanceFrame, InstanceReply) {}, &error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  EXPECT_EQ(PostToInstance(deep, kAddUrlMessage).status, InstanceCallStatus::kFailed);
}

TEST_F(InstanceChannelTest, StopRemovesTheSocketAndDropsWaitingSenders) {
  Inbox inbox;
  InstanceServer server;
  ASSERT_TRUE(server.Start(Socket(), inbox.Handler()));
  std::optional<InstanceCallResult> waiting;
  std::thread sender([&] { waiting = SendToInstance(Socket(), kHookLinkMessage, {}, 5000); });
  ASSERT_TRUE(inbox.WaitFor(1));
  // Stop removes the socket file. The waiting sender returns unanswered once the replies it holds
  // are destroyed as well.
  server.Stop();
  {
    std::lock_guard lock(inbox.mutex);
    inbox.replies.clear();  // the owner ends without answering
  }
  sender.join();
  EXPECT_FALSE(waiting->answered);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kNoInstance);
}

// What a crashed owner leaves: a socket file nobody accepts on.
TEST_F(InstanceChannelTest, AStaleSocketIsReplacedALiveOneIsNot) {
  {
    // Binding and listening, then closing without unlinking, leaves a socket file nobody accepts
    // on. ProbeInstance reports that as no instance, and Start replaces it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Socket().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(Socket())));
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kNoInstance);

  Inbox inbox;
  InstanceServer live;
  std::string error;
  ASSERT_TRUE(live.Start(Socket(), inbox.Handler(), &error)) << error;
  EXPECT_TRUE(PostToInstance(Socket(), kAddUrlMessage).delivered());
  ASSERT_TRUE(inbox.WaitFor(1));

  InstanceServer intruder;
  // A second server is refused while a live owner answers on the path, and it must leave that
  // owner's socket in place.
  EXPECT_FALSE(intruder.Start(Socket(), inbox.Handler(), &error));
  EXPECT_NE(error.find("already serves"), std::string::npos) << error;
  // The live owner still has its socket and its frames.
  EXPECT_TRUE(PostToInstance(Socket(), kAddListMessage).delivered());
  ASSERT_TRUE(inbox.WaitFor(2));
  // Stopping the refused server does not remove the live owner's socket.
  intruder.Stop();
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kDelivered);
}

TEST_F(InstanceChannelTest, AFileThatIsNoSocketIsLeftAlone) {
  // A regular file at the socket path is neither removed nor overwritten.
  test::WriteFile(Socket(), "data");
  InstanceServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      Socket(), [](InstanceFrame, InstanceReply) {}, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  EXPECT_EQ(test::ReadFile(Socket()), "data");
}

TEST_F(InstanceChannelTest, AStoppingOwnerRemovesOnlyItsOwnSocket) {
  InstanceServer old;
  ASSERT_TRUE(old.Start(Socket(), [](InstanceFrame, InstanceReply) {}));
  // A new owner took the name over (the old one's file was removed meanwhile).
  ASSERT_TRUE(fs::remove(Socket()));
  InstanceServer current;
  ASSERT_TRUE(current.Start(Socket(), [](InstanceFrame, InstanceReply) {}));
  old.Stop();
  EXPECT_EQ(ProbeInstance(Socket()), InstanceCallStatus::kDelivered);
}

TEST_F(InstanceChannelTest, GarbageIsDroppedAndServingGoesOn) {
  Inbox inbox;
  InstanceServer server;
  ASSERT_TRUE(server.Start(Socket(), inbox.Handler()));

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Socket().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // These bytes do not open with the frame magic, so they are invalid from the first byte. The
  // server hangs up, and read returns 0 at end of stream.
  const char junk[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  // The server hangs up on it.
  char byte;
  // The receive time-out makes a server that never hangs up fail the read instead of blocking the
  // test.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);

  // A sender that connects and never finishes its frame does not hold up the others.
  int idle = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The bare 4-byte magic leaves this connection's frame incomplete. The post below must still be
  // served while it waits.
  ASSERT_EQ(write(idle, "KXIF", 4), 4);
  EXPECT_TRUE(PostToInstance(Socket(), kAddUrlMessage, "after").delivered());
  ASSERT_TRUE(inbox.WaitFor(1));
  close(idle);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.frames.size(), 1u);
  EXPECT_EQ(inbox.frames[0], (InstanceFrame{kAddUrlMessage, false, "after"}));
}

}  // namespace
}  // namespace kestrix
