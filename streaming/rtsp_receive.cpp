// The receiving half of RtspSession: the output file, the block receive loop with its
// companion file and merge, and live recording.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/url.h"
#include "net/http_client.h"
#include "platform/disk_space.h"
#include "streaming/asf_packet.h"
#include "streaming/rtsp_session.h"

namespace kestrix {

namespace {

constexpr const char* kDataFileExtension = ".ks!";
constexpr const char* kCompanionExtension = ".tmp";
constexpr int kReadPiece = 16384;
// NextPacket's value for a connection that ended in the middle of the stream.
constexpr int kCutOff = -5;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// Names and opens this connection's data file. On the task's first start it also fixes the size,
// checks disk space and announces the file. A fresh task also gets its header written, its
// companion emptied and its merged length set to the header's end. Returns kGoOn, kError for a
// disk or rate problem, and kFailed when the file cannot be opened or the header cannot be
// written.
StepResult RtspSession::PrepareOutput() {
  Task& task = *task_;
  // A task of unknown size is never split; SetupReal and NegotiateWm set that flag for live
  // streams.
  if (task.sizeUnknown.load() != 0) task.splitCount = 1;
  // infoPending stays set until the notice below has gone out, so a start that failed before it
  // counts as first again.
  const bool first = connection_->infoPending.load() != 0;
  // A task whose header was never written starts afresh; any other start resumes its blocks.
  const bool fresh = first && task.contiguousBytes.load() == 0;
  const TaskTexts texts = connection_->Texts();
  const std::string folder = texts.saveDir;
  std::string name = texts.fileName;
  if (name.empty()) name = FileNameFromUrlPath(path_);
  name = ContainedFileName(name);
  // Only the first start takes the size, and only when none is known yet or the stream is live.
  // The check wants three times that size free: a 100,000,000-byte stream needs 300,000,000 bytes,
  // and a negative answer is not checked.
  if (first && (task.totalSize.load() == 0 || live_)) {
    task.totalSize = contentLength_;
    const int64_t available = FreeDiskSpace(folder);
    if (available >= 0 && available < 3 * contentLength_) {
      Log(kReportError, NoDiskSpaceText(3 * contentLength_, available));
      return ClientResult::kError;
    }
    if (name.find('.') == std::string::npos) name += flavour_ == kFlavourReal ? ".rm" : ".asf";
  }
  if (averageRate_ <= 0) return ClientResult::kError;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  outputPath_ = JoinFolder(folder, name);
  // Read back as well: the Real header counts the packets that were written.
  if (writer_.Open(outputPath_ + kDataFileExtension, true, FileAccess::ReadWrite) != 0) {
    Log(kReportError, kLogFileOpenError);
    return ClientResult::kFailed;
  }
  if (!first) return kGoOn;

  FileInfoNotice notice;
  notice.taskId = task.id;
  notice.size = contentLength_;
  notice.address = url_;
  notice.name = name;
  // A fresh task runs its slot from the header's end to the content length and starts its merged
  // length at the header, so the first merged block lands right after it.
  if (fresh) {
    task.segments.SetEnd(slot_, contentLength_);
    if (WriteFileHeader() != 0) return ClientResult::kFailed;
    // Records of an earlier start describe blocks of another division.
    const std::string companion = outputPath_ + kCompanionExtension;
    ::truncate(companion.c_str(), 0);
    task.segments.SetStart(slot_, headerLength_);
    task.segments.SetLive(slot_, headerLength_);
    task.contiguousBytes = headerLength_;
    task.reserved8 = 0;
    task.reserved12 = static_cast<int32_t>(averageRate_);
    notice.from = headerLength_;
    notice.resume = 0;
  } else {
    notice.from = task.segments.Start(slot_);
    notice.to = task.segments.End(slot_);
    notice.resume = 1;
  }
  if (sink_) sink_->SendFileInfo(notice);
  connection_->infoPending = 0;
  return kGoOn;
}

// Writes the header at offset 0 and sizes the file. A live file ends at the header; a stored one
// is extended to its full size with the index written behind. Returns 0, or -1 at the first write
// or resize that fails.
int RtspSession::WriteFileHeader() {
  if (flavour_ == kFlavourWindowsMedia) {
    if (!writer_.WriteAt(0, asfHeader_)) return -1;
    if (live_) return writer_.SetLength(headerLength_) ? 0 : -1;
    if (!writer_.SetLength(contentLength_)) return -1;
    return WriteIndexTrailer(writer_.Fd(), contentLength_, asf_.videoStreamCount) ? 0 : -1;
  }
  RealMediaHeader h = real_->header;
  const auto data = static_cast<uint32_t>(live_ ? 0 : contentLength_);
  PlaceRealData(h, headerLength_, data, 0);
  if (!writer_.WriteAt(0, Bytes(SerializeRealHeader(h)))) return -1;
  if (live_) return writer_.SetLength(headerLength_) ? 0 : -1;
  if (!writer_.SetLength(headerLength_ + data)) return -1;
  return writer_.WriteAt(headerLength_ + data, Bytes(RealIndexObjects(h, headerLength_ + data)))
             ? 0
             : -1;
}

// The data ends where the merge (or the live recording) got to: one index trailer per video
// stream follows it and nothing after them. A live header then announces what was recorded.
int RtspSession::FinishWmFile() {
  const int64_t end = task_->contiguousBytes.load();
  if (end < headerLength_) return -1;
  if (live_) {
    // Presentation times run a preroll behind the send times, so the play duration is the
    // last send time plus the preroll.
    FinalizeLiveHeader(asfHeader_, asf_, end, lastSendTime_ + static_cast<uint32_t>(asf_.preroll));
    if (!writer_.WriteAt(0, asfHeader_)) return -1;
  }
  if (!WriteIndexTrailer(writer_.Fd(), end, asf_.videoStreamCount)) return -1;
  // The file ends after the trailers: with end 5,000,000 and two video streams it is cut to
  // 5,000,000 plus twice kSimpleIndexTrailerSize, which drops the presized tail WriteFileHeader
  // made.
  const int64_t size = end + static_cast<int64_t>(kSimpleIndexTrailerSize) * asf_.videoStreamCount;
  return writer_.SetLength(size) ? 0 : -1;
}

// Once every block is in the output file: the header with the real data size and packet
// count, the index objects right after the data, nothing behind them.
int RtspSession::FinishRealFile() {
  const int64_t end = task_->contiguousBytes.load();
  if (end < headerLength_) return -1;
  // Counts the packets by walking their lengths, read big-endian from bytes 2 and 3 of each head:
  // 00 00 01 2C means 300 bytes, so the next head is 300 further on. A length under 12 or a
  // remainder shorter than 12 ends the walk.
  uint32_t packets = 0;
  for (int64_t at = headerLength_; at + 12 <= end;) {
    unsigned char head[4];
    if (::pread(writer_.Fd(), head, 4, static_cast<off_t>(at)) != 4) return -1;
    const int64_t length = (head[2] << 8) | head[3];
    if (length < 12) break;
    at += length;
    ++packets;
  }
  RealMediaHeader h = real_->header;
  const auto data = static_cast<uint32_t>(end - headerLength_);
  PlaceRealData(h, headerLength_, data, packets);
  if (!writer_.WriteAt(0, Bytes(SerializeRealHeader(h)))) return -1;
  const std::string index = RealIndexObjects(h, headerLength_ + data);
  if (!writer_.WriteAt(end, Bytes(index))) return -1;
  return writer_.SetLength(end + static_cast<int64_t>(index.size())) ? 0 : -1;
}

// Returns 1 with a media frame in frame_, 2 when a server request announced the end of the stream,
// 0 when the peer closed, -1 on a socket or answer error, -2 when the scanner fails and -3 on a
// stop. Buffered input is scanned first, and the socket is read only when the scanner needs more.
int RtspSession::NextFrame() {
  for (;;) {
    if (StopRequested()) return -3;
    const InterleavedScanner::Item item = scanner_.Scan(input_);
    switch (item.kind) {
      case InterleavedScanner::Kind::Frame:
        frameChannel_ = item.channel;
        frame_.assign(input_, 4, item.payloadLength);
        input_.erase(0, item.consumed);
        // Odd channels carry RTCP reports beside the RTP media.
        if (flavour_ == kFlavourWindowsMedia && (frameChannel_ & 1) != 0) continue;
        return 1;
      case InterleavedScanner::Kind::Message: {
        // The whole message: an "End-of-Stream Reached" notice may stand in its body.
        const std::string head = input_.substr(0, item.consumed);
        input_.erase(0, item.consumed);
        // Server requests begin with "SET_" and are answered. Any other message is taken as the
        // answer to a request sent without waiting, such as a keep-alive, and only advances cseq_
        // as ReadResponse does.
        if (head.rfind("SET_", 0) == 0) {
          if (AnswerServerRequest(head) != 0) return -1;
          if (endOfStream_) return 2;
        } else {
          ++cseq_;
        }
        continue;
      }
      case InterleavedScanner::Kind::Skipped:
        input_.erase(0, item.consumed);
        continue;
      case InterleavedScanner::Kind::Failed:
        return -2;
      case InterleavedScanner::Kind::NeedMore:
        break;
    }
    // With no allowance nothing is read; waiting on the stop signal, when there is one, lets a
    // stop end the pause.
    const int piece = Allowance(kReadPiece);
    if (piece <= 0) {
      if (StopEvent* stop = StopSignal()) stop->Wait(10);
      continue;
    }
    char buffer[kReadPiece];
    SocketStatus status = SocketStatus::Ok;
    const int got = socket_.ReceiveAvailable(buffer, piece, status);
    AddTraffic(got);
    if (got > 0) input_.append(buffer, static_cast<std::size_t>(got));
    if (status == SocketStatus::PeerClosed) return 0;
    if (status == SocketStatus::Stopped) return -3;
    if (status != SocketStatus::Ok) return -1;
  }
}

// Sends a SET_PARAMETER ping once more than keepAliveMs_ have passed since the last one; NextFrame
// later takes its answer as a message.
void RtspSession::KeepAliveReal() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastKeepAlive_ <= std::chrono::milliseconds(keepAliveMs_)) return;
  lastKeepAlive_ = now;
  ++cseq_;
  SendLines({"SET_PARAMETER * RTSP/1.0", "CSeq: " + std::to_string(cseq_), "Session: " + session_,
             "Ping: Pong"});
}

