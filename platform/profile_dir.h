#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrix {

// A directory that was found (and created when missing), or the reason it must not be used.
// `path` is filled in both cases so that a message can name the place; it never ends in "/".
struct DirResult {
  std::filesystem::path path;
  std::string error;  // empty when the directory is ready for use

  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
};

// The folder of every writable file of the program (settings, task database, proxy list,
// registry store): $KESTRIX_HOME when set, else $XDG_DATA_HOME/kestrix, else
// ~/.local/share/kestrix. Created 0700 on first use and checked like EnsurePrivateDirectory.
DirResult ProfileDirectory();
// Only where the profile directory would be, without creating or checking anything.
std::filesystem::path ProfileDirectoryPath();

// The private folder for hand-over files and the instance socket: $XDG_RUNTIME_DIR/kestrix
// when $XDG_RUNTIME_DIR is an existing absolute directory, else /tmp/kestrix-<uid>. Created
// 0700 and checked like EnsurePrivateDirectory.
DirResult RunDirectory();
std::filesystem::path RunDirectoryPath();

// Creates `dir` (and missing parents) with mode 0700 when it does not exist, then checks that
// the last component is a real directory (not a symbolic link) owned by the effective user.
// A directory of ours that others may write into loses the group and other write bits; one
// that is a link or belongs to someone else is refused with a message naming it. `what`
// names the directory in that message ("profile directory", "run directory").
DirResult EnsurePrivateDirectory(const std::filesystem::path& dir, const std::string& what);

// Opens the plain file `name` inside the run directory without following a symbolic link
// (O_NOFOLLOW and O_CLOEXEC are added to `flags`). `name` must be a bare file name. Returns
// the descriptor, or -1 with a message in *error.
int OpenInRunDir(const std::string& name, int flags, mode_t mode = 0600,
                 std::string* error = nullptr);

// The user's home: $HOME when set and absolute, else the password database's entry; empty
// when neither is known.
std::filesystem::path HomeDirectory();

// The user's download folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of user-dirs.dirs in
// $XDG_CONFIG_HOME (or ~/.config) with $HOME expanded, else ~/Downloads. Not created here.
std::filesystem::path DownloadDirectory();

// The read-only resources (language files, the default tree, menu pages):
// $KESTRIX_RESOURCES when set, else the installed share/kestrix when it exists, else the
// resources folder of the source tree.
std::filesystem::path ResourceDirectory();

// The folder that holds the running executable; empty when it cannot be found.
std::filesystem::path ExecutableDirectory();

}  // namespace kestrix
