// TLS client on OpenSSL.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

// Gives OpenSSL a custom BIO whose callbacks move the encrypted bytes through socket_send and
// socket_recv. TlsClient holds the context that sessions are made from, with its trusted roots;
// tls_handshake turns it and a connected socket into a TlsSession, which tls_read and tls_write
// then use. The BIO points back at the session, so the callbacks can leave io_error and eof there
// for the code that runs after OpenSSL returns. OpenSSL's error queue belongs to the thread and
// outlives a call, so it is cleared around the calls to keep old entries from being taken for new
// failures.
struct TlsClient {
  SSL_CTX* ctx = nullptr;
  bool verify = false;
};

// Must stay at one address while the SSL object lives, because the BIO keeps a plain pointer to
// it.
struct TlsSession {
  SSL* ssl = nullptr;
  Socket socket = kInvalidSocket;
  int io_error = 0;  // Winsock code of the last failed send or receive, 0 = none
  bool eof = false;  // the peer closed the connection
};

namespace {

std::string first_queued_error() {
  // Peeks and does not pop, because tls_handshake looks at the queue again afterwards to see
  // whether it was empty.
  const unsigned long code = ERR_peek_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The socket is driven through the layer's own send and receive, so that a peer that
// went away never raises SIGPIPE and a receive time-out is told apart from a failure.
TlsSession* bio_session(BIO* bio) { return static_cast<TlsSession*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int len) {
  // With no retry flag set, a -1 counts as a failure and not as a request to call again. So a
  // time-out ends the SSL call.
  BIO_clear_retry_flags(bio);
  TlsSession* session = bio_session(bio);
  const long n = socket_send(session->socket, data, static_cast<size_t>(len));
  // Fetched at once, before another socket call can replace the code.
  if (n < 0) session->io_error = last_socket_error();
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* bio, char* buffer, int len) {
  BIO_clear_retry_flags(bio);
  TlsSession* session = bio_session(bio);
  const long n = socket_recv(session->socket, buffer, static_cast<size_t>(len));
  if (n < 0) session->io_error = last_socket_error();
  // Read back through BIO_CTRL_EOF. Together with SSL_OP_IGNORE_UNEXPECTED_EOF it lets a bare
  // close end the stream as a close_notify does.
  if (n == 0) session->eof = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) {
  return bio_write(bio, text, static_cast<int>(std::strlen(text)));
}

// OpenSSL asks for the end of the stream to tell a closed connection from a failure.
long bio_ctrl(BIO* bio, int cmd, long, void*) {
  // Nothing is buffered here, so a flush has nothing to do, but it must report success or the
  // handshake would not go on.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return bio_session(bio)->eof ? 1 : 0;
  return 0;
}

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised. The session pointer
  // follows later, in tls_handshake.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once, on first use, and kept for the life of the process. If that fails, later calls get
  // nullptr as well.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvel socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_puts(m, bio_puts);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool is_ipv4_literal(const std::string& host) {
  uint32_t address = 0;
  return parse_ipv4(host, &address);
}

}  // namespace

std::vector<std::string> tls_root_files() {
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  // An empty variable counts as unset. The file need not exist: tls_client_add_roots counts 0 for
  // one it cannot open.
  std::vector<std::string> files{bundle && *bundle ? bundle : X509_get_default_cert_file()};
  const char* extra = std::getenv(kExtraCaFileVariable);
  if (extra && *extra) files.emplace_back(extra);
  return files;
}

TlsClient* tls_client_create(bool verify, int* roots_added) {
  if (roots_added) *roots_added = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // HTTP/1.0 servers end the body by closing the connection, often without close_notify.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a read carry on past records without application data, such as TLS 1.3 session tickets,
  // instead of returning empty-handed.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  auto* client = new TlsClient;
  client->ctx = ctx;
  client->verify = verify;
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int added = 0;
    // A file that adds nothing does not stop the creation, so the client can come back with no
    // roots at all; *roots_added is how the caller finds out.
    for (const std::string& file : tls_root_files()) added += tls_client_add_roots(client, file);
    if (roots_added) *roots_added = added;
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return client;
}

void tls_client_free(TlsClient* client) {
  if (!client) return;
  SSL_CTX_free(client->ctx);
  delete client;
}

