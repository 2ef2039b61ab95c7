// Presigned and CDN addresses of a few KiB through kestrix-cli as users run it: taken from the
// command line and from --input, fetched from nginx on 127.0.0.1, stored beside the task
// record (whose layout stays), listed whole, and resumed after the program was killed.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/long_text.h"
#include "core/task_record.h"
#include "support/cli_process.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class CliLongAddressTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    downloads_ = Path("downloads");
    fs::create_directories(downloads_);
    test::NginxOptions options;
    // Request lines of 16 KiB and more; slow enough to be killed part-way.
    options.serverSnippet = "large_client_header_buffers 4 64k; limit_rate 512k;";
    ASSERT_TRUE(web_.Start(options)) << web_.Error();
  }

  // A presigned-style address of exactly `size` bytes for `path` (nginx ignores the query).
  std::string LongAddress(const std::string& path, std::size_t size) const {
    std::string address = web_.Url(path) + "?X-Amz-Credential=AKIA&X-Amz-Signature=";
    address += std::string(size - address.size(), 'f');
    return address;
  }

  std::unique_ptr<test::CliProcess> Launch(const std::vector<std::string>& args) {
    return std::make_unique<test::CliProcess>(args, Path("run-" + std::to_string(++runs_)));
  }

  int Run(const std::vector<std::string>& args, std::string* output = nullptr) {
    auto run = Launch(args);
    EXPECT_TRUE(run->Started());
    const int status = run->Wait();
    if (output) *output = run->Output();
    return status;
  }

  test::NginxServer web_;
  fs::path downloads_;
  int runs_ = 0;
};

TEST_F(CliLongAddressTest, IsFetchedStoredListedAndResumedWhole) {
  const std::string source = test::RandomBytes(6 * 1024 * 1024 + 17, 31);
  test::WriteFile(web_.Root() / "object.bin", source);
  for (std::size_t size : {std::size_t{2048}, kMaxTaskTextBytes}) {
    SCOPED_TRACE(size);
    const std::string address = LongAddress("/object.bin", size);
    const std::vector<std::string> command = {address, "-t:4", "-s:" + downloads_.string()};
    auto first = Launch(command);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(downloads_ / "object.bin.ks!") && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    first->Signal(SIGKILL);
    first->Wait();

    // A new program takes the task from the database, with its whole address.
    std::string output;
    ASSERT_EQ(Run(command, &output), 0) << output;
    EXPECT_TRUE(test::SameBytes(downloads_ / "object.bin", source));
    ASSERT_EQ(Run({"--list", "--json"}, &output), 0);
    // One task for the address, listed whole: the resume found it, never a cut copy.
    const std::string listed = "\"address\": \"" + address + "\"";
    const std::size_t at = output.find(listed);
    EXPECT_NE(at, std::string::npos) << output.substr(0, 600);
    EXPECT_EQ(at, output.rfind(listed));
    fs::remove(downloads_ / "object.bin");
  }
  const fs::path records = Path("home") / "default.kxd";
  EXPECT_EQ(fs::file_size(records) % kTaskRecordSize, 0u);
  EXPECT_EQ(fs::file_size(records), 2 * kTaskRecordSize);
  EXPECT_TRUE(fs::exists(Path("home") / "default.kxd.texts"));
}

TEST_F(CliLongAddressTest, InputLinesUpTo16KiBAreTakenAndLongerOnesRefused) {
  const std::string source = test::RandomBytes(300000, 32);
  test::WriteFile(web_.Root() / "a.bin", source);
  test::WriteFile(web_.Root() / "b.bin", source);
  const std::string a = LongAddress("/a.bin", 3000);
  const std::string b = LongAddress("/b.bin", kMaxTaskTextBytes);
  const std::string tooLong = LongAddress("/c.bin", kMaxTaskTextBytes + 1);
  test::WriteFile(Path("list.txt"), a + "\n" + b + "\n");
  std::string output;
  ASSERT_EQ(Run({"--input", Path("list.txt").string(), "-s:" + downloads_.string()}, &output), 0)
      << output;
  EXPECT_TRUE(test::SameBytes(downloads_ / "a.bin", source));
  EXPECT_TRUE(test::SameBytes(downloads_ / "b.bin", source));

  test::WriteFile(Path("long.txt"), tooLong + "\n");
  EXPECT_NE(Run({"--input", Path("long.txt").string(), "-s:" + downloads_.string()}, &output), 0);
  EXPECT_NE(output.find("This address cannot be downloaded."), std::string::npos) << output.substr(0, 400);
  EXPECT_FALSE(fs::exists(downloads_ / "c.bin"));
}

}  // namespace
}  // namespace kestrix
