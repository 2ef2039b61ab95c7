/*
 * Loops pwrite, which leaves the descriptor's file offset alone, until every byte lands at the
 * given position, turning a zero-byte write into ENOSPC.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kestrix {

bool WriteAllAt(int fd, const void* data, std::size_t length, int64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kestrix
