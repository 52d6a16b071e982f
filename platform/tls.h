// A TLS client over an already connected TCP socket, standing in for the engine's TLS
// library with roots from the Windows certificate store: OpenSSL with the system CA
// bundle, plus the PEM file named by ORVEL_EXTRA_CA_FILE (tests trust their own CA so).
// A TlsClient may be shared by threads once created; one TlsSession is used by one
// thread at a time. Nothing here changes the socket's time-outs or closes the socket.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {

struct TlsClient;
struct TlsSession;

// The environment variable naming an extra PEM file of trusted certificates.
inline constexpr const char* kExtraCaFileVariable = "ORVEL_EXTRA_CA_FILE";

// Creates a client context that speaks TLS 1.2 or later. With verify, every peer must
// present a certificate that chains to a trusted root: the system bundle (SSL_CERT_FILE
// when set, else OpenSSL's default file) and the extra CA file are loaded and *roots_added
// counts the certificates that were added. Without verify nothing is checked and nothing
// is loaded. nullptr when the context cannot be made.
TlsClient* tls_client_create(bool verify, int* roots_added);
// The files a verifying client loads its trusted roots from, in that order: the system
// bundle, then the extra CA file when one is named.
std::vector<std::string> tls_root_files();
void tls_client_free(TlsClient* client);
// The verify switch the client was made with.
bool tls_client_verifies(const TlsClient* client);

// Adds the certificates of a PEM file to the client's trust store; returns how many
// were added (0 when the file cannot be read).
int tls_client_add_roots(TlsClient* client, const std::string& pem_path);

// Why a handshake failed.
struct TlsFailure {
  bool certificate_rejected = false;  // verification ran and refused the peer
  std::string text;                   // the library's text, at most 255 characters
};

// Runs the client handshake on the connected socket s. host: sent as the server name
// (SNI) unless it is empty or an IPv4 literal; when the client verifies and host is not
// empty the certificate must name it (an IPv4 literal as an IP address, anything else as
// a DNS name). Returns the session, or nullptr with *failure filled.
TlsSession* tls_handshake(TlsClient* client, Socket s, const std::string& host,
                          TlsFailure* failure);

// Reads up to n bytes. Returns the count (> 0), 0 when the peer ended the stream (a
// close_notify, or the connection closed without one), or -1 on failure; *timed_out
// (when given) tells whether the socket's receive time-out ran out.
long tls_read(TlsSession* session, void* buffer, size_t n, bool* timed_out);
// Writes up to n bytes; returns the count written (> 0) or -1.
long tls_write(TlsSession* session, const void* data, size_t n);
// Frees the session; the socket stays open. nullptr is ignored.
void tls_session_free(TlsSession* session);

}  // namespace platform
