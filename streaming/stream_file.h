#pragma once

// What the MMS clients share beside the segment writer that stores their packets: the times
// of a live recording, its finishing, and the base class of the streaming clients.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/protocol_client.h"
#include "streaming/asf_header.h"

namespace kestrix {

class SegmentWriter;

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
bool FinishLiveFile(SegmentWriter& writer, std::vector<uint8_t>& header, const AsfHeaderInfo& info,
                    int64_t written, uint32_t lastSendTime);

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
