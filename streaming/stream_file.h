#pragma once

// How the streaming clients (MMS over TCP and HTTP, RTSP) write a recording: the task's data
// file, a write-behind buffer (the client's data buffer) that holds whole packets, and the
// connection's positions, of which segmentStart only ever names bytes that are on disk.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/protocol_client.h"
#include "streaming/asf_header.h"

namespace kestrix {

struct Task;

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

// A live stream's times moved so that the recording starts at 0: the first packet's send time
// is taken off every send and presentation time.
class LiveTimeline {
 public:
  void Reset() { started_ = false; }
  // Packets whose head does not parse are left as they are.
  void Rebase(std::span<uint8_t> packet);
  uint32_t LastSendTime() const { return last_; }

 private:
  bool started_ = false;
  uint32_t first_ = 0;
  uint32_t last_ = 0;
};

// The end of a live recording: the file cut after the last packet, one index trailer per
// video stream there, and the header rewritten to announce what was recorded. False when a
// write fails.
bool FinishLiveFile(StreamFile& file, std::vector<uint8_t>& header, const AsfHeaderInfo& info,
                    int64_t written, uint32_t lastSendTime);

// The positions of one connection slot, changed under the task's plan lock.
void PublishWritten(Task& task, int slot, int64_t written);

// The slot's part is complete: its positions name its end.
void MarkSegmentComplete(Task& task, int slot);

// A folder and a name joined with one "/".
std::string JoinStreamPath(std::string_view folder, std::string_view name);

// The base of the streaming clients: log lines that reach the engine whichever way the
// client was configured.
class StreamingClient : public ProtocolClient {
 public:
  using ProtocolClient::ProtocolClient;

 protected:
  // Takes the connection and its task for this attempt; false when the connection has no
  // task or its slot is outside the segment table.
  bool Bind(const std::shared_ptr<ConnectionRecord>& connection);
  int Slot() const { return slot_; }
  void Log(int32_t kind, std::string_view text);
  // The path of the recording (without ".ks!"): on a resumed connection the task's file in
  // `folder`; on a first start, once the folder's drive has room for `needed` bytes, the name
  // that `nameFor` makes of the task's file name, made unique in the folder. 0, or a
  // ClientResult after a log line.
  StepResult ChooseDataFile(const std::string& folder, bool first, int64_t needed,
                            const std::function<std::string(const std::string& taskName)>& nameFor,
                            std::string& path);

 private:
  int slot_ = 0;
};

}  // namespace kestrix
