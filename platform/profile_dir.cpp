/*
 * Finds and guards the program's directories. The profile and run directories are resolved from
 * environment variables and the password database, then passed through EnsurePrivateDirectory,
 * which creates missing parts as 0700 and refuses a link or another user's directory. OpenInRunDir
 * builds on RunDirectory to open one file there without following links or accepting a stranger's
 * file. The download, resource and executable directories are only located, never created or
 * checked. Tidy gives each returned path an absolute, normalized form.
 */
#include "platform/profile_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace kestrix {

namespace fs = std::filesystem;

namespace {

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Absolute, without "." or ".." parts and without a trailing "/".
fs::path Tidy(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  // When absolute fails the path is normalized as given; "/a/b/../c/" normalizes to "/a/c/", whose
  // empty filename makes this step drop the slash to "/a/c", while "/" stays "/".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Owns one descriptor and closes it when it leaves scope; release hands the descriptor out so the
// destructor no longer closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string UserText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  // getpwuid_r stores the entry's strings in this buffer; when the lookup fails or finds nobody,
  // the text stays "uid N".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

// mkdir -p, every component that has to be made gets 0700. Returns the errno of the last
// component's mkdir (0 when it was made, EEXIST when it was there; "/" is always there).
int MakeDirectories(const fs::path& dir) {
  fs::path partial;
  int last = EEXIST;
  // For "/a/b" the root is skipped and mkdir is called on "/a" and then "/a/b"; an error on an
  // earlier component is overwritten, so only the last component's result is returned.
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    last = mkdir(partial.c_str(), 0700) == 0 ? 0 : errno;
  }
  return last;
}

}  // namespace

