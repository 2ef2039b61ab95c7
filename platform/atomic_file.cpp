#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrix {

namespace fs = std::filesystem;

fs::path AtomicTempPath(const fs::path& path) {
  return fs::path(path.native() + "_new");
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode,
                         std::string* error) {
  const fs::path temp = AtomicTempPath(path);
  auto fail = [&](const char* step, int err) {
    if (error) *error = std::string(step) + " " + temp.string() + ": " + std::strerror(err);
    unlink(temp.c_str());
    return false;
  };
  if (path.empty() || !path.has_filename()) {
    if (error) *error = "no file name to write";
    return false;
  }
  // A "_new" left by a crash (or planted as a link) is removed, never written through.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", errno);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (error) *error = "cannot create " + temp.string() + ": " + std::strerror(err);
    return false;
  }
  // The umask must not loosen or narrow what the caller asked for.
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return fail("cannot write", err);
  }
  if (close(fd) != 0) return fail("cannot write", errno);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (error)
      *error =
          "cannot rename " + temp.string() + " to " + path.string() + ": " + std::strerror(err);
    unlink(temp.c_str());
    return false;
  }
  // The new name is durable only once the folder itself is on disk.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace kestrix
