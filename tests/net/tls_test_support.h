#pragma once

// Certificates for the TLS tests, made by the openssl command in a test's own folder: a
// certificate authority nobody else trusts, a server certificate it issued for the loopback
// names, one it issued for another name only, and a self-signed one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/download_worker.h"
#include "engine/engine.h"
#include "net/event_socket.h"
#include "net/http_client.h"
#include "net/protocol_client.h"
#include "net/speed_limiter.h"
#include "support/sandbox.h"

namespace kestrix::test {

struct TestCertificates {
  std::filesystem::path caCert;  // the made-up authority (what "Extra CA File" names)
  // Issued by caCert for localhost, kestrix.test, 127.0.0.1 and ::1.
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  // Issued by caCert for elsewhere.test only.
  std::filesystem::path wrongNameCert;
  std::filesystem::path wrongNameKey;
  // Self-signed, for 127.0.0.1.
  std::filesystem::path selfSignedCert;
  std::filesystem::path selfSignedKey;
  std::string error;  // why they could not be made; empty on success
};

// Runs a shell command (fixed text built by the tests); its output, or empty on failure.
inline std::string RunCommand(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    if (ok) *ok = false;
    return out;
  }
  char chunk[512];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int status = pclose(pipe);
  if (ok) *ok = status == 0;
  return out;
}

inline TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  TestCertificates c;
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  c.caCert = dir / "ca.pem";
  c.serverCert = dir / "server.pem";
  c.serverKey = dir / "server.key";
  c.wrongNameCert = dir / "wrong.pem";
  c.wrongNameKey = dir / "wrong.key";
  c.selfSignedCert = dir / "self.pem";
  c.selfSignedKey = dir / "self.key";
  WriteFile(dir / "server.ext",
            "subjectAltName=DNS:localhost,DNS:kestrix.test,IP:127.0.0.1,IP:::1\n"
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  WriteFile(dir / "wrong.ext",
            "subjectAltName=DNS:elsewhere.test\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string steps[] = {
      "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 3 -subj '/CN=Kestrix Test CA' -addext "
          "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj '/CN=localhost'",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/server.pem -days 3 -extfile " + d + "/server.ext",
      "openssl req" + ec + " -keyout " + d + "/wrong.key -out " + d +
          "/wrong.csr -subj '/CN=elsewhere.test'",
      "openssl x509 -req -in " + d + "/wrong.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/wrong.pem -days 3 -extfile " + d + "/wrong.ext",
      "openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d +
          "/self.pem -days 3 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'",
  };
  for (const std::string& step : steps) {
    bool ok = false;
    const std::string out = RunCommand(step, &ok);
    if (!ok) {
      c.error = "\"" + step + "\" failed: " + out;
      return c;
    }
  }
  return c;
}

// The SHA-256 fingerprint of a PEM certificate as the openssl command prints it
// ("AB:CD:..."), or empty.
inline std::string OpenSslFingerprint(const std::filesystem::path& cert) {
  bool ok = false;
  std::string out =
      RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + cert.string(), &ok);
  if (!ok) return {};
  const std::size_t eq = out.find('=');
  if (eq == std::string::npos) return {};
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---- downloads through the whole engine ------------------------------------------------------

// Keeps every connection's log as it grows (connections leave with their task) and the
// finished tasks.
class DownloadObserver : public EngineObserver {
 public:
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string& path) override {
    finished[task->id] = path;
  }
  void LogLine(const std::shared_ptr<Task>&,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    logs[connection.get()] = connection->log.Lines();
  }
  // How many connections logged a line whose text (after the time) starts with `start`.
  int ConnectionsWith(const std::string& start) const {
    int n = 0;
    for (const auto& [connection, lines] : logs) {
      for (const std::string& line : lines) {
        if (line.size() > 20 && line.compare(20, start.size(), start) == 0) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
  std::string AllLogs() const {
    std::string out;
    for (const auto& [connection, lines] : logs) {
      out += "-- connection\n";
      for (const std::string& line : lines) out += line + "\n";
    }
    return out;
  }
  std::map<int32_t, std::string> finished;
  std::map<const ConnectionRecord*, std::vector<std::string>> logs;
};

// The HTTP clients of the build with a made-up host-name look-up.
class LookupClientFactory : public ProtocolClientFactory {
 public:
  LookupClientFactory(const Settings* settings, HostLookup lookup)
      : settings_(settings),
        lookup_(std::move(lookup)),
        base_(MakeDefaultClientFactory(settings)) {}
  std::unique_ptr<ProtocolClient> Create(WorkerKind kind) override {
    if (kind != WorkerKind::Http) return base_->Create(kind);
    auto client = std::make_unique<HttpClient>();
    client->SetSettings(settings_);
    client->SetHostLookup(lookup_);
    return client;
  }

 private:
  const Settings* settings_;
  HostLookup lookup_;
  std::shared_ptr<ProtocolClientFactory> base_;
};

// An engine on a plain main loop in the sandbox's profile, driven by the test with a clock of
// its own: each round of RunUntil is one second for the scheduler.
class EngineDownload : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    downloads_ = Dir() / "downloads";
    std::filesystem::create_directories(downloads_);
    settings_.SetOptionString(Option::kDefaultSavePath, downloads_.string());
    settings_.SetOptionNumber(Option::kDefaultSplitCount, 1);
    settings_.SetOptionNumber(Option::kMinSegmentSize, 200);
    settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
    settings_.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
    settings_.SetOptionString(Option::kRetryDelay, "1");
    settings_.SetOptionString(Option::kMaxJobs, "3");
  }

  void TearDown() override {
    engine_.reset();
    SpeedLimiter::Global().SetMode(SpeedLimiter::kNoLimit);
    Sandbox::TearDown();
  }

  std::filesystem::path Profile() const { return Dir() / "home"; }

  void Make(std::shared_ptr<ProtocolClientFactory> clients = nullptr) {
    EngineConfig config;
    config.profileDir = Profile();
    config.startTimer = false;
    config.clients = std::move(clients);
    config.tickMs = [this] { return clock_.load(); };
    engine_ = std::make_unique<Engine>(loop_, settings_, std::move(config));
    engine_->SetObserver(&observer_);
    ASSERT_TRUE(engine_->Open());
  }

  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      loop_.processPending(std::chrono::milliseconds(5));
      clock_ += 1001;
      engine_->Tick();
    }
    return true;
  }

  std::shared_ptr<Task> Add(const std::string& url, int32_t proxy = 0) {
    NewTaskResult r = TemplateFromDefaults(url, "", settings_, NewTaskFolders{});
    EXPECT_TRUE(r.ok()) << url << ": " << r.message;
    if (!r.ok()) return nullptr;
    r.task->proxy = proxy;
    return engine_->AddTask(*r.task);
  }

  bool Finished(const Task& task) const { return observer_.finished.count(task.id) > 0; }
  bool Ended(const Task& task) const { return Finished(task) || task.state.load() == kStateFailed; }

  PlainMainLoop loop_;
  Settings settings_;
  DownloadObserver observer_;
  std::unique_ptr<Engine> engine_;
  std::atomic<int64_t> clock_{1000000};
  std::filesystem::path downloads_;
};

}  // namespace kestrix::test
