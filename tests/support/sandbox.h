#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kestrix::test {

// A temporary folder created for one test and removed afterwards. Tests never touch the
// user's profile: KESTRIX_HOME and XDG_RUNTIME_DIR point into the sandbox while it lives.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// Makes a fresh temporary folder (under $TMPDIR or /tmp) and returns its path.
std::filesystem::path MakeTempDir(const std::string& prefix = "kestrix-test-");

// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The file descriptors this process has open now.
long OpenDescriptorCount();

}  // namespace kestrix::test
