#pragma once

// Shared by the fixer's suites: the generated originals (made once per run by ffmpeg), byte
// surgery on them, and the packet lists compared before and after a repair.

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/media_tools.h"
#include "support/sandbox.h"

namespace kestrix::test {

// The original of a kind, made on first use in a folder that lives for the run.
inline const std::string& OriginalMedia(const std::string& extension) {
  static std::map<std::string, std::string> made;
  auto it = made.find(extension);
  if (it != made.end()) return it->second;
  static const std::filesystem::path dir = MakeTempDir("kestrix-media-");
  std::filesystem::path file = dir / ("original" + extension);
  std::string error;
  if (!MakeMediaFile(file, &error))
    ADD_FAILURE() << "ffmpeg could not make " << file << ": " << error;
  return made[extension] = ReadFile(file);
}

// What identifies a packet across files: stream, time, size and content (not its position).
using PacketKey = std::tuple<int, std::string, int64_t, std::string>;
inline std::multiset<PacketKey> Keys(const std::vector<ProbedPacket>& packets,
                                     bool withTime = true) {
  std::multiset<PacketKey> keys;
  for (const ProbedPacket& p : packets) {
    keys.insert({p.stream, withTime ? p.pts : std::string(), p.size, p.hash});
  }
  return keys;
}

inline std::string Garbage(std::size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

}  // namespace kestrix::test
