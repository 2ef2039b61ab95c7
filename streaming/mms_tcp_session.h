#pragma once

// MmsTcpSession records a Windows Media stream from an MMS server over one TCP connection
// ("mms:" and "mmst:" addresses, port 1755 by default) into an ASF file: the header, every
// data packet at the fixed packet length, then the index trailers. On-demand streams resume
// and split between connections at packet boundaries; a live broadcast is recorded until the
// user stops it and is then finalised into a complete file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/event_socket.h"
#include "net/segment_writer.h"
#include "streaming/asf_header.h"
#include "streaming/mms_command.h"
#include "streaming/stream_file.h"

namespace kestrix {

struct TaskTexts;

class MmsTcpSession : public StreamingClient {
 public:
  static constexpr int32_t kDefaultPort = 1755;

  explicit MmsTcpSession(int32_t dataBufferKb = kDefaultDataBufferKb);
  ~MmsTcpSession() override;

  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) override;

  // What the header said (for tests and the views).
  const AsfHeaderInfo& HeaderInfo() const { return info_; }
  uint32_t SequenceCounter() const { return sequence_; }
  const std::string& DataFilePath() const { return dataFilePath_; }

  // Sends one command: 1 when every byte went out, else 3.
  bool SendCommand(uint32_t code, uint32_t prefix1, uint32_t prefix2,
                   const std::vector<uint8_t>& body);
  // The next server command (pings are answered on the way): its code, or a negative value.
  int ReadReply(MmsReply& reply);

 private:
  // One attempt: the connection to the server (made, or kept from the part before), the data
  // file, and the recording of the slot's part.
  ClientResult Attempt(const TaskTexts& texts, const std::string& folder, bool first);
  StepResult Open();
  // The answer to the first command: an MMS command (its code in `code`), or what another
  // kind of peer said (an error, at once), or its silence (a failure).
  StepResult ReadFirstAnswer(MmsReply& reply, int& code);
  StepResult Authenticate(MmsReply& reply);
  int ReadHeader();
  bool StartPlaying();
  ClientResult Record(bool first);
  ClientResult ReceivePackets(int64_t& received, int64_t& written);
  int ReadCommandRest(const uint8_t* head, MmsReply& reply, bool streaming);
  // The next item while packets flow: 0 for a data or header packet (its 8-byte head in
  // `head`), else a server command's code (pings answered on the way); negative on failure.
  int NextStreamItem(uint8_t* head, MmsReply& command);
  int DrainAfterStop();
  void Diagnostic(const std::string& text);

  EventSocket socket_;
  SegmentWriter writer_{*this};  // the data file while a recording runs
  int slot_ = 0;
  std::string host_;
  int32_t port_ = kDefaultPort;
  std::string path_;
  uint32_t sequence_ = 0;
  bool packetPair_ = false;
  uint32_t fileId_ = 1;
  std::vector<uint8_t> header_;
  AsfHeaderInfo info_;
  uint32_t startPacket_ = 0;
  LiveTimeline timeline_;
  std::vector<uint8_t> packet_;  // one packet as received, before its padding is restored
  std::string dataFilePath_;
};

}  // namespace kestrix
