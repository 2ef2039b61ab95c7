#include "engine/mirror_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrix {

std::filesystem::path MirrorFilePath(const std::filesystem::path& profileDir) {
  return profileDir / kMirrorFileName;
}

namespace {

bool ReadRecord(const std::filesystem::path& file, int32_t set,
                std::array<uint8_t, kMirrorRecordSize>* record) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t offset = static_cast<off_t>(set - 1) * static_cast<off_t>(kMirrorRecordSize);
  std::size_t got = 0;
  while (got < kMirrorRecordSize) {
    const ssize_t n =
        pread(fd, record->data() + got, kMirrorRecordSize - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // A file with fewer than `set` whole records has no such set.
  return got == kMirrorRecordSize;
}

}  // namespace

std::string MirrorAddress(const std::filesystem::path& file, int32_t set, int32_t n) {
  // Set 0 means "no mirrors"; its record would lie before the start of the file.
  if (set < 1 || set > kMaxMirrorSet || n < 0) return {};
  std::array<uint8_t, kMirrorRecordSize> record{};
  if (!ReadRecord(file, set, &record)) return {};

  int32_t count = 0;
  for (int i = 3; i >= 0; --i) count = (count << 8) | record[static_cast<std::size_t>(i)];
  // A set without addresses (or a damaged negative count) would make the wrap below divide by
  // zero or by a negative number.
  if (count < 1) return {};
  if (count < n) n = n % (count + 1);
  if (n == 0) return {};

  const char* text = reinterpret_cast<const char*>(record.data() + 4);
  std::size_t at = 0;
  for (int32_t i = 1; i <= n; ++i) {
    if (at >= kMirrorTextSize) return {};
    const void* nul = std::memchr(text + at, 0, kMirrorTextSize - at);
    if (!nul) return {};
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    if (i == n) return std::string(text + at, end - at);
    at = end + 1;
  }
  return {};
}

bool EncodeMirrorRecord(const std::vector<std::string>& addresses,
                        std::array<uint8_t, kMirrorRecordSize>* record) {
  record->fill(0);
  std::size_t at = 4;
  for (const auto& a : addresses) {
    if (a.find('\0') != std::string::npos) return false;
    if (at + a.size() + 1 > kMirrorRecordSize) return false;
    std::memcpy(record->data() + at, a.data(), a.size());
    at += a.size() + 1;
  }
  const auto count = static_cast<uint32_t>(addresses.size());
  for (int i = 0; i < 4; ++i) (*record)[static_cast<std::size_t>(i)] = (count >> (8 * i)) & 0xff;
  return true;
}

}  // namespace kestrix
