/*
 * Compares FreeDiskSpace with the available-bytes column the df tool reports for the same place,
 * allowing for the drift caused by other writers. For a path that does not exist, the expected
 * figure is that of the nearest existing folder, here the sandbox, /dev/shm or the working
 * directory. Measuring must not create anything, and an empty path yields -1.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// What df reports as available to the user, in bytes; -1 when df cannot tell.
int64_t DfAvailable(const fs::path& path) {
  // -B1 reports bytes, and --output=avail prints only the available column under a header line.
  const std::string command = "df -B1 --output=avail '" + path.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  int64_t value = -1;
  // The last line that parses as a number wins. The header line yields no digits and is skipped.
  while (fgets(line, sizeof line, pipe)) {
    char* end = nullptr;
    const long long parsed = std::strtoll(line, &end, 10);
    if (end != line) value = parsed;
  }
  pclose(pipe);
  return value;
}

// Free space moves while other programs write; agree within 1% or 256 MB.
void ExpectNear(int64_t a, int64_t b) {
  // For 50 GB free, the 1% slack is 500 MB. Below about 25.6 GB free, the 256 MB floor is the
  // larger of the two.
  const int64_t slack = std::max<int64_t>(256ll << 20, std::max(a, b) / 100);
  EXPECT_LE(std::llabs(a - b), slack) << a << " vs " << b;
}

class DiskSpace : public test::Sandbox {};

TEST_F(DiskSpace, MatchesDfForExistingAndMissingFolders) {
  test::WriteFile(Path("plain-file"), "x");
  const struct {
    const char* label;
    fs::path probe;
    fs::path measuredAt;
  } cases[] = {
      {"existing folder", Dir(), Dir()},
      {"missing folder", Path("a") / "b" / "c", Dir()},
      {"under a file", Path("plain-file") / "sub", Dir()},
      {"other file system, missing", "/dev/shm/kestrix-no-such/x", "/dev/shm"},
      {"root", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases whose measuring point is absent on this system, such as a missing /dev/shm, are
    // skipped rather than failed.
    if (!fs::exists(c.measuredAt)) continue;
    const int64_t expected = DfAvailable(c.measuredAt);
    ASSERT_GE(expected, 0) << "df cannot measure " << c.measuredAt;
    const int64_t got = FreeDiskSpace(c.probe);
    ASSERT_GE(got, 0);
    ExpectNear(got, expected);
  }
  EXPECT_FALSE(fs::exists(Path("a"))) << "measuring must not create the folder";
}

TEST_F(DiskSpace, RelativeMissingFolderIsMeasuredFromTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // The working directory is process-wide. It is restored before the assertions, so a failure
  // cannot leave it changed for later tests.
  fs::current_path(Dir());
  const int64_t got = FreeDiskSpace("no-such-folder/deeper");
  fs::current_path(old);
  ASSERT_GE(got, 0);
  ExpectNear(got, DfAvailable(Dir()));
}

TEST_F(DiskSpace, EmptyPathIsAFailure) {
  EXPECT_EQ(FreeDiskSpace(""), -1);
}

}  // namespace
}  // namespace kestrix