// Keeps the slot's leading packets sent before ms, cuts the record's length behind them and saves
// the record. With packets at 0, 1,000 and 2,000 ms and ms 2,000, the first two stay. An
// unreadable head or a packet running past the stored length also ends the kept part. False only
// when a read or the record write fails.
bool RtspSession::TrimSlotFrom(int64_t ms) {
  uint32_t at = 0;
  while (at < block_.length) {
    uint8_t head[64] = {};
    const uint32_t n = std::min<uint32_t>(sizeof head, block_.length - at);
    if (!blocks_.ReadData(block_.number, at, reinterpret_cast<char*>(head), n)) return false;
    uint32_t length = 0;
    int64_t time = 0;
    if (flavour_ == kFlavourReal) {
      if (n < kRealPacketHeaderSize) break;
      // A Real head holds its 16-bit length at bytes 2 and 3 and its 32-bit time at bytes 6 to 9,
      // both big-endian; ASF packets all have the header's fixed length.
      length = (uint32_t{head[2]} << 8) | head[3];
      time = (int64_t{head[6]} << 24) | (head[7] << 16) | (head[8] << 8) | head[9];
      if (length < kRealPacketHeaderSize) break;
    } else {
      AsfPacketHead parsed;
      if (ParseAsfPacketHead(std::span<const uint8_t>(head, n), parsed) != AsfParse::Ok) break;
      length = asf_.packetLength;
      time = parsed.sendTime;
    }
    if (time >= ms || length > block_.length - at) break;
    at += length;
  }
  block_.length = at;
  return blocks_.WriteRecord(block_);
}

