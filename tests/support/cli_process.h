#pragma once

// kestrix-cli as a test runs it: the real program of the build, its output in files, and the
// checks that a download holds exactly the bytes of its source.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::test {

inline constexpr int kCliRunLimitMs = 120000;

std::string Sha256(const std::string& bytes);
// `size` bytes from a generator seeded with `seed`: the same for the same seed.
std::string RandomBytes(std::size_t size, uint64_t seed);
// The file holds exactly `source`: equal SHA-256 digests; otherwise where they part.
::testing::AssertionResult SameBytes(const std::filesystem::path& file, const std::string& source);

// One run of the program, its output (stdout and stderr together) going to a file.
class CliProcess {
 public:
  // `errFile` empty: standard error goes with standard output; `inFile` empty: /dev/null.
  CliProcess(const std::vector<std::string>& args, const std::filesystem::path& outFile,
             const std::filesystem::path& errFile = {}, const std::filesystem::path& inFile = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig);
  // The exit status, -(signal) when a signal ended it, or -1000 when it did not end in time
  // (it is killed then).
  int Wait(int limitMs = kCliRunLimitMs);
  std::string Output() const;

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool done_ = false;
};

}  // namespace kestrix::test
