// The socket layer on loopback: error codes, address text, connects, time-outs, waits on
// high descriptor numbers, UDP, and (inside the test LAN) multicast.
#include "platform/tests/testlan.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {
namespace {

TEST(WsaError, Table) {
  // The mapping is not one to one: ECONNRESET and EPIPE both become 10054, so callers see one code
  // for a broken connection. A number outside the table, such as 123456, comes back unchanged.
  struct Case {
    int err;
    int wsa;
  } cases[] = {{ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},  {EAGAIN, 10035},
               {EINPROGRESS, 10036},  {EADDRINUSE, 10048}, {ENETUNREACH, 10051},
               {EHOSTUNREACH, 10065}, {ECONNRESET, 10054}, {EPIPE, 10054},
               {ENOTCONN, 10057},     {EBADF, 10009},      {EINVAL, 10022},
               {EMFILE, 10024},       {EACCES, 10013},     {123456, 123456}};
  for (const Case& c : cases) EXPECT_EQ(wsa_error_from_errno(c.err), c.wsa) << c.err;
}

TEST(Ipv4Text, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", true, 0x7f000001},    {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xffffffff}, {"10.77.0.2", true, 0x0a4d0002},
      {"256.0.0.1", false, 0},            {"1.2.3", false, 0},
      {"127.1", false, 0},                {"1.2.3.4.5", false, 0},
      {" 1.2.3.4", false, 0},             {"1.2.3.4 ", false, 0},
      {"a.b.c.d", false, 0},              {"", false, 0},
      {"1.2.3.4/24", false, 0},           {"111.222.333.444.555", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t a = 7;
    EXPECT_EQ(parse_ipv4(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a, c.address) << c.text;
    EXPECT_EQ(format_ipv4(a), c.text);
  }
}

TEST(Resolve, LiteralsLocalhostAndBadInput) {
  std::vector<Ipv4Endpoint> found;
  ASSERT_EQ(resolve_ipv4("127.0.0.1", 8300, &found), 0);
  EXPECT_EQ(found.front().address, kIpv4Loopback);
  EXPECT_EQ(found.front().port, 8300);
  ASSERT_EQ(resolve_ipv4("localhost", 80, &found), 0);
  EXPECT_EQ(found.front().address >> 24, 127u);
  // The first values outside the port range on either side, 65536 and -1, are refused instead of
  // being cut down to 16 bits.
  EXPECT_EQ(resolve_ipv4("127.0.0.1", 65536, &found), kWsaInvalidArgument);
  EXPECT_EQ(last_socket_error(), kWsaInvalidArgument);
  EXPECT_EQ(resolve_ipv4("127.0.0.1", -1, &found), kWsaInvalidArgument);
  EXPECT_NE(resolve_ipv4("", 80, &found), 0);
  // A failed lookup must not leave endpoints behind for a caller that reuses the vector.
  EXPECT_TRUE(found.empty());
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
  Listener() {
    socket = tcp_socket();
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the number is read
    // back below.
    EXPECT_EQ(socket_bind(socket, {kIpv4Loopback, 0}), 0);
    EXPECT_EQ(socket_listen(socket, 8), 0);
    Ipv4Endpoint local;
    EXPECT_EQ(socket_local_endpoint(socket, &local), 0);
    at = local;
  }
  ~Listener() { socket_close(socket); }
  Socket socket;
  // The address to connect to, with the port the system picked.
  Ipv4Endpoint at;
};

// A connected pair of blocking sockets over loopback.
struct Pair {
  // One thread is enough: the kernel completes the handshake into the listen queue, so the
  // blocking connect returns before accept is called.
  Pair() {
    client = tcp_socket();
    EXPECT_EQ(socket_connect(client, listener.at), 0);
    Ipv4Endpoint peer;
    server = socket_accept(listener.socket, &peer);
    EXPECT_NE(server, kInvalidSocket);
    EXPECT_EQ(peer.address, kIpv4Loopback);
  }
  ~Pair() {
    socket_close(client);
    socket_close(server);
  }
  // Declared first so that it is listening before the constructor body connects, and is closed
  // after both ends of the pair.
  Listener listener;
  Socket client, server;
};

TEST(Connect, NonBlockingConnectToAClosedPortEndsRefused) {
  uint16_t port;
  {
    // Borrows a port from the system and closes it at the end of the block, which leaves a port
    // number on which nobody listens.
    Listener gone;
    port = gone.at.port;
  }
  const Socket s = tcp_socket();
  ASSERT_EQ(socket_set_nonblocking(s, true), 0);
  int err = 0;
  // The refusal may come at once or later. When it comes later, writable only says that the
  // attempt is over, and the pending error tells how it ended.
  if (socket_connect(s, {kIpv4Loopback, port}) != 0) {
    err = last_socket_error();
    if (err == kWsaWouldBlock) {
      ASSERT_EQ(socket_wait(s, kWaitWritable, 2000), 1);
      ASSERT_EQ(socket_pending_error(s, &err), 0);
    }
  }
  EXPECT_EQ(err, kWsaConnectionRefused);
  socket_close(s);
}

TEST(Connect, EndpointsOfAConnectedPair) {
  Pair p;
  Ipv4Endpoint local, remote;
  ASSERT_EQ(socket_local_endpoint(p.client, &local), 0);
  ASSERT_EQ(socket_peer_endpoint(p.client, &remote), 0);
  EXPECT_EQ(remote.port, p.listener.at.port);
  EXPECT_EQ(local.address, kIpv4Loopback);
  EXPECT_NE(local.port, 0);
}

TEST(Data, TimeOutsWouldBlockCloseAndBrokenConnections) {
  Pair p;
  char buf[16];
  // The same empty socket is read twice: while blocking, the 30 ms run out and give the time-out
  // code; while non-blocking, it gives would-block.
  ASSERT_EQ(socket_set_timeouts(p.server, 30, 30), 0);
  EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), -1);
  EXPECT_EQ(last_socket_error(), kWsaTimedOut);

