#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrix {

// Bytes the current user may still write on the file system that holds `path` (statvfs:
// f_bavail * f_frsize). A folder that does not exist yet is measured at its nearest existing
// parent, so a save folder can be checked before it is created. -1 when nothing can be
// measured (empty path, statvfs failure).
int64_t FreeDiskSpace(const std::filesystem::path& path);

}  // namespace kestrix
