// The receiving half of RtspSession: the output file, the block receive loop with its
// companion file and merge, and live recording.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/connection_record.h"
#include "core/task_events.h"
#include "core/task_record.h"
#include "core/url.h"
#include "net/http_client.h"
#include "platform/disk_space.h"
#include "streaming/rtsp_session.h"

namespace kestrix {

namespace {

constexpr const char* kDataFileExtension = ".ks!";
constexpr const char* kCompanionExtension = ".tmp";
constexpr int kReadPiece = 16384;

bool WriteAt(int fd, const std::string& bytes, int64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

int RtspSession::PrepareOutput() {
  TaskRecord& task = *task_;
  if (task.sizeUnknown.load() != 0) task.splitCount = 1;
  const bool first = connection_->infoPending.load() != 0;
  const bool fresh = first && task.segmentStart[slot_].load() == 0;
  std::string folder;
  std::string name;
  {
    std::lock_guard lock(task.planLock);
    folder = task.saveDir.str();
    name = task.fileName.str();
  }
  if (name.empty()) name = FileNameFromUrlPath(path_);
  name = ContainedFileName(name);
  if (first && (task.totalSize.load() == 0 || live_)) {
    task.totalSize = contentLength_;
    const int64_t available = FreeDiskSpace(folder);
    if (available >= 0 && available < 3 * contentLength_) {
      Log(kReportError, NoDiskSpaceText(3 * contentLength_, available));
      return kResultError;
    }
    if (name.find('.') == std::string::npos) name += ".rm";
  }
  if (averageRate_ <= 0) return kResultError;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  outputPath_ = JoinFolder(folder, name);
  fd_ = ::open((outputPath_ + kDataFileExtension).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    Log(kReportError, kLogFileOpenError);
    return kResultFailed;
  }
  if (!first) return 0;

  FileInfoNotice notice;
  notice.taskId = task.id;
  notice.size = contentLength_;
  notice.address = url_;
  notice.name = name;
  if (fresh) {
    task.segmentEnd[slot_] = contentLength_;
    if (WriteRealFileHeader() != 0) return kResultFailed;
    // Records of an earlier start describe blocks of another division.
    const std::string companion = outputPath_ + kCompanionExtension;
    ::truncate(companion.c_str(), 0);
    task.segmentStart[slot_] = headerLength_;
    task.livePositions[slot_] = headerLength_;
    task.contiguousBytes = headerLength_;
    task.reserved8 = 0;
    task.reserved12 = static_cast<int32_t>(averageRate_);
    notice.from = headerLength_;
    notice.resume = 0;
  } else {
    notice.from = task.segmentStart[slot_].load();
    notice.to = task.segmentEnd[slot_].load();
    notice.resume = 1;
  }
  if (sink_) sink_->SendFileInfo(notice);
  connection_->infoPending = 0;
  return 0;
}

int RtspSession::WriteRealFileHeader() {
  RealMediaHeader h = real_->header;
  const auto data = static_cast<uint32_t>(live_ ? 0 : contentLength_);
  PlaceRealData(h, headerLength_, data, 0);
  if (!WriteAt(fd_, SerializeRealHeader(h), 0)) return -1;
  if (live_) return ::ftruncate(fd_, headerLength_) == 0 ? 0 : -1;
  if (::ftruncate(fd_, static_cast<off_t>(headerLength_ + data)) != 0) return -1;
  return WriteAt(fd_, RealIndexObjects(h, headerLength_ + data), headerLength_ + data) ? 0 : -1;
}

// Once every block is in the output file: the header with the real data size and packet
// count, the index objects right after the data, nothing behind them.
int RtspSession::FinishRealFile() {
  const int64_t end = task_->contiguousBytes.load();
  if (end < headerLength_) return -1;
  uint32_t packets = 0;
  for (int64_t at = headerLength_; at + 12 <= end;) {
    unsigned char head[4];
    if (::pread(fd_, head, 4, static_cast<off_t>(at)) != 4) return -1;
    const int64_t length = (head[2] << 8) | head[3];
    if (length < 12) break;
    at += length;
    ++packets;
  }
  RealMediaHeader h = real_->header;
  const auto data = static_cast<uint32_t>(end - headerLength_);
  PlaceRealData(h, headerLength_, data, packets);
  if (!WriteAt(fd_, SerializeRealHeader(h), 0)) return -1;
  const std::string index = RealIndexObjects(h, headerLength_ + data);
  if (!WriteAt(fd_, index, end)) return -1;
  if (::ftruncate(fd_, static_cast<off_t>(end + static_cast<int64_t>(index.size()))) != 0) {
    return -1;
  }
  return 0;
}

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
        const std::string head = input_.substr(0, item.headLength);
        input_.erase(0, item.consumed);
        if (head.rfind("SET_", 0) == 0) {
          if (AnswerServerRequest(head) != 0) return -1;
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

void RtspSession::KeepAliveReal() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastKeepAlive_ <= std::chrono::milliseconds(keepAliveMs_)) return;
  lastKeepAlive_ = now;
  ++cseq_;
  SendLines({"SET_PARAMETER * RTSP/1.0", "CSeq: " + std::to_string(cseq_), "Session: " + session_,
             "Ping: Pong"});
}

bool RtspSession::TrimSlotFrom(int64_t ms) {
  uint32_t at = 0;
  while (at + 12 <= block_.length) {
    char head[12];
    if (!blocks_.ReadData(block_.number, at, head, 12)) return false;
    const auto u = [&](int i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(head[i]));
    };
    const uint32_t length = (u(2) << 8) | u(3);
    const uint32_t ts = (u(6) << 24) | (u(7) << 16) | (u(8) << 8) | u(9);
    if (length < 12 || ts >= ms) break;
    at += length;
  }
  block_.length = std::min(at, block_.length);
  return blocks_.WriteRecord(block_);
}

int RtspSession::PrepareBlock() {
  TaskRecord& task = *task_;
  const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
  const int64_t written = task.segmentStart[slot_].load();
  const auto number = static_cast<uint32_t>(written / size);
  blockEndPos_ =
      std::min<int64_t>((static_cast<int64_t>(number) + 1) * size, task.segmentEnd[slot_].load());
  accepting_ = false;
  std::optional<BlockRecord> record = blocks_.ReadRecord(number);
  if (record && record->state == kBlockInterrupted) {
    block_ = *record;
    block_.startMs = block_.lastPacketMs;
    block_.state = kBlockStarted;
    // The packets of the last time stamp come again.
    return TrimSlotFrom(block_.startMs) ? 0 : kResultFailed;
  }
  const int64_t start = static_cast<int64_t>(number) * size;
  block_ = BlockRecord{};
  block_.number = number;
  block_.state = kBlockStarted;
  block_.position = static_cast<uint32_t>(blocks_.SlotOffset(number));
  block_.startMs = start == 0 ? 0 : PositionToMs(start, averageRate_);
  block_.endMs = PositionToMs(blockEndPos_, averageRate_);
  block_.lastPacketMs = block_.startMs;
  task.segmentStart[slot_] = start;
  task.livePositions[slot_] = start;
  return blocks_.WriteRecord(block_) ? 0 : kResultFailed;
}

int RtspSession::FlushToSlot() {
  if (!blocks_.AppendData(block_, DataBuffer(), DataCount())) {
    SetDataCount(0);
    Log(kReportError, block_.length + static_cast<int64_t>(DataCount()) > blocks_.SlotCapacity()
                          ? kLogSlotOverflow
                          : kLogFileWriteError);
    return kResultError;
  }
  SetDataCount(0);
  if (!blocks_.WriteRecord(block_)) return kResultFailed;
  task_->segmentStart[slot_] = task_->livePositions[slot_].load();
  return 0;
}

int RtspSession::Interrupted(int result) {
  const int flushed = FlushToSlot();
  block_.state = kBlockInterrupted;
  blocks_.WriteRecord(block_);
  return flushed != 0 ? flushed : result;
}

int RtspSession::CompleteBlock() {
  TaskRecord& task = *task_;
  const int flushed = FlushToSlot();
  if (flushed != 0) return flushed;
  const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
  const auto lastBlock =
      static_cast<uint32_t>(std::max<int64_t>(task.totalSize.load() - 1, 0) / size);
  bool merged = false;
  const int step = blocks_.MarkCompleteAndMerge(block_, task, lastBlock, merged);
  int finish = 0;
  if (step == 0 && merged) {
    finish = FinishRealFile() == 0 ? 0 : 80;
    if (finish == 0) ::unlink((outputPath_ + kCompanionExtension).c_str());
  }
  if (step != 0 || finish != 0) {
    const std::string text = MergeErrorText(step != 0 ? step : finish);
    Log(kReportError, text);
    if (messageBox_) messageBox_("error", text);
    return kResultError;
  }
  task.livePositions[slot_] = blockEndPos_;
  task.segmentStart[slot_] = blockEndPos_;
  return 0;
}

int RtspSession::ReceiveBlocks() {
  TaskRecord& task = *task_;
  if (!blocks_.Open(outputPath_ + kCompanionExtension, fd_, task.blockSize)) {
    Log(kReportError, kLogFileOpenError);
    return kResultFailed;
  }
  int r = PrepareBlock();
  if (r != 0) return r;
  r = SendPlay(block_.startMs);
  if (r != 0) return r;
  if (status_ != 200) return kResultError;
  SetDataCount(0);
  endedStreams_ = 0;
  const auto streamCount = static_cast<int>(real_->header.streams.size());
  for (;;) {
    const int got = NextFrame();
    if (got == -3 || StopRequested()) return Interrupted(kResultStopped);
    if (got <= 0) {
      char text[64];
      std::snprintf(text, sizeof text, kLogReadDataError, got);
      Log(kReportError, text);
      return Interrupted(kResultFailed);
    }
    const RealFrame f = ParseRealFrame(frame_, maxPacketSize_);
    if (f.kind == RealFrame::Kind::Bad) {
      Log(kReportError, "Read data error code:-4!");
      return Interrupted(kResultFailed);
    }
    if (f.kind == RealFrame::Kind::EndOfStream) {
      if (++endedStreams_ < streamCount) continue;
      Log(kReportError, kLogReceiveComplete);
      // The stream ended: this block and every later one of this connection are complete.
      for (;;) {
        r = CompleteBlock();
        if (r != 0) return r;
        if (blockEndPos_ >= task.segmentEnd[slot_].load()) break;
        block_ = BlockRecord{block_.number + 1,
                             kBlockStarted,
                             0,
                             static_cast<uint32_t>(blocks_.SlotOffset(block_.number + 1)),
                             block_.endMs,
                             block_.endMs,
                             block_.endMs};
        blockEndPos_ =
            std::min<int64_t>(blockEndPos_ + task.blockSize, task.segmentEnd[slot_].load());
      }
      SendTeardown();
      socket_.Close();
      return kResultComplete;
    }
    const int64_t ts = f.timestamp;
    if (!accepting_) {
      if (ts < block_.startMs) continue;
      accepting_ = true;
    }
    if (ts >= block_.endMs) {
      r = CompleteBlock();
      if (r != 0) return r;
      const int64_t end = task.segmentEnd[slot_].load();
      if (blockEndPos_ >= end) {
        SendTeardown();
        socket_.Close();
        return kResultComplete;
      }
      // The packet that crossed the boundary opens the next block.
      const int64_t size = task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
      const int64_t startPos = blockEndPos_;
      blockEndPos_ = std::min<int64_t>(startPos + size, end);
      block_ = BlockRecord{block_.number + 1,
                           kBlockStarted,
                           0,
                           static_cast<uint32_t>(blocks_.SlotOffset(block_.number + 1)),
                           block_.endMs,
                           PositionToMs(blockEndPos_, averageRate_),
                           block_.endMs};
      if (!blocks_.WriteRecord(block_)) return kResultFailed;
    }
    const std::string head =
        RealPacketHeader(static_cast<uint16_t>(f.payloadLength), f.stream, f.timestamp, f.keyFrame);
    if (DataBufferSize() - DataCount() < static_cast<int>(head.size() + f.payloadLength)) {
      r = FlushToSlot();
      if (r != 0) return r;
    }
    std::copy(head.begin(), head.end(), DataBuffer() + DataCount());
    std::copy_n(frame_.data() + f.payloadOffset, f.payloadLength,
                DataBuffer() + DataCount() + head.size());
    SetDataCount(DataCount() + static_cast<int>(head.size() + f.payloadLength));
    block_.lastPacketMs = ts;
    if (f.stream == 0) {
      const int64_t blockStart = blockEndPos_ - std::min<int64_t>(blockEndPos_, task.blockSize);
      const int64_t pos = std::clamp<int64_t>(MsToPosition(ts, averageRate_), blockStart,
                                              std::max<int64_t>(blockEndPos_ - 1, blockStart));
      task.livePositions[slot_] = std::max(task.livePositions[slot_].load(), pos);
    }
    KeepAliveReal();
  }
}

int RtspSession::ReceiveLive() {
  TaskRecord& task = *task_;
  const int r = SendPlay(0);
  if (r != 0) return r;
  if (status_ != 200) return kResultError;
  SetDataCount(0);
  endedStreams_ = 0;
  haveFirstTimestamp_ = false;
  const auto streamCount = static_cast<int>(real_->header.streams.size());
  int64_t written = task.segmentStart[slot_].load();
  auto flush = [&]() {
    if (DataCount() == 0) return true;
    const bool ok =
        WriteAt(fd_, std::string(DataBuffer(), static_cast<std::size_t>(DataCount())), written);
    if (!ok) return false;
    written += DataCount();
    SetDataCount(0);
    task.segmentStart[slot_] = written;
    task.livePositions[slot_] = written;
    task.segmentEnd[slot_] = written;
    task.totalSize = written;
    task.contiguousBytes = written;
    return true;
  };
  auto finish = [&](int result) {
    if (!flush()) {
      Log(kReportError, kLogFileWriteError);
      result = kResultError;
    }
    FinishRealFile();
    return result;
  };
  for (;;) {
    const int got = NextFrame();
    if (got == -3 || StopRequested()) return finish(kResultStopped);
    if (got <= 0) {
      char text[64];
      std::snprintf(text, sizeof text, kLogReadDataError, got);
      Log(kReportError, text);
      return finish(kResultFailed);
    }
    const RealFrame f = ParseRealFrame(frame_, maxPacketSize_);
    if (f.kind == RealFrame::Kind::Bad) return finish(kResultFailed);
    if (f.kind == RealFrame::Kind::EndOfStream) {
      if (++endedStreams_ < streamCount) continue;
      Log(kReportError, kLogReceiveComplete);
      SendTeardown();
      socket_.Close();
      return finish(kResultComplete);
    }
    if (!haveFirstTimestamp_) {
      haveFirstTimestamp_ = true;
      firstTimestamp_ = f.timestamp;
    }
    const uint32_t ts = f.timestamp >= firstTimestamp_ ? f.timestamp - firstTimestamp_ : 0;
    const std::string head =
        RealPacketHeader(static_cast<uint16_t>(f.payloadLength), f.stream, ts, f.keyFrame);
    if (DataBufferSize() - DataCount() < static_cast<int>(head.size() + f.payloadLength) &&
        !flush()) {
      Log(kReportError, kLogFileWriteError);
      return kResultError;
    }
    std::copy(head.begin(), head.end(), DataBuffer() + DataCount());
    std::copy_n(frame_.data() + f.payloadOffset, f.payloadLength,
                DataBuffer() + DataCount() + head.size());
    SetDataCount(DataCount() + static_cast<int>(head.size() + f.payloadLength));
    KeepAliveReal();
  }
}

}  // namespace kestrix
