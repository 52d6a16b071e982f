// The TLS client against a one-connection TLS peer on loopback whose CA and certificate
// are made here: host and address checks, server names, the protocol floor, trust roots,
// and how reads end.
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/system.h"

namespace {

// ---- a CA and a server certificate made in code

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  // The context lets the extension text refer to both certificates. X509_add_ext stores a copy of
  // ext, so this function still owns ext and frees it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// With a null issuer the result is a self-signed CA, otherwise a server certificate under that
// issuer. signer must be the issuer's private key (its own for the CA), or the chain won't verify.
// The caller owns the returned certificate.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, const std::string& san) {
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
  // Valid from one hour ago until one day ahead, in seconds relative to now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Verification links certificates by name: the issuer name here must equal the CA's subject,
  // which for the CA is its own.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  add_ext(cert, issuer ? issuer : cert, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
  if (!issuer) add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) add_ext(cert, issuer, NID_subject_alt_name, san.c_str());
  // The signature covers every field and extension set above, so signing has to come last.
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// Owns both key pairs, both certificates and the CA's PEM file. The keys come from member
// initializers, so they exist before the constructor body signs with them.
struct Pki {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = nullptr;
  X509* cert = nullptr;
  std::string ca_file;

  explicit Pki(const std::string& san) {
    // The CA comes first because the server certificate takes its issuer name from it.
    ca = make_cert(ca_key, ca_key, nullptr, "tls test CA", "");
    cert = make_cert(key, ca_key, ca, "tls test server", san);
    ca_file = (std::filesystem::temp_directory_path() /
               ("tls_test_ca." + std::to_string(platform::system_random_u32()) + ".pem"))
                  .string();
    // Only the CA certificate is written; a client trusts this peer when the extra-CA variable
    // names this file.
    FILE* f = std::fopen(ca_file.c_str(), "wb");
    PEM_write_X509(f, ca);
    std::fclose(f);
  }
  ~Pki() {
    std::filesystem::remove(ca_file);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
};

// ---- a one-connection TLS peer; TLS runs over memory BIOs pumped through the layer's
// sockets, so an aborted handshake never raises SIGPIPE here.

enum class PeerEnd { kCloseNotify, kPlainClose, kSilent };

// Serves a single connection on its own thread. Waits there run in short slices that check stop_,
// so the owner can end the thread even if no client ever connects.
class Peer {
 public:
  Peer(const Pki& pki, std::string reply, PeerEnd end, int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki.cert);
    SSL_CTX_use_PrivateKey(ctx_, pki.key);
    // Zero keeps OpenSSL's default versions. Otherwise the security level drops to 0, because
    // OpenSSL 3 won't negotiate TLS 1.1 or older at higher levels.
    if (max_version) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
    }
    listener_ = platform::tcp_socket();
    // Port 0 lets the system pick a free port, read back below. Listening starts before the thread
    // does, so a client can connect as soon as the constructor returns.
    platform::socket_bind(listener_, {platform::kIpv4Loopback, 0});
    platform::socket_listen(listener_, 1);
    platform::Ipv4Endpoint local;
    platform::socket_local_endpoint(listener_, &local);
    port_ = local.port;
    // Started last, since run uses the context and the listener. The reply is captured by value
    // because the parameter ends with the constructor.
    thread_ = std::thread([this, reply, end] { run(reply, end); });
  }
  ~Peer() {
    // The thread must be stopped and joined before the listener and context it uses are released.
    stop_ = true;
    thread_.join();
    platform::socket_close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // Valid once the client has finished with the connection.
  std::string sni() {
    stop_ = true;
    thread_.join();
    // The destructor joins again, and joining a thread that is not joinable throws, so an empty
    // one takes the finished one's place.
    thread_ = std::thread([] {});
    return sni_;
  }

 private:
  bool readable(platform::Socket s) {
    while (!stop_) {
      const int r = platform::socket_wait(s, platform::kWaitReadable, 20);
      if (r != 0) return r > 0;
    }
    return false;
  }
  // Moves the TLS bytes waiting in memory to the socket. An empty BIO makes BIO_read return a
  // value below 1, which ends the loop as success.
  bool flush(platform::Socket s, BIO* out) {
    char buf[8192];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0)
      if (platform::socket_send(s, buf, static_cast<size_t>(n)) != n) return false;
    return true;
  }
  // Feeds one received chunk to TLS. A closed connection, an error and a stop request all give
  // false.
  bool fill(platform::Socket s, BIO* in) {
    char buf[8192];
    if (!readable(s)) return false;
    const long n = platform::socket_recv(s, buf, sizeof buf);
    if (n <= 0) return false;
    BIO_write(in, buf, static_cast<int>(n));
    return true;
  }
  void run(const std::string& reply, PeerEnd end) {
    if (!readable(listener_)) return;
    const platform::Socket s = platform::socket_accept(listener_, nullptr);
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs; SSL_free releases them, and in and out are only
    // borrowed from here on.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    bool ok = true;
    for (;;) {
      const int r = SSL_do_handshake(ssl);
      // Flushed before the result is examined: the last handshake message, or the alert of a
      // failed one, still has to reach the client.
      ok = flush(s, out);
      if (r == 1 || !ok) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !fill(s, in)) {
        ok = false;
        break;
      }
    }
    // Read even after a failed handshake, so tests of rejected certificates can still check which
    // name the client sent.
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = name;
    if (ok) {
      char request[256];
      size_t got = 0;
      // Waits for one decrypted piece of the request; if the client leaves first, the loop ends
      // and the reply is attempted anyway.
      while (SSL_read_ex(ssl, request, sizeof request, &got) != 1)
        if (!fill(s, in)) break;
      size_t written = 0;
      SSL_write_ex(ssl, reply.data(), reply.size(), &written);
      flush(s, out);
      // kPlainClose skips this and just closes the TCP connection; kSilent keeps the connection
      // open until stop_ is set.
      if (end == PeerEnd::kCloseNotify) {
        SSL_shutdown(ssl);
        flush(s, out);
      }
      while (end == PeerEnd::kSilent && !stop_) platform::sleep_ms(5);
    }
    SSL_free(ssl);
    platform::socket_close(s);
  }

  SSL_CTX* ctx_ = nullptr;
  platform::Socket listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the peer thread without a lock, so it may be read only after the join in sni().
  std::string sni_;
  std::thread thread_;
};

