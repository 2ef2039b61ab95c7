/*
 * Checks WriteFileAtomically and AtomicTempPath in a sandbox folder. The bytes go into a temporary
 * file beside the target, which is then renamed over it, so a reader sees either the whole old
 * file or the whole new one. The tests cover the exact file mode under different umasks and an
 * open reader keeping the old inode. They also cover a stale temporary file or symlink being
 * replaced rather than followed, and failures that report an error and leave no temporary file
 * behind.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public test::Sandbox {
 protected:
  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits, setuid, setgid and sticky included, are kept, so they compare
    // directly with the requested mode.
    return st.st_mode & 07777;
  }
  static ino_t InodeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(AtomicFile, WritesBytesWithTheExactModeAndLeavesNoTemporaryFile) {
  const std::string binary("a\0b\r\nc\xff", 7);
  const struct {
    std::string bytes;
    mode_t mode;
    mode_t umask;
  } cases[] = {
      {"hello", 0600, 022},
      {binary, 0644, 077},  // the umask must not narrow the asked mode
      {"", 0640, 0},        // nor widen it
      {std::string(1 << 20, 'z'), 0600, 022},
  };
  const fs::path file = Path("Option.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // umask is process-wide. It is changed only around the write and restored before any assertion
    // can leave the loop.
    const mode_t old = umask(c.umask);
    std::string error;
    const bool ok = WriteFileAtomically(file, c.bytes, c.mode, &error);
    umask(old);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(test::ReadFile(file), c.bytes);
    EXPECT_EQ(ModeOf(file), c.mode);
    EXPECT_FALSE(fs::exists(AtomicTempPath(file)));
  }
  // The temporary name is the target's name with "_new" appended, in the same folder.
  EXPECT_EQ(AtomicTempPath(file), Path("Option.xml_new"));
}

TEST_F(AtomicFile, ReplacesByRenameSoAnOpenReaderKeepsTheOldContents) {
  const fs::path file = Path("default.tre");
  ASSERT_TRUE(WriteFileAtomically(file, "old contents"));
  const ino_t before = InodeOf(file);
  const int reader = open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(WriteFileAtomically(file, "new"));
  char buffer[64] = {};
  // The reader's descriptor still refers to the replaced inode, so it reads all 12 bytes of the
  // old contents after the rename.
  EXPECT_EQ(read(reader, buffer, sizeof buffer - 1), 12);
  EXPECT_STREQ(buffer, "old contents");
  close(reader);
  EXPECT_NE(InodeOf(file), before);
  EXPECT_EQ(test::ReadFile(file), "new");
}

TEST_F(AtomicFile, StaleTemporaryFileOrLinkIsReplacedNotWrittenThrough) {
  const fs::path file = Path("proxy.dat");
  test::WriteFile(Path("victim"), "keep me");
  // A symlink at the temporary path must not redirect the write: victim keeps its bytes and the
  // target ends up as a regular file.
  fs::create_symlink(Path("victim"), AtomicTempPath(file));
  ASSERT_TRUE(WriteFileAtomically(file, "fresh"));
  EXPECT_EQ(test::ReadFile(Path("victim")), "keep me");
  EXPECT_EQ(test::ReadFile(file), "fresh");
  EXPECT_FALSE(fs::is_symlink(file));

  // A plain leftover at the temporary path is overwritten and then renamed away.
  test::WriteFile(AtomicTempPath(file), "half-written leftover of a crash");
  ASSERT_TRUE(WriteFileAtomically(file, "second"));
  EXPECT_EQ(test::ReadFile(file), "second");
  EXPECT_FALSE(fs::exists(AtomicTempPath(file)));
}

TEST_F(AtomicFile, FailureKeepsTheOldFileAndSaysWhy) {
  std::string error;
  // The folder does not exist.
  EXPECT_FALSE(WriteFileAtomically(Path("missing") / "f", "x", 0600, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // The target is a folder: the rename fails and the temporary file goes away.
  fs::create_directories(Path("folder") / "inside");
  error.clear();
  EXPECT_FALSE(WriteFileAtomically(Path("folder"), "x", 0600, &error));
  EXPECT_FALSE(error.empty());
  // The folder and its contents survive the failed replace.
  EXPECT_TRUE(fs::is_directory(Path("folder") / "inside"));
  EXPECT_FALSE(fs::exists(AtomicTempPath(Path("folder"))));
  // No file name at all.
  EXPECT_FALSE(WriteFileAtomically("", "x"));
}

}  // namespace
}  // namespace kestrix
