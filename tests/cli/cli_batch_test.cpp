// The batch switches of kestrix-cli: the series they make and what they refuse.

#include "cli/cli_batch.h"

#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

// One row of the series table: a label printed with any failure, the arguments passed to
// MakeCliBatch, and the addresses expected back.
struct BatchArgsCase {
  const char* name;
  CliBatchArguments args;
  std::vector<std::string> urls;  // empty: refused
};

TEST(CliBatch, Series) {
  const BatchArgsCase cases[] = {
      {"numbers, width 2 by default",
       {"ftp://h/file(*).zip", "9", "11", std::nullopt},
       {"ftp://h/file09.zip", "ftp://h/file10.zip", "ftp://h/file11.zip"}},
      {"width 1 pads but never cuts",
       {"http://h/(*).jpg", "8", "10", "1"},
       {"http://h/8.jpg", "http://h/9.jpg", "http://h/10.jpg"}},
      {"letters from the lower",
       {"http://h/p(*).rar", "z", "x", std::nullopt},
       {"http://h/px.rar", "http://h/py.rar", "http://h/pz.rar"}},
      {"width 4", {"http://h/(*)", "0", "1", "4"}, {"http://h/0000", "http://h/0001"}},
      {"https",
       {"https://h/(*).iso", "1", "2", std::nullopt},
       {"https://h/01.iso", "https://h/02.iso"}},
      {"no placeholder", {"http://h/file.zip", "1", "2", std::nullopt}, {}},
      {"unknown scheme", {"gopher://h/(*)", "1", "2", std::nullopt}, {}},
      {"number beyond 9999", {"http://h/(*)", "1", "10000", std::nullopt}, {}},
      {"letter and number", {"http://h/(*)", "a", "5", std::nullopt}, {}},
      {"word instead of a letter", {"http://h/(*)", "ab", "c", std::nullopt}, {}},
      {"width with letters", {"http://h/(*)", "a", "c", "2"}, {}},
      {"width 0", {"http://h/(*)", "1", "2", "0"}, {}},
      {"width 21", {"http://h/(*)", "1", "2", "21"}, {}},
      {"missing --to", {"http://h/(*)", "1", "", std::nullopt}, {}},
  };
  for (const BatchArgsCase& c : cases) {
    const CliBatchResult r = MakeCliBatch(c.args);
    // A case should succeed exactly when its expected list is non-empty. The error text is printed
    // to explain any mismatch.
    EXPECT_EQ(r.ok(), !c.urls.empty()) << c.name << ": " << r.error;
    // Addresses are compared only for accepted cases, so a refused result's batch is never
    // inspected.
    if (r.ok()) {
      EXPECT_EQ(BatchUrls(r.batch), c.urls) << c.name;
    }
  }
}

TEST(CliBatch, ARefusedPatternSaysSoInTheDialogsWords) {
  const CliBatchResult r = MakeCliBatch({"http://h/file.zip", "1", "2", std::nullopt});
  // The refusal must carry this exact wording, whatever else the error says.
  EXPECT_NE(r.error.find("下载地址错误!"), std::string::npos) << r.error;
}

TEST(CliBatch, CommandLine) {
  using Args = std::vector<std::string>;
  // "-t:3" rides along with the batch. Parsing should give three addresses (9, 10, 11), set
  // connections to 3 and leave the plain address list empty.
  const Args good = {"--batch", "ftp://h/f(*).zip", "--from", "9", "--to", "11", "-t:3"};
  CliParseResult r = ParseCliArguments(good);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(r.options.batch.has_value());
  EXPECT_EQ(BatchUrls(*r.options.batch).size(), 3u);
  EXPECT_EQ(r.options.connections, 3);
  EXPECT_TRUE(r.options.addresses.empty());

  // Each vector lacks the pattern or --to, leaves --to without a value, or pairs --batch with a
  // switch it refuses: one -n name for several files, or --list.
  const Args refused[] = {
      {"--from", "1", "--to", "2"},                                    // no pattern
      {"--batch", "ftp://h/(*)", "--from", "1"},                       // no --to
      {"--batch", "ftp://h/(*)", "--from", "1", "--to"},               // value missing
      {"--batch", "ftp://h/(*)", "--from", "1", "--to", "2", "-n:x"},  // one name, many files
      {"--batch", "ftp://h/(*)", "--from", "1", "--to", "2", "--list"},
  };
  for (const Args& args : refused) {
    // PrintToString puts the refused argument vector in the failure message.
    EXPECT_FALSE(ParseCliArguments(args).ok()) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace kestrix
