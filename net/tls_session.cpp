/*
 * Runs a TLS client over a socket that is already connected and non-blocking, using OpenSSL, and
 * never waits. Each call to Handshake, Read or Write does one step, and returns WantRead or
 * WantWrite when the caller must poll the socket before calling again. Begin takes a shared
 * SSL_CTX from a small cache, keyed by the extra CA file and its identity on disk. It attaches a
 * socket BIO that sends with MSG_NOSIGNAL and sets the host name or IP address that the
 * certificate must match. A failed verification does not stop the handshake: the verify callback
 * stores only the first error in the session's Impl, and CertificateAccepted later decides from
 * that error and the user's trusted fingerprints.
 */
#include "net/tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace kestrix {

namespace {

// ---- a socket BIO that never raises SIGPIPE ------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which kills the process with SIGPIPE when the
// server has gone; this one uses send() with MSG_NOSIGNAL, as every plain send here does.

int FdOf(BIO* bio) {
  // Begin stores the descriptor as the BIO's data pointer, and this turns it back into an int
  // through intptr_t.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

// An EINTR is retried. On EAGAIN the retry-write flag is set, so SSL_get_error reports WANT_WRITE
// instead of a syscall failure and the caller waits for writability.
int SocketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(FdOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// Same scheme as the write: EAGAIN sets retry-read, which leads to WANT_READ. A return of 0 is the
// peer's orderly close and is passed on unchanged.
int SocketBioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(FdOf(bio), data, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketBioCtrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // A flush is all the TLS layer asks of a plain transport; everything else is unsupported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The BIO needs no state other than the descriptor, so it is marked initialized at once; Begin
// attaches the descriptor afterwards with BIO_set_data.
int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int SocketBioDestroy(BIO* /*bio*/) {
  // The socket belongs to its EventSocket, which closes it.
  return 1;
}

// The method is built once, by the thread-safe initialization of a function-local static. If
// BIO_meth_new fails it is null, and Begin then reports that TLS cannot be set up.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrix socket");
    if (!m) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

// ---- contexts --------------------------------------------------------------------------------

struct ContextDeleter {
  // Because this deleter is given to the shared_ptr, a context is freed only after the cache and
  // every session holding it have released it.
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::shared_ptr<SSL_CTX>;

// Declared here because MakeContext installs it. It is defined after TlsSession::Impl because it
// writes that struct's fields.
int VerifyCallback(int ok, X509_STORE_CTX* store);

// Reads the code of the most recently queued error, then empties the whole queue so that no later
// call sees stale errors. It prefers the short reason text and falls back to the full formatted
// code. The result is empty when nothing was queued.
std::string OpenSslErrorText() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Builds a client context that requires at least TLS 1.2 and uses the system's default trust
// paths. A CA file that fails to load does not fail the context: its problem text goes out and the
// system store is used alone. The result is null only when SSL_CTX_new fails.
ContextPtr MakeContext(const std::string& caFile, std::string& caFileProblem) {
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()), ContextDeleter());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    const std::string why = OpenSslErrorText();
    caFileProblem = "The extra CA file " + caFile + " cannot be used" +
                    (why.empty() ? std::string() : ": " + why);
  }
  // Drops errors queued while the default paths or the CA file were loaded, so they are not later
  // reported as the cause of a handshake failure.
  ERR_clear_error();
  // The callback lets every handshake finish and notes the first verification failure; the
  // session then decides (trusted fingerprint or refusal) before any request is sent.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyCallback);
  // Many servers end a body by closing without the closing alert; the length or the chunks
  // say whether everything arrived, as for plain HTTP.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let Write report how many bytes went out, so the caller can continue with the
  // rest. A moving buffer allows a retried write after WANT_WRITE to come from a different
  // address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Contexts by extra CA file (and its identity on disk, so that an edited file is read again):
// loading the trust stores for each of a task's many connections would cost every handshake.
ContextPtr ContextFor(const std::string& caFile, std::string& caFileProblem) {
  // The key is the path plus modification time, size and inode, for example "ca.pem|12.5|2048|77".
  // Replacing or editing the file changes the key, so a new context loads it. A file that cannot
  // be stat'ed gets "|missing", and the empty path alone stands for the system store.
  static std::mutex mutex;
  static std::map<std::string, std::pair<ContextPtr, std::string>> cache;
  std::string key = caFile;
  if (!caFile.empty()) {
    struct stat st {};
    if (stat(caFile.c_str(), &st) == 0) {
      key += "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_ino);
    } else {
      key += "|missing";
    }
  }
  // The map is shared by every connection thread, so the lock covers lookup and insertion. The
  // stat call above runs outside the lock.
  std::lock_guard lock(mutex);
  auto found = cache.find(key);
  // The cached problem text is handed back on every hit, so each session reports an unusable CA
  // file, not only the first one.
  if (found != cache.end()) {
    caFileProblem = found->second.second;
    return found->second.first;
  }
  std::string problem;
  ContextPtr ctx = MakeContext(caFile, problem);
  // A context that could not be made is not cached, so the next connection tries again.
  if (!ctx) return nullptr;
  // A handful of CA files at most in one run; a user who keeps editing one starts over.
  if (cache.size() >= 8) cache.clear();
  cache.emplace(key, std::make_pair(ctx, problem));
  caFileProblem = problem;
  return ctx;
}

// Two upper-case hex digits per byte, joined by colons: bytes 0x0A 0xFF give "0A:FF". This is the
// same form NormalizeFingerprint produces, so the two compare equal as plain strings.
std::string HexFingerprint(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// Prints into a memory BIO in one-line form. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F
// unescaped. The text is copied out before BIO_free releases the buffer, and it is empty if the
// BIO cannot be made.
std::string NameText(const X509_NAME* name) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return {};
  X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return out;
}

// Uses the same memory-BIO scheme as NameText, producing OpenSSL's printed form of the time.
std::string TimeText(const ASN1_TIME* time) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return {};
  ASN1_TIME_print(mem, time);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return out;
}

// A 16-byte buffer holds either address family. A host that parses as IPv4 or IPv6 must be matched
// as an IP address, not as a DNS name.
bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// Skips colons and blanks, turns a to f into upper case, and rejects any other character. It needs
// exactly 64 hex digits, which are the 32 bytes of SHA-256. For example, "ab cd …" becomes
// "AB:CD:…", while a stray "g" or 62 digits gives an empty result.
std::string NormalizeFingerprint(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    digits += c;
  }
  if (digits.size() != 64) return {};
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

// VerifyCallback writes firstVerifyError, reaching this struct through the SSL's app data. The
// fatal flag keeps Shutdown from writing. The socketFailure, socketErrno and failure fields
// describe the last Failed result.
struct TlsSession::Impl {
  ContextPtr ctx;
  SSL* ssl = nullptr;
  long firstVerifyError = X509_V_OK;
  bool fatal = false;
  bool socketFailure = false;
  int socketErrno = 0;
  std::string failure;

  // SSL_free also frees the BIO handed over by SSL_set_bio, and that BIO's destroy leaves the
  // descriptor open. The context's shared_ptr member is released after this body runs.
  ~Impl() {
    if (ssl) SSL_free(ssl);
  }
};

namespace {

// It always returns 1, so the handshake completes even when a check fails. Only the error of the
// first failed check is kept, and CertificateAccepted reports it. The Impl is found through the
// SSL's app data, which Begin sets.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* impl = ssl ? static_cast<TlsSession::Impl*>(SSL_get_app_data(ssl)) : nullptr;
    if (impl && impl->firstVerifyError == X509_V_OK) {
      impl->firstVerifyError = X509_STORE_CTX_get_error(store);
    }
  }
  return 1;
}

}  // namespace

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsSession::~TlsSession() = default;

