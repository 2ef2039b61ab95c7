#pragma once

// What a user trusts for TLS beyond the system's certificate store: one extra file of
// certificate authorities (the registry value "Extra CA File"), and certificates accepted one
// by one for a host (their SHA-256 fingerprints in "trusted_certs.txt" of the profile). Both are
// read at each use, so a choice made in the GUI counts at the next connection of a running
// download, and one made by kestrix-cli counts for the GUI.
//
// Verification is never switched off: a certificate that does not verify is accepted only when
// its own fingerprint was accepted for that host. A refused certificate waits in the pending
// list until the user decides (AcceptPending) or forgets it.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_session.h"

namespace kestrix {

// The file of accepted certificates in the profile directory. One line per certificate:
// "<host> <SHA-256 fingerprint>"; lines starting with "#" are comments.
inline constexpr const char* kTrustedCertsFileName = "trusted_certs.txt";

class TlsTrust {
 public:
  // The trust of this process, backed by the current profile (KESTRIX_HOME or the default).
  static TlsTrust& Global();

  TlsTrust() = default;
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // Where the registry store and "trusted_certs.txt" are; empty (the default): the profile
  // directory as it is at each use.
  void SetProfileDir(std::filesystem::path dir);
  // An extra CA file that replaces the registry value; nullopt (the default) reads the value.
  void SetExtraCaFile(std::optional<std::string> file);

  // The registry value "Extra CA File" (or the replacement); "" for none.
  std::string ExtraCaFile() const;
  std::filesystem::path TrustedCertsPath() const;

  // The options of a handshake with `host`: the extra CA file and the host's accepted
  // fingerprints.
  TlsOptions OptionsFor(std::string_view host) const;

  // Fingerprints accepted for `host` (host names compared without regard to case).
  std::vector<std::string> TrustedFingerprints(std::string_view host) const;
  // Adds the certificate to the accepted ones of `host`. False for a fingerprint that is not
  // SHA-256 in hexadecimal, or when the file cannot be written.
  bool TrustCertificate(std::string_view host, std::string_view fingerprint);
  // Removes every accepted certificate of `host`; false when the file cannot be written.
  bool ForgetCertificates(std::string_view host);

  // A certificate that was refused; a later one of the same host replaces it.
  void AddPending(const PendingCertificate& certificate);
  std::vector<PendingCertificate> Pending() const;
  std::optional<PendingCertificate> PendingFor(std::string_view host) const;
  void DropPending(std::string_view host);
  // The user's "trust this certificate" for the refused certificate of `host`: its fingerprint
  // is stored as accepted and it leaves the pending list. False when none is pending or it
  // cannot be stored.
  bool AcceptPending(std::string_view host);

  // The user asked beforehand to trust one certificate of `host`, named by its SHA-256
  // `fingerprint` as a refused connection showed it (kestrix-cli's --trust-certificate HOST
  // SHA256): when that host presents exactly this certificate, refused, it is stored and the
  // connection is made again; any other certificate stays refused. Said in the connection
  // log. False for a fingerprint that is not SHA-256 in hexadecimal.
  bool AcceptNextCertificateOf(std::string_view host, std::string_view fingerprint);

  enum class Acceptance { None, Matches, Differs };
  // Whether `presented` is the certificate the user named for `host` beforehand. A match is
  // taken off that list (once only); a certificate that differs leaves it as it is.
  Acceptance TakeAcceptance(std::string_view host, std::string_view presented);

 private:
  std::filesystem::path ProfileDir() const;
  // Adds a fingerprint for `host`, or (nullopt) removes all of its fingerprints, and writes the
  // file again.
  bool Rewrite(std::string_view host, std::optional<std::string> addFingerprint);

  mutable std::mutex mutex_;
  std::filesystem::path profileDir_;
  std::optional<std::string> extraCaFile_;
  std::vector<PendingCertificate> pending_;
  std::map<std::string, std::string> acceptNext_;  // host -> normalized fingerprint
};

}  // namespace kestrix
