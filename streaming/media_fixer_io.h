#pragma once

// Files and byte orders of the media file fixer: a source read at any offset through a window
// (so that the search for the next packet does not cost a system call per byte), a destination
// appended to in large pieces and patched at the front, and the explicit big-endian (RealMedia)
// and little-endian (ASF) loads and stores of their layouts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "streaming/media_fixer.h"

namespace kestrix {

inline uint16_t LoadBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint64_t LoadLeN(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}
inline void StoreLeN(uint8_t* p, uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A file opened for reading; reads at any offset come from a window of the file kept in memory.
class FixSource {
 public:
  FixSource() = default;
  FixSource(const FixSource&) = delete;
  FixSource& operator=(const FixSource&) = delete;
  ~FixSource();

  bool Open(const std::string& path);
  int64_t Size() const { return size_; }
  // Copies up to out.size() bytes from `offset`; returns how many (fewer only at the end).
  std::size_t Read(int64_t offset, std::span<uint8_t> out);

 private:
  bool Fill(int64_t offset);

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t windowStart_ = 0;
  std::vector<uint8_t> window_;
};

// A file created (or emptied) for writing; appends are buffered, WriteAt patches what was written.
class FixDestination {
 public:
  FixDestination() = default;
  FixDestination(const FixDestination&) = delete;
  FixDestination& operator=(const FixDestination&) = delete;
  ~FixDestination();

  bool Create(const std::string& path);
  int64_t Position() const { return position_; }
  bool Append(std::span<const uint8_t> bytes);
  bool WriteAt(int64_t offset, std::span<const uint8_t> bytes);
  // Writes what is buffered and closes; false when any write failed.
  bool Close();

 private:
  bool FlushBuffer();

  int fd_ = -1;
  int64_t position_ = 0;
  bool failed_ = false;
  std::vector<uint8_t> buffer_;
};

// The end of every repair: closes the destination, sets the progress to 100 and the message
// (none when cancelled, a write failure when any write failed, else the completion).
void EndFix(FixDestination& destination, bool written, FixControl& control, FixOutcome& outcome);

}  // namespace kestrix
