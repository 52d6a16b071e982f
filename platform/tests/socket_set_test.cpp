// The readiness set on loopback: one report per arming, wake-ups, removal, peer closes.
#include "platform/socket_set.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net.h"

namespace platform {
namespace {

// A connected pair of loopback TCP sockets.
struct Pair {
  Socket client = kInvalidSocket, server = kInvalidSocket;
  Pair() {
    const Socket listener = tcp_socket();
    socket_bind(listener, {kIpv4Loopback, 0});
    socket_listen(listener, 1);
    Ipv4Endpoint at;
    socket_local_endpoint(listener, &at);
    client = tcp_socket();
    socket_connect(client, at);
    server = socket_accept(listener, nullptr);
    socket_close(listener);
  }
  ~Pair() {
    socket_close(client);
    socket_close(server);
  }
};

TEST(SocketSet, ReportsAReadableSocketOncePerArming) {
  SocketSet set;
  ASSERT_TRUE(set.valid());
  Pair p;
  uint64_t keys[4] = {};
  ASSERT_EQ(set.arm(p.server, 7), 0);
  EXPECT_EQ(set.wait(keys, 4, 0), 0);  // nothing to read yet
  ASSERT_EQ(socket_send(p.client, "x", 1), 1);
  ASSERT_EQ(set.wait(keys, 4, 2000), 1);
  EXPECT_EQ(keys[0], 7u);
  EXPECT_EQ(set.wait(keys, 4, 50), 0);  // still readable, but not armed
  ASSERT_EQ(set.arm(p.server, 8), 0);
  ASSERT_EQ(set.wait(keys, 4, 2000), 1);
  EXPECT_EQ(keys[0], 8u);
  ASSERT_EQ(set.arm(p.server, 9), 0);
  ASSERT_EQ(set.remove(p.server), 0);
  EXPECT_EQ(set.wait(keys, 4, 50), 0);  // removed: no report
  EXPECT_EQ(set.remove(p.server), 0);   // removing twice is harmless
}

TEST(SocketSet, PeerCloseIsReported) {
  SocketSet set;
  Pair p;
  ASSERT_EQ(set.arm(p.server, 1), 0);
  socket_close(p.client);
  p.client = kInvalidSocket;
  uint64_t key = 0;
  ASSERT_EQ(set.wait(&key, 1, 2000), 1);
  char byte;
  EXPECT_EQ(socket_recv(p.server, &byte, 1), 0);
}

TEST(SocketSet, WakeEndsAWaitFromAnotherThread) {
  SocketSet set;
  uint64_t key = 0;
  std::thread waker([&] { set.wake(); });
  EXPECT_EQ(set.wait(&key, 1, 10000), 0);
  waker.join();
  set.wake();  // a wake with no wait under way ends the next one
  EXPECT_EQ(set.wait(&key, 1, 10000), 0);
  EXPECT_EQ(set.wait(&key, 1, 0), 0);
}

}  // namespace
}  // namespace platform
