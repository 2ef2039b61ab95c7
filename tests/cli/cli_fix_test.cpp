// kestrix-cli --fix on files made by ffmpeg and damaged by the test; ffmpeg decodes the result.

#include <gtest/gtest.h>

#include "streaming/media_fixer_io.h"
#include "support/media_samples.h"

namespace kestrix {
namespace {

// Fixture whose tests write damaged media into the sandbox directory and run the built kestrix-cli
// binary on them with --fix.
class CliFixTest : public test::Sandbox {
 protected:
  // Runs kestrix-cli from the build directory with "--fix" followed by args. It returns the exit
  // status that test::RunTool reports and leaves the tool's output in *output for the checks.
  int Fix(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {std::string(KESTRIX_BINARY_DIR) + "/kestrix-cli", "--fix"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunTool(argv, output);
  }
};

TEST_F(CliFixTest, RepairsDamagedFilesIntoPlayableOnes) {
  // RealMedia with garbage in the middle, into the proposed name; ASF cut short, into a name
  // of the user's choice.
  std::string rm = test::OriginalMedia(".rm");
  // Between two packets half-way through: the packet lengths lead there from "DATA".
  std::size_t at = rm.find("DATA") + 18;
  while (at < rm.size() / 2) at += LoadBe16(reinterpret_cast<const uint8_t*>(rm.data()) + at + 2);
  // The loop starts at the first packet after "DATA". Each step adds the 16-bit big-endian value
  // two bytes into the current packet, so it stops on the first packet boundary at or past half
  // the file. The 4000 garbage bytes therefore sit between whole packets rather than inside one.
  rm.insert(at, test::Garbage(4000, 1));
  test::WriteFile(Path("movie.rm"), rm);
  std::string output;
  // With a source only, the repaired file goes to the proposed name movie_fix.rm, which the decode
  // check reads.
  ASSERT_EQ(Fix({Path("movie.rm")}, &output), 0) << output;
  EXPECT_NE(output.find("The RealMedia file was repaired."), std::string::npos) << output;
  std::string errors;
  EXPECT_TRUE(test::DecodesCleanly(Path("movie_fix.rm"), &errors)) << errors;

  const std::string& asf = test::OriginalMedia(".asf");
  // Keeps the first three quarters, so a 1000-byte sample would become 750 bytes, cut off
  // mid-stream.
  test::WriteFile(Path("clip.wmv"), asf.substr(0, asf.size() * 3 / 4));
  // A second argument is the destination, so no proposed clip_fix.wmv is made; the last check
  // confirms that.
  ASSERT_EQ(Fix({Path("clip.wmv"), Path("repaired.wmv")}, &output), 0) << output;
  EXPECT_NE(output.find("The Windows Media file was repaired."), std::string::npos) << output;
  // The search is case-sensitive, so it looks for exactly the spelling "Realmedia".
  EXPECT_EQ(output.find("Realmedia"), std::string::npos) << output;
  EXPECT_TRUE(test::DecodesCleanly(Path("repaired.wmv"), &errors)) << errors;
  EXPECT_FALSE(std::filesystem::exists(Path("clip_fix.wmv")));
}

TEST_F(CliFixTest, RefusalsAndFailures) {
  std::string nine = test::OriginalMedia(".rm");
  std::size_t prop = nine.find("PROP");
  // Writes 9 as a big-endian 16-bit value into the PROP chunk; the table below expects this file
  // to be refused with a damaged media header.
  StoreBe16(reinterpret_cast<uint8_t*>(nine.data()) + prop + 46, 9);
  test::WriteFile(Path("nine.rm"), nine);
  test::WriteFile(Path("movie.mkv"), "x");
  test::WriteFile(Path("text.asf"), "not a media file at all");
  const std::string& asf = test::OriginalMedia(".asf");
  test::WriteFile(Path("clip.asf"), asf);
  // Every error names the program and the file it is about.
  const std::string prefix = "kestrix-cli: ";
  // Each case gives the arguments after --fix, the exit status and text the output must contain.
  // Status 1 covers unreadable, unrepairable or unwritable files. Status 2 covers wrong calls,
  // which include a destination that differs from the source only in letter case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{Path("nine.rm")},
       1,
       prefix + Path("nine.rm").string() + ": The media header of the file is damaged."},
      {{Path("nine.rm"), Path("NINE.RM")},
       2,
       prefix + Path("nine.rm").string() + ": The source and the destination must be different files."},
      {{Path("missing.asf")},
       1,
       prefix + Path("missing.asf").string() + ": Cannot open the media file for reading."},
      {{Path("text.asf")},
       1,
       prefix + Path("text.asf").string() + ": The media header of the file is damaged."},
      {{Path("clip.asf"), Path("no/such/dir/out.asf")},
       1,
       prefix + Path("no/such/dir/out.asf").string() + ": Cannot create the file to save to."},
      {{Path("movie.mkv")},
       2,
       prefix + Path("movie.mkv").string() +
           ": the name must end in .rm, .rmvb, .asf, .wmv or .wma"},
      {{}, 2, "usage: kestrix-cli --fix SOURCE [DEST]"},
  };
  std::string help;
  test::RunTool({std::string(KESTRIX_BINARY_DIR) + "/kestrix-cli", "--help"}, &help);
  // --help must print the --fix usage line; its exit status is not checked.
  EXPECT_NE(help.find("kestrix-cli --fix SOURCE [DEST]"), std::string::npos) << help;
  for (const Case& c : cases) {
    std::string output;
    // EXPECT rather than ASSERT, so every case runs even when an earlier one fails.
    EXPECT_EQ(Fix(c.args, &output), c.status) << output;
    EXPECT_NE(output.find(c.text), std::string::npos) << output;
  }
  // A failed repair leaves no file behind, empty or otherwise.
  for (const char* left : {"nine_fix.rm", "text_fix.asf", "missing_fix.asf"}) {
    // These are the proposed destination names the failing single-argument cases would have used.
    EXPECT_FALSE(std::filesystem::exists(Path(left))) << left;
  }
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    // No entry whose name contains ".fixing-" may remain in the sandbox directory after the failed
    // runs.
    EXPECT_EQ(entry.path().filename().string().find(".fixing-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kestrix
