#pragma once

// The claim of one process on a profile directory. Whoever holds it may open the task record
// file and write the settings; a second process (another kestrix-cli, or the windowed program,
// which takes the same lock file) finds it held and leaves the profile alone. The lock is an
// flock on "<profile>/kestrix.lock": the kernel drops it when the process ends in any way, so
// a killed process never leaves a stale claim behind.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrix {

inline constexpr char kProfileLockFileName[] = "kestrix.lock";

class ProfileLock {
 public:
  ProfileLock() = default;
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  enum class Outcome {
    kAcquired,
    kBusy,   // another process holds it; Holder() says which, as far as it is known
    kError,  // the lock file could not be opened or locked; Error() says why
  };

  // Takes the lock of `profileDir` without waiting. On success the file holds the line
  // "<pid> <program>" so that a refused process can name the holder.
  Outcome Acquire(const std::filesystem::path& profileDir, const std::string& program);
  void Release();
  bool Held() const { return fd_ >= 0; }

  // After kBusy: the holder's line ("1234 kestrix-cli"), empty when it wrote none.
  const std::string& Holder() const { return holder_; }
  // After kBusy, the holder's process id, 0 when unknown.
  pid_t HolderPid() const { return holderPid_; }
  const std::string& Error() const { return error_; }
  std::filesystem::path Path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string holder_;
  pid_t holderPid_ = 0;
  std::string error_;
};

}  // namespace kestrix