// Order of steps: context, SSL object, BIO carrying the descriptor, app data, expected name,
// client role. At any failure, `problem` is filled and null is returned, and the local unique_ptr
// frees whatever was already made.
std::unique_ptr<TlsSession> TlsSession::Begin(int fd, const std::string& host,
                                              const TlsOptions& options, std::string& problem,
                                              std::string& caFileProblem) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ctx = ContextFor(options.extraCaFile, caFileProblem);
  BIO_METHOD* method = SocketBioMethod();
  if (!impl->ctx || !method) {
    problem = "TLS cannot be set up: " + OpenSslErrorText();
    return nullptr;
  }
  impl->ssl = SSL_new(impl->ctx.get());
  BIO* bio = impl->ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    problem = "TLS cannot be set up: " + OpenSslErrorText();
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(impl->ssl, bio, bio);
  // impl.get() stays valid after impl is moved into the TlsSession, because moving a unique_ptr
  // does not move the object it owns.
  SSL_set_app_data(impl->ssl, impl.get());

  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  bool named = false;
  if (IsIpLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // Only whole wildcard labels count: "*.example.org" can match, but a partial one such as
    // "w*.example.org" never does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    // Server name indication: a server with many names picks the certificate by it.
    if (named) SSL_set_tlsext_host_name(impl->ssl, host.c_str());
  }
  // A failed name setting, or an empty host, refuses the session before any bytes are sent.
  if (!named || host.empty()) {
    problem = "TLS cannot be set up for host " + host;
    return nullptr;
  }
  // Sets the client role, so the first SSL_connect starts the handshake.
  SSL_set_connect_state(impl->ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

// SSL_get_error reads the error queue as well as ret, which is why each caller clears the queue
// before its call. SYSCALL with errno 0, ECONNRESET or EPIPE counts as a close, and any other
// errno as a socket failure; other codes are protocol failures. Both kinds of failure mark the
// session fatal, so Shutdown stays silent.
TlsSession::Io TlsSession::Classify(int ret) {
  const int error = SSL_get_error(impl_->ssl, ret);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Io::Closed;
    case SSL_ERROR_SYSCALL: {
      impl_->fatal = true;
      const int saved = errno;
      ERR_clear_error();
      if (saved == 0 || saved == ECONNRESET || saved == EPIPE) return Io::Closed;
      impl_->socketFailure = true;
      impl_->socketErrno = saved;
      impl_->failure = std::strerror(saved);
      return Io::Failed;
    }
    default: {
      impl_->fatal = true;
      impl_->socketFailure = false;
      impl_->failure = OpenSslErrorText();
      if (impl_->failure.empty()) impl_->failure = "TLS error " + std::to_string(error);
      return Io::Failed;
    }
  }
}

