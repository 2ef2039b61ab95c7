#pragma once

// The desktop program's question about a server certificate that does not verify: a task
// that failed because of one shows the certificate (host, subject, issuer, validity, SHA-256)
// and, when the user trusts it, exactly that certificate is stored for that host and the task
// starts again.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "net/tls_session.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {

class Engine;
class TlsTrust;
struct Task;

// The certificate that refused one of the task's connections: host and fingerprint from the
// connection's failure record, the rest from the trust's list of refused certificates when it
// still holds that very certificate. Nullopt when no certificate refused the task.
std::optional<PendingCertificate> RefusedCertificateOf(const Task& task, const TlsTrust& trust);

// The question, in plain text.
QString CertificateQuestionText(const PendingCertificate& certificate);

class CertificatePrompt {
 public:
  // `ask` shows the question (Yes: trust, No: leave it) and returns the answer.
  CertificatePrompt(Engine& engine, TlsTrust& trust, MessageHandler ask);

  // The task `id` failed: when a certificate refused it, ask once; on "Trust" store it for
  // its host and start every failed task that the same certificate refused. True when the
  // question was asked.
  bool TaskFailed(int32_t id);

 private:
  Engine& engine_;
  TlsTrust& trust_;
  MessageHandler ask_;
  // "host fingerprint" of the questions on screen: a second task refused by the same
  // certificate waits for the answer instead of asking again.
  std::set<std::string> asking_;
};

}  // namespace kestrix