  ASSERT_EQ(socket_set_nonblocking(p.server, true), 0);
  EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), -1);
  EXPECT_EQ(last_socket_error(), kWsaWouldBlock);
  ASSERT_EQ(socket_set_nonblocking(p.server, false), 0);

  EXPECT_EQ(socket_send(p.client, "hello", 5), 5);
  EXPECT_EQ(socket_wait(p.server, kWaitReadable, 2000), 1);
  EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_EQ(socket_shutdown(p.client, kShutdownSend), 0);
  EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), 0);  // the peer closed

  // Sending into a connection whose peer is gone fails with a code, never SIGPIPE.
  socket_close(p.server);
  // Pair closes server again in its destructor. Clearing the number keeps that from hitting a
  // descriptor which has been given out anew.
  p.server = kInvalidSocket;
  long n = 0;
  // Stops at the first send that fails, with 100 tries as the upper bound.
  for (int i = 0; i < 100 && n >= 0; ++i) n = socket_send(p.client, "x", 1);
  EXPECT_EQ(n, -1);
  // EPIPE and ECONNRESET share this code, so it does not matter which of them the kernel reports.
  EXPECT_EQ(last_socket_error(), kWsaConnectionReset);
}

TEST(Wait, WorksOnDescriptorsAboveFdSetSize) {
  std::vector<Socket> filler;
  // New descriptors take the lowest free number, so 1100 open sockets push the next ones past
  // 1024, the size of an fd_set. A wait built on select() could not handle those.
  for (int i = 0; i < 1100; ++i) {
    const Socket s = udp_socket();
    if (s == kInvalidSocket) break;
    filler.push_back(s);
  }
  if (filler.size() < 1100) {
    // The sockets must go before the skip, which leaves the test at once.
    for (Socket s : filler) socket_close(s);
    GTEST_SKIP() << "the descriptor limit is too low for this test";
  }
  {
    Pair p;
    ASSERT_GT(p.client, 1024);
    // Nothing has been sent yet, so a zero time-out returns 0 at once; the same wait succeeds
    // after the byte below.
    EXPECT_EQ(socket_wait(p.server, kWaitReadable, 0), 0);
    EXPECT_EQ(socket_send(p.client, "z", 1), 1);
    EXPECT_EQ(socket_wait(p.server, kWaitReadable, 2000), 1);
  }
  for (Socket s : filler) socket_close(s);
}

