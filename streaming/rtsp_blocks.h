#pragma once

// The blocks of an RTSP download. A server delivers by time, not by byte offset, so each
// connection of a task fetches whole blocks of time into slots of a companion file
// (output path + ".tmp"); completed blocks are merged in order into the output file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "net/segment_writer.h"

namespace kestrix {

struct Task;

enum BlockState : uint32_t {
  kBlockComplete = 1,
  kBlockInterrupted = 2,
  kBlockStarted = 3,
};

// The 48-byte record at the start of each slot (little-endian).
struct BlockRecord {
  uint32_t number = 0;
  uint32_t state = kBlockStarted;
  uint32_t length = 0;    // data bytes in the slot
  uint32_t position = 0;  // the slot's file position (low 32 bits)
  int64_t startMs = 0;
  int64_t endMs = 0;
  int64_t lastPacketMs = 0;
};
inline constexpr std::size_t kBlockRecordSize = 48;
std::array<uint8_t, kBlockRecordSize> EncodeBlockRecord(const BlockRecord& record);
// None unless the bytes begin "LWP ".
std::optional<BlockRecord> DecodeBlockRecord(const uint8_t* bytes);

// Position (bytes) <-> time (ms) at an average rate in bits per second.
int64_t PositionToMs(int64_t position, int64_t averageRate);
int64_t MsToPosition(int64_t ms, int64_t averageRate);

// The companion file and the output file of one connection, and the merge of completed
// blocks. Every connection of a task opens its own; merges of one process are serialised.
class BlockFiles {
 public:
  BlockFiles() = default;
  ~BlockFiles();
  BlockFiles(const BlockFiles&) = delete;
  BlockFiles& operator=(const BlockFiles&) = delete;

  // Opens (creating, not truncating) the companion file; false on failure.
  bool Open(const std::string& companionPath, int outputFd, int64_t blockSize);
  void Close();

  int64_t SlotOffset(uint32_t block) const { return static_cast<int64_t>(block) * 2 * blockSize_; }
  // Room for data in one slot.
  int64_t SlotCapacity() const { return 2 * blockSize_ - static_cast<int64_t>(kBlockRecordSize); }

  std::optional<BlockRecord> ReadRecord(uint32_t block) const;
  bool WriteRecord(const BlockRecord& record) const;
  bool ReadData(uint32_t block, int64_t offset, char* out, int64_t n) const;
  // Appends n bytes after the record's data and grows its length; false when they do not fit
  // the slot or the write fails.
  bool AppendData(BlockRecord& record, const char* data, int64_t n) const;

  // Marks the block complete and merges, in order, every complete block the task is waiting
  // for into the output file at its merged length (`contiguousBytes`; the next block in the
  // task's word at offset 8). Returns 0, or the step at which a file error happened (1, 10,
  // 20 ... 80). `lastBlock` is the number of the block that holds the task's end; `merged`
  // tells whether that block is now in the output file.
  int MarkCompleteAndMerge(BlockRecord record, Task& task, uint32_t lastBlock, bool& merged) const;

 private:
  int fd_ = -1;
  int outFd_ = -1;
  int64_t blockSize_ = 0;
};

// Why a flush into a block's slot did not count.
enum class SlotWriteFailure { None, Overflow, Data, Record };

// Where a block download's flushes go: the buffered packets are appended to the current
// block's slot and its record is saved with them. Only when both are on disk does the flush
// count, so the connection's start never names bytes that the record does not hold.
class BlockSlotTarget : public BufferTarget {
 public:
  BlockSlotTarget(const BlockFiles& files, BlockRecord& record) : files_(files), record_(record) {}
  int Write(const char* data, int64_t count) override;
  // Why the last write failed (None after one that succeeded).
  SlotWriteFailure Failure() const { return failure_; }

 private:
  const BlockFiles& files_;
  BlockRecord& record_;
  SlotWriteFailure failure_ = SlotWriteFailure::None;
};

// "merge file error %d"
std::string MergeErrorText(int step);

}  // namespace kestrix