// Finds the block the slot's start falls in: with block size 1,000,000 and start 2,500,000 this is
// block 2, ending at 3,000,000 or at the slot's end if nearer. An interrupted record is resumed
// with its slot trimmed. Otherwise a new empty record is made, and the slot's start moves back to
// the block's first byte, since a block is fetched by time as a whole.
StepResult RtspSession::PrepareBlock() {
  Task& task = *task_;
  const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
  const int64_t written = task.segments.Start(slot_);
  const auto number = static_cast<uint32_t>(written / size);
  blockEndPos_ =
      std::min<int64_t>((static_cast<int64_t>(number) + 1) * size, task.segments.End(slot_));
  accepting_ = false;
  std::optional<BlockRecord> record = blocks_.ReadRecord(number);
  if (record && record->state == kBlockInterrupted) {
    block_ = *record;
    block_.state = kBlockStarted;
    // From the last packet's time on everything comes again; the slot keeps what came before.
    acceptFromMs_ = std::max(block_.lastPacketMs, block_.startMs);
    if (!TrimSlotFrom(acceptFromMs_)) return ClientResult::kFailed;
    return kGoOn;
  }
  const int64_t start = static_cast<int64_t>(number) * size;
  block_ = BlockRecord{};
  block_.number = number;
  block_.state = kBlockStarted;
  block_.position = static_cast<uint32_t>(blocks_.SlotOffset(number));
  block_.startMs = start == 0 ? 0 : PositionToMs(start, averageRate_);
  block_.endMs = PositionToMs(blockEndPos_, averageRate_);
  block_.lastPacketMs = block_.startMs;
  acceptFromMs_ = block_.startMs;
  task.segments.SetStart(slot_, start);
  task.segments.SetLive(slot_, start);
  if (!blocks_.WriteRecord(block_)) return ClientResult::kFailed;
  return kGoOn;
}

