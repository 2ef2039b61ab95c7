#pragma once

// How the streaming clients (MMS over TCP and HTTP, RTSP) write a recording: the task's data
// file, a write-behind buffer (the client's data buffer) that holds whole packets, and the
// connection's positions, of which segmentStart only ever names bytes that are on disk.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/protocol_client.h"

namespace kestrix {

struct TaskRecord;

class StreamFile {
 public:
  explicit StreamFile(TransferClient& client) : client_(client) {}
  ~StreamFile() { Close(); }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // Opens (creating, never truncating) the data file for writing. False when it cannot.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool SetLength(int64_t length);
  bool WriteAt(int64_t offset, std::span<const uint8_t> bytes);

  // Buffering starts (empty) at file position `position`.
  void Begin(int64_t position);
  // Where the next bytes go and how many fit.
  uint8_t* Fill();
  int32_t Room() const;
  void Commit(int32_t n);
  // File position after the buffered bytes.
  int64_t End() const;
  // Writes the buffered bytes at their position and empties the buffer. False on a write
  // failure (the buffer is then emptied as well; its bytes are fetched again).
  bool Flush();

 private:
  TransferClient& client_;
  int fd_ = -1;
  int64_t bufferStart_ = 0;
};

// The positions of one connection slot, changed under the task's plan lock.
void PublishWritten(TaskRecord& task, int slot, int64_t written);

// A folder and a name joined with one "/".
std::string JoinStreamPath(std::string_view folder, std::string_view name);

// The base of the streaming clients: log lines that reach the engine whichever way the
// client was configured.
class StreamingClient : public ProtocolClient {
 public:
  using ProtocolClient::ProtocolClient;

 protected:
  void Log(int32_t kind, std::string_view text);
};

}  // namespace kestrix
