// Sockets in the manner of Winsock over POSIX: TCP clients and servers, UDP with the
// multicast options SSDP needs, poll-based waits (any descriptor number works, unlike
// select), IPv4 name resolution and address text. Failures return -1 (or kInvalidSocket)
// and leave a Winsock error code for the calling thread in last_socket_error(), as
// WSAGetLastError does. Any thread may call these; one socket is used by one thread at a
// time unless a function says otherwise. No function raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// Winsock error codes that callers test or write into texts.
inline constexpr int kWsaInterrupted = 10004;
inline constexpr int kWsaBadHandle = 10009;
inline constexpr int kWsaAccessDenied = 10013;
inline constexpr int kWsaInvalidArgument = 10022;
inline constexpr int kWsaTooManySockets = 10024;
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaNotSocket = 10038;
inline constexpr int kWsaMessageSize = 10040;
inline constexpr int kWsaAddressInUse = 10048;
inline constexpr int kWsaAddressNotAvailable = 10049;
inline constexpr int kWsaNetworkDown = 10050;
inline constexpr int kWsaNetworkUnreachable = 10051;
inline constexpr int kWsaConnectionAborted = 10053;
inline constexpr int kWsaConnectionReset = 10054;
inline constexpr int kWsaNoBuffers = 10055;
inline constexpr int kWsaNotConnected = 10057;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnectionRefused = 10061;
inline constexpr int kWsaHostUnreachable = 10065;
inline constexpr int kWsaHostNotFound = 11001;

// The Winsock code of the same meaning as errno value err (ECONNREFUSED -> 10061,
// ETIMEDOUT -> 10060, EAGAIN -> 10035, EPIPE -> 10054, ...); err itself when there is none.
int wsa_error_from_errno(int err);
// The code left by this thread's last failed call of this layer; 0 before any failure.
int last_socket_error();

// Winsock start-up stands in for nothing here; returns 0 (kept so callers keep their
// start-up step and its error path).
int net_startup();

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

inline constexpr uint32_t kIpv4Any = 0;               // 0.0.0.0
inline constexpr uint32_t kIpv4Loopback = 0x7f000001;  // 127.0.0.1

// Strict dotted-quad text ("10.0.0.1"; no "10.1", no leading blanks, no trailing text).
bool parse_ipv4(std::string_view text, uint32_t* address);
// Dotted-quad text of an address.
std::string format_ipv4(uint32_t address);

// Resolves host (a name or dotted quad) and port for IPv4 stream sockets, in the
// resolver's order. Returns 0 with at least one endpoint, or a Winsock code
// (kWsaHostNotFound for an unknown name, kWsaInvalidArgument for a port outside 0..65535).
int resolve_ipv4(const std::string& host, int port, std::vector<Ipv4Endpoint>* out);

// The machine's host name up to its first dot, at most 255 characters; empty when it
// cannot be read.
std::string host_name();

// New close-on-exec sockets, blocking. kInvalidSocket on failure.
Socket tcp_socket();
Socket udp_socket();
// Closes the socket; kInvalidSocket is ignored.
void socket_close(Socket s);

// Socket options. Each returns 0 or -1. A time-out of 0 means none (wait for ever).
int socket_set_timeouts(Socket s, int recv_ms, int send_ms);
int socket_set_recv_timeout(Socket s, int recv_ms);
int socket_set_nonblocking(Socket s, bool on);
int socket_set_reuse_address(Socket s, bool on);
int socket_set_broadcast(Socket s, bool on);

// Connects. 0 when connected at once; -1 otherwise. On a non-blocking socket a connect
// still in progress gives -1 with kWsaWouldBlock (as Winsock reports it); finish it with
// socket_wait(kWaitWritable) and socket_pending_error. A signal that interrupts a blocking
// connect gives kWsaWouldBlock as well (the connect goes on in the background).
int socket_connect(Socket s, Ipv4Endpoint to);
// The socket's pending error (SO_ERROR) as a Winsock code, 0 when none. -1 when the
// option cannot be read.
int socket_pending_error(Socket s, int* wsa_error);

int socket_bind(Socket s, Ipv4Endpoint at);
int socket_listen(Socket s, int backlog);
// Accepts one connection (blocking unless the socket is non-blocking); the new socket is
// close-on-exec and blocking. kInvalidSocket on failure.
Socket socket_accept(Socket s, Ipv4Endpoint* peer);
int socket_local_endpoint(Socket s, Ipv4Endpoint* out);
int socket_peer_endpoint(Socket s, Ipv4Endpoint* out);

// Data. Return the byte count (recv: 0 when the peer closed), or -1. A receive or send
// that ran into the socket's time-out gives kWsaTimedOut, a non-blocking one that would
// block kWsaWouldBlock. Interrupted calls are repeated.
long socket_send(Socket s, const void* data, size_t len);
long socket_recv(Socket s, void* buf, size_t len);
long socket_send_to(Socket s, const void* data, size_t len, Ipv4Endpoint to);
long socket_recv_from(Socket s, void* buf, size_t len, Ipv4Endpoint* from);

// True when the peer has closed its side and no data is left to read (looked at without
// waiting or taking any data).
bool socket_peer_closed(Socket s);

enum SocketShutdown { kShutdownReceive = 0, kShutdownSend = 1, kShutdownBoth = 2 };
int socket_shutdown(Socket s, SocketShutdown how);

// Waits. Events are a mask of the values below; an error or hang-up on the socket counts
// as every requested event (the following call then reports it).
inline constexpr int kWaitReadable = 1;
inline constexpr int kWaitWritable = 2;
// Returns 1 when ready, 0 when timeout_ms passed (negative: wait for ever), -1 on error.
int socket_wait(Socket s, int events, int timeout_ms);

struct SocketWait {
  Socket socket = kInvalidSocket;
  int events = kWaitReadable;
  int ready = 0;  // set by socket_wait_many: the events that are ready
};
// Waits on several sockets at once (kInvalidSocket entries are skipped). Returns the
// number of ready entries, 0 on time-out, -1 on error.
int socket_wait_many(SocketWait* items, size_t count, int timeout_ms);

// Multicast (UDP). interface_address is the local IPv4 address of the adapter to use
// (kIpv4Any lets the system choose). Each returns 0 or -1.
int socket_join_group(Socket s, uint32_t group, uint32_t interface_address);
int socket_leave_group(Socket s, uint32_t group, uint32_t interface_address);
int socket_set_multicast_interface(Socket s, uint32_t interface_address);
int socket_set_multicast_ttl(Socket s, int ttl);
int socket_set_multicast_loop(Socket s, bool on);

}  // namespace platform