void RtspSession::BufferPacket() {
  std::copy(packet_.begin(), packet_.end(), writer_.Fill());
  writer_.Commit(static_cast<int>(packet_.size()));
}

// Writes the buffer through the slot target. On failure the buffer is dropped and the reason picks
// the result: a full slot or a failed data write gives kError, while a failed record write, or no
// reason, gives kFailed.
StepResult RtspSession::FlushToSlot() {
  if (writer_.Flush()) return kGoOn;
  // What the slot did not take is fetched again with the block.
  SetDataCount(0);
  switch (slotTarget_.Failure()) {
    case SlotWriteFailure::Overflow:
      Log(kReportError, kLogSlotOverflow);
      return ClientResult::kError;
    case SlotWriteFailure::Data:
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    case SlotWriteFailure::Record:
    case SlotWriteFailure::None:
      break;
  }
  return ClientResult::kFailed;
}

// Saves what is buffered and marks the block interrupted, so the next PrepareBlock resumes it
// after trimming. A flush failure's result takes the place of the given one, and the record is
// written either way.
ClientResult RtspSession::Interrupted(ClientResult result) {
  const StepResult flushed = FlushToSlot();
  block_.state = kBlockInterrupted;
  blocks_.WriteRecord(block_);
  return flushed ? *flushed : result;
}

