/*
 * Checks the front end of the repair: which kind a path's extension selects, what destination name
 * is proposed, when two spellings name one file, that a write failure on /dev/full is not reported
 * as a repair, and that MediaFixer runs one repair at a time on its worker thread through Start,
 * Wait, Running and Progress.
 */
#include "streaming/media_fixer.h"

#include <gtest/gtest.h>

#include "support/media_samples.h"

namespace kestrix {
namespace {

// As the cases show, an extension of up to four characters with its dot gets _fix before it,
// whatever its kind. A longer extension, or none, gets _FIX appended. A dot in a directory name is
// not an extension.
TEST(MediaFixerNames, KindAndProposedDestination) {
  struct Case {
    const char* source;
    FixKind kind;
    const char* proposal;
  } cases[] = {
      {"/m/movie.rm", FixKind::kRealMedia, "/m/movie_fix.rm"},
      {"/m/movie.RMVB", FixKind::kRealMedia, "/m/movie.RMVB_FIX"},  // five with its dot
      {"/m/clip.asf", FixKind::kAsf, "/m/clip_fix.asf"},
      {"/m/clip.Wmv", FixKind::kAsf, "/m/clip_fix.Wmv"},
      {"/m/song.wma", FixKind::kAsf, "/m/song_fix.wma"},
      {"/m/movie.media", FixKind::kNone, "/m/movie.media_FIX"},
      {"/m/movie.mp4", FixKind::kNone, "/m/movie_fix.mp4"},
      {"/m.d/movie", FixKind::kNone, "/m.d/movie_FIX"},
      {"/m/movie.rm.part", FixKind::kNone, "/m/movie.rm.part_FIX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(FixKindOfPath(c.source), c.kind);
    EXPECT_EQ(ProposeFixDestination(c.source), c.proposal);
  }
}

class MediaFixerTest : public test::Sandbox {};

TEST_F(MediaFixerTest, SameFileIsRecognisedWhateverItsSpelling) {
  test::WriteFile(Path("movie.rm"), "x");
  std::filesystem::create_symlink(Path("movie.rm"), Path("link.rm"));
  std::string dir = Dir().string();
  // Letter case, a symlink and a "./" segment all still name the same file, while a different name
  // does not.
  EXPECT_TRUE(SameFixPath(dir + "/movie.rm", dir + "/MOVIE.RM"));
  EXPECT_TRUE(SameFixPath(dir + "/movie.rm", dir + "/link.rm"));
  EXPECT_TRUE(SameFixPath(dir + "/movie.rm", dir + "/./movie.rm"));
  EXPECT_FALSE(SameFixPath(dir + "/movie.rm", dir + "/movie_fix.rm"));
}

TEST_F(MediaFixerTest, FullDiskIsAFailureNotACompletion) {
  for (const char* extension : {".rm", ".asf"}) {
    SCOPED_TRACE(extension);
    std::string source = Path(std::string("source") + extension);
    test::WriteFile(source, test::OriginalMedia(extension));
    FixControl control;
    // /dev/full opens but fails every write, so the outcome must be kWriteFailed and not kFixed.
    FixOutcome outcome = RunMediaFix(FixKindOfPath(source), source, "/dev/full", control);
    EXPECT_EQ(outcome.message, FixMessage::kWriteFailed);
  }
}

TEST_F(MediaFixerTest, WorkerThreadRunsOneRepairAndReportsItsEnd) {
  test::WriteFile(Path("source.rm"), test::OriginalMedia(".rm"));
  MediaFixer fixer;
  // Start refuses kNone and returns false without starting a run.
  EXPECT_FALSE(fixer.Start(FixKind::kNone, Path("source.rm"), Path("fixed.rm")));
  ASSERT_TRUE(fixer.Start(FixKind::kRealMedia, Path("source.rm"), Path("fixed.rm")));
  FixOutcome outcome = fixer.Wait();
  EXPECT_FALSE(fixer.Running());
  EXPECT_EQ(fixer.Progress(), 100);
  EXPECT_EQ(outcome.message, FixMessage::kFixed);
  EXPECT_GT(outcome.packetsWritten, 50);
  // Another run after the first one ended.
  ASSERT_TRUE(fixer.Start(FixKind::kRealMedia, Path("fixed.rm"), Path("again.rm")));
  EXPECT_EQ(fixer.Wait().message, FixMessage::kFixed);
  EXPECT_EQ(test::ReadFile(Path("again.rm")), test::ReadFile(Path("fixed.rm")))
      << "a repaired file is repaired into itself";
}

}  // namespace
}  // namespace kestrix
