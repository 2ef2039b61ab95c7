/*
 * Connects to a host through ConnectVia and then runs a TLS handshake on the socket, turning the
 * outcome into a ProxyConnectResult and report lines. An untrusted certificate is noted on the
 * connection record and kept pending. If the user had already accepted exactly that fingerprint
 * for the host, the certificate is trusted and the whole connection is made once more. The text
 * helpers build the lines these reports use.
 */
#include "net/tls_connect.h"

#include "core/connection_record.h"
#include "net/event_socket.h"
#include "net/proxy_connector.h"
#include "net/tls_trust.h"
#include "net/transfer_client.h"

namespace kestrix {

std::string TlsConnectedText(const std::string& host, const std::string& description) {
  return "Secure connection to " + host + ": " + description;
}

std::string CertificateText(const PendingCertificate& certificate) {
  return "Certificate of host " + certificate.host + ": SHA-256 " + certificate.fingerprint +
         ", subject " + certificate.subject + ", issuer " + certificate.issuer + ", valid until " +
         certificate.notAfter;
}

std::string CertificateDiffersText(const std::string& host) {
  return "Certificate of host " + host + " is not the one the user trusted";
}

ProxyConnectResult ConnectTls(TransferClient& client, EventSocket& socket, const std::string& host,
                              int32_t port, bool log, TlsTrust& trust) {
  auto say = [&](int32_t kind, const std::string& text) {
    // With log false nothing is reported, but the result stays the same.
    if (log) client.Report(kind, text, true);
  };
  // A second round only after the user's advance acceptance stored the certificate.
  for (int round = 0; round < 2; ++round) {
    // The first round's socket carried the rejected handshake, so a new one is created before
    // connecting again.
    if (round > 0 && socket.Create() < 0) return ProxyConnectResult::kFailed;
    const ProxyConnectResult connected = ConnectVia(client, socket, host, port, log, true);
    if (connected != ProxyConnectResult::kConnected) return connected;

    const TlsOptions options = trust.OptionsFor(host);
    TlsHandshakeResult result = socket.StartTls(host, options);
    // The port is set on the certificate here, before it is reported, trusted or kept pending.
    if (result.certificate) result.certificate->port = port;
    // A problem with the CA file is reported but does not end the attempt; the status below
    // decides.
    if (!result.caFileProblem.empty()) say(kReportError, result.caFileProblem);

    switch (result.status) {
      case TlsStatus::Ok:
        if (result.acceptedByFingerprint && result.certificate) {
          say(kReportState, "Certificate accepted by the user (" + result.certificate->reason +
                                "): " + CertificateText(*result.certificate));
        }
        say(kReportState, TlsConnectedText(host, result.message));
        return ProxyConnectResult::kConnected;
      case TlsStatus::Stopped:
        say(kReportError, result.message);
        return ProxyConnectResult::kStopped;
      case TlsStatus::TimedOut:
      case TlsStatus::PeerClosed:
      case TlsStatus::SocketError:
        // The line broke, not the trust: 3 makes the worker try again.
        say(kReportError, result.message);
        return ProxyConnectResult::kRefused;
      case TlsStatus::ProtocolError:
        say(kReportError, result.message);
        return ProxyConnectResult::kFailed;
      case TlsStatus::NotTrusted:
        say(kReportError, result.message);
        if (!result.certificate) return ProxyConnectResult::kFailed;
        // The failure is noted only when logging is on and the client has a connection record.
        if (const std::shared_ptr<ConnectionRecord>& c = client.Connection(); log && c) {
          c->failure.NoteUntrustedCertificate(
              {host, result.certificate->fingerprint, result.certificate->issuer});
        }
        say(kReportState, CertificateText(*result.certificate));
        if (round == 0) {
          // Only the very certificate the user was shown and named is stored: one that
          // appears in its place later is refused like any other.
          switch (trust.TakeAcceptance(host, result.certificate->fingerprint)) {
            case TlsTrust::Acceptance::Matches:
              if (trust.TrustCertificate(host, result.certificate->fingerprint)) {
                say(kReportState, "Certificate of host " + host + " trusted as the user asked");
                continue;
              }
              break;
            case TlsTrust::Acceptance::Differs:
              say(kReportError, CertificateDiffersText(host));
              break;
            case TlsTrust::Acceptance::None:
              break;
          }
        }
        // Reached after any refusal, or when the second round is still untrusted: the certificate
        // waits for the user's decision and the connection fails.
        trust.AddPending(*result.certificate);
        return ProxyConnectResult::kFailed;
    }
  }
  // Reached only when a status outside the cases above leaves the switch in both rounds.
  return ProxyConnectResult::kFailed;
}

}  // namespace kestrix