// Flushes, marks the block complete and merges. The last block holds byte totalSize - 1: a total
// of 2,500,000 at block size 1,000,000 gives block 2. Once that block is merged, the file is
// finished and the companion removed. A failed merge step, or a failed finish (step 80), is logged
// and shown. On success the slot starts at the block's end.
StepResult RtspSession::CompleteBlock() {
  Task& task = *task_;
  if (const StepResult flushed = FlushToSlot()) return flushed;
  const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
  const auto lastBlock =
      static_cast<uint32_t>(std::max<int64_t>(task.totalSize.load() - 1, 0) / size);
  bool merged = false;
  const int step = blocks_.MarkCompleteAndMerge(block_, task, lastBlock, merged);
  int finish = 0;
  if (step == 0 && merged) {
    finish = FinishFile() == 0 ? 0 : 80;
    if (finish == 0) ::unlink((outputPath_ + kCompanionExtension).c_str());
  }
  if (step != 0 || finish != 0) {
    const std::string text = MergeErrorText(step != 0 ? step : finish);
    Log(kReportError, text);
    if (messageBox_) messageBox_("error", text);
    return ClientResult::kError;
  }
  task.segments.SetLive(slot_, blockEndPos_);
  task.segments.SetStart(slot_, blockEndPos_);
  return kGoOn;
}

// Returns 1 with packet_, packetMs_ and packetSetsPosition_ set, 0 at the end of the stream, or a
// negative code: -3 for a stop, -4 for a bad packet, kCutOff, or NextFrame's other codes.
int RtspSession::NextPacket() {
  return flavour_ == kFlavourReal ? NextRealPacket() : NextWmPacket();
}

int RtspSession::NextRealPacket() {
  const auto streamCount = static_cast<int>(real_->header.streams.size());
  for (;;) {
    const int got = NextFrame();
    // A connection that ends without the end-of-stream packets was cut off.
    if (got == 0) return kCutOff;
    if (got < 0) return got;
    const RealFrame f = ParseRealFrame(frame_, maxPacketSize_);
    if (f.kind == RealFrame::Kind::Bad) return -4;
    // The stream ends only when every stream of the header has sent its end-of-stream packet;
    // endedStreams_ counts them across calls.
    if (f.kind == RealFrame::Kind::EndOfStream) {
      if (++endedStreams_ < streamCount) continue;
      Log(kReportError, kLogReceiveComplete);
      return 0;
    }
    uint32_t ts = f.timestamp;
    // Live times count from the first packet seen: a first time of 90,000 and a later one of
    // 90,500 give 500, and an earlier one gives 0.
    if (live_) {
      if (!haveFirstTimestamp_) {
        haveFirstTimestamp_ = true;
        firstTimestamp_ = ts;
      }
      ts = ts >= firstTimestamp_ ? ts - firstTimestamp_ : 0;
    }
    packet_ = RealPacketHeader(static_cast<uint16_t>(f.payloadLength), f.stream, ts, f.keyFrame);
    packet_.append(frame_, f.payloadOffset, f.payloadLength);
    packetMs_ = ts;
    packetSetsPosition_ = f.stream == 0;
    return 1;
  }
}