bool tls_client_verifies(const TlsClient* client) { return client && client->verify; }

int tls_client_add_roots(TlsClient* client, const std::string& pem_path) {
  if (!client) return 0;
  FILE* file = std::fopen(pem_path.c_str(), "rb");
  if (!file) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(client->ctx);
  int added = 0;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one is dropped whether or not the certificate was
    // added.
    X509_free(cert);
  }
  std::fclose(file);
  ERR_clear_error();  // the read that ended the loop left "no start line" queued
  return added;
}

TlsSession* tls_handshake(TlsClient* client, Socket s, const std::string& host,
                          TlsFailure* failure) {
  TlsFailure ignored;
  if (!failure) failure = &ignored;
  *failure = TlsFailure{};
  // Otherwise an entry left by earlier work on this thread could be reported as the reason for
  // this failure.
  ERR_clear_error();
  if (!client) {
    failure->text = "no TLS context";
    return nullptr;
  }
  SSL* ssl = SSL_new(client->ctx);
  if (!ssl) {
    failure->text = first_queued_error();
    return nullptr;
  }
  auto* session = new TlsSession{ssl, s, 0, false};
  const bool ip = is_ipv4_literal(host);
  BIO* bio = socket_bio_method() ? BIO_new(socket_bio_method()) : nullptr;
  // From here each step runs only while ok holds, and every failure falls through to the one
  // cleanup at the end.
  bool ok = bio != nullptr;
  if (ok) {
    // Has to be set before SSL_connect, whose callbacks find the session through it.
    BIO_set_data(bio, session);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns it now
  }
  if (ok && !host.empty() && !ip) ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  // A valid chain alone would let any certificate from a trusted root pass; this ties it to the
  // host.
  if (ok && client->verify && !host.empty()) {
    if (ip)
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    else
      ok = SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (ok && SSL_connect(ssl) == 1) return session;

  // Still X509_V_OK when the handshake broke before a certificate was checked, so such a failure
  // takes the else branch. It must be read before the session is freed.
  const long verify_result = SSL_get_verify_result(ssl);
  if (client->verify && verify_result != X509_V_OK) {
    failure->certificate_rejected = true;
    failure->text = X509_verify_cert_error_string(verify_result);
  } else {
    failure->text = first_queued_error();
    // An empty queue means OpenSSL has no reason to give, so the text comes from the socket: a
    // recorded code, or a close by the peer when the code is 0.
    if (ERR_peek_error() == 0) {
      const int code = session->io_error;
      failure->text = code == kWsaTimedOut ? "timed out"
                      : code != 0 ? "connection failed (error " + std::to_string(code) + ")"
                                  : "connection closed during the handshake";
    }
  }
  if (failure->text.size() > 255) failure->text.resize(255);
  tls_session_free(session);
  ERR_clear_error();
  return nullptr;
}

long tls_read(TlsSession* session, void* buffer, size_t n, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (!session) return -1;
  // The same value as the end of the stream, so a caller that loops until 0 must not ask for 0
  // bytes.
  if (n == 0) return 0;
  size_t got = 0;
  // Keeps a time-out of an earlier read from being reported for this one.
  session->io_error = 0;
  ERR_clear_error();
  if (SSL_read_ex(session->ssl, buffer, n, &got) == 1) return static_cast<long>(got);
  // Must come before the queue is cleared, because SSL_get_error looks at the queue to tell the
  // cases apart.
  const int error = SSL_get_error(session->ssl, 0);
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (timed_out && session->io_error == kWsaTimedOut) *timed_out = true;
  return -1;
}

long tls_write(TlsSession* session, const void* data, size_t n) {
  if (!session || n == 0) return -1;
  size_t written = 0;
  // Partial writes are not enabled on the context, so success means that all n bytes were taken.
  if (SSL_write_ex(session->ssl, data, n, &written) == 1) return static_cast<long>(written);
  ERR_clear_error();
  return -1;
}

void tls_session_free(TlsSession* session) {
  if (!session) return;
  // The SSL object goes first, as its BIO still points at the session.
  SSL_free(session->ssl);
  delete session;
}

}  // namespace platform
