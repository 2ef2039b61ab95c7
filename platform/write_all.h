#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Writes all `length` bytes at file position `offset`, going on after short writes and
// interruptions. False when the file takes no more; errno then says why (ENOSPC when a write
// took nothing without an error).
bool WriteAllAt(int fd, const void* data, std::size_t length, int64_t offset);

}  // namespace kestrix
