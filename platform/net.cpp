// Sockets over POSIX calls, with Winsock error codes.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace platform {

namespace {

// Written only on failure, so a successful call leaves the old code in place. It has meaning only
// right after a call that reported an error on this same thread.
thread_local int socket_error = 0;  // this thread's last failure, as Winsock code

// Always returns -1, so callers can store the code and leave in one statement. The error comes in
// as an argument, read from errno before another call can change it.
int fail(int err) {
  socket_error = wsa_error_from_errno(err);
  return -1;
}

sockaddr_in to_sockaddr(Ipv4Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address);
  sa.sin_port = htons(e.port);
  return sa;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// EAGAIN on a blocking socket means its SO_RCVTIMEO/SO_SNDTIMEO ran out.
int io_fail(Socket s, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    // Only the descriptor's mode tells a time-out from an ordinary "nothing yet". If the flags
    // cannot be read, the error is reported as would-block; errno may change here because err
    // holds a copy.
    const int flags = ::fcntl(s, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
      socket_error = kWsaTimedOut;
      return -1;
    }
  }
  return fail(err);
}

int set_int_option(Socket s, int level, int name, int value) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) return fail(errno);
  return 0;
}

int set_timeout_option(Socket s, int name, int ms) {
  // A zero timeval means no time-out to the kernel, so 0 and every negative value wait without
  // limit. 1500 ms becomes 1 s and 500000 us.
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) != 0) return fail(errno);
  return 0;
}

short poll_events(int events) {
  short e = 0;
  if (events & kWaitReadable) e |= POLLIN;
  if (events & kWaitWritable) e |= POLLOUT;
  return e;
}

int ready_events(short revents, int wanted) {
  int ready = 0;
  // An error or hang-up counts as everything the caller asked for, so it goes on to its read or
  // write and gets the real error there instead of waiting on a dead socket.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return wanted;
  if (revents & POLLIN) ready |= kWaitReadable;
  if (revents & POLLOUT) ready |= kWaitWritable;
  return ready & wanted;
}

int64_t now_ms() {
  // The steady clock keeps deadlines right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// poll() that resumes after signals with the time that is left.
int poll_for(pollfd* fds, nfds_t n, int timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const int64_t left = deadline - now_ms();
      // With 1000 ms asked and a signal after 300 ms, the next round waits about 700 ms. Past the
      // deadline it still polls once with 0, so an event that is already there is not lost. A
      // negative wait would mean no limit.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = ::poll(fds, n, wait);
    if (r >= 0) return r;
    if (errno != EINTR) return fail(errno);
  }
}

// Shared by joining and leaving, which differ only in the option. Both addresses are in host
// order; when joining, interface address 0 (INADDR_ANY) lets the system choose the interface.
int membership(Socket s, int option, uint32_t group, uint32_t interface_address) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(interface_address);
  if (::setsockopt(s, IPPROTO_IP, option, &m, sizeof m) != 0) return fail(errno);
  return 0;
}

}  // namespace

int wsa_error_from_errno(int err) {
  switch (err) {
    case EINTR: return kWsaInterrupted;
    case EBADF: return kWsaBadHandle;
    case EACCES: case EPERM: return kWsaAccessDenied;
    case EFAULT: return 10014;
    case EINVAL: return kWsaInvalidArgument;
    case EMFILE: case ENFILE: return kWsaTooManySockets;
    // EWOULDBLOCK is the same number on Linux, so a label of its own would be a duplicate case.
    case EAGAIN: return kWsaWouldBlock;
    case EINPROGRESS: return kWsaInProgress;
    case EALREADY: return 10037;
    case ENOTSOCK: return kWsaNotSocket;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return kWsaMessageSize;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETDOWN: return kWsaNetworkDown;
    case ENETUNREACH: return kWsaNetworkUnreachable;
    case ENETRESET: return 10052;
    case ECONNABORTED: return kWsaConnectionAborted;
    // Sending on a connection that is already closed gives EPIPE, which callers see as a reset
    // like ECONNRESET.
    case ECONNRESET: case EPIPE: return kWsaConnectionReset;
    case ENOBUFS: case ENOMEM: return kWsaNoBuffers;
    case EISCONN: return 10056;
    case ENOTCONN: return kWsaNotConnected;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return kWsaHostUnreachable;
    // An errno without a counterpart passes through unchanged, so a result can also be a plain
    // errno number.
    default: return err;
  }
}

