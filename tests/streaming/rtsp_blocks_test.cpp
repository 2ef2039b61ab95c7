#include "streaming/rtsp_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/task.h"
#include "net/segment_writer.h"
#include "net/transfer_client.h"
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

// Block flushes through the segment writer: a flush counts, and the connection's start moves
// to its live position, only once the slot holds the bytes and the record says so.
class BlockSlotFlushTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    task.segments.SetSlot(0, 100, 300, 100);
    writer.Bind(&task, 0);
    record.number = 1;
  }
  void Buffer(const std::string& bytes, int64_t live) {
    std::memcpy(writer.Fill(), bytes.data(), bytes.size());
    writer.Commit(static_cast<int>(bytes.size()));
    task.segments.SetLive(0, live);
  }

  Task task;
  TransferClient client;
  SegmentWriter writer{client};
  BlockFiles files;
  BlockRecord record;
  BlockSlotTarget target{files, record};
};

TEST_F(BlockSlotFlushTest, StartMovesOnlyOverWhatTheSlotAndItsRecordHold) {
  ASSERT_TRUE(files.Open(Path("out.tmp"), -1, 100));
  writer.SetTarget(&target);
  writer.Begin(100);
  Buffer("abc", 150);
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(task.segments.Start(0), 150);
  EXPECT_EQ(writer.BufferEnd(), 103);
  std::optional<BlockRecord> saved = files.ReadRecord(1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->length, 3u);
  char data[3] = {};
  ASSERT_TRUE(files.ReadData(1, 0, data, 3));
  EXPECT_EQ(std::string(data, 3), "abc");

  // More than the slot holds (152 bytes): nothing of it is written, and neither the record
  // nor the start claim it.
  Buffer(std::string(150, 'x'), 190);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(target.Failure(), SlotWriteFailure::Overflow);
  EXPECT_EQ(task.segments.Start(0), 150);
  EXPECT_EQ(files.ReadRecord(1)->length, 3u);

  // An empty flush still saves the record (the last packet's time a resume starts from).
  client.SetDataCount(0);
  record.lastPacketMs = 777;
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(target.Failure(), SlotWriteFailure::None);
  EXPECT_EQ(files.ReadRecord(1)->lastPacketMs, 777);
  EXPECT_EQ(task.segments.Start(0), 190);
}

TEST_F(BlockSlotFlushTest, AFailedWriteLeavesTheStartWhereItWas) {
  // Every write to this device fails for want of space.
  ASSERT_TRUE(files.Open("/dev/full", -1, 100));
  writer.SetTarget(&target);
  writer.Begin(100);
  Buffer("abc", 150);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(target.Failure(), SlotWriteFailure::Data);
  EXPECT_EQ(writer.WriteError(), ENOSPC);
  EXPECT_EQ(record.length, 0u);
  EXPECT_EQ(task.segments.Start(0), 100);
}

}  // namespace
}  // namespace kestrix
