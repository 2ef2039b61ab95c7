#pragma once

// The last failure of a connection as data, kept beside its log: the log holds the texts for
// the user to read, this holds what a front end reports (kestrix-cli's "Failed" line, its
// certificate hint) without cutting log lines apart.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

enum class ClientResult : int32_t;

// A server certificate the user has not trusted yet, as the refusal showed it.
struct UntrustedCertificate {
  std::string host;
  std::string fingerprint;  // SHA-256, "AB:CD:..."
  std::string issuer;
};

struct ConnectionFailure {
  // The result of the last attempt that did not complete; none while every attempt did.
  std::optional<ClientResult> result;
  // The last error reported, and whether it is only the worker's summary of an attempt
  // ("Download failed."), which says less than a client's own error and never replaces one.
  std::string error;
  bool errorIsSummary = false;
  // The last HTTP status line a server or proxy sent ("HTTP/1.1 404 Not Found"), with its code.
  std::string statusLine;
  int32_t httpStatus = 0;
  // The certificate that the last error refused, waiting for the user's trust.
  std::optional<UntrustedCertificate> certificate;
  // The failure in the words the user is shown ("HTTP 404 Not Found", "Connection refused",
  // "Certificate not trusted: ... for host h"): a server's refusal by its status, otherwise the
  // last error; a summary only while there is nothing better. Empty before any failure.
  std::string reason;
  // Raised by every change of error (or its certificate) or statusLine, so that a reader sees
  // what is new.
  uint64_t errorChanges = 0;
  uint64_t statusChanges = 0;
};

// Written by the connection's worker thread and client, read by the main thread.
class FailureRecord {
 public:
  // An error line of the connection. A summary is kept only while no other error is.
  void NoteError(std::string_view text, bool summary = false);
  // A status line of an HTTP reply, kept up to its line break.
  void NoteStatusLine(std::string_view line, int32_t code);
  // The certificate the error just noted refused; a later error replaces it.
  void NoteUntrustedCertificate(UntrustedCertificate certificate);
  void NoteResult(ClientResult result);
  // The task gave up: what the record holds now is why, and what the attempts say while they
  // are stopped (a cut connection, a cancelled wait) never replaces it. `fallback`, when not
  // empty, becomes the error. Until Reopen, at the next start of the connection.
  void Settle(std::string_view fallback);
  void Reopen();
  ConnectionFailure Get() const;

 private:
  mutable std::mutex lock_;
  ConnectionFailure failure_;
  bool settled_ = false;
  // A refusing status line was just noted: the client's own error about it ("HTTP error!")
  // says less and does not replace it.
  bool statusIsReason_ = false;
};

// The reason of a refusing status line: "HTTP/1.1 404 Not Found" -> "HTTP 404 Not Found".
std::string StatusLineReason(std::string_view line);

// The code of an HTTP status line ("HTTP/1.1 404 Not Found" -> 404); 0 when it is none.
int32_t HttpStatusCode(std::string_view line);

}  // namespace kestrix
