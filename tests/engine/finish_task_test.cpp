/*
 * Exercises the step that turns a finished download into its final file on disk and reads playlist
 * files. The name helpers are checked as plain string functions. The file tests run in a
 * `test::Sandbox` scratch directory. There, a data file carrying the `.ks!` mark is renamed to a
 * free name, any existing entry is left alone, and the result reports where the file ended up or
 * why it could not be placed. A table of disk states drives that last rule, and a table of
 * playlist texts drives the address extraction.
 */
#include "engine/finish_task.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The number goes before the last dot only, so "file.tar.gz" keeps ".tar" in its stem. A dotless
// name gets the number at the end, and ".hidden" has an empty stem, so the number leads.
TEST(NumberedName, InsertsBeforeTheLastDot) {
  EXPECT_EQ(NumberedName("file.tar.gz", 0), "file.tar(0).gz");
  EXPECT_EQ(NumberedName("movie.avi", 12), "movie(12).avi");
  EXPECT_EQ(NumberedName("README", 1), "README(1)");
  EXPECT_EQ(NumberedName(".hidden", 2), "(2).hidden");
}

// A trailing slash on the folder is not doubled: both forms give the same path.
TEST(DataFilePath, AppendsTheMark) {
  EXPECT_EQ(DataFilePath("/tmp/x", "a.bin"), "/tmp/x/a.bin.ks!");
  EXPECT_EQ(DataFilePath("/tmp/x/", "a.bin"), "/tmp/x/a.bin.ks!");
}

class RenameDataFileTest : public test::Sandbox {};

// A free name takes the data file by a move, so the marked file no longer exists afterwards.
TEST_F(RenameDataFileTest, TakesTheNameWhenItIsFree) {
  test::WriteFile(Path("a.bin.ks!"), "data");
  const FinishedFile f = RenameDataFile(Dir().string(), "a.bin");
  EXPECT_TRUE(f.renamed);
  EXPECT_EQ(f.fileName, "a.bin");
  EXPECT_EQ(f.path, Path("a.bin").string());
  EXPECT_EQ(test::ReadFile(Path("a.bin")), "data");
  EXPECT_FALSE(fs::exists(Path("a.bin.ks!")));
}

// Numbering starts at 0 and counts up past every taken entry. Here "a.bin", "a(0).bin" and the
// folder "a(1).bin" are taken, so the first free name is "a(2).bin". The older files keep their
// contents.
TEST_F(RenameDataFileTest, NeverReplacesAnExistingFile) {
  test::WriteFile(Path("a.bin.ks!"), "new");
  test::WriteFile(Path("a.bin"), "old");
  test::WriteFile(Path("a(0).bin"), "older");
  fs::create_directory(Path("a(1).bin"));  // a folder of that name counts as taken too
  const FinishedFile f = RenameDataFile(Dir().string(), "a.bin");
  EXPECT_TRUE(f.renamed);
  EXPECT_EQ(f.fileName, "a(2).bin");
  EXPECT_EQ(test::ReadFile(Path("a.bin")), "old");
  EXPECT_EQ(test::ReadFile(Path("a(0).bin")), "older");
  EXPECT_EQ(test::ReadFile(Path("a(2).bin")), "new");
}

