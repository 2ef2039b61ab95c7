#pragma once

// The claim of one process on a profile: the program that holds it owns the profile's task
// record file and settings, serves the instance socket, and every later start of the windowed
// program hands its addresses to it instead of running a second copy.
//
// The claim is an flock on "kestrix.lock" in the profile directory (the same file kestrix-cli
// locks, so the two exclude each other). The kernel drops an flock when its process ends in
// any way, so a crashed or killed holder never leaves a stale claim; the file itself stays and
// is reused. The holder writes "<pid> <program>" into it so that a refused process can say
// who holds the profile.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrix {

inline constexpr char kInstanceLockFileName[] = "kestrix.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Outcome {
    kAcquired,
    kBusy,   // another process (or another InstanceLock of this one) holds it
    kError,  // the lock file could not be opened or locked; Error() says why
  };

  // Takes the lock of `profileDir` without waiting. The lock file is opened without following
  // a symbolic link and is created 0600 when missing.
  Outcome Acquire(const std::filesystem::path& profileDir, std::string_view program);
  // Gives the claim up (the destructor does too).
  void Release();
  bool Held() const { return fd_ >= 0; }

  // After kBusy: the holder's line ("1234 kestrix"), empty when it wrote none yet.
  const std::string& Holder() const { return holder_; }
  // After kBusy: the holder's process id, 0 when not known.
  pid_t HolderPid() const { return holderPid_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string holder_;
  pid_t holderPid_ = 0;
  std::string error_;
};

}  // namespace kestrix