// Called again after each WantRead or WantWrite until it returns Done or a final state.
TlsSession::Io TlsSession::Handshake() {
  ERR_clear_error();
  const int ret = SSL_connect(impl_->ssl);
  if (ret == 1) return Io::Done;
  return Classify(ret);
}

TlsSession::Io TlsSession::Read(char* dest, int n, int& got) {
  got = 0;
  ERR_clear_error();
  std::size_t read = 0;
  // The _ex calls return 0 on any failure, so Classify gets 0 as the result value.
  if (SSL_read_ex(impl_->ssl, dest, static_cast<std::size_t>(n), &read) == 1) {
    got = static_cast<int>(read);
    return Io::Done;
  }
  return Classify(0);
}

TlsSession::Io TlsSession::Write(const char* src, int n, int& put) {
  put = 0;
  ERR_clear_error();
  std::size_t written = 0;
  // With partial writes enabled, `written` can be less than n after Done; the caller sends the
  // rest in a later call.
  if (SSL_write_ex(impl_->ssl, src, static_cast<std::size_t>(n), &written) == 1) {
    put = static_cast<int>(written);
    return Io::Done;
  }
  return Classify(0);
}

bool TlsSession::CertificateAccepted(const std::string& host, const TlsOptions& options,
                                     TlsHandshakeResult& result) {
  // The get1 call takes a reference, which X509_free drops once the fields have been copied out.
  X509* cert = SSL_get1_peer_certificate(impl_->ssl);
  if (!cert) {
    result.message = "Certificate not trusted: the server sent no certificate for host " + host;
    return false;
  }
  PendingCertificate info;
  info.host = host;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the digest fails, the fingerprint stays empty, and the trusted-fingerprint loop below then
  // never matches.
  if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
    info.fingerprint = HexFingerprint(digest, length);
  }
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  info.notBefore = TimeText(X509_get0_notBefore(cert));
  info.notAfter = TimeText(X509_get0_notAfter(cert));
  X509_free(cert);

  // The callback's first error wins. Only when no callback saw a failure does the final verify
  // result decide. With both OK, the result is true, the certificate is filled in and the reason
  // is empty.
  long error = impl_->firstVerifyError;
  if (error == X509_V_OK) error = SSL_get_verify_result(impl_->ssl);
  if (error != X509_V_OK) info.reason = X509_verify_cert_error_string(error);
  result.certificate = info;
  if (error == X509_V_OK) return true;

  // Stored fingerprints are normalized before the comparison, so a trusted "ab:cd…" in lower case
  // matches the presented "AB:CD:…".
  for (const std::string& trusted : options.trustedFingerprints) {
    if (!info.fingerprint.empty() && NormalizeFingerprint(trusted) == info.fingerprint) {
      result.acceptedByFingerprint = true;
      return true;
    }
  }
  result.message = "Certificate not trusted: " + info.reason + " for host " + host;
  return false;
}

std::string TlsSession::FailureText() const {
  return impl_->failure;
}

bool TlsSession::FailedOnSocket() const {
  return impl_->socketFailure;
}

std::string TlsSession::Description() const {
  const char* version = SSL_get_version(impl_->ssl);
  const char* cipher = SSL_get_cipher_name(impl_->ssl);
  return std::string(version ? version : "?") + ", " + (cipher ? cipher : "?");
}

// Sends nothing after a fatal error or before the handshake finished. SSL_shutdown is called once,
// sending close_notify without waiting for the server's reply. Clearing the thread's error queue
// keeps the errors of this step out of later calls.
void TlsSession::Shutdown() {
  if (impl_->fatal || !SSL_is_init_finished(impl_->ssl)) return;
  ERR_clear_error();
  SSL_shutdown(impl_->ssl);
  ERR_clear_error();
}

}  // namespace kestrix
