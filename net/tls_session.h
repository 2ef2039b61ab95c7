#pragma once

// TLS on a connected non-blocking socket, with OpenSSL. EventSocket owns one session while it
// is wrapped (EventSocket::StartTls) and drives it with the same polls on {stop, socket} as
// its plain reads and writes; nothing here waits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// What a TLS client trusts besides the system's certificate store (ca-certificates).
struct TlsOptions {
  // A PEM file of further certificate authorities (a company's, a self-made one); "" for
  // none. A file that cannot be read is reported and the system store alone is used.
  std::string extraCaFile;
  // SHA-256 fingerprints of certificates the user accepted for this host although their chain
  // or name does not verify ("AB:CD:..."; any case, colons optional). Only an exact match of
  // the server's own certificate counts.
  std::vector<std::string> trustedFingerprints;
};

// The certificate a server showed: what the user sees when asked whether to trust it.
struct PendingCertificate {
  std::string host;
  int port = 0;
  std::string fingerprint;  // SHA-256 of the DER form, "AB:CD:..." in upper case
  std::string subject;      // one-line distinguished names
  std::string issuer;
  std::string notBefore;
  std::string notAfter;
  std::string reason;  // why it does not verify ("unable to get local issuer certificate");
                       // empty when it does
};

enum class TlsStatus {
  Ok,
  Stopped,        // the stop event came during the handshake
  TimedOut,       // a wait of the handshake exceeded the receive time-out
  PeerClosed,     // the server closed the connection during the handshake
  SocketError,    // any other failure of the socket
  ProtocolError,  // no TLS both sides accept (version, cipher, alert, a server not speaking TLS)
  NotTrusted,     // the certificate does not verify for the host and the user did not accept it
};

// What StartTls reports. Every text is one plain line for the connection log.
struct TlsHandshakeResult {
  TlsStatus status = TlsStatus::SocketError;
  std::string message;  // the failure ("Certificate not trusted: ... for host X"), or on
                        // success the protocol and cipher ("TLSv1.3, TLS_AES_256_GCM_SHA384")
  // The server's certificate whenever one arrived; for NotTrusted it is the one to offer the
  // user.
  std::optional<PendingCertificate> certificate;
  // The certificate failed verification but its fingerprint is one the user accepted.
  bool acceptedByFingerprint = false;
  // Why the extra CA file was not used; empty when it was, or when none is set.
  std::string caFileProblem;
};

// "AB:CD:..." (upper case, colons between bytes) of a fingerprint written in any case, with
// or without colons or blanks; empty when the text is not 32 bytes of hexadecimal.
std::string NormalizeFingerprint(std::string_view text);

// One TLS client session on a socket. Used by one thread only.
class TlsSession {
 public:
  enum class Io {
    Done,       // the step completed (bytes moved, handshake finished)
    WantRead,   // wait until the socket is readable, then call again
    WantWrite,  // wait until the socket is writable, then call again
    Closed,     // the peer closed the connection
    Failed,     // a protocol or socket failure (FailureText says which)
  };

  // A session for the connected socket `fd`, to speak to `host` (a name gets SNI; a name or an
  // IP literal is what the certificate must name). Null when OpenSSL cannot set one up
  // (`problem` says why). `caFileProblem` receives why the extra CA file was not used.
  static std::unique_ptr<TlsSession> Begin(int fd, const std::string& host,
                                           const TlsOptions& options, std::string& problem,
                                           std::string& caFileProblem);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake.
  Io Handshake();
  // Up to n bytes; `got` receives the count (Done only when it is above 0).
  Io Read(char* dest, int n, int& got);
  // Up to n bytes; `put` receives the count accepted.
  Io Write(const char* src, int n, int& put);

  // After the handshake: whether the server's certificate verifies for the host, or is one the
  // user accepted. Fills the certificate, the reason and acceptedByFingerprint of `result`.
  bool CertificateAccepted(const std::string& host, const TlsOptions& options,
                           TlsHandshakeResult& result);

  // Why the last Failed came: OpenSSL's reason, or the system's text for a socket error.
  std::string FailureText() const;
  // True when the last Failed was a failure of the socket itself (not of the protocol).
  bool FailedOnSocket() const;
  // "TLSv1.3, TLS_AES_256_GCM_SHA384".
  std::string Description() const;

  // Sends the closing alert when the session is still sound, without waiting for anything.
  void Shutdown();

  // OpenSSL's side of the session; defined with the code that drives it.
  struct Impl;

 private:
  explicit TlsSession(std::unique_ptr<Impl> impl);
  Io Classify(int ret);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix
