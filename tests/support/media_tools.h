#pragma once

// ffmpeg and ffprobe as test peers for media files: make a short file, list its packets as the
// demuxer sees them, and decode it. A missing program is a failure (the run's output says so).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::test {

// Runs argv[0] (looked up in $PATH) with the arguments; stdout and stderr go to `output`.
// Returns the exit status, or -1 when the program could not be started.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// One packet as ffprobe lists it.
struct ProbedPacket {
  int stream = -1;
  std::string pts;   // as printed ("N/A" when none)
  int64_t pos = -1;  // byte offset in the file
  int64_t size = 0;
  std::string hash;  // of the packet's data
  bool operator<(const ProbedPacket& o) const;
  bool operator==(const ProbedPacket& o) const = default;
};

// The packets of a file; `error` gets ffprobe's complaint when it refuses the file.
std::vector<ProbedPacket> ProbePackets(const std::filesystem::path& file, std::string* error);

// ffmpeg decodes every stream to nothing: true when it exits 0 and prints no error.
bool DecodesCleanly(const std::filesystem::path& file, std::string* errors);

// A five-second test file: RealMedia (rv10 video, ac3 audio) or ASF (wmv2, wmav2) by the
// name's extension. False with `error` when ffmpeg failed.
bool MakeMediaFile(const std::filesystem::path& file, std::string* error);

}  // namespace kestrix::test
