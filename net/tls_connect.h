#pragma once

// The TLS connection of a protocol client: the TCP connection (direct or through its proxy),
// then the TLS handshake on it, with every step in the connection log.

#include <cstdint>
#include <string>

#include "net/proxy_connector.h"
#include "net/tls_session.h"

namespace kestrix {

class EventSocket;
class TransferClient;
class TlsTrust;

// Log texts of the TLS connection.
std::string TlsConnectedText(const std::string& host, const std::string& description);
// "Certificate of host X: SHA-256 <fingerprint>, subject <...>, issuer <...>, valid until <...>".
std::string CertificateText(const PendingCertificate& certificate);
// "Certificate of host X is not the one the user trusted" (its fingerprint differs).
std::string CertificateDiffersText(const std::string& host);

// Connects `socket` (created) to host:port for `client` with ConnectVia (an HTTP proxy is asked
// for a CONNECT tunnel) and wraps it in TLS for `host` with what `trust` trusts. With `log`:
// a state line "Secure connection to <host>: <protocol>, <cipher>"; a certificate accepted by
// the user's fingerprint says so; a refused one gives the error "Certificate not trusted:
// <reason> for host <host>" and a state line with its fingerprint, and waits in the trust's
// pending list. A refused certificate whose fingerprint the user named beforehand
// (TlsTrust::AcceptNextCertificateOf) is stored as accepted instead, and the connection is
// made again; one that differs from the named fingerprint says so and stays refused.
// Returns ConnectVia's values: 0 connected, 2 stopped, 3 a failure worth a retry (the handshake
// timed out or the connection broke), 4 an error (certificate not trusted, no common TLS, or
// ConnectVia's own failures).
ProxyConnectResult ConnectTls(TransferClient& client, EventSocket& socket, const std::string& host,
                              int32_t port, bool log, TlsTrust& trust);

}  // namespace kestrix
