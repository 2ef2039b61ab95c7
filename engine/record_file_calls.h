#pragma once

// Small file calls shared by the task record file and its journal: whole reads and writes at
// a position, little-endian words, and the flush of a folder after a new name appeared in it.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/task_record.h"

namespace kestrix::record_file {

inline constexpr std::size_t kCopyChunk = 1 << 20;

inline int32_t LoadI32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

inline int64_t LoadI64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

inline void StoreI32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void StoreI64(uint8_t* p, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads up to `len` bytes at `at`; returns the number read (short only at the end of the
// file or on an error).
inline std::size_t PreadFull(int fd, void* buf, std::size_t len, int64_t at) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

inline bool PwriteFull(int fd, const void* buf, std::size_t len, int64_t at) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, len - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline void SyncDirectory(const std::string& path) {
  int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

inline std::span<const uint8_t, kTaskRecordSize> RecordSpan(const uint8_t* p) {
  return std::span<const uint8_t, kTaskRecordSize>(p, kTaskRecordSize);
}

// Copies `len` bytes between two files at explicit positions; the kernel copies when it can.
inline bool CopyBytes(int in, int64_t inAt, int out, int64_t outAt, int64_t len) {
  bool kernelCopy = true;
  std::vector<char> buf;
  while (len > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(len, kCopyChunk));
    if (kernelCopy) {
      loff_t from = inAt;
      loff_t to = outAt;
      ssize_t n = copy_file_range(in, &from, out, &to, want, 0);
      if (n > 0) {
        inAt += n;
        outAt += n;
        len -= n;
        continue;
      }
      if (n == 0) return false;  // the source is shorter than it was
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return false;
      }
      kernelCopy = false;
    }
    if (buf.empty()) buf.resize(kCopyChunk);
    std::size_t got = PreadFull(in, buf.data(), want, inAt);
    if (got != want || !PwriteFull(out, buf.data(), got, outAt)) return false;
    inAt += static_cast<int64_t>(got);
    outAt += static_cast<int64_t>(got);
    len -= static_cast<int64_t>(got);
  }
  return true;
}

// A new temporary file beside `target`; its name is returned in `name`.
inline int MakeTempBeside(const std::string& target, std::string& name) {
  name = target + ".XXXXXX";
  return mkostemp(name.data(), O_CLOEXEC);
}

}  // namespace kestrix::record_file
