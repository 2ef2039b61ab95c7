/*
 * Carries messages from one program to another instance of it over a Unix socket whose name is
 * derived from the profile folder. A caller's message becomes a frame (a four-byte marker, then
 * message number, flags and payload length as little-endian 32-bit words, then the payload) that
 * is written to a fresh connection. The server's single thread accepts connections only from the
 * same user, gathers each sender's bytes until one frame decodes, and hands it to the handler
 * together with an InstanceReply. When the sender asked for an answer, that reply owns the
 * connection and carries one 32-bit result back; otherwise the connection is closed before the
 * handler runs.
 */
#include "platform/instance_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/stop_event.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kFrameMagic[4] = {'K', 'X', 'I', 'F'};
constexpr uint32_t kFlagWantsReply = 1;

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01. GetU32 reads them back in the
// same order.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint32_t GetU32(const char* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Milliseconds left until `deadline`, for poll; -1 when there is no deadline.
int MsLeft(bool bounded, Clock::time_point deadline) {
  // A deadline already passed gives 0, so poll only checks and returns at once instead of
  // blocking.
  if (!bounded) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return ms.count() <= 0 ? 0 : static_cast<int>(ms.count());
}

bool FillAddress(const fs::path& path, sockaddr_un& address, std::string* error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must fit sun_path together with its terminating zero, which the memcpy below copies.
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    if (error) *error = "the socket path " + text + " is too long for a socket address";
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Owns one descriptor and closes it on destruction or reset. release hands the descriptor over
// without closing it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Connects without blocking. A full backlog (EAGAIN) is tried again until the deadline.
InstanceCallStatus ConnectSocket(const fs::path& path, int timeoutMs, Fd& out, std::string* error) {
  // A negative timeout means no deadline: the EAGAIN retry below then goes on until the connect
  // succeeds or fails otherwise.
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return InstanceCallStatus::kFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Each attempt uses a new socket, and that socket is closed by Fd whenever the attempt does
    // not succeed.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      if (error) *error = "cannot create a socket: " + ErrnoText(errno);
      return InstanceCallStatus::kFailed;
    }
    int rc;
    do {
      rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      out.reset(fd.release());
      return InstanceCallStatus::kDelivered;
    }
    const int err = errno;
    // A missing socket file and a file nobody accepts on both mean no running instance.
    // InstanceServer::Start relies on this to recognise a stale socket.
    if (err == ENOENT || err == ECONNREFUSED) {
      if (error) *error = "no program listens at " + path.string();
      return InstanceCallStatus::kNoInstance;
    }
    if (err != EAGAIN) {
      if (error) *error = "cannot connect to " + path.string() + ": " + ErrnoText(err);
      return InstanceCallStatus::kFailed;
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) {
      if (error) *error = "the program at " + path.string() + " takes no connection";
      return InstanceCallStatus::kTimedOut;
    }
    usleep(10 * 1000);
  }
}

InstanceCallStatus WriteAll(int fd, std::string_view bytes, int timeoutMs, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a signal that
    // would end the process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer is waited out with poll for the time left.
    // A negative timeout waits without limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, MsLeft(timeoutMs >= 0, deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (error) *error = "the program does not take the message";
        return InstanceCallStatus::kTimedOut;
      }
      continue;
    }
    // A send that returns 0 has no errno of its own, so it is reported as EPIPE.
    if (error) *error = "cannot send the message: " + ErrnoText(n < 0 ? errno : EPIPE);
    return InstanceCallStatus::kFailed;
  }
  return InstanceCallStatus::kDelivered;
}

// fd is the caller's so that SendToInstance can read the answer on the same connection.
// PostToInstance lets its fd close on return.
InstanceCallResult Deliver(const fs::path& socketPath, uint32_t message, std::string_view payload,
                           bool wantsReply, int deliverTimeoutMs, Fd& fd) {
  InstanceCallResult result;
  // The size is checked here because EncodeInstanceFrame returns an empty string for an oversized
  // payload.
  if (payload.size() > kMaxInstancePayload) {
    result.error = "the message is too long";
    return result;
  }
  result.status = ConnectSocket(socketPath, deliverTimeoutMs, fd, &result.error);
  if (result.status != InstanceCallStatus::kDelivered) return result;
  const std::string bytes =
      EncodeInstanceFrame(InstanceFrame{message, wantsReply, std::string(payload)});
  result.status = WriteAll(fd.get(), bytes, deliverTimeoutMs, &result.error);
  return result;
}

