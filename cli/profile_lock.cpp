#include "cli/profile_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestrix {
namespace {

std::string ReadSmallFile(int fd) {
  std::string text;
  char buffer[256];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
    if (text.size() > 4096) break;
  }
  return text;
}

}  // namespace

ProfileLock::~ProfileLock() {
  Release();
}

ProfileLock::Outcome ProfileLock::Acquire(const std::filesystem::path& profileDir,
                                          const std::string& program) {
  Release();
  holder_.clear();
  holderPid_ = 0;
  error_.clear();
  path_ = profileDir / kProfileLockFileName;

  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path_.string() + ": " + std::strerror(errno);
    return Outcome::kError;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::string text = ReadSmallFile(fd);
      close(fd);
      holder_ = text.substr(0, text.find('\n'));
      holderPid_ = static_cast<pid_t>(std::atol(holder_.c_str()));
      return Outcome::kBusy;
    }
    close(fd);
    error_ = "cannot lock " + path_.string() + ": " + std::strerror(err);
    return Outcome::kError;
  }

  std::string line = std::to_string(getpid()) + " " + program + "\n";
  // Who holds the lock is only a courtesy to the next process: a failed write is no failure.
  if (ftruncate(fd, 0) == 0) {
    ssize_t written = pwrite(fd, line.data(), line.size(), 0);
    (void)written;
  }
  fd_ = fd;
  return Outcome::kAcquired;
}

void ProfileLock::Release() {
  if (fd_ < 0) return;
  // The holder's line goes before the lock does, so no reader sees a stale name.
  if (ftruncate(fd_, 0) != 0) {
    // Nothing to do: the next holder rewrites the line anyway.
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace kestrix