TEST(Wait, ManyReportsWhichIsReady) {
  Pair a, b;
  ASSERT_EQ(socket_send(b.client, "!", 1), 1);
  // The invalid entry in the middle must be passed over: it neither counts as ready nor fails the
  // call, and the results stay in their own slots.
  SocketWait items[3] = {{a.server, kWaitReadable}, {kInvalidSocket, kWaitReadable},
                         {b.server, kWaitReadable}};
  ASSERT_EQ(socket_wait_many(items, 3, 2000), 1);
  EXPECT_EQ(items[0].ready, 0);
  EXPECT_EQ(items[1].ready, 0);
  EXPECT_EQ(items[2].ready, kWaitReadable);
  // Only the first item is passed, and its pair is still silent.
  EXPECT_EQ(socket_wait_many(items, 1, 0), 0);
}

TEST(Udp, LoopbackDatagramCarriesItsSender) {
  const Socket rx = udp_socket(), tx = udp_socket();
  ASSERT_EQ(socket_bind(rx, {kIpv4Loopback, 0}), 0);
  // Bound as well, so that the sender's port is fixed and can be compared with the one the
  // receiver reports.
  ASSERT_EQ(socket_bind(tx, {kIpv4Loopback, 0}), 0);
  Ipv4Endpoint rx_at, tx_at, from;
  socket_local_endpoint(rx, &rx_at);
  socket_local_endpoint(tx, &tx_at);
  EXPECT_EQ(socket_send_to(tx, "M-SEARCH", 8, rx_at), 8);
  ASSERT_EQ(socket_wait(rx, kWaitReadable, 2000), 1);
  char buf[32];
  EXPECT_EQ(socket_recv_from(rx, buf, sizeof buf, &from), 8);
  EXPECT_EQ(from.address, kIpv4Loopback);
  EXPECT_EQ(from.port, tx_at.port);
  socket_close(rx);
  socket_close(tx);
}

TEST(Multicast, GroupOnTheTestLan) {
  RUN_INSIDE_TEST_LAN();
  const uint32_t group = 0xeffffffa;  // 239.255.255.250
  uint32_t lan = 0;
  ASSERT_TRUE(parse_ipv4("10.77.0.2", &lan));
  const Socket s = udp_socket();
  ASSERT_EQ(socket_set_reuse_address(s, true), 0);
  // Bound to any address because Linux compares a bound address with the destination, and a
  // datagram to the group would not match 10.77.0.2.
  ASSERT_EQ(socket_bind(s, {kIpv4Any, 0}), 0);
  ASSERT_EQ(socket_join_group(s, group, lan), 0);
  ASSERT_EQ(socket_set_multicast_interface(s, lan), 0);
  ASSERT_EQ(socket_set_multicast_ttl(s, 2), 0);
  // Sender and receiver are the same socket, so without loopback the datagram would leave the host
  // and never arrive here.
  ASSERT_EQ(socket_set_multicast_loop(s, true), 0);
  Ipv4Endpoint at;
  socket_local_endpoint(s, &at);
  EXPECT_EQ(socket_send_to(s, "NOTIFY", 6, {group, at.port}), 6);
  ASSERT_EQ(socket_wait(s, kWaitReadable, 2000), 1);
  char buf[16];
  Ipv4Endpoint from;
  EXPECT_EQ(socket_recv_from(s, buf, sizeof buf, &from), 6);
  EXPECT_EQ(from.address, lan);
  EXPECT_EQ(socket_leave_group(s, group, lan), 0);
  socket_close(s);
}

TEST(HostName, HasNoDomain) {
  const std::string name = host_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  // The upper limit for a full domain name.
  EXPECT_LE(name.size(), 255u);
}

}  // namespace
}  // namespace platform