int RtspSession::NextWmPacket() {
  for (;;) {
    // Once the end-of-stream notice is answered, NextFrame returns 2 and the loop comes back here
    // to return 0.
    if (endOfStream_) return 0;
    const int got = NextFrame();
    if (got == 2) continue;
    // A connection that ends before the server said "End-of-Stream Reached" was cut off.
    if (got == 0) return kCutOff;
    if (got < 0) return got;
    if (endOfStream_) Log(kReportState, kLogReceiveComplete);
    // RTP head (12 bytes), ASF payload head (4), the relative time (4) when flagged.
    if (frame_.size() < 16) return -4;
    const auto flags = static_cast<unsigned char>(frame_[12]);
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(frame_[14])) << 8) |
        static_cast<unsigned char>(frame_[15]);
    // The 16-bit length at bytes 14 and 15 counts the 4-byte payload head, and flag 0x10 adds 4
    // bytes of relative time. A length of 1,004 gives 1,000 data bytes at offset 16, or 996 at
    // offset 20 with the flag.
    std::size_t dataOffset = 16;
    std::size_t dataLength = length >= 4 ? length - 4 : 0;
    if (flags & 0x10) {
      dataOffset += 4;
      dataLength = dataLength >= 4 ? dataLength - 4 : 0;
    }
    if (length < 4 || dataOffset + dataLength > frame_.size() || dataLength > asf_.packetLength) {
      return -4;
    }
    packet_.assign(asf_.packetLength, '\0');
    auto* out = reinterpret_cast<uint8_t*>(packet_.data());
    const auto* in = reinterpret_cast<const uint8_t*>(frame_.data() + dataOffset);
    if (RestoreAsfPacket(std::span<const uint8_t>(in, dataLength), asf_.packetLength,
                         std::span<uint8_t>(out, packet_.size())) < 0) {
      return -4;
    }
    AsfPacketHead head;
    if (ParseAsfPacketHead(std::span<const uint8_t>(out, packet_.size()), head) != AsfParse::Ok) {
      return -4;
    }
    uint32_t sendTime = head.sendTime;
    if (live_) {
      if (!haveFirstTimestamp_) {
        haveFirstTimestamp_ = true;
        firstTimestamp_ = sendTime;
      }
      if (!RebaseAsfPacketTimes(std::span<uint8_t>(out, packet_.size()), firstTimestamp_,
                                sendTime)) {
        return -4;
      }
    }
    lastSendTime_ = sendTime;
    packetMs_ = sendTime;
    packetSetsPosition_ = true;
    return 1;
  }
}

// Receives this connection's range block by block into the companion file. It PLAYs from the first
// block's accept time; for WM, WmPlayStartMs converts that time with the preroll and duration. A
// packet at or past the block's end time completes the block and opens the next, and reaching the
// range's end tears the session down. Stops and errors leave the current block interrupted.
ClientResult RtspSession::ReceiveBlocks() {
  Task& task = *task_;
  if (!blocks_.Open(outputPath_ + kCompanionExtension, writer_.Fd(), task.blockSize)) {
    Log(kReportError, kLogFileOpenError);
    return ClientResult::kFailed;
  }
  if (const StepResult r = PrepareBlock()) return *r;
  const int64_t playFrom = flavour_ == kFlavourReal
                               ? acceptFromMs_
                               : WmPlayStartMs(acceptFromMs_, static_cast<int64_t>(asf_.preroll),
                                               static_cast<int64_t>(asf_.playDuration));
  if (const StepResult r = SendPlay(playFrom)) return *r;
  if (status_ != 200) return ClientResult::kError;
  // The buffer's file position does not matter here: it flushes into the block's slot.
  writer_.SetTarget(&slotTarget_);
  writer_.Begin(task.segments.Start(slot_));
  endedStreams_ = 0;
  const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
  for (;;) {
    const int got = NextPacket();
    if (got == -3 || StopRequested()) return Interrupted(ClientResult::kStopped);
    if (got < 0) {
      char text[64];
      std::snprintf(text, sizeof text, kLogReadDataError, got);
      Log(kReportError, text);
      return Interrupted(ClientResult::kFailed);
    }
    if (got == 0) {
      // The stream ended: this block and every later one of this connection are complete.
      for (;;) {
        if (const StepResult r = CompleteBlock()) return *r;
        if (blockEndPos_ >= task.segments.End(slot_)) break;
        // The remaining blocks get empty records that start and end at the previous block's end
        // time, and CompleteBlock marks each one complete in turn up to the slot's end.
        block_ = BlockRecord{block_.number + 1,
                             kBlockStarted,
                             0,
                             static_cast<uint32_t>(blocks_.SlotOffset(block_.number + 1)),
                             block_.endMs,
                             block_.endMs,
                             block_.endMs};
        blockEndPos_ = std::min<int64_t>(blockEndPos_ + size, task.segments.End(slot_));
      }
      SendTeardown();
      return ClientResult::kComplete;
    }
    const int64_t ts = packetMs_;
    if (!accepting_) {
      if (ts < acceptFromMs_) continue;
      accepting_ = true;
    }
    if (ts >= block_.endMs) {
      if (const StepResult r = CompleteBlock()) return *r;
      const int64_t end = task.segments.End(slot_);
      // Nothing past the slot's end is fetched by this connection, so the session is torn down.
      if (blockEndPos_ >= end) {
        SendTeardown();
        return ClientResult::kComplete;
      }
      // The packet that crossed the boundary opens the next block.
      const int64_t startPos = blockEndPos_;
      blockEndPos_ = std::min<int64_t>(startPos + size, end);
      block_ = BlockRecord{block_.number + 1,
                           kBlockStarted,
                           0,
                           static_cast<uint32_t>(blocks_.SlotOffset(block_.number + 1)),
                           block_.endMs,
                           PositionToMs(blockEndPos_, averageRate_),
                           block_.endMs};
      if (!blocks_.WriteRecord(block_)) return ClientResult::kFailed;
    }
    if (writer_.Room() < static_cast<int>(packet_.size())) {
      if (const StepResult r = FlushToSlot()) return *r;
    }
    BufferPacket();
    block_.lastPacketMs = ts;
    if (packetSetsPosition_) {
      // The live position follows the packet's time as bytes, clamped into the block and never
      // moved back: in a block from 2,000,000 to 3,000,000, a computed 3,100,000 becomes
      // 2,999,999.
      const int64_t blockStart = static_cast<int64_t>(block_.number) * size;
      const int64_t pos = std::clamp<int64_t>(MsToPosition(ts, averageRate_), blockStart,
                                              std::max<int64_t>(blockEndPos_ - 1, blockStart));
      task.segments.SetLive(slot_, std::max(task.segments.Live(slot_), pos));
    }
    KeepAlive();
  }
}

