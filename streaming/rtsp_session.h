#pragma once

// The RTSP protocol client: one TCP connection to an RTSP server with the media interleaved on
// it, in the Windows Media or the Real flavour (told apart by the answer to OPTIONS). On-demand
// streams are fetched in blocks of time into the companion ".tmp" file and merged in order
// into the output file; live streams go straight to the output file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_socket.h"
#include "net/protocol_client.h"
#include "net/segment_writer.h"
#include "streaming/asf_header.h"
#include "streaming/real_media.h"
#include "streaming/rtsp_blocks.h"
#include "streaming/rtsp_wire.h"

namespace kestrix {

inline constexpr const char* kLogUrlNotCurrent = "The address is not valid.";
inline constexpr const char* kLogNoContentLength = "RealMedia: the reply has no Content-Length.";
inline constexpr const char* kLogRtspRedirected = "RTSP redirected to %s";
inline constexpr const char* kLogReceiveComplete = "Received the whole download.";
inline constexpr const char* kLogReadDataError = "Reading data failed, code %d.";
inline constexpr const char* kLogSlotOverflow = "Block data outgrows its slot!";

enum RtspFlavour : int32_t {
  kFlavourReal = 1,
  kFlavourWindowsMedia = 2,
};

class RtspSession : public ProtocolClient {
 public:
  static constexpr int32_t kLineCapacity = 2048;
  static constexpr int64_t kMaxDescribeBody = 1024 * 1024;
  static constexpr int64_t kInitialKeepAliveMs = 5000;
  static constexpr int kMaxNegotiations = 4;

  explicit RtspSession(int32_t dataBufferKb = kDefaultDataBufferKb);
  ~RtspSession() override;

  // How the merge reports a file error to the user ("merge file error %d", caption "error");
  // without one it goes to the connection log only.
  using MessageBox = std::function<void(const std::string& caption, const std::string& text)>;
  void SetMessageBox(MessageBox box) { messageBox_ = std::move(box); }

  ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) override;

  int32_t Flavour() const { return flavour_; }
  const std::string& RequestUrl() const { return requestUrl_; }
  const std::string& SessionText() const { return session_; }
  int64_t KeepAliveMs() const { return keepAliveMs_; }

 private:
  // ---- request machinery (rtsp_session.cpp) ----
  ClientResult Run();
  StepResult Negotiate();
  StepResult NegotiateReal(const std::string& options);
  StepResult SetupReal();
  StepResult NegotiateWm();
  StepResult SetupWm();
  void KeepAliveWm();
  StepResult SmilFallback();
  // Set by SmilFallback when the address changed to a relative source: negotiate again there.
  bool renegotiate_ = false;
  bool SendLines(const std::vector<std::string>& lines);
  StepResult ReadResponse();
  bool ReadBody(int64_t length, std::string& body);
  // Sends and reads the answer; 0, or a ClientResult.
  StepResult Exchange(const std::vector<std::string>& lines);
  StepResult SendPlay(int64_t startMs);
  void SendTeardown();
  int AnswerServerRequest(std::string_view head);
  void Log(int32_t kind, std::string_view text);
  bool SplitCurrentUrl();

  // ---- receiving (rtsp_receive.cpp) ----
  StepResult PrepareOutput();
  int WriteFileHeader();
  int FinishRealFile();
  int FinishWmFile();
  // The file's final form once all its data is in place.
  int FinishFile() { return flavour_ == kFlavourReal ? FinishRealFile() : FinishWmFile(); }
  // The next packet to store, in packet_: 1 with its time (ms) in packetMs_, 0 the stream
  // ended, negative a failure (-3 stopped).
  int NextPacket();
  int NextRealPacket();
  int NextWmPacket();
  void KeepAlive() { flavour_ == kFlavourReal ? KeepAliveReal() : KeepAliveWm(); }
  StepResult PrepareBlock();
  ClientResult ReceiveBlocks();
  ClientResult ReceiveLive();
  // The next frame or message from the connection: 1 a media frame in frame_, 0 the
  // connection ended, negative a failure. Messages are handled on the way.
  int NextFrame();
  // Appends packet_ to the data buffer, which has room for it.
  void BufferPacket();
  StepResult FlushToSlot();
  ClientResult Interrupted(ClientResult result);
  StepResult CompleteBlock();
  void KeepAliveReal();
  bool TrimSlotFrom(int64_t ms);

  MessageBox messageBox_;
  EventSocket socket_;
  int32_t slot_ = 0;
  std::string url_;
  std::string host_;
  int32_t port_ = kRtspDefaultPort;
  std::string path_;
  std::string requestUrl_;
  uint32_t cseq_ = 1;
  std::string response_;
  int32_t status_ = 0;
  std::string server_;
  std::string session_;
  std::string authLine_;
  int32_t flavour_ = 0;
  int32_t playlistGenId_ = 0;
  int64_t keepAliveMs_ = kInitialKeepAliveMs;
  std::chrono::steady_clock::time_point lastKeepAlive_{};
  bool endOfStream_ = false;
  bool live_ = false;

  // Real flavour.
  std::optional<RealHeaderBuild> real_;
  std::string smilDescription_;
  uint32_t headerLength_ = 0;
  int64_t averageRate_ = 0;
  int64_t contentLength_ = 0;
  uint32_t maxPacketSize_ = 0;
  int endedStreams_ = 0;
  bool haveFirstTimestamp_ = false;
  uint32_t firstTimestamp_ = 0;

  // Windows Media flavour.
  std::vector<uint8_t> asfHeader_;
  AsfHeaderInfo asf_;
  uint32_t lastSendTime_ = 0;

  // The packet being stored and its time; whether its time moves the received position.
  std::string packet_;
  int64_t packetMs_ = 0;
  bool packetSetsPosition_ = false;

  // Interleaved input.
  InterleavedScanner scanner_;
  std::string input_;
  std::string frame_;
  int frameChannel_ = 0;

  // Output: the data file through the writer; on-demand streams flush into the current
  // block's slot of the companion file instead.
  std::string outputPath_;
  SegmentWriter writer_{*this};
  BlockFiles blocks_;
  BlockRecord block_;
  BlockSlotTarget slotTarget_{blocks_, block_};
  int64_t blockEndPos_ = 0;
  bool accepting_ = false;
  int64_t acceptFromMs_ = 0;
  int64_t livePos_ = 0;
};

}  // namespace kestrix