// A symlink counts as taken even though its target does not exist. The rename does not write
// through it, so "elsewhere" is never created.
TEST_F(RenameDataFileTest, DanglingLinkAtTheTargetIsNotFollowed) {
  test::WriteFile(Path("a.bin.ks!"), "new");
  fs::create_symlink(Path("elsewhere"), Path("a.bin"));
  const FinishedFile f = RenameDataFile(Dir().string(), "a.bin");
  EXPECT_EQ(f.fileName, "a(0).bin");
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

// With no data file, renamed stays false, and the result still names the plain file and its path
// in the folder.
TEST_F(RenameDataFileTest, MissingDataFileChangesNothing) {
  const FinishedFile f = RenameDataFile(Dir().string(), "none.bin");
  EXPECT_FALSE(f.renamed);
  EXPECT_EQ(f.fileName, "none.bin");
  EXPECT_EQ(f.path, Path("none.bin").string());
}

// What the finish finds on disk, and whether the task's file is then where its record says.
struct PlacementCase {
  // Label of the case; the name generator below turns it into the test name.
  const char* what;
  bool dataFile;           // name.ks! holds the download
  const char* finalBytes;  // name already holds these (null: no such file)
  bool folderGone;         // the folder itself was removed
  int64_t size;            // the size the record gives
  // Expected outcome: placed, and error as an errno value, 0 when placed.
  bool placed;
  int error;
};

class PlacementTest : public test::Sandbox, public ::testing::WithParamInterface<PlacementCase> {};

// The folder is created, filled as the case says, and possibly removed again before the call, so
// "folder removed" sees no directory at all.
TEST_P(PlacementTest, TheFileIsWhereTheRecordSaysOrTheFinishSaysWhyNot) {
  const PlacementCase& c = GetParam();
  const fs::path folder = Path("folder");
  fs::create_directories(folder);
  if (c.dataFile) test::WriteFile(folder / "f.bin.ks!", "12345");
  if (c.finalBytes) test::WriteFile(folder / "f.bin", c.finalBytes);
  if (c.folderGone) fs::remove_all(folder);

  // The third argument is the size from the task's record. It is what lets a plain file left by an
  // earlier rename count as placed.
  const FinishedFile f = RenameDataFile(folder.string(), "f.bin", c.size);
  EXPECT_EQ(f.placed, c.placed);
  EXPECT_EQ(f.error, c.error) << std::strerror(f.error);
  if (c.placed) {
    // When placed, f.path holds the data file's bytes if there was one, otherwise the bytes that
    // were already at the final name.
    EXPECT_EQ(test::ReadFile(f.path), c.dataFile ? "12345" : c.finalBytes);
  } else {
    // When not placed, f.failed names the data file that was looked for.
    EXPECT_EQ(f.failed, (folder / "f.bin.ks!").string());
  }
  // Without a data file nothing moves.
  if (!c.dataFile && c.finalBytes) {
    EXPECT_EQ(test::ReadFile(folder / "f.bin"), c.finalBytes);
  }
}

// "renamed before, record not saved" shows that a plain file of the recorded size, with no data
// file, counts as placed. A file of another size, or a size of -1, is not accepted, and the result
// is ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Finish, PlacementTest,
    ::testing::Values(
        PlacementCase{"data file renamed", true, nullptr, false, 5, true, 0},
        PlacementCase{"data file beside a taken name", true, "other", false, 5, true, 0},
        PlacementCase{"renamed before, record not saved", false, "12345", false, 5, true, 0},
        PlacementCase{"data file removed", false, nullptr, false, 5, false, ENOENT},
        PlacementCase{"data file removed, a file of another size", false, "1234", false, 5, false,
                      ENOENT},
        PlacementCase{"no size to check against", false, "12345", false, -1, false, ENOENT},
        PlacementCase{"folder removed", false, nullptr, true, 5, false, ENOENT}),
    [](const auto& info) {
      // gtest allows only letters, digits and underscores in parameter names, so every other
      // character becomes '_'. For example, "data file renamed" becomes "data_file_renamed".
      std::string name = info.param.what;
      for (char& ch : name) {
        // The cast keeps std::isalnum away from negative char values, which it does not accept.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// True only for a regular file whose size equals the given size and that has no data file beside
// it.
TEST_F(RenameDataFileTest, AFinishedFileInPlaceIsAPlainFileOfTheSizeWithoutADataFile) {
  test::WriteFile(Path("done.bin"), "12345");
  EXPECT_TRUE(FinishedFileInPlace(Dir().string(), "done.bin", 5));
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "done.bin", 6));
  // A size of 0 does not match the 5-byte file, so it is rejected like any other mismatch.
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "done.bin", 0));
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "missing.bin", 5));
  // A data file beside it is the download still going on.
  test::WriteFile(Path("both.bin"), "12345");
  test::WriteFile(Path("both.bin.ks!"), "12345");
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "both.bin", 5));
  // Only a plain file is a download.
  fs::create_directory(Path("dir.bin"));
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "dir.bin", 4096));
  // A symlink to a matching file is still rejected: the link itself is not a plain file.
  fs::create_symlink(Path("done.bin"), Path("link.bin"));
  EXPECT_FALSE(FinishedFileInPlace(Dir().string(), "link.bin", 5));
}

