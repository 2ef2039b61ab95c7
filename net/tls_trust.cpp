/*
 * Keeps this process's TLS trust. The file of accepted fingerprints is read again at each query,
 * and the extra CA file comes from an override or from the registry. Refused certificates and
 * fingerprints named in advance are held in memory. Hosts are keyed by LowerHost everywhere, so
 * "Example.ORG" and "example.org", or "[::1]" and "::1", share one entry. Every change to the file
 * goes through Rewrite, which reads, edits and replaces the file atomically under the mutex; the
 * in-memory lists use the same mutex.
 */
#include "net/tls_trust.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/registry_values.h"
#include "platform/atomic_file.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix {

namespace {

// Only ASCII letters are folded; "[FE80::1]" becomes "fe80::1".
std::string LowerHost(std::string_view host) {
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "[::1]" and "::1" are one host.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

struct TrustLine {
  std::string host;
  std::string fingerprint;
};

// The certificates of the file, in file order; unreadable lines are skipped.
std::vector<TrustLine> ReadTrustFile(const std::filesystem::path& path) {
  std::vector<TrustLine> lines;
  // A missing or unreadable file makes the stream fail at once, so the result is an empty list.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A trailing CR is dropped, so a file saved with CRLF line ends still parses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    TrustLine entry;
    // Only the first two fields separated by blanks are read, and any further text on the line is
    // ignored. A line whose fingerprint does not normalize to 32 bytes is dropped.
    if (!(fields >> entry.host >> entry.fingerprint)) continue;
    entry.host = LowerHost(entry.host);
    entry.fingerprint = NormalizeFingerprint(entry.fingerprint);
    if (!entry.fingerprint.empty()) lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace

// One instance per process, created on first use.
TlsTrust& TlsTrust::Global() {
  static TlsTrust trust;
  return trust;
}

void TlsTrust::SetProfileDir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  profileDir_ = std::move(dir);
}

void TlsTrust::SetExtraCaFile(std::optional<std::string> file) {
  std::lock_guard lock(mutex_);
  extraCaFile_ = std::move(file);
}

// The inner scope releases mutex_ before ProfileDirectory is called, so the lock is never held
// while the profile directory is looked up.
std::filesystem::path TlsTrust::ProfileDir() const {
  {
    std::lock_guard lock(mutex_);
    if (!profileDir_.empty()) return profileDir_;
  }
  const DirResult dir = ProfileDirectory();
  return dir.ok() ? dir.path : std::filesystem::path();
}

// The lock must be released before ProfileDir is called, because ProfileDir locks the same mutex,
// and std::mutex is not recursive. The result is empty when no profile directory is found.
std::string TlsTrust::ExtraCaFile() const {
  {
    std::lock_guard lock(mutex_);
    if (extraCaFile_) return *extraCaFile_;
  }
  const std::filesystem::path dir = ProfileDir();
  if (dir.empty()) return {};
  RegistryStore store(dir / RegistryStore::kFileName);
  // Read from the registry store at every call, so a value changed by another process applies to
  // the next handshake.
  return store.GetString(RegistryStore::kProgramKey, registry::kExtraCaFile, "");
}

std::filesystem::path TlsTrust::TrustedCertsPath() const {
  const std::filesystem::path dir = ProfileDir();
  return dir.empty() ? dir : dir / kTrustedCertsFileName;
}

TlsOptions TlsTrust::OptionsFor(std::string_view host) const {
  TlsOptions options;
  options.extraCaFile = ExtraCaFile();
  options.trustedFingerprints = TrustedFingerprints(host);
  return options;
}

std::vector<std::string> TlsTrust::TrustedFingerprints(std::string_view host) const {
  const std::filesystem::path path = TrustedCertsPath();
  std::vector<std::string> out;
  if (path.empty()) return out;
  const std::string key = LowerHost(host);
  for (const TrustLine& line : ReadTrustFile(path)) {
    if (line.host == key) out.push_back(line.fingerprint);
  }
  return out;
}

// Adding a pair already on file returns true without writing. Removing writes the file even when
// no line matched. The new file has the header line and the surviving entries in their old order,
// with mode 0600; comments and unreadable lines of the old file are not kept.
bool TlsTrust::Rewrite(std::string_view host, std::optional<std::string> addFingerprint) {
  const std::filesystem::path path = TrustedCertsPath();
  if (path.empty()) return false;
  const std::string key = LowerHost(host);
  // A host name with blanks would not read back as one field.
  if (key.empty() || key.find_first_of(" \t\r\n") != std::string::npos) return false;
  // The lock makes the read, edit and write one step against other threads of this process.
  std::lock_guard lock(mutex_);
  std::vector<TrustLine> lines = ReadTrustFile(path);
  if (addFingerprint) {
    const bool known = std::any_of(lines.begin(), lines.end(), [&](const TrustLine& l) {
      return l.host == key && l.fingerprint == *addFingerprint;
    });
    if (known) return true;
    lines.push_back({key, *addFingerprint});
  } else {
    std::erase_if(lines, [&](const TrustLine& l) { return l.host == key; });
  }
  std::string text = "# Certificates accepted by the user for one host: host SHA-256-fingerprint\n";
  for (const TrustLine& l : lines) text += l.host + " " + l.fingerprint + "\n";
  return WriteFileAtomically(path, text, 0600);
}

bool TlsTrust::TrustCertificate(std::string_view host, std::string_view fingerprint) {
  std::string normal = NormalizeFingerprint(fingerprint);
  if (normal.empty()) return false;
  return Rewrite(host, std::move(normal));
}

bool TlsTrust::ForgetCertificates(std::string_view host) {
  return Rewrite(host, std::nullopt);
}

// Matching uses LowerHost, so a host has at most one pending certificate, and the newest one is
// kept.
void TlsTrust::AddPending(const PendingCertificate& certificate) {
  std::lock_guard lock(mutex_);
  const std::string key = LowerHost(certificate.host);
  std::erase_if(pending_, [&](const PendingCertificate& p) { return LowerHost(p.host) == key; });
  pending_.push_back(certificate);
}

std::vector<PendingCertificate> TlsTrust::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::optional<PendingCertificate> TlsTrust::PendingFor(std::string_view host) const {
  std::lock_guard lock(mutex_);
  const std::string key = LowerHost(host);
  for (const PendingCertificate& p : pending_) {
    if (LowerHost(p.host) == key) return p;
  }
  return std::nullopt;
}

void TlsTrust::DropPending(std::string_view host) {
  std::lock_guard lock(mutex_);
  const std::string key = LowerHost(host);
  std::erase_if(pending_, [&](const PendingCertificate& p) { return LowerHost(p.host) == key; });
}

// Each call below takes the lock on its own, and Rewrite locks it too, so nothing here may hold
// it. If the fingerprint cannot be stored, the entry stays pending so the user can try again.
bool TlsTrust::AcceptPending(std::string_view host) {
  const std::optional<PendingCertificate> pending = PendingFor(host);
  if (!pending || !TrustCertificate(pending->host, pending->fingerprint)) return false;
  DropPending(host);
  return true;
}

// A later call for the same host replaces the fingerprint named before.
bool TlsTrust::AcceptNextCertificateOf(std::string_view host, std::string_view fingerprint) {
  std::string normal = NormalizeFingerprint(fingerprint);
  if (normal.empty()) return false;
  std::lock_guard lock(mutex_);
  acceptNext_[LowerHost(host)] = std::move(normal);
  return true;
}

// Both sides are normalized: a named "AA:…" matches a presented "aa…" and is erased, so it matches
// only once. A different certificate gives Differs and leaves the entry for a later connection.
TlsTrust::Acceptance TlsTrust::TakeAcceptance(std::string_view host, std::string_view presented) {
  std::lock_guard lock(mutex_);
  const auto it = acceptNext_.find(LowerHost(host));
  if (it == acceptNext_.end()) return Acceptance::None;
  if (it->second != NormalizeFingerprint(presented)) return Acceptance::Differs;
  acceptNext_.erase(it);
  return Acceptance::Matches;
}

}  // namespace kestrix