int last_socket_error() { return socket_error; }

int net_startup() { return 0; }

bool parse_ipv4(std::string_view text, uint32_t* address) {
  if (text.empty() || text.size() > 15) return false;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return false;
  // A null address makes the call a pure syntax check. On failure the caller's value stays
  // untouched.
  if (address) *address = ntohl(a.s_addr);
  return true;
}

std::string format_ipv4(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return {};
  return buf;
}

// Unlike the socket calls, this returns the error code itself, not -1, and 0 on success. The list
// is cleared first, so a failed call leaves it empty and not with old results.
int resolve_ipv4(const std::string& host, int port, std::vector<Ipv4Endpoint>* out) {
  out->clear();
  if (port < 0 || port > 65535) {
    socket_error = kWsaInvalidArgument;
    return socket_error;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list the same address once for each type. The results
  // serve for UDP as well, since only address and port are kept.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (r != 0) {
    // errno is meaningful only with EAI_SYSTEM; the other resolver failures are all reported as
    // host not found.
    socket_error = r == EAI_SYSTEM ? wsa_error_from_errno(errno) : kWsaHostNotFound;
    return socket_error;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    out->push_back(from_sockaddr(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr)));
  }
  ::freeaddrinfo(list);
  if (out->empty()) {
    socket_error = kWsaHostNotFound;
    return socket_error;
  }
  return 0;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  // Keeps the part before the first dot: "studio.local" gives "studio".
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() > 255) name.resize(255);
  return name;
}

Socket tcp_socket() {
  // SOCK_CLOEXEC sets the flag in the same step as the creation, so a program started by another
  // thread at that moment cannot inherit the socket.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return fail(errno);
  return s;
}

Socket udp_socket() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return fail(errno);
  return s;
}

void socket_close(Socket s) {
  if (s != kInvalidSocket) ::close(s);
}

// The two options are set one after the other: if the second fails, the new receive time-out stays
// in force.
int socket_set_timeouts(Socket s, int recv_ms, int send_ms) {
  if (set_timeout_option(s, SO_RCVTIMEO, recv_ms) != 0) return -1;
  return set_timeout_option(s, SO_SNDTIMEO, send_ms);
}

int socket_set_recv_timeout(Socket s, int recv_ms) {
  return set_timeout_option(s, SO_RCVTIMEO, recv_ms);
}

int socket_set_nonblocking(Socket s, bool on) {
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return fail(errno);
  // Changes just the one bit and keeps the other status flags; the second fcntl is skipped when
  // the mode is already right.
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(s, F_SETFL, want) != 0) return fail(errno);
  return 0;
}

int socket_set_reuse_address(Socket s, bool on) {
  return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int socket_set_broadcast(Socket s, bool on) {
  return set_int_option(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// After -1 with kWsaWouldBlock the connect is still running: wait until the socket is writable
// with socket_wait, then ask socket_pending_error whether it succeeded.
int socket_connect(Socket s, Ipv4Endpoint to) {
  const sockaddr_in sa = to_sockaddr(to);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // A signal does not abort the connect: it goes on in the background as if in progress.
  if (errno == EINPROGRESS || errno == EINTR) {
    socket_error = kWsaWouldBlock;
    return -1;
  }
  return fail(errno);
}

// The return value tells whether the query worked; the outcome of the connect is in *wsa_error.
// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
int socket_pending_error(Socket s, int* wsa_error) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
  *wsa_error = err == 0 ? 0 : wsa_error_from_errno(err);
  return 0;
}

// With port 0 the kernel picks a free port, which socket_local_endpoint then reports.
int socket_bind(Socket s, Ipv4Endpoint at) {
  const sockaddr_in sa = to_sockaddr(at);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(errno);
  return 0;
}

int socket_listen(Socket s, int backlog) {
  if (::listen(s, backlog) != 0) return fail(errno);
  return 0;
}

Socket socket_accept(Socket s, Ipv4Endpoint* peer) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      if (peer) *peer = from_sockaddr(sa);
      return c;
    }
    if (errno != EINTR) return fail(errno);
  }
}