TEST_F(RenameDataFileTest, ModificationTimeIsSetInUtcSeconds) {
  test::WriteFile(Path("t.bin"), "x");
  // The time is in seconds since the Unix epoch, and stat reads the same value back as st_mtime.
  ASSERT_TRUE(SetModificationTime(Path("t.bin").string(), 1234567890));
  struct stat st {};
  ASSERT_EQ(stat(Path("t.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  // A missing path makes the call return false.
  EXPECT_FALSE(SetModificationTime(Path("missing").string(), 1));
}

struct PlaylistCase {
  // The file name handed to PlaylistAddresses. Its extension, not the file on disk, decides
  // whether the text is read as a playlist.
  const char* name;
  const char* text;
  std::vector<std::string> expected;
};

class PlaylistTest : public test::Sandbox, public ::testing::WithParamInterface<PlaylistCase> {};

TEST_P(PlaylistTest, ListsTheAddresses) {
  const PlaylistCase& c = GetParam();
  // The file on disk is always called "file", so only the name argument carries the extension.
  test::WriteFile(Path("file"), c.text);
  EXPECT_EQ(PlaylistAddresses(Path("file").string(), c.name), c.expected) << c.name;
}

// Expected results by case. ASX collects every ref href across entries in document order, and a
// ref without href adds nothing. A non-asx root gives nothing. SMIL keeps only video sources with
// a full scheme address, dropping "v.rm", "://h/odd" and the audio source. Non-XML text, or a
// ".wmv" name, gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, PlaylistTest,
    ::testing::Values(
        PlaylistCase{
            "a.asx",
            "<asx version=\"3.0\"><entry><ref href=\"mms://h/1\"/><ref href=\"mms://h/2\"/>"
            "</entry><title>x</title><entry><ref href=\"http://h/3\"/></entry></asx>",
            {"mms://h/1", "mms://h/2", "http://h/3"}},
        // Players take any letter case; so do we.
        PlaylistCase{
            "B.ASX",
            "<ASX VERSION=\"3.0\">\r\n<Entry>\r\n<Ref HREF=\"mms://h/up\"/>\r\n</Entry>\r\n"
            "</ASX>\r\n",
            {"mms://h/up"}},
        PlaylistCase{"c.asx", "<?xml version=\"1.0\"?><asx><entry><ref/></entry></asx>", {}},
        // The root must be the playlist's.
        PlaylistCase{"d.asx", "<smil><entry><ref href=\"mms://h/x\"/></entry></smil>", {}},
        PlaylistCase{"e.smil",
                     "<smil><head/><body><video src=\"rtsp://h/v\"/><video src=\"v.rm\"/>"
                     "<video src=\"://h/odd\"/><audio src=\"rtsp://h/a\"/></body></smil>",
                     {"rtsp://h/v"}},
        PlaylistCase{"f.asx", "not xml at all", {}},
        PlaylistCase{"g.wmv", "<asx><entry><ref href=\"mms://h/1\"/></entry></asx>", {}}));

TEST(PlaylistAddresses, MissingFileListsNothing) {
  // A file that cannot be opened gives an empty list rather than an error.
  EXPECT_TRUE(PlaylistAddresses("/nonexistent/x.asx", "x.asx").empty());
}

}  // namespace
}  // namespace kestrix
