#pragma once

// The instance socket: how other processes reach the program that owns a profile. The owner
// listens on a Unix-domain socket in the private run directory, named after the profile, so
// that two profiles run side by side; the socket file is 0600 inside the 0700 run directory,
// and only processes of the same user are served. A later start of the program, kestrix-cli
// and the browser host connect to it and send one frame per connection:
//
//   "KXIF"  message (uint32 LE)  flags (uint32 LE, bit 0: an answer is awaited)
//           payload length (uint32 LE, at most kMaxInstancePayload)  payload
//
// A frame that awaits an answer gets one int32 LE back (the handler's 0 or 1) before the
// owner closes the connection; a posted frame gets nothing. No frame, no answer: a connection
// that closes without one is a hand-over that was not taken.
//
// Plain C++ and POSIX, so that the browser host can speak it as well.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kestrix {

// Message numbers of the frames: the private window messages of the main window.
inline constexpr uint32_t kAddListMessage = 6028;      // an address list waits in TEMPURL.TXT
inline constexpr uint32_t kAddUrlMessage = 6029;       // a single address waits there
inline constexpr uint32_t kHookLinkMessage = 6031;     // a caught link waits there; answered
inline constexpr uint32_t kCommandLineMessage = 6034;  // payload: an encoded command line
// A start that found the running program asks it to come to the front. Outside the range of
// the window messages, as it stands for a call rather than a message.
inline constexpr uint32_t kActivateMessage = 1;

inline constexpr std::size_t kMaxInstancePayload = 64 * 1024;
inline constexpr std::size_t kInstanceFrameHeaderSize = 16;

// "kestrix-<16 hex digits>.sock": a hash of the profile directory's canonical path, so that
// every process naming the profile in another way still finds the same socket, and the path
// stays far below the 108 bytes a socket address can hold.
std::string InstanceSocketName(const std::filesystem::path& profileDir);
std::filesystem::path InstanceSocketPath(const std::filesystem::path& runDir,
                                         const std::filesystem::path& profileDir);

struct InstanceFrame {
  uint32_t message = 0;
  bool wantsReply = false;
  std::string payload;

  bool operator==(const InstanceFrame&) const = default;
};

// The bytes of a frame (a payload longer than kMaxInstancePayload is not encodable: empty).
std::string EncodeInstanceFrame(const InstanceFrame& frame);

enum class FrameParse {
  kIncomplete,  // more bytes are needed
  kComplete,    // `frame` holds it; `used` bytes were consumed
  kInvalid,     // not a frame (wrong magic, unknown flags, payload too long)
};
FrameParse DecodeInstanceFrame(std::string_view bytes, InstanceFrame& frame, std::size_t& used);

// The answer of a frame that awaits one. Move-only; the server hands it to the handler, which
// may answer later and from any thread (for example from the main loop after a dialog). An
// answer never blocks: it is four bytes into an idle socket. Destroying an unanswered reply
// closes the connection, which the sender reads as "not taken".
class InstanceReply {
 public:
  InstanceReply() = default;
  explicit InstanceReply(int fd) : fd_(fd) {}
  ~InstanceReply();
  InstanceReply(InstanceReply&& other) noexcept;
  InstanceReply& operator=(InstanceReply&& other) noexcept;
  InstanceReply(const InstanceReply&) = delete;
  InstanceReply& operator=(const InstanceReply&) = delete;

  // True while an answer is awaited.
  bool Expected() const { return fd_ >= 0; }
  // Sends the answer and closes the connection; false when the sender has gone. Later calls
  // do nothing.
  bool Send(int32_t result);

 private:
  void Close();
  int fd_ = -1;
};

// The owner's side: binds the socket and reads frames on a thread of its own. Each complete
// frame goes to the handler on that thread; the handler must not block for long (it hands the
// frame to the main loop).
class InstanceServer {
 public:
  using Handler = std::function<void(InstanceFrame frame, InstanceReply reply)>;

  // A sender that has not delivered its whole frame within this time is dropped.
  static constexpr int kFrameTimeoutMs = 5000;
  static constexpr int kMaxClients = 32;

  InstanceServer() = default;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Binds `socketPath` (mode 0600) and starts serving. A socket file left by a process that
  // died is found by a refused connect and replaced; a socket that answers belongs to a live
  // owner and is left alone (false). Anything else at the path than a socket is refused too.
  bool Start(const std::filesystem::path& socketPath, Handler handler,
             std::string* error = nullptr);
  // Stops the thread, closes every connection (unanswered senders read "not taken") and
  // removes the socket file when it is still the one this server bound.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  const std::filesystem::path& SocketPath() const { return path_; }

 private:
  struct State;
  void Serve();

  std::filesystem::path path_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

enum class InstanceCallStatus {
  kDelivered,   // the frame reached the owner (see `answered` for a frame awaiting one)
  kNoInstance,  // nothing listens at the socket (no file, or a file left by a dead owner)
  kTimedOut,    // the owner did not take the frame, or did not answer, in time
  kFailed,      // any other failure; `error` says which
};

struct InstanceCallResult {
  InstanceCallStatus status = InstanceCallStatus::kFailed;
  bool answered = false;  // a frame awaiting an answer got one
  int32_t reply = 0;      // the answer; 0 when there was none
  std::string error;

  bool delivered() const { return status == InstanceCallStatus::kDelivered; }
};

// Whether an owner listens at `socketPath` (kDelivered) or not (kNoInstance); nothing is sent.
InstanceCallStatus ProbeInstance(const std::filesystem::path& socketPath, int timeoutMs = 1000);

// Delivers a frame that awaits no answer (the posted window message).
InstanceCallResult PostToInstance(const std::filesystem::path& socketPath, uint32_t message,
                                  std::string_view payload = {}, int timeoutMs = 2000);

// Delivers a frame and waits for its answer (the sent window message): up to replyTimeoutMs,
// or as long as it takes when that is negative (the owner may be showing a dialog).
InstanceCallResult SendToInstance(const std::filesystem::path& socketPath, uint32_t message,
                                  std::string_view payload = {}, int replyTimeoutMs = -1,
                                  int deliverTimeoutMs = 2000);

}  // namespace kestrix
