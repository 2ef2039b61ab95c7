/*
 * Turns a download that failed on an unverifiable server certificate into a yes/no question and,
 * when the user agrees, pins that certificate and restarts the affected tasks.
 * RefusedCertificateOf takes host, fingerprint and issuer from a connection's failure record and
 * adds the fuller details kept by TlsTrust only when both fingerprints match.
 * CertificatePrompt::TaskFailed keys each question by host and normalised fingerprint, so the same
 * certificate is never asked about twice at once. After a "Trust" answer it stores the
 * certificate, drops the pending entry and restarts every failed task refused by the same key.
 */
#include "ui/certificate_prompt.h"

#include <QCoreApplication>

#include <vector>

#include "core/connection_record.h"
#include "core/task.h"
#include "engine/engine.h"
#include "engine/task_list.h"
#include "net/tls_trust.h"

namespace kestrix {

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("CertificatePrompt", text);
}

// The fingerprint is normalised so two spellings that NormalizeFingerprint treats as equal give
// the same key; host and fingerprint are joined with a space.
std::string Key(const PendingCertificate& certificate) {
  return certificate.host + " " + NormalizeFingerprint(certificate.fingerprint);
}

}  // namespace

std::optional<PendingCertificate> RefusedCertificateOf(const Task& task, const TlsTrust& trust) {
  // Returns at the first connection whose failure carries a certificate, so later connections are
  // not looked at; null connections are skipped.
  for (const auto& connection : task.connections) {
    if (!connection) continue;
    const ConnectionFailure failure = connection->failure.Get();
    if (!failure.certificate) continue;
    PendingCertificate shown;
    shown.host = failure.certificate->host;
    shown.fingerprint = failure.certificate->fingerprint;
    shown.issuer = failure.certificate->issuer;
    // The details only when the refused certificate waiting there is this very one.
    const std::optional<PendingCertificate> pending = trust.PendingFor(shown.host);
    // When the fingerprints differ, the result keeps only host, fingerprint and issuer, and the
    // question then leaves out the subject and validity lines and ends its first sentence with a
    // plain ".".
    if (pending &&
        NormalizeFingerprint(pending->fingerprint) == NormalizeFingerprint(shown.fingerprint)) {
      shown = *pending;
    }
    return shown;
  }
  return std::nullopt;
}

QString CertificateQuestionText(const PendingCertificate& certificate) {
  const QString host = ToQString(certificate.host);
  QString text = Tr("The server %1 sent a certificate that cannot be verified").arg(host);
  text += certificate.reason.empty() ? QStringLiteral(".")
                                     : QStringLiteral(" (%1).").arg(ToQString(certificate.reason));
  text += QStringLiteral("\n\n");
  if (!certificate.subject.empty()) {
    text += Tr("Issued to: %1").arg(ToQString(certificate.subject)) + QLatin1Char('\n');
  }
  text += Tr("Issued by: %1").arg(ToQString(certificate.issuer)) + QLatin1Char('\n');
  // The line appears when either date is known; a missing one stays empty in the text.
  if (!certificate.notBefore.empty() || !certificate.notAfter.empty()) {
    text += Tr("Valid from %1 to %2")
                .arg(ToQString(certificate.notBefore), ToQString(certificate.notAfter)) +
            QLatin1Char('\n');
  }
  text += Tr("SHA-256: %1").arg(ToQString(certificate.fingerprint)) + QStringLiteral("\n\n");
  text += Tr("Trust this certificate for %1 and download again? Only this very certificate is "
             "trusted; another one the server may send later is asked about again.")
              .arg(host);
  return text;
}

CertificatePrompt::CertificatePrompt(Engine& engine, TlsTrust& trust, MessageHandler ask)
    : engine_(engine), trust_(trust), ask_(std::move(ask)) {}

bool CertificatePrompt::TaskFailed(int32_t id) {
  const std::shared_ptr<Task> task = engine_.FindTask(id);
  // A task that is no longer in the failed state, for example one already started again, gets no
  // question.
  if (!task || task->state.load() != kStateFailed) return false;
  const std::optional<PendingCertificate> certificate = RefusedCertificateOf(*task, trust_);
  if (!certificate) return false;
  const std::string key = Key(*certificate);
  // The insert fails while a question with this key is still open, so a second task refused by the
  // same certificate returns false here instead of opening a second dialog.
  if (!asking_.insert(key).second) return false;

  DialogMessage question;
  question.text = CertificateQuestionText(*certificate);
  question.buttons = QMessageBox::Yes | QMessageBox::No;
  question.icon = QMessageBox::Warning;
  question.yesText = Tr("&Trust");
  question.noText = Tr("&Cancel");
  const bool trusted = ask_(question) == QMessageBox::Yes;
  // The key is released before acting, so a later failure with this certificate, after a "Cancel"
  // for instance, can ask again.
  asking_.erase(key);
  // Returns true even when the user declined or storing failed, because the question was still
  // asked.
  if (!trusted || !trust_.TrustCertificate(certificate->host, certificate->fingerprint)) {
    return true;
  }
  trust_.DropPending(certificate->host);

  // Every task this certificate refused goes again, not only the one that asked.
  std::vector<int32_t> again;
  for (const auto& t : engine_.Tasks().Tasks()) {
    if (t->state.load() != kStateFailed) continue;
    // DropPending has run by now, so details come only from the failure record; the key uses host
    // and fingerprint alone, so it still matches.
    const std::optional<PendingCertificate> refused = RefusedCertificateOf(*t, trust_);
    if (refused && Key(*refused) == key) again.push_back(t->id);
  }
  // Ids are collected first and started afterwards, so StartTask is not called while the task list
  // is being walked.
  for (int32_t failed : again) engine_.StartTask(failed);
  return true;
}

}  // namespace kestrix