platform::Socket connect_to(uint16_t port) {
  const platform::Socket s = platform::tcp_socket();
  EXPECT_EQ(platform::socket_connect(s, {platform::kIpv4Loopback, port}), 0);
  platform::socket_set_timeouts(s, 5000, 5000);
  return s;
}

class Tls : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::tls_client_free(client_);
    // Otherwise the variable would carry over into later tests in this process.
    unsetenv(platform::kExtraCaFileVariable);
  }
  void make_client(bool verify, const Pki* trusted) {
    // Must be set before the client is created, which is when the roots are loaded.
    if (trusted) setenv(platform::kExtraCaFileVariable, trusted->ca_file.c_str(), 1);
    client_ = platform::tls_client_create(verify, &roots_);
    ASSERT_NE(client_, nullptr);
  }
  // One exchange: handshake with host, write a line, read what comes until the end.
  bool exchange(const Peer& peer, const std::string& host, std::string* got,
                platform::TlsFailure* failure = nullptr, long* last = nullptr) {
    const platform::Socket s = connect_to(peer.port());
    platform::TlsSession* session = platform::tls_handshake(client_, s, host, failure);
    if (session) {
      // The peer replies only after receiving a request, so this write has to precede the reads.
      EXPECT_EQ(platform::tls_write(session, "hello\n", 6), 6);
      char buf[256];
      long n;
      while ((n = platform::tls_read(session, buf, sizeof buf, nullptr)) > 0) got->append(buf, static_cast<size_t>(n));
      // The value that ended the loop: 0 for an end of data, negative for a failure. It stays
      // untouched when the handshake fails.
      if (last) *last = n;
      platform::tls_session_free(session);
    }
    platform::socket_close(s);
    return session != nullptr;
  }

  platform::TlsClient* client_ = nullptr;
  // Starts at -1 so that an expected count of 0 proves the create call wrote it.
  int roots_ = -1;
};

TEST_F(Tls, RootsAreLoadedOnlyWhenVerifying) {
  Pki pki("DNS:localhost");
  make_client(false, &pki);
  EXPECT_FALSE(platform::tls_client_verifies(client_));
  EXPECT_EQ(roots_, 0);
  platform::tls_client_free(client_);
  client_ = platform::tls_client_create(true, &roots_);
  // The variable is still set here. The number of system roots varies by host, so the test
  // compares two counts: the PEM file holds one certificate, hence exactly one more.
  const int with_extra = roots_;
  unsetenv(platform::kExtraCaFileVariable);
  platform::tls_client_free(client_);
  client_ = platform::tls_client_create(true, &roots_);
  EXPECT_TRUE(platform::tls_client_verifies(client_));
  EXPECT_EQ(with_extra, roots_ + 1);
  EXPECT_EQ(platform::tls_client_add_roots(client_, "/no/such/bundle.pem"), 0);
}

