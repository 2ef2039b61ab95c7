/*
 * Tests how the profile, run, download, resource, executable and home directories are found from
 * the environment and made on disk. Each case sets HOME, XDG_* or KESTRIX_* through ScopedEnv,
 * which puts the old value back at scope end. Where a directory is also created, the test checks
 * the path alone before calling the function that makes it. The creating calls must give mode 0700
 * under any umask. They must refuse symbolic links, plain files and directories of another user,
 * and give the reason in the error text. OpenInRunDir applies the same refusals to single files
 * inside the run directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile_dir.h"
#include "platform_env.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Uses lstat so that a symbolic link reports its own mode, not its target's. The mask 07777 keeps
// the permission, setuid, setgid and sticky bits and drops the file-type bits, so a 0700 directory
// compares equal to 0700u.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PlatformDirectories : public test::Sandbox {
 protected:
  // A directory that exists and belongs to another user. As root one is made in the sandbox
  // and handed to "nobody" (65534); otherwise the root directory serves when it is not ours.
  fs::path ForeignDirectory(const std::string& name) {
    if (geteuid() == 0) {
      const fs::path dir = Path(name);
      fs::create_directories(dir);
      chmod(dir.c_str(), 0700);
      // If chown fails, the empty path makes the caller skip the test.
      if (chown(dir.c_str(), 65534, 65534) == 0) return dir;
      return {};
    }
    struct stat st {};
    // Only a root directory whose owner differs from the effective uid will do. When running as
    // its owner, the empty result leads to a skip.
    if (stat("/", &st) == 0 && st.st_uid != geteuid()) return "/";
    return {};
  }
};

struct ProfileCase {
  const char* label;
  std::optional<std::string> kestrixHome;  // relative to the sandbox
  std::optional<std::string> dataHome;     // relative to the sandbox unless it starts with '!'
  std::string expected;                    // relative to the sandbox
};

TEST_F(PlatformDirectories, ProfileDirectoryFollowsTheEnvironmentInOrder) {
  // The rows follow the lookup order. KESTRIX_HOME comes first, with a trailing slash dropped and
  // an empty value counted as unset. Next is an absolute XDG_DATA_HOME with /kestrix appended,
  // then HOME/.local/share/kestrix.
  const ProfileCase cases[] = {
      {"own home wins", "own", "data", "own"},
      {"own home with a trailing slash", "own/", "data", "own"},
      {"empty own home is unset", "", "data", "data/kestrix"},
      {"data home", std::nullopt, "data", "data/kestrix"},
      {"relative data home is ignored", std::nullopt, "!relative/data", "h/.local/share/kestrix"},
      {"home only", std::nullopt, std::nullopt, "h/.local/share/kestrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the three roots makes each row start with nothing on disk, which the fs::exists
    // check below relies on.
    fs::remove_all(Path("own"));
    fs::remove_all(Path("data"));
    fs::remove_all(Path("h"));
    // Maps a case value into the sandbox: nullopt stays unset, an empty string stays empty, and a
    // leading '!' is stripped with the rest used as given. Anything else is joined onto Dir(). For
    // example "data" becomes <sandbox>/data, while "!relative/data" becomes the relative
    // "relative/data".
    auto inSandbox = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v) return v;
      if (v->empty()) return std::string();
      if ((*v)[0] == '!') return v->substr(1);
      return (Dir() / *v).string();
    };
    ScopedEnv own("KESTRIX_HOME", inSandbox(c.kestrixHome));
    ScopedEnv data("XDG_DATA_HOME", inSandbox(c.dataHome));
    ScopedEnv home("HOME", (Dir() / "h").string());
    const fs::path expected = Dir() / c.expected;
    EXPECT_EQ(ProfileDirectoryPath(), expected);
    EXPECT_FALSE(fs::exists(expected)) << "the path alone must not create anything";
    const DirResult result = ProfileDirectory();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.path, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(ModeOf(expected), 0700u);
    // Parents made on the way are private as well (the base directory rule for XDG dirs).
    if (!c.kestrixHome || c.kestrixHome->empty()) {
      EXPECT_EQ(ModeOf(expected.parent_path()), 0700u);
    }
    // A second call finds the directory it made.
    EXPECT_TRUE(ProfileDirectory().ok());
  }
}

TEST_F(PlatformDirectories, NewDirectoryIsExactly0700WhateverTheUmask) {
  // The masks are none, the common 0022, and 0277, which also takes away the owner's write and
  // execute bits. Exactly 0700 under all three shows the umask has no effect on the result.
  // std::to_string prints the mask in decimal, so 0022 gives profile-18; the name only has to
  // differ per mask.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const fs::path dir = Path("profile-" + std::to_string(mask));
    ScopedEnv own("KESTRIX_HOME", dir.string());
    const mode_t old = umask(mask);
    const DirResult result = ProfileDirectory();
    // The umask is restored before any assertion can end the test early with the test mask still
    // set.
    umask(old);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(ModeOf(dir), 0700u);
  }
}

TEST_F(PlatformDirectories, OwnDirectoryWritableByOthersIsClosedToThem) {
  const fs::path dir = Path("loose");
  fs::create_directories(dir);
  chmod(dir.c_str(), 0777);
  ScopedEnv own("KESTRIX_HOME", dir.string());
  const DirResult result = ProfileDirectory();
  ASSERT_TRUE(result.ok()) << result.error;
  // An existing directory of ours is not reset to 0700. Only the group and other write bits are
  // removed, so 0777 becomes 0755.
  EXPECT_EQ(ModeOf(dir), 0755u);
}

TEST_F(PlatformDirectories, SymbolicLinkIsRefused) {
  const fs::path real = Path("real");
  fs::create_directories(real);
  chmod(real.c_str(), 0700);
  // The target is a valid private directory, so the refusal can only come from the link named in
  // KESTRIX_HOME.
  fs::create_directory_symlink(real, Path("link"));
  {
    ScopedEnv own("KESTRIX_HOME", Path("link").string());
    const DirResult result = ProfileDirectory();
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find(Path("link").string()), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("symbolic link"), std::string::npos) << result.error;
  }
  {
    // The kestrix entry under the run root is made a link to the same private directory. Both
    // RunDirectory and OpenInRunDir must refuse it.
    fs::create_directory_symlink(real, Path("run") / "kestrix");
    const DirResult result = RunDirectory();
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find("run directory"), std::string::npos) << result.error;
    std::string error;
    EXPECT_EQ(OpenInRunDir("TEMPURL.TXT", O_WRONLY | O_CREAT | O_TRUNC, 0600, &error), -1);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_empty(real)) << "nothing may be written through the link";
}

TEST_F(PlatformDirectories, DirectoryOfAnotherUserIsRefused) {
  const fs::path foreign = ForeignDirectory("foreign");
  if (foreign.empty()) GTEST_SKIP() << "not root, and no directory of another user to try";
  ScopedEnv own("KESTRIX_HOME", foreign.string());
  const DirResult result = ProfileDirectory();
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("belongs to"), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(foreign.string()), std::string::npos) << result.error;
  // Only as root did the test make the directory itself, so only then are its mode and emptiness
  // checked; the root-directory fallback is not inspected.
  if (geteuid() == 0) {
    EXPECT_EQ(ModeOf(foreign), 0700u) << "a stranger's directory is left as it was";
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

TEST_F(PlatformDirectories, RunDirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const fs::path foreign = Path("run") / "kestrix";
  fs::create_directories(foreign);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const DirResult result = RunDirectory();
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("belongs to"), std::string::npos) << result.error;
  // Opening inside a refused run directory fails too and creates nothing there.
  EXPECT_EQ(OpenInRunDir("TEMPURL.TXT", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST_F(PlatformDirectories, ProfilePathThatIsAFileIsRefused) {
  test::WriteFile(Path("file"), "x");
  ScopedEnv own("KESTRIX_HOME", Path("file").string());
  const DirResult result = ProfileDirectory();
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("not a directory"), std::string::npos) << result.error;
}

TEST_F(PlatformDirectories, RunDirectoryPathFallsBackToTmpPerUser) {
  // An XDG_RUNTIME_DIR that is unset, empty, relative or names a missing directory is passed over
  // for /tmp/kestrix-<euid>, for example /tmp/kestrix-1000 for uid 1000. Only an existing absolute
  // directory is used, with kestrix appended.
  const fs::path fallback = "/tmp/kestrix-" + std::to_string(geteuid());
  const struct {
    const char* label;
    std::optional<std::string> runtime;
    fs::path expected;
  } cases[] = {
      {"runtime dir", (Dir() / "run").string(), Dir() / "run" / "kestrix"},
      {"unset", std::nullopt, fallback},
      {"empty", "", fallback},
      {"relative", "run", fallback},
      {"missing", (Dir() / "no-such").string(), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(RunDirectoryPath(), c.expected);
  }
  // After the loop the variables are back to the fixture's values, under which the run directory
  // is Dir()/run/kestrix; RunDirectory creates it there as 0700.
  const DirResult run = RunDirectory();
  ASSERT_TRUE(run.ok()) << run.error;
  EXPECT_EQ(run.path, Dir() / "run" / "kestrix");
  EXPECT_EQ(ModeOf(run.path), 0700u);
}

TEST_F(PlatformDirectories, OpenInRunDirMakesPrivateFilesAndFollowsNoLink) {
  // O_CREAT with mode 0600 must give exactly 0600 on disk.
  int fd = OpenInRunDir("TEMPURL.TXT", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // The descriptor comes back blocking and close-on-exec, so it does not pass into programs
  // started by this process.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  const fs::path file = Dir() / "run" / "kestrix" / "TEMPURL.TXT";
  EXPECT_EQ(test::ReadFile(file), "abc");
  EXPECT_EQ(ModeOf(file), 0600u);

  // A link planted in place of the hand-over file is not written through.
  test::WriteFile(Path("victim"), "keep");
  fs::remove(file);
  // The hand-over file is replaced by a link to a file outside the run directory.
  fs::create_symlink(Path("victim"), file);
  std::string error;
  EXPECT_EQ(OpenInRunDir("TEMPURL.TXT", O_WRONLY | O_CREAT | O_TRUNC, 0600, &error), -1);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(test::ReadFile(Path("victim")), "keep");

  // A FIFO would block a reader forever; it is refused at once.
  ASSERT_EQ(mkfifo((Dir() / "run" / "kestrix" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenInRunDir("fifo", O_RDONLY, 0, &error), -1);
  EXPECT_NE(error.find("not a plain file"), std::string::npos) << error;

  // Only a single plain path component is accepted. Empty names, dot entries, names with a slash
  // and absolute paths are all rejected before any open, so none of them can reach outside the run
  // directory.
  for (const char* bad : {"", ".", "..", "../victim", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(OpenInRunDir(bad, O_RDONLY, 0, &error), -1);
    EXPECT_NE(error.find("not a plain file name"), std::string::npos) << error;
  }
}

TEST_F(PlatformDirectories, OpenInRunDirRefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  // The run directory is made first so that the planted file has somewhere to go.
  ASSERT_TRUE(RunDirectory().ok());
  const fs::path file = Dir() / "run" / "kestrix" / "TEMPURL.TXT";
  test::WriteFile(file, "planted");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  std::string error;
  // Even a read-only open is refused when the file belongs to another user.
  EXPECT_EQ(OpenInRunDir("TEMPURL.TXT", O_RDONLY, 0, &error), -1);
  EXPECT_NE(error.find("belongs to"), std::string::npos) << error;
}

TEST_F(PlatformDirectories, DownloadDirectoryFromEnvironmentOrUserDirs) {
  const fs::path home = Path("h");
  // XDG_DOWNLOAD_DIR in the environment wins over user-dirs.dirs, and $HOME in either is replaced
  // by HOME. In the file, the last valid line counts, leading blanks are allowed and \" is an
  // escaped quote. A value that is commented out, relative, unterminated or begins with $HOMEX
  // instead of $HOME/ is skipped. With no valid value the result is HOME/Downloads.
  const struct {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> userDirs;  // contents of user-dirs.dirs; nullopt: no file
    fs::path expected;
  } cases[] = {
      {"environment", (Dir() / "env-dl").string(), "XDG_DOWNLOAD_DIR=\"$HOME/file\"\n",
       Dir() / "env-dl"},
      {"environment with $HOME", "$HOME/Env", std::nullopt, home / "Env"},
      {"no file", std::nullopt, std::nullopt, home / "Downloads"},
      {"file with $HOME", std::nullopt,
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home / "Téléchargements"},
      {"file absolute, indented", std::nullopt, "  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"escaped quote", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
      {"commented out", std::nullopt, "#XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", home / "Downloads"},
      {"relative is invalid", std::nullopt, "XDG_DOWNLOAD_DIR=\"dl\"\n", home / "Downloads"},
      {"$HOMEX is not $HOME", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", home / "Downloads"},
      {"unterminated quote", std::nullopt, "XDG_DOWNLOAD_DIR=\"/srv/dl\n", home / "Downloads"},
      {"last one wins", std::nullopt, "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The config directory is made afresh for each row so that an earlier row's file cannot be
    // read.
    fs::remove_all(Path("config"));
    fs::create_directories(Path("config"));
    if (c.userDirs) test::WriteFile(Path("config") / "user-dirs.dirs", *c.userDirs);
    ScopedEnv h("HOME", home.string());
    ScopedEnv config("XDG_CONFIG_HOME", Path("config").string());
    ScopedEnv env("XDG_DOWNLOAD_DIR", c.env);
    EXPECT_EQ(DownloadDirectory(), c.expected);
  }
  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  fs::create_directories(home / ".config");
  test::WriteFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Mine\"\n");
  ScopedEnv h("HOME", home.string());
  // With XDG_CONFIG_HOME unset, the lookup goes to HOME/.config.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv env("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(DownloadDirectory(), home / "Mine");
}

TEST_F(PlatformDirectories, ResourceDirectoryPrefersTheEnvironmentThenTheInstall) {
  {
    // KESTRIX_RESOURCES is returned as given, without any check that it exists.
    ScopedEnv env("KESTRIX_RESOURCES", Path("res").string());
    EXPECT_EQ(ResourceDirectory(), Path("res"));
  }
  ScopedEnv env("KESTRIX_RESOURCES", std::nullopt);
  const fs::path found = ResourceDirectory();
  // lexically_normal folds the two ".." steps so that the comparison is by plain path text, for
  // example X/y/z/../../resources becomes X/resources.
  const fs::path sourceTree =
      (fs::path(KESTRIX_TEST_FIXTURES) / ".." / ".." / "resources").lexically_normal();
  // Either an installed copy (which must then exist) or the build tree's own resources.
  if (found != sourceTree) {
    EXPECT_EQ(found.filename(), "kestrix");
    EXPECT_EQ(found.parent_path().filename(), "share");
    EXPECT_TRUE(fs::is_directory(found));
  }
}

TEST_F(PlatformDirectories, ExecutableDirectoryHoldsTheRunningProgram) {
  const fs::path dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  // The check expects the test binary, platform_test, to sit in the directory found.
  EXPECT_TRUE(fs::exists(dir / "platform_test"));
  EXPECT_TRUE(dir.is_absolute());
}

TEST_F(PlatformDirectories, HomeDirectoryFallsBackToThePasswordDatabase) {
  {
    // A trailing slash in HOME is dropped, so h/ gives h.
    ScopedEnv h("HOME", Path("h").string() + "/");
    EXPECT_EQ(HomeDirectory(), Path("h"));
  }
  ScopedEnv h("HOME", std::nullopt);
  const fs::path fromPasswd = HomeDirectory();
  // With HOME unset, the password database answers, which can give nothing or an absolute path.
  EXPECT_TRUE(fromPasswd.empty() || fromPasswd.is_absolute());
  // A relative HOME is treated like an unset one, so the result matches the password database's
  // answer.
  ScopedEnv relative("HOME", "not/absolute");
  EXPECT_EQ(HomeDirectory(), fromPasswd);
}

}  // namespace
}  // namespace kestrix
