#include "streaming/stream_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "net/http_client.h"
#include "platform/disk_space.h"
#include "streaming/asf_packet.h"

namespace kestrix {

bool StreamFile::Open(const std::string& path) {
  Close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void StreamFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StreamFile::SetLength(int64_t length) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool StreamFile::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void StreamFile::Begin(int64_t position) {
  bufferStart_ = position;
  client_.SetDataCount(0);
}

uint8_t* StreamFile::Fill() {
  return reinterpret_cast<uint8_t*>(client_.DataBuffer()) + client_.DataCount();
}

int32_t StreamFile::Room() const {
  return client_.DataBufferSize() - client_.DataCount();
}

void StreamFile::Commit(int32_t n) {
  client_.SetDataCount(client_.DataCount() + n);
}

int64_t StreamFile::End() const {
  return bufferStart_ + client_.DataCount();
}

bool StreamFile::Flush() {
  const int32_t count = client_.DataCount();
  const bool ok =
      count == 0 ||
      WriteAt(bufferStart_, std::span(reinterpret_cast<const uint8_t*>(client_.DataBuffer()),
                                      static_cast<std::size_t>(count)));
  if (ok) bufferStart_ += count;
  client_.SetDataCount(0);
  return ok;
}

void LiveTimeline::Rebase(std::span<uint8_t> packet) {
  AsfPacketHead head;
  if (ParseAsfPacketHead(packet, head) != AsfParse::Ok) return;
  if (!started_) {
    first_ = head.sendTime;
    started_ = true;
  }
  uint32_t rebased = 0;
  RebaseAsfPacketTimes(packet, first_, rebased);
  last_ = rebased;
}

bool FinishLiveFile(StreamFile& file, std::vector<uint8_t>& header, const AsfHeaderInfo& info,
                    int64_t written, uint32_t lastSendTime) {
  const bool cut =
      file.SetLength(written) && WriteIndexTrailer(file.Fd(), written, info.videoStreamCount);
  // The play duration counts presentation times, a preroll behind the send times.
  FinalizeLiveHeader(header, info, written, lastSendTime + static_cast<uint32_t>(info.preroll));
  return file.WriteAt(0, header) && cut;
}

void PublishWritten(Task& task, int slot, int64_t written) {
  task.segments.SetStart(slot, written);
}

void MarkSegmentComplete(Task& task, int slot) {
  task.segments.Complete(slot);
}

bool StreamingClient::Bind(const std::shared_ptr<ConnectionRecord>& connection) {
  if (!connection || !connection->task) return false;
  if (connection->index < 0 || connection->index >= kMaxSegments) return false;
  SetRecords(connection, connection->task);
  slot_ = connection->index;
  return true;
}

std::string JoinStreamPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

void StreamingClient::Log(int32_t kind, std::string_view text) {
  if (HasNotify()) {
    Report(kind, text, true);
    return;
  }
  Report(kind, text, false);
  if (sink_ && connection_) sink_->PostLogLine(connection_);
}

}  // namespace kestrix

namespace kestrix {

StepResult StreamingClient::ChooseDataFile(
    const std::string& folder, bool first, int64_t needed,
    const std::function<std::string(const std::string& taskName)>& nameFor, std::string& path) {
  std::string taskName;
  {
    std::lock_guard lock(task_->planLock);
    taskName = task_->fileName.str();
  }
  if (!first) {
    path = JoinStreamPath(folder, ContainedFileName(taskName));
    return kGoOn;
  }
  const int64_t available = FreeDiskSpace(folder);
  if (available >= 0 && available < needed) {
    Log(kReportError, NoDiskSpaceText(needed, available));
    return ClientResult::kError;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  path = UniqueTargetPath(folder, ContainedFileName(nameFor(taskName)));
  if (path.empty()) {
    Log(kReportError, kLogFileOpenError);
    return ClientResult::kError;
  }
  return kGoOn;
}

}  // namespace kestrix