TEST_F(Tls, HostNamesAndAddressesAreChecked) {
  const struct {
    const char* name;
    const char* san;
    bool verify;
    const char* host;
    bool ok;
    const char* sni;
    const char* rejection;  // the verification's text when refused
  } cases[] = {
      {"name in the certificate", "DNS:localhost", true, "localhost", true, "localhost", nullptr},
      {"another name", "DNS:localhost", true, "other.example", false, "other.example", "hostname mismatch"},
      {"another name, not checking", "DNS:localhost", false, "other.example", true, "other.example", nullptr},
      {"address in the certificate", "DNS:localhost,IP:127.0.0.1", true, "127.0.0.1", true, "", nullptr},
      {"address not in it", "DNS:localhost", true, "127.0.0.1", false, "", "IP address mismatch"},
      {"no host: the chain alone", "DNS:localhost", true, "", true, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki(c.san);
    make_client(c.verify, &pki);
    Peer peer(pki, "reply", PeerEnd::kCloseNotify);
    std::string got;
    platform::TlsFailure failure;
    EXPECT_EQ(exchange(peer, c.host, &got, &failure), c.ok);
    // Address and empty hosts expect no server name. This call also joins the peer thread, so it
    // must follow the exchange.
    EXPECT_EQ(peer.sni(), c.sni);
    if (c.ok) {
      EXPECT_EQ(got, "reply");
    } else {
      EXPECT_TRUE(failure.certificate_rejected);
      EXPECT_EQ(failure.text, c.rejection);
    }
    // The next row overwrites the pointer, so each client is freed here; null keeps TearDown from
    // freeing the last one twice.
    platform::tls_client_free(client_);
    client_ = nullptr;
  }
}

TEST_F(Tls, UntrustedCertificateIsRejected) {
  Pki pki("DNS:localhost");
  // The CA file exists but the variable is not set, so the client cannot find the issuer.
  make_client(true, nullptr);
  Peer peer(pki, "reply", PeerEnd::kCloseNotify);
  std::string got;
  platform::TlsFailure failure;
  EXPECT_FALSE(exchange(peer, "localhost", &got, &failure));
  EXPECT_TRUE(failure.certificate_rejected);
  EXPECT_EQ(failure.text, "unable to get local issuer certificate");
}

TEST_F(Tls, ServersBelowTls12AreRefused) {
  Pki pki("DNS:localhost");
  // Verification is off, so a refusal can only come from the protocol version, not the
  // certificate.
  make_client(false, &pki);
  Peer peer(pki, "reply", PeerEnd::kCloseNotify, TLS1_1_VERSION);
  std::string got;
  platform::TlsFailure failure;
  EXPECT_FALSE(exchange(peer, "localhost", &got, &failure));
  EXPECT_FALSE(failure.certificate_rejected);
  EXPECT_FALSE(failure.text.empty());
}

TEST_F(Tls, ReadsEndWithZeroWhetherOrNotThePeerSaysGoodbye) {
  for (const PeerEnd end : {PeerEnd::kCloseNotify, PeerEnd::kPlainClose}) {
    Pki pki("DNS:localhost");
    make_client(true, &pki);
    // 100000 bytes exceed the 16384-byte TLS record limit, so the reply spans at least 7 records
    // and, with 256-byte reads, at least 391 reads.
    Peer peer(pki, std::string(100000, 'r'), end);
    std::string got;
    // Neither 0 nor -1, so the final check shows that exchange stored a result.
    long last = -2;
    EXPECT_TRUE(exchange(peer, "localhost", &got, nullptr, &last));
    EXPECT_EQ(got, std::string(100000, 'r'));
    EXPECT_EQ(last, 0);
    platform::tls_client_free(client_);
    client_ = nullptr;
  }
}

TEST_F(Tls, ReceiveTimeOutIsReported) {
  Pki pki("DNS:localhost");
  make_client(true, &pki);
  Peer peer(pki, "", PeerEnd::kSilent);
  const platform::Socket s = connect_to(peer.port());
  platform::TlsSession* session = platform::tls_handshake(client_, s, "localhost", nullptr);
  ASSERT_NE(session, nullptr);
  platform::tls_write(session, "x", 1);
  // Shortened only after the handshake, which keeps its 5 seconds; the read below then gives up
  // after 50 ms.
  platform::socket_set_timeouts(s, 50, 50);
  char buf[16];
  bool timed_out = false;
  EXPECT_EQ(platform::tls_read(session, buf, sizeof buf, &timed_out), -1);
  EXPECT_TRUE(timed_out);
  // The session goes before the socket it runs over, as in exchange.
  platform::tls_session_free(session);
  platform::socket_close(s);
}

}  // namespace