int socket_local_endpoint(Socket s, Ipv4Endpoint* out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(errno);
  // A socket of another family would have its address bytes misread as IPv4.
  if (sa.sin_family != AF_INET) return fail(EAFNOSUPPORT);
  *out = from_sockaddr(sa);
  return 0;
}

int socket_peer_endpoint(Socket s, Ipv4Endpoint* out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(errno);
  if (sa.sin_family != AF_INET) return fail(EAFNOSUPPORT);
  *out = from_sockaddr(sa);
  return 0;
}

long socket_send(Socket s, const void* data, size_t len) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would end
    // the process by default. The count returned may be less than len, and the caller has to send
    // the rest.
    const ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return io_fail(s, errno);
  }
}

long socket_recv(Socket s, void* buf, size_t len) {
  for (;;) {
    // On a TCP socket 0 means that the peer has finished sending, unless len was 0.
    const ssize_t n = ::recv(s, buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return io_fail(s, errno);
  }
}

long socket_send_to(Socket s, const void* data, size_t len, Ipv4Endpoint to) {
  const sockaddr_in sa = to_sockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(s, data, len, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return io_fail(s, errno);
  }
}

long socket_recv_from(Socket s, void* buf, size_t len, Ipv4Endpoint* from) {
  for (;;) {
    sockaddr_in sa{};
    // recvfrom overwrites the length, so it is set afresh for each attempt.
    socklen_t sa_len = sizeof sa;
    const ssize_t n = ::recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sa_len);
    if (n >= 0) {
      if (from) *from = from_sockaddr(sa);
      return static_cast<long>(n);
    }
    if (errno != EINTR) return io_fail(s, errno);
  }
}

bool socket_peer_closed(Socket s) {
  char byte;
  ssize_t n;
  do {
    // Peeks without blocking, so no data is taken from later reads. Only an end of stream gives 0;
    // queued data gives 1, and an idle connection or an error -1. A peer that closed is therefore
    // noticed only once its remaining data has been read.
    n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

int socket_shutdown(Socket s, SocketShutdown how) {
  const int h = how == kShutdownReceive ? SHUT_RD : how == kShutdownSend ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(s, h) != 0) return fail(errno);
  return 0;
}

int socket_wait(Socket s, int events, int timeout_ms) {
  SocketWait one{s, events, 0};
  return socket_wait_many(&one, 1, timeout_ms);
}

int socket_wait_many(SocketWait* items, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    // Cleared before polling, so no old result remains after a time-out or a failure.
    items[i].ready = 0;
    fds[i].fd = items[i].socket;  // poll ignores negative descriptors
    fds[i].events = poll_events(items[i].events);
  }
  const int r = poll_for(fds.data(), fds.size(), timeout_ms);
  // 0 is a time-out and -1 a failure with the code already stored; above that the result counts
  // ready items, not events.
  if (r <= 0) return r;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    items[i].ready = ready_events(fds[i].revents, items[i].events);
    if (items[i].ready) ++ready;
  }
  return ready;
}

int socket_join_group(Socket s, uint32_t group, uint32_t interface_address) {
  return membership(s, IP_ADD_MEMBERSHIP, group, interface_address);
}

int socket_leave_group(Socket s, uint32_t group, uint32_t interface_address) {
  return membership(s, IP_DROP_MEMBERSHIP, group, interface_address);
}

// Chooses the way out for multicast that is sent; groups are joined on the interface given to
// socket_join_group.
int socket_set_multicast_interface(Socket s, uint32_t interface_address) {
  in_addr a{};
  a.s_addr = htonl(interface_address);
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return fail(errno);
  return 0;
}

// Each router lowers the value by one, so 1 keeps the datagrams in the local network.
int socket_set_multicast_ttl(Socket s, int ttl) {
  return set_int_option(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

// Decides whether multicast sent from this socket also reaches listeners on the same machine.
int socket_set_multicast_loop(Socket s, bool on) {
  return set_int_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

}  // namespace platform
