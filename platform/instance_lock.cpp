#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestrix {
namespace {

// The holder's line; the file is tiny, anything past the first line is ignored.
std::string ReadHolderLine(int fd) {
  char buffer[256];
  ssize_t got;
  do {
    got = pread(fd, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(got));
  return text.substr(0, text.find('\n'));
}

pid_t PidOfHolderLine(const std::string& line) {
  char* end = nullptr;
  long value = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || value <= 0) return 0;
  return static_cast<pid_t>(value);
}

}  // namespace

InstanceLock::~InstanceLock() {
  Release();
}

InstanceLock::Outcome InstanceLock::Acquire(const std::filesystem::path& profileDir,
                                            std::string_view program) {
  Release();
  holder_.clear();
  holderPid_ = 0;
  error_.clear();
  path_ = profileDir / kInstanceLockFileName;

  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path_.string() + ": " + std::strerror(errno);
    return Outcome::kError;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error_ = "cannot use " + path_.string() + ": not a plain file";
    return Outcome::kError;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      holder_ = ReadHolderLine(fd);
      holderPid_ = PidOfHolderLine(holder_);
      close(fd);
      return Outcome::kBusy;
    }
    close(fd);
    error_ = "cannot lock " + path_.string() + ": " + std::strerror(err);
    return Outcome::kError;
  }

  // Naming the holder is a courtesy to the next process; a failed write costs nothing else.
  std::string line = std::to_string(getpid()) + " " + std::string(program) + "\n";
  if (ftruncate(fd, 0) == 0) {
    ssize_t written = pwrite(fd, line.data(), line.size(), 0);
    (void)written;
  }
  fd_ = fd;
  return Outcome::kAcquired;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // The line goes before the lock does, so that nobody reads a holder that has left.
  if (ftruncate(fd_, 0) != 0) {
    // The next holder rewrites the line anyway.
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace kestrix
