#pragma once

// MmsHttpSession records a Windows Media stream that a media server offers over HTTP ("mmsh:"
// addresses, port 80 by default) into an ASF file. One request with the media player's
// pragmas; the response body is a sequence of framed chunks: the header first, then one data
// packet per chunk with its padding stripped, which the session restores so that every packet
// is stored at the fixed packet length.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_socket.h"
#include "net/segment_writer.h"
#include "streaming/asf_header.h"
#include "streaming/stream_file.h"

namespace kestrix {

// Chunk types of the framing.
inline constexpr uint16_t kMmshHeaderChunk = 0x4824;  // "$H"
inline constexpr uint16_t kMmshDataChunk = 0x4424;    // "$D"
inline constexpr uint16_t kMmshDataChunkAlt = 0x44A4;
inline constexpr uint16_t kMmshEndChunk = 0x4524;  // "$E"

// The request lines (without CR LF; the last is empty) that SendPlayRequest sends.
struct MmshRequestInput {
  std::string method = "GET ";
  std::string url;
  std::string host;
  std::string path;
  bool viaHttpProxy = false;
  bool proxyLogin = false;
  std::string proxyUser;
  std::string proxyPassword;
  std::string authorization;  // a whole "Authorization: ...\r\n" line, or empty
  uint64_t streamOffset = 0;
  std::string clientGuid;
  bool sendReferrer = false;
  std::string referrer;
  std::string cookie;
};
std::vector<std::string> BuildMmshRequestLines(const MmshRequestInput& in);

class MmsHttpSession : public StreamingClient {
 public:
  static constexpr int32_t kDefaultPort = 80;
  static constexpr int32_t kLiveReceiveTimeoutMs = 15000;

  explicit MmsHttpSession(int32_t dataBufferKb = kDefaultDataBufferKb);
  ~MmsHttpSession() override;

  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) override;

  // 0 ready to receive data, or a ClientResult.
  StepResult SendPlayRequest(std::string_view method);
  // 1 after a header chunk, 0 after another chunk that was skipped, negative on failure
  // (kNotFramed: the body is no MMS framing at all; the bytes are in ForeignBody()).
  int ReadHeaderChunk();
  static constexpr int kNotFramed = -4;
  const std::string& ForeignBody() const { return foreignBody_; }
  // The packet length after a data chunk (the packet stored at the buffer's fill position),
  // 0 at the end of the stream, negative on failure.
  int ReadDataChunk();

  const AsfHeaderInfo& HeaderInfo() const { return info_; }
  bool Seekable() const { return seekable_; }
  const std::string& DataFilePath() const { return dataFilePath_; }

 private:
  bool SplitCurrentUrl();
  // The first line of an answer: an HTTP status line goes on; anything else is another
  // protocol (an error), nothing at all a failure.
  StepResult CheckStatusLine(std::string_view line, SocketStatus status);
  // The written position moved back to the start of its packet (using the header of the data
  // file when this session has not seen one yet).
  int64_t AlignToPacket(int64_t written);
  ClientResult Receive(bool first);

  EventSocket socket_;
  SegmentWriter writer_{*this};  // the data file while a recording runs
  int slot_ = 0;
  std::string url_;
  std::string host_;
  int32_t port_ = kDefaultPort;
  std::string path_;
  std::string cookie_;
  std::string authorization_;
  std::string announcedName_;
  bool seekable_ = true;
  uint64_t streamOffset_ = 0;
  std::vector<uint8_t> header_;
  AsfHeaderInfo info_;
  LiveTimeline timeline_;
  std::vector<uint8_t> packet_;
  std::string dataFilePath_;
  std::string foreignBody_;
};

}  // namespace kestrix