// Records a live stream from PLAY at 0 straight into the data file. A stop, an error or the
// stream's end each flush and finish the file through finish; a flush that fails inside the loop
// returns kError at once.
ClientResult RtspSession::ReceiveLive() {
  Task& task = *task_;
  if (const StepResult r = SendPlay(0)) return *r;
  if (status_ != 200) return ClientResult::kError;
  endedStreams_ = 0;
  haveFirstTimestamp_ = false;
  writer_.SetTarget(nullptr);
  // With no target, the buffer writes into the data file from the position where the slot begins
  // receiving.
  writer_.Begin(task.segments.BeginReceive(slot_));
  // A live recording ends where its data on disk ends: the slot, the task's size and the
  // contiguous bytes all move with each flush.
  auto flush = [&]() {
    if (DataCount() == 0) return true;
    if (!writer_.Flush()) return false;
    const int64_t written = writer_.BufferEnd();
    task.segments.SetSlot(slot_, written, written, written);
    task.totalSize = written;
    task.contiguousBytes = written;
    return true;
  };
  auto finish = [&](ClientResult result) {
    if (!flush()) {
      Log(kReportError, kLogFileWriteError);
      result = ClientResult::kError;
    }
    if (FinishFile() != 0) result = ClientResult::kError;
    return result;
  };
  for (;;) {
    const int got = NextPacket();
    if (got == -3 || StopRequested()) return finish(ClientResult::kStopped);
    if (got < 0) {
      char text[64];
      std::snprintf(text, sizeof text, kLogReadDataError, got);
      Log(kReportError, text);
      return finish(ClientResult::kFailed);
    }
    if (got == 0) {
      SendTeardown();
      return finish(ClientResult::kComplete);
    }
    if (writer_.Room() < static_cast<int>(packet_.size()) && !flush()) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    BufferPacket();
    KeepAlive();
  }
}

}  // namespace kestrix