DirResult EnsurePrivateDirectory(const fs::path& dir, const std::string& what) {
  DirResult result;
  result.path = Tidy(dir);
  if (result.path.empty()) {
    result.error = "The " + what + " is not known.";
    return result;
  }
  const std::string name = result.path.string();
  const int made = MakeDirectories(result.path);
  // EEXIST counts as success here; whether the existing entry is a usable directory is settled by
  // the open below.
  if (made != 0 && made != EEXIST) {
    result.error = "The " + what + " " + name + " cannot be created: " + ErrnoText(made) + ".";
    return result;
  }
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and the descriptor
  // lets fstat and fchmod act on the very directory opened rather than on a name that could
  // change.
  Fd fd(open(result.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (lstat(result.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      result.error = "The " + what + " " + name +
                     " is a symbolic link; it is not used, to keep others from redirecting "
                     "your files. Remove the link or choose another directory.";
    else if (err == ENOTDIR)
      result.error = "The " + what + " " + name + " is not a directory.";
    else
      result.error = "The " + what + " " + name + " cannot be opened: " + ErrnoText(err) + ".";
    return result;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    result.error = "The " + what + " " + name + " cannot be examined: " + ErrnoText(errno) + ".";
    return result;
  }
  const uid_t me = geteuid();
  if (st.st_uid != me) {
    result.error = "The " + what + " " + name + " belongs to " + UserText(st.st_uid) +
                   ", not to you (" + UserText(me) +
                   "); it is not used. Remove it or choose another directory.";
    return result;
  }
  // A directory we just made gets exactly 0700 whatever the umask; one of ours that others
  // may write into is closed to them (a stranger's file in it is still refused on open).
  mode_t mode = st.st_mode & 07777;
  // An existing 0775 directory becomes 0755 and a 0700 one is left without an fchmod; a freshly
  // made one is always set to 0700, restoring any owner bits the umask removed.
  mode_t wanted = made == 0 ? 0700 : (mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
  if (made == 0 || wanted != mode) {
    if (fchmod(fd.get(), wanted) != 0) {
      result.error = "The " + what + " " + name + " is writable by others and its mode cannot " +
                     "be changed: " + ErrnoText(errno) + ".";
      return result;
    }
  }
  return result;
}

fs::path HomeDirectory() {
  std::string home = EnvText("HOME");
  if (!home.empty() && home[0] == '/') return Tidy(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return Tidy(found->pw_dir);
  return {};
}

fs::path ProfileDirectoryPath() {
  const std::string own = EnvText("KESTRIX_HOME");
  // KESTRIX_HOME is taken even when relative; Tidy then makes it absolute against the current
  // directory.
  if (!own.empty()) return Tidy(own);
  // XDG base directory rules: a relative value is ignored.
  const std::string data = EnvText("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') return Tidy(fs::path(data) / "kestrix");
  const fs::path home = HomeDirectory();
  if (home.empty()) return {};
  return home / ".local" / "share" / "kestrix";
}

DirResult ProfileDirectory() {
  const fs::path path = ProfileDirectoryPath();
  if (path.empty()) {
    DirResult result;
    result.error =
        "The profile directory cannot be found: none of KESTRIX_HOME, XDG_DATA_HOME and HOME "
        "is set, and the user has no home directory.";
    return result;
  }
  return EnsurePrivateDirectory(path, "profile directory");
}

fs::path RunDirectoryPath() {
  const std::string runtime = EnvText("XDG_RUNTIME_DIR");
  struct stat st {};
  // stat follows links, so a runtime directory reached through a link is accepted; the kestrix
  // directory inside it is still checked by EnsurePrivateDirectory.
  if (!runtime.empty() && runtime[0] == '/' && stat(runtime.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    return Tidy(fs::path(runtime) / "kestrix");
  // This fallback lies in the shared /tmp, where the owner and link checks refuse a directory of
  // this name that another user made first.
  return fs::path("/tmp") / ("kestrix-" + std::to_string(geteuid()));
}

DirResult RunDirectory() {
  return EnsurePrivateDirectory(RunDirectoryPath(), "run directory");
}

int OpenInRunDir(const std::string& name, int flags, mode_t mode, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return -1;
  };
  // The name must be a single component: no "/", not "." or "..", and no embedded NUL, which would
  // cut the C string short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail("\"" + name + "\" is not a plain file name.");
  const DirResult run = RunDirectory();
  if (!run) return fail(run.error);
  Fd dir(open(run.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
    return fail("The run directory " + run.path.string() +
                " cannot be opened: " + ErrnoText(errno) + ".");
  const std::string shown = (run.path / name).string();
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared again below.
  Fd file(openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (file.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(shown + " is a symbolic link; it is not opened.");
    return fail(shown + " cannot be opened: " + ErrnoText(err) + ".");
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0)
    return fail(shown + " cannot be examined: " + ErrnoText(errno) + ".");
  // These checks use fstat on the opened descriptor, so they describe exactly the file that is
  // returned; a refused file is closed by Fd on return.
  if (!S_ISREG(st.st_mode)) return fail(shown + " is not a plain file; it is not opened.");
  if (st.st_uid != geteuid())
    return fail(shown + " belongs to " + UserText(st.st_uid) + "; it is not opened.");
  // Only a caller that passed O_NONBLOCK itself keeps it; a failed F_GETFL leaves the flag set.
  if (!(flags & O_NONBLOCK)) {
    const int current = fcntl(file.get(), F_GETFL);
    if (current >= 0) fcntl(file.get(), F_SETFL, current & ~O_NONBLOCK);
  }
  return file.release();
}

namespace {

// "$HOME/x" or an absolute path; anything else is not a valid user directory entry.
fs::path ExpandUserDir(const std::string& value, const fs::path& home) {
  static constexpr std::string_view kHome = "$HOME";
  // "$HOME" matches only as a whole component: with home /home/u, "$HOME/Down" gives /home/u/Down,
  // "$HOMEx" is no match, and an unknown home gives an empty path.
  if (value.compare(0, kHome.size(), kHome) == 0 &&
      (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (home.empty()) return {};
    return Tidy(home.string() + value.substr(kHome.size()));
  }
  if (!value.empty() && value[0] == '/') return Tidy(value);
  return {};
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file (shell syntax: a double-quoted text
// with backslash escapes); empty when the file has none.
std::string DownloadEntry(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::string found;
  static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    if (line.compare(i, kKey.size(), kKey) != 0) continue;
    i += kKey.size();
    std::string value;
    // Blank and comment lines were skipped above; a quoted value takes characters up to the
    // closing quote, a backslash copying the next one, and a line with an unclosed quote is
    // ignored.
    if (i < line.size() && line[i] == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          value += line[++i];
        } else if (line[i] == '"') {
          closed = true;
          break;
        } else {
          value += line[i];
        }
      }
      if (!closed) continue;
    } else {
      // An unquoted value runs to the end of the line, minus trailing blanks and a carriage
      // return.
      value = line.substr(i);
      const size_t end = value.find_last_not_of(" \t\r");
      value = end == std::string::npos ? std::string() : value.substr(0, end + 1);
    }
    found = value;  // the last assignment wins, as in the shell
  }
  return found;
}

}  // namespace

fs::path DownloadDirectory() {
  const fs::path home = HomeDirectory();
  const std::string env = EnvText("XDG_DOWNLOAD_DIR");
  if (!env.empty()) {
    // An expansion that comes out empty, as for a relative value, falls through to the next source
    // instead of failing.
    fs::path p = ExpandUserDir(env, home);
    if (!p.empty()) return p;
  }
  const std::string config = EnvText("XDG_CONFIG_HOME");
  fs::path configDir;
  if (!config.empty() && config[0] == '/')
    configDir = config;
  else if (!home.empty())
    configDir = home / ".config";
  if (!configDir.empty()) {
    const std::string entry = DownloadEntry(configDir / "user-dirs.dirs");
    if (!entry.empty()) {
      fs::path p = ExpandUserDir(entry, home);
      if (!p.empty()) return p;
    }
  }
  if (home.empty()) return {};
  return home / "Downloads";
}

fs::path ResourceDirectory() {
  const std::string env = EnvText("KESTRIX_RESOURCES");
  if (!env.empty()) return Tidy(env);
  std::error_code ec;
#ifdef KESTRIX_INSTALL_RESOURCES
  // The installed folder is used only when it exists; the source-tree folder is returned without a
  // check, and with neither macro defined the result is empty.
  if (fs::is_directory(KESTRIX_INSTALL_RESOURCES, ec)) return Tidy(KESTRIX_INSTALL_RESOURCES);
#endif
#ifdef KESTRIX_SOURCE_RESOURCES
  return Tidy(KESTRIX_SOURCE_RESOURCES);
#else
  return {};
#endif
}

fs::path ExecutableDirectory() {
  std::error_code ec;
  // /proc/self/exe is a link to the running executable, so its target's parent is returned; when
  // the link cannot be read the result is empty.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace kestrix
