/*
 * Runs a Python MMS test script as a PeerProcess on a free local port and reads back the events it
 * logs. Start must come before Url or Events: it picks the port, adds events.log to the logs shown
 * on failure, and waits up to 20 seconds for the port to accept connections.
 */
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix::test {

// tests/servers/<script> serving one ASF file on 127.0.0.1; its --log has one JSON event per
// line.
class MmsTestServer : public PeerProcess {
 public:
  explicit MmsTestServer(std::string script) : PeerProcess("mms"), script_(std::move(script)) {}
  bool Start(const std::filesystem::path& file, const std::vector<std::string>& options = {}) {
    AddLog(Dir() / "events.log");
    const int port = FreePort();
    std::vector<std::string> argv = {"python3", std::string(KESTRIX_TEST_SERVERS) + "/" + script_,
                                     "--port",  std::to_string(port),
                                     "--file",  file.string(),
                                     "--log",   (Dir() / "events.log").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    // PYTHONUNBUFFERED makes the script's output reach its log file as it is written.
    return Launch(argv, port, 20000, {"PYTHONUNBUFFERED=1"});
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // The event lines that contain every one of `parts`.
  std::vector<std::string> Events(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    std::istringstream lines(ReadLog("events.log"));
    std::string line;
    while (std::getline(lines, line)) {
      bool all = true;
      // A line counts only if it contains every part; an empty parts list matches every line.
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::string script_;
};

}  // namespace kestrix::test
