/*
 * Keeps a connection's latest failure under a mutex: worker-side Note calls write it and the main
 * thread copies it out with Get. Error, status line and certificate updates bump change counters,
 * so a reader can tell what is new. The shown reason is chosen between a refusing status line and
 * error texts. Settle freezes the error and result until Reopen, although status lines and
 * certificates are still recorded meanwhile.
 */
#include "core/connection_failure.h"

#include <cctype>

namespace kestrix {

// When settled, nothing changes, and a summary is dropped once any error is held. Right after a
// refusing status line, the first full error updates the error but leaves the reason, then clears
// the flag so that later errors replace it. A summary fills the reason only when it is empty. The
// stored certificate belonged to an earlier error and is dropped.
void FailureRecord::NoteError(std::string_view text, bool summary) {
  std::lock_guard lock(lock_);
  if (settled_ || (summary && !failure_.error.empty())) return;
  failure_.error = text.substr(0, text.find_first_of("\r\n"));
  if (!summary && statusIsReason_) {
    statusIsReason_ = false;
  } else if (!summary || failure_.reason.empty()) {
    failure_.reason = failure_.error;
  }
  failure_.errorIsSummary = summary;
  failure_.certificate.reset();
  ++failure_.errorChanges;
}

void FailureRecord::NoteStatusLine(std::string_view line, int32_t code) {
  std::lock_guard lock(lock_);
  failure_.statusLine = line.substr(0, line.find_first_of("\r\n"));
  failure_.httpStatus = code;
  statusIsReason_ = code >= 400;
  // Codes below 400 leave the reason as it was; only a refusal becomes the reason.
  if (statusIsReason_) failure_.reason = StatusLineReason(failure_.statusLine);
  ++failure_.statusChanges;
}

void FailureRecord::NoteUntrustedCertificate(UntrustedCertificate certificate) {
  std::lock_guard lock(lock_);
  failure_.certificate = std::move(certificate);
  // A reader that took the error before the certificate came must look again.
  ++failure_.errorChanges;
}

void FailureRecord::NoteResult(ClientResult result) {
  std::lock_guard lock(lock_);
  if (!settled_) failure_.result = result;
}

// The fallback replaces the error even though it is settling, but it leaves the reason untouched.
void FailureRecord::Settle(std::string_view fallback) {
  std::lock_guard lock(lock_);
  if (!fallback.empty()) {
    failure_.error = fallback.substr(0, fallback.find_first_of("\r\n"));
    failure_.errorIsSummary = false;
    failure_.certificate.reset();
    ++failure_.errorChanges;
  }
  settled_ = true;
}

void FailureRecord::Reopen() {
  std::lock_guard lock(lock_);
  settled_ = false;
}

ConnectionFailure FailureRecord::Get() const {
  std::lock_guard lock(lock_);
  return failure_;
}

// For example, "HTTP/1.1 404 Not Found" gives "HTTP 404 Not Found". A line that is not HTTP, or
// has no blank, is returned cut at its line break.
std::string StatusLineReason(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::size_t blank = line.find(' ');
  if (!line.starts_with("HTTP/") || blank == std::string_view::npos) return std::string(line);
  return "HTTP " + std::string(line.substr(blank + 1));
}

int32_t HttpStatusCode(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  int32_t code = 0;
  int digits = 0;
  for (std::size_t i = blank + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return digits == 3 ? code : 0;
}

}  // namespace kestrix
