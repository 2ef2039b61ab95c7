/*
 * Spawns ffmpeg and ffprobe and turns what they print into results. RunTool captures the combined
 * stdout and stderr of one run through a file in a fresh temporary folder, which it removes
 * afterwards. ProbePackets parses ffprobe's compact packet listing into ProbedPacket records.
 * DecodesCleanly treats any printed line as a decode error. MakeMediaFile builds a five-second
 * test file whose codecs follow the extension.
 */
#include "support/media_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <tuple>

#include "support/sandbox.h"

extern char** environ;

namespace kestrix::test {

int RunTool(const std::vector<std::string>& argv, std::string* output) {
  std::filesystem::path log = MakeTempDir("kestrix-tool-") / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to a file rather than a pipe, so the parent can wait without draining anything;
  // stderr is then made a copy of that descriptor.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) {
    // A wait cut short by a signal (EINTR) is repeated rather than taken as the end of the child.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output) *output = ReadFile(log);
  std::filesystem::remove_all(log.parent_path());
  if (rc != 0) {
    // A program that could not start reports -1 and this hint in place of the log text.
    if (output) *output = argv[0] + " could not be started (is it installed?)";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProbedPacket::operator<(const ProbedPacket& o) const {
  // Orders by stream, then pts compared as text (so "10" sorts before "9"), then position, size
  // and hash.
  return std::tie(stream, pts, pos, size, hash) < std::tie(o.stream, o.pts, o.pos, o.size, o.hash);
}

std::vector<ProbedPacket> ProbePackets(const std::filesystem::path& file, std::string* error) {
  std::string out;
  int rc = RunTool(
      {"ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
       "packet=stream_index,pts,pos,size,data_hash", "-of", "compact=p=0:nk=0", file.string()},
      &out);
  std::vector<ProbedPacket> packets;
  std::istringstream lines(out);
  std::string line;
  std::string complaints;
  while (std::getline(lines, line)) {
    // Only lines starting with stream_index= are packets; anything else ffprobe printed at -v
    // error is collected as a complaint.
    if (line.rfind("stream_index=", 0) != 0) {
      complaints += line + "\n";
      continue;
    }
    ProbedPacket p;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      std::size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "stream_index") p.stream = std::stoi(value);
      if (key == "pts") p.pts = value;
      // pos is N/A for packets without a file offset; -1 keeps them apart from offset 0.
      if (key == "pos") p.pos = value == "N/A" ? -1 : std::stoll(value);
      if (key == "size") p.size = std::stoll(value);
      if (key == "data_hash") p.hash = value;
    }
    packets.push_back(p);
  }
  // A nonzero exit replaces the complaints with the exit code and all of the output, packet lines
  // included.
  if (error) *error = rc == 0 ? complaints : "ffprobe exit " + std::to_string(rc) + ": " + out;
  return packets;
}

bool DecodesCleanly(const std::filesystem::path& file, std::string* errors) {
  std::string out;
  int rc =
      RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, &out);
  if (errors) *errors = out;
  // Any printed line counts as a failure even when the exit status is 0.
  return rc == 0 && out.empty();
}

bool MakeMediaFile(const std::filesystem::path& file, std::string* error) {
  bool rm = file.extension() == ".rm";
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=d=5:s=176x144:r=10",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=d=5:sample_rate=44100"};
  if (rm) {
    argv.insert(argv.end(), {"-c:v", "rv10", "-c:a", "ac3", "-b:a", "64k"});
  } else {
    argv.insert(argv.end(), {"-c:v", "wmv2", "-c:a", "wmav2"});
  }
  argv.push_back(file.string());
  std::string out;
  int rc = RunTool(argv, &out);
  if (error) *error = out;
  return rc == 0 && std::filesystem::exists(file);
}

}  // namespace kestrix::test
