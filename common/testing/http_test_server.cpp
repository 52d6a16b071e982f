// The loopback test server. TLS runs over memory BIOs pumped through the platform's
// sockets, so a client that goes away never raises SIGPIPE in the test process.
#include "common/testing/http_test_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "platform/system.h"

namespace testhttp {

namespace {

// Runs a small HTTP or HTTPS server on its own threads and makes the certificates it needs. The
// acceptor thread hands each accepted socket to a thread running serve(), which does the
// handshake, reads one request, logs it, asks the routed handler for a Reply and writes that out
// through a Channel. One mutex guards the routes, the request log, the connection threads and the
// open sockets. Waiting loops poll stop_, so stop() can join the acceptor first and the connection
// threads after it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// With a null issuer the certificate names itself as issuer and gets CA extensions, so signer must
// then be its own key. Otherwise it becomes a server certificate under issuer, and signer must be
// the issuer's key.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* common_name,
                long serial, const std::string& alt_names) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate ends 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (!issuer) {
    add_extension(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, ext_issuer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) add_extension(cert, ext_issuer, NID_subject_alt_name, alt_names);
  }
  // The identifier is a hash of the public key, so the key must be set by now. Signing comes last
  // because the signature covers all fields and extensions.
  add_extension(cert, ext_issuer, NID_subject_key_identifier, "hash");
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and the constructor can load it without
  // a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// A socket may take only part of the data, so the loop advances by what was sent. False means some
// of it may already have gone out.
bool send_all(platform::Socket s, const char* data, size_t n) {
  while (n > 0) {
    const long sent = platform::socket_send(s, data, n);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, ca_key, nullptr, "Orvel Test CA", 1, "");
  std::string alt;
  for (const std::string& d : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& i : ip_addresses) alt += (alt.empty() ? "IP:" : ",IP:") + i;
  X509* server = make_cert(server_key, ca_key, ca, "test server", 2, alt);
  TestPki pki{pem_of(ca), pem_of(server), pem_of(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// The random number separates test processes and the counter separates calls within one. The
// temporary stream closes at the end of its statement, so the text is written out before the path
// is returned.
std::string write_temp_file(const std::string& name, const std::string& text) {
  static std::atomic<int> counter{0};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      (name + "." + std::to_string(platform::system_random_u32()) + "." + std::to_string(++counter));
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// For a 10-byte body, "bytes=2-5" gives 206 with 4 bytes and "bytes 2-5/10", and "bytes=7-" runs
// to byte 9. Without a range that starts with "bytes=", the whole body goes out with status 200.
Reply ranged_reply(const Request& request, const std::string& body, const std::string& content_type) {
  Reply r;
  if (!content_type.empty()) r.headers.push_back({"Content-Type", content_type});
  const auto range = request.headers.find("range");
  unsigned long long from = 0, to = 0;
  if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0) {
    const std::string range_text = range->second.substr(6);
    const size_t dash = range_text.find('-');
    from = std::stoull(range_text.substr(0, dash));
    to = dash + 1 < range_text.size() ? std::stoull(range_text.substr(dash + 1)) : body.size() - 1;
    if (from >= body.size()) {
      // This replaces the reply begun above, dropping its Content-Type. Returning here avoids a
      // second Content-Length, as status_reply has already added one of 0.
      r = status_reply(416, "Range Not Satisfiable");
      r.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
      return r;
    }
    // An end beyond the body is cut to the last byte: "bytes=4-99" of 10 bytes becomes 4-9.
    to = std::min<unsigned long long>(to, body.size() - 1);
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                              "/" + std::to_string(body.size())});
    r.body = body.substr(from, to - from + 1);
  } else {
    r.body = body;
  }
  r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  return r;
}

Reply redirect_reply(int status, const std::string& location) {
  Reply r = status_reply(status, "Found");
  r.headers.push_back({"Location", location});
  return r;
}

Reply status_reply(int status, const std::string& reason) {
  Reply r;
  r.status = status;
  r.reason = reason;
  r.headers.push_back({"Content-Length", "0"});
  return r;
}

// ---------------------------------------------------------------- TLS over memory BIOs

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One connection's byte channel, plain or TLS.
class Channel {
 public:
  // The channel borrows the socket and the stop flag, which must outlive its use. A null ctx
  // leaves ssl_ null, and that selects plain mode in the methods below.
  Channel(platform::Socket s, SSL_CTX* ctx, const std::atomic<bool>& stop) : s_(s), stop_(stop) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      in_ = BIO_new(BIO_s_mem());
      out_ = BIO_new(BIO_s_mem());
      // Ownership of both BIOs passes to ssl_, so SSL_free in the destructor releases them too.
      SSL_set_bio(ssl_, in_, out_);
      SSL_set_accept_state(ssl_);
    }
  }
  ~Channel() { SSL_free(ssl_); }

