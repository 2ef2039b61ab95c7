#include "streaming/rtsp_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/task.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

TEST(BlockRecord, FortyEightLittleEndianBytes) {
  BlockRecord r{7, kBlockInterrupted, 1000, 0x01020304, 5000, 10000, 0x0102030405060708LL};
  const auto bytes = EncodeBlockRecord(r);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "LWP ");
  EXPECT_EQ(bytes[4], 7);
  EXPECT_EQ(bytes[8], 2);
  EXPECT_EQ(bytes[16], 0x04);
  EXPECT_EQ(bytes[47], 0x01);
  const auto back = DecodeBlockRecord(bytes.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lastPacketMs, r.lastPacketMs);
  EXPECT_EQ(back->endMs, 10000);
  auto other = bytes;
  other[0] = 'X';
  EXPECT_FALSE(DecodeBlockRecord(other.data()));
}

TEST(BlockRecord, TimeAndPositionByTheAverageRate) {
  EXPECT_EQ(PositionToMs(132176, 264000), 4005);
  EXPECT_EQ(MsToPosition(4005, 264000), 132165);
  EXPECT_EQ(PositionToMs(1000, 0), 0);
  // A live Windows Media stream counts 8000 bits per second: a byte per millisecond.
  EXPECT_EQ(PositionToMs(90000, 8000), 90000);
}

class BlockMergeTest : public test::Sandbox {};

TEST_F(BlockMergeTest, CompletedBlocksMergeInOrderWhateverOrderTheyComplete) {
  const int out = ::open(Path("out").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::pwrite(out, "HEAD", 4, 0), 4);
  Task task;
  task.contiguousBytes = 4;
  task.totalSize = 300;
  BlockFiles files;
  ASSERT_TRUE(files.Open(Path("out.tmp"), out, 100));
  EXPECT_EQ(files.SlotCapacity(), 200 - 48);

  auto block = [&](uint32_t n, const std::string& data) {
    BlockRecord r;
    r.number = n;
    EXPECT_TRUE(files.AppendData(r, data.data(), static_cast<int64_t>(data.size())));
    EXPECT_TRUE(files.WriteRecord(r));
    return r;
  };
  const BlockRecord b2 = block(2, "cc");
  const BlockRecord b0 = block(0, "aaa");
  const BlockRecord b1 = block(1, "b");
  bool merged = false;
  EXPECT_EQ(files.MarkCompleteAndMerge(b2, task, 2, merged), 0);
  EXPECT_FALSE(merged);
  EXPECT_EQ(task.contiguousBytes.load(), 4);
  EXPECT_EQ(files.MarkCompleteAndMerge(b0, task, 2, merged), 0);
  EXPECT_FALSE(merged);
  EXPECT_EQ(task.reserved8, 1);
  EXPECT_EQ(files.MarkCompleteAndMerge(b1, task, 2, merged), 0);
  EXPECT_TRUE(merged);
  EXPECT_EQ(task.reserved8, 3);
  EXPECT_EQ(task.contiguousBytes.load(), 10);
  char text[16] = {};
  ASSERT_EQ(::pread(out, text, 10, 0), 10);
  EXPECT_EQ(std::string(text, 10), "HEADaaabcc");
  // A slot holds twice the block size, its record included; more does not fit.
  BlockRecord full;
  full.number = 3;
  const std::string big(153, 'x');
  EXPECT_FALSE(files.AppendData(full, big.data(), 153));
  EXPECT_TRUE(files.AppendData(full, big.data(), 152));
  ::close(out);
  EXPECT_EQ(MergeErrorText(20), "merge file error 20");
}

}  // namespace
}  // namespace kestrix
