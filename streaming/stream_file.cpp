#include "streaming/stream_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/connection_record.h"
#include "core/task_events.h"
#include "core/task_record.h"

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

void PublishWritten(TaskRecord& task, int slot, int64_t written) {
  std::lock_guard lock(task.planLock);
  task.segmentStart[slot] = written;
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
