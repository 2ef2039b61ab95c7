#pragma once

// One run of the built kestrix-cli as a user starts it, its output (standard output and
// standard error together, or apart) going to files.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::test {

// How long a run may take before it counts as hung (milliseconds).
inline constexpr int kCliRunLimitMs = 120000;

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
