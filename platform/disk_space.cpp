#include "platform/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace kestrix {

namespace fs = std::filesystem;

int64_t FreeDiskSpace(const fs::path& path) {
  if (path.empty()) return -1;
  std::error_code ec;
  fs::path probe = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return -1;
  probe = probe.lexically_normal();
  // Walk up to the nearest part of the path that exists: the folder a download will create
  // lives on the same file system as that parent (a mount point on the way would exist).
  for (;;) {
    struct stat st {};
    if (stat(probe.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    fs::path parent = probe.parent_path();
    if (parent == probe || parent.empty()) return -1;
    probe = parent;
  }
  struct statvfs vfs {};
  if (statvfs(probe.c_str(), &vfs) != 0) return -1;
  const unsigned long long blocks = vfs.f_bavail;
  const unsigned long long size = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  if (size != 0 && blocks > kMax / size) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(blocks * size);
}

}  // namespace kestrix