// Compares the peer's user id, as the kernel records it for the connection, with this process's
// effective user. Other users' connections are dropped before any of their bytes are read.
bool SamePeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

}  // namespace

// ---- names ---------------------------------------------------------------------------

std::string InstanceSocketName(const fs::path& profileDir) {
  std::error_code ec;
  // Canonical form makes different spellings of one profile folder map to one socket name. If
  // canonicalising fails, the lexically normalised path is used instead.
  fs::path canonical = fs::weakly_canonical(fs::absolute(profileDir, ec), ec);
  if (ec || canonical.empty()) canonical = profileDir.lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // FNV-1a, 64 bits.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char* kHex = "0123456789abcdef";
  std::string name = "kestrix-";
  // Sixteen hex digits of the hash, so the name has a fixed length however long the profile path
  // is.
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xf]);
  return name + ".sock";
}

fs::path InstanceSocketPath(const fs::path& runDir, const fs::path& profileDir) {
  return runDir / InstanceSocketName(profileDir);
}

// ---- frames --------------------------------------------------------------------------

std::string EncodeInstanceFrame(const InstanceFrame& frame) {
  // Callers must treat an empty result as a refusal.
  if (frame.payload.size() > kMaxInstancePayload) return {};
  std::string out(kFrameMagic, sizeof kFrameMagic);
  PutU32(out, frame.message);
  PutU32(out, frame.wantsReply ? kFlagWantsReply : 0);
  PutU32(out, static_cast<uint32_t>(frame.payload.size()));
  out += frame.payload;
  return out;
}

FrameParse DecodeInstanceFrame(std::string_view bytes, InstanceFrame& frame, std::size_t& used) {
  used = 0;
  if (bytes.empty()) return FrameParse::kIncomplete;
  // Only the bytes that have arrived are compared with the marker, so a wrong first byte is
  // rejected before the header is complete.
  const std::size_t magicBytes = std::min(bytes.size(), sizeof kFrameMagic);
  if (std::memcmp(bytes.data(), kFrameMagic, magicBytes) != 0) return FrameParse::kInvalid;
  if (bytes.size() < kInstanceFrameHeaderSize) return FrameParse::kIncomplete;
  const uint32_t message = GetU32(bytes.data() + 4);
  const uint32_t flags = GetU32(bytes.data() + 8);
  const uint32_t length = GetU32(bytes.data() + 12);
  // Unknown flag bits and a length over kMaxInstancePayload are rejected before the payload is
  // awaited. This keeps a sender from making the server buffer more than that much.
  if ((flags & ~kFlagWantsReply) != 0 || length > kMaxInstancePayload) return FrameParse::kInvalid;
  // Example: a 2-byte payload needs the header plus 2 bytes. With fewer the frame is incomplete;
  // with exactly that many, used is the header size plus 2.
  if (bytes.size() - kInstanceFrameHeaderSize < length) return FrameParse::kIncomplete;
  frame.message = message;
  frame.wantsReply = (flags & kFlagWantsReply) != 0;
  frame.payload.assign(bytes.substr(kInstanceFrameHeaderSize, length));
  used = kInstanceFrameHeaderSize + length;
  return FrameParse::kComplete;
}

// ---- reply ---------------------------------------------------------------------------

InstanceReply::~InstanceReply() {
  Close();
}

