#pragma once

// Little-endian field access on byte buffers (ASF and MMS are little-endian throughout).
// Callers check bounds first; these only assemble or scatter the bytes.

#include <cstddef>
#include <cstdint>

namespace kestrix {

inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A field of 0, 1, 2 or 4 bytes (an ASF length type's size).
inline uint32_t LoadLeSized(const uint8_t* p, int size) {
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return LoadLe16(p);
    case 4:
      return LoadLe32(p);
    default:
      return 0;
  }
}

inline void StoreLeSized(uint8_t* p, int size, uint32_t v) {
  switch (size) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      break;
    case 2:
      StoreLe16(p, static_cast<uint16_t>(v));
      break;
    case 4:
      StoreLe32(p, v);
      break;
    default:
      break;
  }
}

}  // namespace kestrix
