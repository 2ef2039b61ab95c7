/*
 * Runs the built kestrix-cli as a child process with its standard streams bound to files, and
 * checks a downloaded file against its source bytes. A CliProcess spawns in its constructor. Wait
 * polls until the child ends or its limit passes. The destructor kills and reaps a child that Wait
 * never collected, and done_ tells the two paths apart so the child is reaped once. Sha256 and
 * RandomBytes give repeatable content and digests for SameBytes.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/sandbox.h"

extern char** environ;

namespace kestrix::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lower-case hex of the digest, high nibble first, so a byte 0xA5 becomes "a5" and the result is
// 64 characters long.
std::string Sha256(const std::string& bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string RandomBytes(std::size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Each draw of the generator fills up to eight bytes, lowest byte first; with size 10 the second
  // draw supplies only bytes 8 and 9, so the output depends only on seed and size.
  for (std::size_t i = 0; i < size; i += 8) {
    uint64_t word = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

::testing::AssertionResult SameBytes(const fs::path& file, const std::string& source) {
  std::string got = ReadFile(file);
  // Equal digests end the check; otherwise the scan finds the first differing offset, which is the
  // shorter length when one string is a prefix of the other.
  if (Sha256(got) == Sha256(source)) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < source.size() && got[at] == source[at]) ++at;
  return ::testing::AssertionFailure() << file << ": " << got.size() << " bytes, the source "
                                       << source.size() << "; first difference at " << at;
}

CliProcess::CliProcess(const std::vector<std::string>& args, const fs::path& outFile,
                       const fs::path& errFile, const fs::path& inFile)
    : out_(outFile) {
  std::vector<std::string> argv = {std::string(KESTRIX_BINARY_DIR) + "/kestrix-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.empty() ? "/dev/null" : inFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  // A failed spawn leaves pid_ at -1, which Started reports as false.
  if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

CliProcess::~CliProcess() {
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void CliProcess::Signal(int sig) {
  kill(pid_, sig);
}

int CliProcess::Wait(int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    // Polling with WNOHANG every 20 ms lets the time limit be checked; a child past the limit is
    // killed and then reaped with a blocking wait.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (Clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      done_ = true;
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

std::string CliProcess::Output() const {
  return ReadFile(out_);
}

}  // namespace kestrix::test