// Moves transfer ownership of the connection; the moved-from reply is left holding -1 and closes
// nothing.
InstanceReply::InstanceReply(InstanceReply&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceReply& InstanceReply::operator=(InstanceReply&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceReply::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Sends once without blocking and then closes the connection, whatever the outcome. Later calls
// return false, and true means all four bytes went out.
bool InstanceReply::Send(int32_t result) {
  if (fd_ < 0) return false;
  std::string bytes;
  PutU32(bytes, static_cast<uint32_t>(result));
  ssize_t n;
  do {
    n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  Close();
  return n == static_cast<ssize_t>(bytes.size());
}

// ---- server --------------------------------------------------------------------------

struct InstanceServer::State {
  StopEvent stop;
  Fd listener;
  Handler handler;
  dev_t dev = 0;
  ino_t ino = 0;
};

InstanceServer::~InstanceServer() {
  Stop();
}

bool InstanceServer::Start(const fs::path& socketPath, Handler handler, std::string* error) {
  // Calling Start again first stops and unlinks what an earlier Start set up.
  Stop();
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  sockaddr_un address;
  std::string why;
  if (!FillAddress(socketPath, address, &why)) return fail(why);

  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (state->listener.get() < 0) return fail("cannot create a socket: " + ErrnoText(errno));

  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (bind(state->listener.get(), raw, sizeof address) != 0) {
    // An existing file at the path is removed only when it is a socket that no program accepts on.
    // A timeout or any other probe result is treated as a live owner.
    if (errno != EADDRINUSE) {
      return fail("cannot bind " + socketPath.string() + ": " + ErrnoText(errno));
    }
    struct stat st {};
    if (lstat(socketPath.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return fail(socketPath.string() + " is not a socket; it is left alone");
    }
    Fd probe;
    std::string probeError;
    InstanceCallStatus status = ConnectSocket(socketPath, 200, probe, &probeError);
    if (status != InstanceCallStatus::kNoInstance) {
      return fail("another program already serves " + socketPath.string());
    }
    // Left by an owner that died: nobody accepts on it any more.
    if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
      return fail("cannot remove the stale socket " + socketPath.string() + ": " +
                  ErrnoText(errno));
    }
    if (bind(state->listener.get(), raw, sizeof address) != 0) {
      return fail("cannot bind " + socketPath.string() + ": " + ErrnoText(errno));
    }
  }
  // The run directory is 0700 already; the socket itself is narrowed too, in case the
  // directory is ever shared.
  if (chmod(socketPath.c_str(), 0600) != 0) {
    const int err = errno;
    unlink(socketPath.c_str());
    return fail("cannot protect " + socketPath.string() + ": " + ErrnoText(err));
  }
  struct stat st {};
  // The file's device and inode are recorded so that Stop unlinks this server's socket and nothing
  // else.
  if (lstat(socketPath.c_str(), &st) == 0) {
    state->dev = st.st_dev;
    state->ino = st.st_ino;
  }
  if (listen(state->listener.get(), 16) != 0) {
    const int err = errno;
    unlink(socketPath.c_str());
    return fail("cannot listen on " + socketPath.string() + ": " + ErrnoText(err));
  }
  // state_ must be set before the thread starts, because Serve reads it at once.
  path_ = socketPath;
  state_ = std::move(state);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void InstanceServer::Stop() {
  if (!state_) return;
  // The stop event wakes Serve's poll. Joining before the unlink and the reset keeps Serve from
  // using state after it is freed.
  state_->stop.Signal();
  if (thread_.joinable()) thread_.join();
  // Only the file this server bound goes: a later owner may have replaced it already.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == state_->dev &&
      st.st_ino == state_->ino) {
    unlink(path_.c_str());
  }
  state_.reset();
}

// Runs on the server thread until the stop event fires or poll fails with anything but EINTR. Each
// open connection is closed on the way out.
void InstanceServer::Serve() {
  struct Client {
    int fd;
    std::string bytes;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  State& state = *state_;

  for (;;) {
    std::vector<pollfd> polls;
    polls.push_back(pollfd{state.stop.Fd(), POLLIN, 0});
    polls.push_back(pollfd{state.listener.get(), POLLIN, 0});
    // poll wakes at the earliest sender deadline, so a sender whose frame is late gets closed.
    // With no senders it sleeps up to an hour unless the listener or stop event wakes it.
    Clock::time_point nearest = Clock::now() + std::chrono::hours(1);
    for (const Client& c : clients) {
      polls.push_back(pollfd{c.fd, POLLIN, 0});
      nearest = std::min(nearest, c.deadline);
    }
    int r = poll(polls.data(), polls.size(), MsLeft(true, nearest));
    if (r < 0 && errno != EINTR) break;
    if (r < 0) continue;
    if (polls[0].revents & POLLIN) break;

    // Senders in the order they connected, so that frames reach the handler in that order.
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      // Client i sits at poll slot 2 + i, because slots 0 and 1 hold the stop event and the
      // listener.
      const short events = polls[2 + i].revents;
      if (events == 0) {
        if (Clock::now() >= client.deadline) {
          close(client.fd);
        } else {
          kept.push_back(std::move(client));
        }
        continue;
      }
      char buffer[4096];
      ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        kept.push_back(std::move(client));
        continue;
      }
      // Zero bytes means the sender closed the connection before a whole frame arrived.
      if (n <= 0) {
        close(client.fd);
        continue;
      }
      client.bytes.append(buffer, static_cast<std::size_t>(n));
      InstanceFrame frame;
      std::size_t used = 0;
      // Only the first frame of a connection is used. Bytes after it are ignored, and the
      // connection then leaves the list either way.
      FrameParse parse = DecodeInstanceFrame(client.bytes, frame, used);
      if (parse == FrameParse::kIncomplete) {
        kept.push_back(std::move(client));
        continue;
      }
      if (parse == FrameParse::kInvalid) {
        close(client.fd);
        continue;
      }
      InstanceReply reply;
      if (frame.wantsReply) {
        // The reply takes over the descriptor. If the handler drops the reply unsent, the
        // descriptor is closed and SendToInstance sees the connection close without an answer.
        reply = InstanceReply(client.fd);
      } else {
        close(client.fd);
      }
      try {
        state.handler(std::move(frame), std::move(reply));
      } catch (...) {
        // A failing handler loses this frame only; the sender reads "not taken".
      }
    }
    clients = std::move(kept);

    if (polls[1].revents & POLLIN) {
      for (;;) {
        // Accepts until accept4 fails, since the listener is non-blocking. New connections are
        // only polled from the next round on.
        int fd = accept4(state.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Connections beyond kMaxClients are refused outright rather than queued.
        if (!SamePeerUser(fd) || clients.size() >= static_cast<std::size_t>(kMaxClients)) {
          close(fd);
          continue;
        }
        // The deadline counts from acceptance and is not extended when bytes arrive, so a whole
        // frame must arrive within kFrameTimeoutMs.
        clients.push_back(
            Client{fd, {}, Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs)});
      }
    }
  }
  for (Client& c : clients) close(c.fd);
}

// ---- client --------------------------------------------------------------------------

InstanceCallStatus ProbeInstance(const fs::path& socketPath, int timeoutMs) {
  Fd fd;
  InstanceCallStatus status = ConnectSocket(socketPath, timeoutMs, fd, nullptr);
  // Every failure, including a timeout or a bad path, is reported as no instance.
  return status == InstanceCallStatus::kDelivered ? status : InstanceCallStatus::kNoInstance;
}

InstanceCallResult PostToInstance(const fs::path& socketPath, uint32_t message,
                                  std::string_view payload, int timeoutMs) {
  Fd fd;
  return Deliver(socketPath, message, payload, false, timeoutMs, fd);
}

InstanceCallResult SendToInstance(const fs::path& socketPath, uint32_t message,
                                  std::string_view payload, int replyTimeoutMs,
                                  int deliverTimeoutMs) {
  Fd fd;
  InstanceCallResult result = Deliver(socketPath, message, payload, true, deliverTimeoutMs, fd);
  if (!result.delivered()) return result;

  const bool bounded = replyTimeoutMs >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? replyTimeoutMs : 0);
  char answer[4];
  std::size_t got = 0;
  // Polls again before every read with the time left, until all four answer bytes are in.
  while (got < sizeof answer) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, MsLeft(bounded, deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result.status = InstanceCallStatus::kFailed;
      result.error = "cannot wait for the answer: " + ErrnoText(errno);
      return result;
    }
    if (r == 0) {
      result.status = InstanceCallStatus::kTimedOut;
      result.error = "the program did not answer in time";
      return result;
    }
    ssize_t n = recv(fd.get(), answer + got, sizeof answer - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Returns with the status still delivered and answered false.
    if (n <= 0) return result;  // closed without an answer: delivered, not taken
    got += static_cast<std::size_t>(n);
  }
  result.answered = true;
  // The answer is read as a little-endian word and taken as a signed result.
  result.reply = static_cast<int32_t>(GetU32(answer));
  return result;
}

}  // namespace kestrix
