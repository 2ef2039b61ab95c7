#pragma once

// ASF files made by ffmpeg for the streaming tests, and what ffprobe and ffmpeg say of a
// recorded file. A missing ffmpeg is a failure of the test that needs it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::test {

struct AsfSource {
  double seconds = 3;
  int packetSize = 1600;
  bool audio = true;
};

// Writes an ASF file of testsrc video (wmv2) and a sine tone (wmav2); false when ffmpeg fails.
bool MakeAsfFile(const std::filesystem::path& out, const AsfSource& source = {});

// Runs a shell command line; returns its exit status and its standard output in `output`
// (standard error too when `withStderr`).
int RunCommand(const std::string& command, std::string* output, bool withStderr = false);

// The parts of an ASF file: header (up to and including the data object's 50-byte head),
// the data packets and the packet length.
struct AsfParts {
  std::string header;
  std::vector<std::string> packets;
  uint32_t packetLength = 0;
  int64_t dataEnd = 0;  // offset after the last packet
};
bool SplitAsfFile(const std::string& bytes, AsfParts& parts);

// What ffprobe reports of a media file.
struct ProbeSummary {
  bool ok = false;
  std::vector<std::string> codecs;
  std::vector<int> packets;  // per stream
  double duration = 0;
  std::string errors;
};
ProbeSummary Probe(const std::filesystem::path& file);

// ffmpeg's complaints when it decodes the whole file (empty: decoded cleanly).
std::string DecodeErrors(const std::filesystem::path& file);

}  // namespace kestrix::test
