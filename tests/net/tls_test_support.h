#pragma once

// Certificates for the TLS tests, made by the openssl command in a test's own folder: a
// certificate authority nobody else trusts, a server certificate it issued for the loopback
// names, one it issued for another name only, and a self-signed one.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/task.h"
#include "engine/download_worker.h"
#include "engine/engine.h"
#include "net/event_socket.h"
#include "net/http_client.h"
#include "net/protocol_client.h"
#include "support/engine_fixture.h"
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

// The engine observer that also counts the connections by what they logged.
class DownloadObserver : public ConnectionLogObserver {
 public:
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

class EngineDownload : public EngineFixture<DownloadObserver> {
 protected:
  EngineDownload() : EngineFixture(200, "1") {}

  void SetUp() override {
    EngineFixture::SetUp();
    settings_.SetOptionString(Option::kMaxJobs, "3");
  }

  std::shared_ptr<Task> Add(const std::string& url, int32_t proxy = 0) {
    NewTaskResult r = TemplateFromDefaults(url, "", settings_, NewTaskFolders{});
    EXPECT_TRUE(r.ok()) << url << ": " << r.message;
    if (!r.ok()) return nullptr;
    r.task->proxy = proxy;
    return engine_->AddTask(*r.task);
  }

  bool Ended(const Task& task) const { return Finished(task) || task.state.load() == kStateFailed; }
};

}  // namespace kestrix::test
