#include "streaming/media_fixer_io.h"
#include "platform/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrix {

namespace {
constexpr std::size_t kWindowSize = 256 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;

}  // namespace

FixSource::~FixSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FixSource::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = st.st_size;
  return true;
}

bool FixSource::Fill(int64_t offset) {
  window_.resize(kWindowSize);
  std::size_t filled = 0;
  while (filled < kWindowSize) {
    ssize_t n = ::pread(fd_, window_.data() + filled, kWindowSize - filled,
                        offset + static_cast<int64_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  window_.resize(filled);
  windowStart_ = offset;
  return filled > 0;
}

std::size_t FixSource::Read(int64_t offset, std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && offset >= 0 && offset < size_) {
    int64_t at = offset + static_cast<int64_t>(done);
    if (at >= size_) break;
    bool inWindow = at >= windowStart_ && at < windowStart_ + static_cast<int64_t>(window_.size());
    if (!inWindow && !Fill(at)) break;
    std::size_t from = static_cast<std::size_t>(at - windowStart_);
    std::size_t n = std::min(out.size() - done, window_.size() - from);
    std::memcpy(out.data() + done, window_.data() + from, n);
    done += n;
  }
  return done;
}

FixDestination::~FixDestination() {
  Close();
}

bool FixDestination::Create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  position_ = 0;
  failed_ = fd_ < 0;
  buffer_.reserve(kWriteBuffer);
  return fd_ >= 0;
}

bool FixDestination::FlushBuffer() {
  if (buffer_.empty()) return !failed_;
  int64_t start = position_ - static_cast<int64_t>(buffer_.size());
  if (!WriteAllAt(fd_, buffer_.data(), buffer_.size(), start)) failed_ = true;
  buffer_.clear();
  return !failed_;
}

bool FixDestination::Append(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || failed_) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  position_ += static_cast<int64_t>(bytes.size());
  return buffer_.size() < kWriteBuffer || FlushBuffer();
}

bool FixDestination::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0 || failed_ || !FlushBuffer()) return false;
  if (!WriteAllAt(fd_, bytes.data(), bytes.size(), offset)) failed_ = true;
  return !failed_;
}

bool FixDestination::Close() {
  if (fd_ < 0) return !failed_;
  FlushBuffer();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

void EndFix(FixDestination& destination, bool written, FixControl& control, FixOutcome& outcome) {
  written = destination.Close() && written;
  control.progress = 100;
  outcome.cancelled = control.cancel.load();
  if (!written) {
    outcome.message = FixMessage::kWriteFailed;
  } else {
    outcome.message = outcome.cancelled ? FixMessage::kNone : FixMessage::kFixed;
  }
}

}  // namespace kestrix