  bool handshake() {
    if (!ssl_) return true;
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      // Output is flushed before the result is looked at, since the last handshake message, or the
      // alert of a failed handshake, may still be waiting in out_.
      if (!flush()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !fill()) return false;
    }
  }

  // The name comes from the client's hello, so it is read after handshake().
  std::string sni() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

  // > 0 bytes, 0 closed or failed.
  long read(char* buf, size_t n) {
    if (!ssl_) {
      if (!wait_readable()) return 0;
      const long got = platform::socket_recv(s_, buf, n);
      return got < 0 ? 0 : got;
    }
    for (;;) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return static_cast<long>(got);
      // Reading can also produce output for the peer, so that is sent before waiting for more
      // input. Errors other than a lack of input end the read as a close.
      if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !flush() || !fill()) return 0;
    }
  }

  bool write(const char* data, size_t n) {
    if (!ssl_) return send_all(s_, data, n);
    size_t written = 0;
    if (n == 0) return true;
    // out_ is a memory BIO that grows as needed, so this encrypts everything without blocking;
    // only flush() waits on the socket.
    if (SSL_write_ex(ssl_, data, n, &written) != 1) return false;
    return flush();
  }

  void close_notify() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      flush();
    }
  }

 private:
  // Waits in short steps so that a raised stop_ is noticed. Zero means the step timed out and the
  // loop goes on; a negative result counts as failure.
  bool wait_readable() {
    while (!stop_) {
      const int r = platform::socket_wait(s_, platform::kWaitReadable, 20);
      if (r != 0) return r > 0;
    }
    return false;
  }
  bool flush() {
    char buf[16384];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) break;
      if (!send_all(s_, buf, static_cast<size_t>(n))) return false;
    }
    return true;
  }
  // Moves one batch of encrypted bytes from the socket to in_, where the next SSL call finds them.
  bool fill() {
    char buf[16384];
    if (!wait_readable()) return false;
    const long n = platform::socket_recv(s_, buf, sizeof buf);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  platform::Socket s_;
  const std::atomic<bool>& stop_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// "GET /a?x=1 HTTP/1.0" has spaces at 3 and 10, giving the target "/a?x=1" and the path "/a". A
// first line with fewer than two spaces is refused.
bool parse_request(const std::string& head, Request* r) {
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t a = line.find(' ');
  const size_t b = line.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  r->method = line.substr(0, a);
  r->target = line.substr(a + 1, b - a - 1);
  r->path = r->target.substr(0, r->target.find('?'));
  r->head = head;
  size_t at = line_end + 2;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string h = head.substr(at, end - at);
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
      // Lower-casing lets serve() and ranged_reply() find a header however the client wrote it. A
      // repeated header overwrites the earlier value.
      r->headers[ascii_lower(h.substr(0, colon))] = h.substr(v);
    }
    at = end + 2;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- server

HttpTestServer::HttpTestServer(const TestPki* tls) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    // This BIO reads the PEM text in place, so tls must stay valid during the constructor; nothing
    // refers to it afterwards.
    BIO* cert_bio = BIO_new_mem_buf(tls->server_cert.data(), static_cast<int>(tls->server_cert.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(tls->server_key.data(), static_cast<int>(tls->server_key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the frees below release
    // only the local ones.
    SSL_CTX_use_certificate(tls_->ctx, cert);
    SSL_CTX_use_PrivateKey(tls_->ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
  }
  listener_ = platform::tcp_socket();
  // Port 0 lets the system pick a free port, which is read back below for base_url().
  platform::socket_bind(listener_, {platform::kIpv4Loopback, 0});
  platform::socket_listen(listener_, 16);
  platform::Ipv4Endpoint local;
  platform::socket_local_endpoint(listener_, &local);
  port_ = local.port;
  // Started last, because the new thread uses listener_ and tls_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces an earlier handler for the same path. It may be called while the server runs and
// affects requests looked up afterwards.
void HttpTestServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

std::vector<Request> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpTestServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stop_.exchange(true)) return;
  // Once the acceptor has ended, no thread or socket can be added, so the swap below catches every
  // connection.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
    // Ends sends that block on a client that no longer reads.
    for (const platform::Socket s : open_) platform::socket_shutdown(s, platform::kShutdownBoth);
  }
  // Joined without the lock, because serve() needs it in forget() and would otherwise deadlock.
  for (std::thread& t : threads) t.join();
  platform::socket_close(listener_);
  listener_ = platform::kInvalidSocket;
}

void HttpTestServer::accept_loop() {
  while (!stop_) {
    if (platform::socket_wait(listener_, platform::kWaitReadable, 20) <= 0) continue;
    const platform::Socket c = platform::socket_accept(listener_, nullptr);
    if (c == platform::kInvalidSocket) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The socket is listed before its thread starts, and the lock is held over both steps, so
    // forget() cannot run before the entry exists.
    open_.push_back(c);
    connections_.emplace_back([this, c] { serve(c); });
  }
}

void HttpTestServer::serve(platform::Socket c) {
  // Sends block while the client's buffer is full; the time-out only bounds a stuck test.
  platform::socket_set_timeouts(c, 20000, 20000);
  Channel channel(c, tls_ ? tls_->ctx : nullptr, stop_);
  std::string head;
  Request request;
  bool ok = channel.handshake();
  request.sni = channel.sni();
  while (ok && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    char buf[4096];
    const long n = channel.read(buf, sizeof buf);
    if (n <= 0) ok = false;
    else head.append(buf, static_cast<size_t>(n));
  }
  // The head passed on keeps its closing blank line.
  if (ok) ok = parse_request(head.substr(0, head.find("\r\n\r\n") + 4), &request);
  if (ok) {
    // Reads may run past the head, so the rest already belongs to the body. With a Content-Length
    // of 10 and 4 bytes here, the loop below fetches 6 more.
    request.body = head.substr(head.find("\r\n\r\n") + 4);
    const auto length = request.headers.find("content-length");
    const size_t want = length == request.headers.end()
                            ? 0
                            : std::min<size_t>(std::strtoull(length->second.c_str(), nullptr, 10), 4u << 20);
    while (ok && request.body.size() < want) {
      char buf[4096];
      const long n = channel.read(buf, sizeof buf);
      if (n <= 0) ok = false;
      else request.body.append(buf, static_cast<size_t>(n));
    }
    if (request.body.size() > want) request.body.resize(want);
  }
  // An incomplete or unparsable request is neither logged nor answered.
  if (!ok) {
    forget(c);
    return;
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    const auto it = routes_.find(request.path);
    // The handler is copied so that it runs without the lock: it may call route() or requests()
    // itself, and a slow one does not hold up other connections.
    if (it != routes_.end()) handler = it->second;
  }
  const Reply reply = handler ? handler(request) : status_reply(404, "Not Found");

  // Sleeps in 5 ms slices so that stop() need not wait out a long pause.
  auto pause = [&](uint32_t ms) {
    for (uint32_t waited = 0; waited < ms && !stop_; waited += 5) platform::sleep_ms(5);
  };
  if (reply.never_reply) {
    while (!stop_) pause(20);
  } else if (reply.endless_head) {
    const std::string status = "HTTP/1.0 200 OK\r\n";
    const std::string filler = "X-Filler: " + std::string(100, 'x') + "\r\n";
    // Goes on until the client closes, which makes a write fail, or the server stops.
    if (channel.write(status.data(), status.size()))
      while (!stop_ && channel.write(filler.data(), filler.size())) {
      }
  } else if (!reply.close_without_reply) {
    std::string out = reply.raw_head;
    if (out.empty()) {
      out = "HTTP/1.0 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      out += "\r\n";
    }
    bool sent = channel.write(out.data(), out.size());
    // A 100-byte body with drop_after 30 sends 30 bytes, while the headers stay as the handler
    // made them.
    const size_t total = std::min(reply.body.size(), reply.drop_after);
    // Ten bytes with chunk 4 go out as 4, 4 and 2. Without a chunk size the body is one piece; an
    // empty body never enters the loop, so a step of 0 does no harm.
    const size_t piece = reply.chunk ? reply.chunk : total;
    for (size_t at = 0; sent && at < total && !stop_; at += piece) {
      sent = channel.write(reply.body.data() + at, std::min(piece, total - at));
      if (reply.pause_ms) pause(reply.pause_ms);
    }
    // A deliberately cut body gets no TLS closing alert, so the client sees a broken connection
    // instead of an orderly end.
    if (sent && reply.drop_after == SIZE_MAX) channel.close_notify();
  }
  platform::socket_shutdown(c, platform::kShutdownBoth);
  forget(c);
}

// The entry is removed and the socket closed under one lock, so stop() cannot shut down a
// descriptor that has been closed and reused.
void HttpTestServer::forget(platform::Socket c) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
  platform::socket_close(c);
}

}  // namespace testhttp
