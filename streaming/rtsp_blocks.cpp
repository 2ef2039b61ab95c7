/*
 * Keeps downloaded blocks in slots of a companion file, each slot being a fixed-size record
 * followed by data, and merges finished blocks in order into the output file. Records are
 * little-endian, begin with "LWP " and carry number, state, length, position and three millisecond
 * times. BlockSlotTarget appends data and then rewrites the record. MarkCompleteAndMerge marks a
 * block complete and, under one process-wide lock, copies each consecutive complete block from the
 * task's next-to-merge block on, advancing the task's contiguous byte count.
 */
#include "streaming/rtsp_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/task.h"
#include "platform/write_all.h"

namespace kestrix {

namespace {

void PutLe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A zero return at end of file fails just like an error, so reading past the end cannot loop.
bool ReadAt(int fd, void* data, int64_t n, int64_t offset) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, static_cast<size_t>(n), offset);
    if (r <= 0) return false;
    p += r;
    n -= r;
    offset += r;
  }
  return true;
}

// Merges of all connections of the process: a block is merged once, by whichever connection
// completes the one the task waits for.
std::mutex& MergeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Bytes 20 to 23 stay zero.
std::array<uint8_t, kBlockRecordSize> EncodeBlockRecord(const BlockRecord& r) {
  std::array<uint8_t, kBlockRecordSize> b{};
  std::memcpy(b.data(), "LWP ", 4);
  PutLe(&b[4], r.number, 4);
  PutLe(&b[8], r.state, 4);
  PutLe(&b[12], r.length, 4);
  PutLe(&b[16], r.position, 4);
  PutLe(&b[24], static_cast<uint64_t>(r.startMs), 8);
  PutLe(&b[32], static_cast<uint64_t>(r.endMs), 8);
  PutLe(&b[40], static_cast<uint64_t>(r.lastPacketMs), 8);
  return b;
}

// Only the marker is checked here; ReadRecord adds the number and length checks.
std::optional<BlockRecord> DecodeBlockRecord(const uint8_t* b) {
  if (std::memcmp(b, "LWP ", 4) != 0) return std::nullopt;
  BlockRecord r;
  r.number = static_cast<uint32_t>(GetLe(&b[4], 4));
  r.state = static_cast<uint32_t>(GetLe(&b[8], 4));
  r.length = static_cast<uint32_t>(GetLe(&b[12], 4));
  r.position = static_cast<uint32_t>(GetLe(&b[16], 4));
  r.startMs = static_cast<int64_t>(GetLe(&b[24], 8));
  r.endMs = static_cast<int64_t>(GetLe(&b[32], 8));
  r.lastPacketMs = static_cast<int64_t>(GetLe(&b[40], 8));
  return r;
}

// Treats averageRate as bits per second, so 125000 bytes at 1000000 give 1000 ms. The 128-bit
// product keeps large positions from overflowing.
int64_t PositionToMs(int64_t position, int64_t averageRate) {
  if (averageRate <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(position) * 8000 / averageRate);
}

int64_t MsToPosition(int64_t ms, int64_t averageRate) {
  return static_cast<int64_t>(static_cast<__int128>(ms) * averageRate / 8000);
}

// step is one of MarkCompleteAndMerge's nonzero results: 1, 10, 20 or 30.
std::string MergeErrorText(int step) {
  return "merge file error " + std::to_string(step);
}

BlockFiles::~BlockFiles() {
  Close();
}

// outputFd is not owned, and Close shuts only the companion file. A non-positive blockSize falls
// back to kInitialBlockSize.
bool BlockFiles::Open(const std::string& companionPath, int outputFd, int64_t blockSize) {
  Close();
  fd_ = ::open(companionPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  outFd_ = outputFd;
  blockSize_ = blockSize > 0 ? blockSize : kInitialBlockSize;
  return fd_ >= 0;
}

void BlockFiles::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<BlockRecord> BlockFiles::ReadRecord(uint32_t block) const {
  uint8_t bytes[kBlockRecordSize];
  if (fd_ < 0 || !ReadAt(fd_, bytes, kBlockRecordSize, SlotOffset(block))) return std::nullopt;
  std::optional<BlockRecord> r = DecodeBlockRecord(bytes);
  // A record whose number differs from its slot, or whose length exceeds the slot's data capacity,
  // counts as absent.
  if (r && (r->number != block || r->length > SlotCapacity())) return std::nullopt;
  return r;
}

bool BlockFiles::WriteRecord(const BlockRecord& record) const {
  const auto bytes = EncodeBlockRecord(record);
  return fd_ >= 0 && WriteAllAt(fd_, bytes.data(), kBlockRecordSize, SlotOffset(record.number));
}

bool BlockFiles::ReadData(uint32_t block, int64_t offset, char* out, int64_t n) const {
  return ReadAt(fd_, out, n, SlotOffset(block) + static_cast<int64_t>(kBlockRecordSize) + offset);
}

// Changes record.length in memory only; the caller stores it with WriteRecord.
bool BlockFiles::AppendData(BlockRecord& record, const char* data, int64_t n) const {
  if (n <= 0) return true;
  if (static_cast<int64_t>(record.length) + n > SlotCapacity()) return false;
  const int64_t at =
      SlotOffset(record.number) + static_cast<int64_t>(kBlockRecordSize) + record.length;
  if (!WriteAllAt(fd_, data, static_cast<std::size_t>(n), at)) return false;
  record.length += static_cast<uint32_t>(n);
  return true;
}

// Returns 0 or an errno value: EFBIG when the slot would overflow, otherwise errno from the
// failing write, or EIO if none was set. Data is written before the record, so a stored length
// never counts bytes that were not written.
int BlockSlotTarget::Write(const char* data, int64_t count) {
  failure_ = SlotWriteFailure::None;
  if (static_cast<int64_t>(record_.length) + count > files_.SlotCapacity()) {
    failure_ = SlotWriteFailure::Overflow;
    return EFBIG;
  }
  errno = 0;
  if (!files_.AppendData(record_, data, count)) {
    failure_ = SlotWriteFailure::Data;
  } else if (!files_.WriteRecord(record_)) {
    failure_ = SlotWriteFailure::Record;
  } else {
    return 0;
  }
  return errno != 0 ? errno : EIO;
}

int BlockFiles::MarkCompleteAndMerge(BlockRecord record, Task& task, uint32_t lastBlock,
                                     bool& merged) const {
  merged = false;
  std::lock_guard lock(MergeLock());
  record.state = kBlockComplete;
  if (!WriteRecord(record)) return 1;
  std::vector<char> buffer(256 * 1024);
  for (uint32_t block = static_cast<uint32_t>(task.reserved8);; ++block) {
    std::optional<BlockRecord> r = ReadRecord(block);
    // Merging stops at the first missing or incomplete block; completing that block later
    // continues from here.
    if (!r) return block == record.number ? 10 : 0;
    if (r->state != kBlockComplete) return 0;
    int64_t out = task.contiguousBytes.load();
    for (int64_t done = 0; done < r->length;) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(buffer.size()), r->length - done);
      if (!ReadData(block, done, buffer.data(), n)) return 20;
      if (!WriteAllAt(outFd_, buffer.data(), static_cast<std::size_t>(n), out)) return 30;
      done += n;
      out += n;
    }
    task.contiguousBytes = out;
    task.reserved8 = static_cast<int32_t>(block + 1);
    // merged is set only once lastBlock itself has been copied.
    if (block >= lastBlock) {
      merged = true;
      return 0;
    }
  }
}

}  // namespace kestrix
