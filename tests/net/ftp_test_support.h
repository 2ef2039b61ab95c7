#pragma once

// What the FTP tests share: the fault server launcher, an engine stand-in that records the
// file information, a task with its first connection, source files of given sizes and the
// sha256 of a file.

#include <nettle/sha2.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix::test {

// tests/servers/ftp_fault_server.py on a free port, serving `root`, with the given faults
// (command line options of the server, e.g. {"--rest", "refuse"}).
class FtpFaultServer : public PeerProcess {
 public:
  FtpFaultServer() : PeerProcess("ftpfault") {}
  bool Start(const std::filesystem::path& root, const std::vector<std::string>& faults = {}) {
    AddLog(Dir() / "ftp.log");
    const int port = FreePort();
    std::vector<std::string> argv = {
        "python3", std::string(KESTRIX_TEST_SERVERS) + "/ftp_fault_server.py",
        "--port",  std::to_string(port),
        "--root",  root.string(),
        "--log",   (Dir() / "ftp.log").string()};
    argv.insert(argv.end(), faults.begin(), faults.end());
    return Launch(argv, port, 20000, {"PYTHONUNBUFFERED=1"});
  }
  std::string Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // Every command the server received, "<session> <command>" per line.
  std::string Log() const { return ReadLog("ftp.log"); }
};

// The engine's side of TaskEventSink, recording what a client reports.
class RecordingSink : public TaskEventSink {
 public:
  void PostLogLine(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendLogLine(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendSegmentDone(const std::shared_ptr<ConnectionRecord>&) override {}
  void SendFileInfo(const FileInfoNotice& notice) override {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(notice);
    }
    if (onFileInfo) onFileInfo(notice);
  }
  void SendRestart(const std::shared_ptr<ConnectionRecord>&) override {}
  // The planner's answer, run on the client's thread as a synchronous TaskEvent would.
  std::function<void(const FileInfoNotice&)> onFileInfo;
  std::vector<FileInfoNotice> Notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FileInfoNotice> notices_;
};

// A one-segment task and its first connection, as the engine prepares them for a fresh start.
struct FtpJob {
  std::shared_ptr<Task> task = std::make_shared<Task>();
  std::shared_ptr<ConnectionRecord> connection = std::make_shared<ConnectionRecord>();

  FtpJob(const std::string& url, const std::filesystem::path& folder) {
    task->id = 7;
    task->url = url;
    task->saveDir = folder.string();
    task->state = kStateDownloading;
    connection->task = task;
    connection->taskId = task->id;
    connection->index = 0;
    connection->infoPending = 1;
    connection->SetAddress(url);
  }
  std::vector<std::string> LogLines() const { return connection->log.Lines(); }
  // The log lines' texts without kind and time, each with its kind character in front.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) {
      // kind (1) + "YYYY-MM-DD hh:mm:ss" (19)
      out.push_back(line.size() >= 20 ? line.substr(0, 1) + line.substr(20) : line);
    }
    return out;
  }
  bool Logged(const std::string& kindAndText) const {
    const auto texts = Texts();
    return std::find(texts.begin(), texts.end(), kindAndText) != texts.end();
  }
  int Count(const std::string& kindAndPrefix) const {
    int n = 0;
    for (const std::string& t : Texts()) n += t.rfind(kindAndPrefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Writes `size` bytes of a fixed pseudo-random sequence (seeded by `seed`) to `path`.
inline void WriteSourceFile(const std::filesystem::path& path, int64_t size, uint32_t seed = 1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  uint64_t state = 0x9e3779b97f4a7c15ULL ^ seed;
  int64_t left = size;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left, block.size()));
    for (std::size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (std::size_t k = 0; k < 8 && i + k < n; ++k)
        block[i + k] = static_cast<char>(state >> (8 * k));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

// The sha256 of a file as lower-case hex; "missing" when it cannot be read.
inline std::string Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0)
      sha256_update(&ctx, static_cast<std::size_t>(got), reinterpret_cast<uint8_t*>(block.data()));
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace kestrix::test
