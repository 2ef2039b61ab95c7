/*
 * Builds and checks ASF media for the tests by running ffmpeg and ffprobe through a shell, all via
 * RunCommand, which captures output and exit status. SplitAsfFile cuts a file into header,
 * fixed-length packets and data end; Probe and DecodeErrors report what ffprobe and ffmpeg make of
 * a recording.
 */
#include "support/asf_media.h"

#include <cctype>
#include <cstdlib>

#include <array>
#include <cstdio>
#include <sstream>

#include <sys/wait.h>

#include "streaming/le_bytes.h"

namespace kestrix::test {

int RunCommand(const std::string& command, std::string* output, bool withStderr) {
  const std::string line = command + (withStderr ? " 2>&1" : "");
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> chunk{};
  std::string text;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // -1 means popen failed or the command did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeAsfFile(const std::filesystem::path& out, const AsfSource& source) {
  std::ostringstream command;
  command << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10";
  if (source.audio) command << " -f lavfi -i sine=frequency=440:sample_rate=22050";
  command << " -t " << source.seconds << " -c:v wmv2 -b:v 100k";
  if (source.audio) command << " -c:a wmav2 -b:a 32k";
  command << " -packet_size " << source.packetSize << " '" << out.string() << "'";
  std::string output;
  return RunCommand(command.str(), &output, true) == 0 && std::filesystem::exists(out);
}

bool SplitAsfFile(const std::string& bytes, AsfParts& parts) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 30) return false;
  const uint64_t headerObject = LoadLe64(b + 16);
  // headerLength adds the 50 bytes that precede the first packet after the header object.
  if (headerObject + 50 > bytes.size()) return false;
  const std::size_t headerLength = static_cast<std::size_t>(headerObject) + 50;
  parts.header = bytes.substr(0, headerLength);
  // The file properties object holds the packet length; find it by its place in the walk.
  std::size_t at = 30;
  parts.packetLength = 0;
  // Steps from byte 30 by each object's 64-bit size; a size under 24 stops the walk with failure,
  // so it always moves forward.
  while (at + 24 <= headerObject) {
    const uint64_t size = LoadLe64(b + at + 16);
    if (b[at] == 0xA1 && b[at + 1] == 0xDC && b[at + 2] == 0xAB && b[at + 3] == 0x8C) {
      parts.packetLength = LoadLe32(b + at + 24 + 68);
    }
    if (size < 24) return false;
    at += static_cast<std::size_t>(size);
  }
  // The packet count sits 40 bytes past the end of the header object.
  const uint64_t packets = LoadLe64(b + headerObject + 40);
  if (parts.packetLength == 0) return false;
  parts.packets.clear();
  for (uint64_t i = 0; i < packets; ++i) {
    const std::size_t offset = headerLength + static_cast<std::size_t>(i) * parts.packetLength;
    if (offset + parts.packetLength > bytes.size()) return false;
    parts.packets.push_back(bytes.substr(offset, parts.packetLength));
  }
  // A recording is expected to be dataEnd plus a 62-byte trailer.
  parts.dataEnd = static_cast<int64_t>(headerLength + packets * parts.packetLength);
  return true;
}

ProbeSummary Probe(const std::filesystem::path& file) {
  ProbeSummary summary;
  std::string out;
  const int status = RunCommand(
      "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets"
      ":format=duration -of csv=p=0 '" +
          file.string() + "'",
      &out, true);
  summary.ok = status == 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each stream line is codec then packet count, such as wmv2,60; the duration line starts with
    // a digit; any other line counts as an error.
    const auto comma = line.find(',');
    if (comma != std::string::npos) {
      summary.codecs.push_back(line.substr(0, comma));
      summary.packets.push_back(std::atoi(line.c_str() + comma + 1));
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0)) {
      summary.duration = std::atof(line.c_str());
    } else {
      summary.errors += line + "\n";
    }
  }
  return summary;
}

std::string DecodeErrors(const std::filesystem::path& file) {
  std::string out;
  const int status =
      RunCommand("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null -", &out, true);
  // An empty result means clean decoding, so a failing exit without a message becomes a status
  // text.
  if (status != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(status);
  return out;
}

}  // namespace kestrix::test
