// The network helpers: URL splitting, connect reasons, bounded receives, the LAN address
// rules and the is-this-PC rule, against loopback peers and a scripted adapter list.
#include "common/net.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/fake_network.h"
#include "common/tests/loopback_peer.h"
#include "platform/tests/testlan.h"
#include "platform/fs.h"
#include "platform/netif.h"
#include "platform/system.h"

namespace {

TEST(ParseHttpUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://10.0.0.5:9400", true, "10.0.0.5", 9400, "/"},
      {"http://nas/media/a.flac", true, "nas", 80, "/media/a.flac"},
      {"http://h:8080/a/b?x=1&y=2", true, "h", 8080, "/a/b?x=1&y=2"},
      {"http://h:65535/", true, "h", 65535, "/"},
      {"http://h:1", true, "h", 1, "/"},
      {"http://h:00080/x", true, "h", 80, "/x"},
      // the port is 1..65535 in digits alone
      {"http://h:-1/x", false, "h", 0, "/x"},
      {"http://h:0/x", false, "h", 0, "/x"},
      {"http://h:65536/x", false, "h", 0, "/x"},
      {"http://h:+80/x", false, "h", 0, "/x"},
      {"http://h: 80/x", false, "h", 0, "/x"},
      {"http://h:80 /x", false, "h", 0, "/x"},
      {"http://h:/x", false, "h", 0, "/x"},
      {"http://h:", false, "h", 0, "/"},
      {"http://h:12ab/x", false, "h", 0, "/x"},
      {"http://h:99999999999/", false, "h", 0, "/"},
      {"http://h:4294967377/", false, "h", 0, "/"},  // 2^32 + 81: no wrap to 81
      {"http://h/a:b", true, "h", 80, "/a:b"},              // a ":" in the path is no port
      {"http://:80/x", false, "", 80, "/x"},                // empty host: outputs still set
      {"http:///x", false, "", 80, "/x"},
      {"http://", false, "", 80, "/"},
  };
  for (const Case& c : cases) {
    // Start values that no row expects show that the outputs are written even when parsing fails:
    // a bad port gives 0, while an empty host without a bad port still gets port 80.
    std::string host = "?", path = "?";
    int port = -7;
    EXPECT_EQ(parse_http_url(c.url, host, port, path), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

TEST(ParseHttpUrl, OtherSchemesLeaveTheOutputsAlone) {
  for (const char* url : {"https://h/x", "HTTP://h/x", "ftp://h/", "http:/h/x", "", "h/x"}) {
    std::string host = "keep", path = "keep";
    int port = 5;
    EXPECT_FALSE(parse_http_url(url, host, port, path)) << url;
    EXPECT_EQ(host, "keep");
    EXPECT_EQ(port, 5);
    EXPECT_EQ(path, "keep");
  }
}

TEST(LeadingDecimal, Table) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"200 OK", 200}, {"  42", 42},  {"-5x", -5},        {"+7", 7},
               {"", 0},         {"abc", 0},    {"-99999999999", INT_MIN},
               {"2147483647", INT_MAX}, {"2147483648", INT_MAX}};
  // Leading blanks and a sign are accepted, and reading stops at the first other character, so
  // "-5x" gives -5. Text with no digits gives 0, and values out of range stop at the int limits
  // instead of wrapping.
  for (const Case& c : cases) EXPECT_EQ(leading_decimal(c.text), c.value) << c.text;
}

TEST(TcpConnect, ClosedLoopbackPortIsRefused) {
  // The port was free a moment ago and has no listener, so the kernel refuses at once and the
  // timeout plays no part.
  const int port = closed_loopback_port();
  EXPECT_EQ(tcp_connect("127.0.0.1", port, 1000), kInvalidSocket);
  EXPECT_EQ(last_net_error(), "connection refused");
}

TEST(TcpConnect, LookupFailures) {
  // Neither needs a name server: an empty name and a port outside 0..65535.
  for (const auto& [host, port] : std::vector<std::pair<std::string, int>>{
           {"", 80}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}}) {
    // Cut to 16 bits, 70000 would become 4464 and -1 would become 65535, both valid ports; the
    // range must be checked before any such cast.
    EXPECT_EQ(tcp_connect(host, port, 200), kInvalidSocket);
    EXPECT_EQ(last_net_error(), "address lookup failed") << host << ":" << port;
  }
}

// A listener whose accept queue is full: the kernel drops further connection requests
// without answering, as a host that drops packets does.
struct SilentListener {
  SilentListener() {
    listener = platform::tcp_socket();
    platform::socket_bind(listener, {platform::kIpv4Loopback, 0});
    platform::socket_listen(listener, 0);
    platform::Ipv4Endpoint local;
    platform::socket_local_endpoint(listener, &local);
    port = local.port;
    // Connects without blocking until one stays pending. A socket that turns writable has been
    // taken into the queue; the first one still not writable after 300 ms shows that the queue is
    // full.
    for (int i = 0; i < 16; ++i) {
      const Socket s = platform::tcp_socket();
      platform::socket_set_nonblocking(s, true);
      platform::socket_connect(s, {platform::kIpv4Loopback, static_cast<uint16_t>(port)});
      // Stored before the wait, so that the destructor also closes the one left pending.
      fillers.push_back(s);
      if (platform::socket_wait(s, platform::kWaitWritable, 300) == 0) {
        full = true;
        break;
      }
    }
  }
  ~SilentListener() {
    for (Socket s : fillers) platform::socket_close(s);
    platform::socket_close(listener);
  }
  Socket listener;
  std::vector<Socket> fillers;
  int port = 0;
  // Stays false if all 16 attempts got through; the test must check it before relying on silence.
  bool full = false;
};

TEST(TcpConnect, SilentPeerTimesOut) {
  SilentListener silent;
  ASSERT_TRUE(silent.full) << "the accept queue never filled up";
  EXPECT_EQ(tcp_connect("127.0.0.1", silent.port, 150), kInvalidSocket);
  // The reason names the caller's own timeout, here 150.
  EXPECT_EQ(last_net_error(), "no answer within 150 ms");
}

TEST(TcpConnect, SuccessEmptiesTheReasonAndLeavesABlockingSocket) {
  // A failure first, so that there is a reason for the later success to clear.
  EXPECT_EQ(tcp_connect("127.0.0.1", closed_loopback_port(), 500), kInvalidSocket);
  ASSERT_FALSE(last_net_error().empty());
  LoopbackPeer peer("HTTP/1.1 200 OK\r\n\r\n", LoopbackPeer::Mode::kReplyAndClose);
  const Socket s = tcp_connect("localhost", peer.port(), 1000);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_EQ(last_net_error(), "");
  // The peer replies only once it has seen the blank line that ends the head, and the body if a
  // length is given.
  EXPECT_TRUE(send_all(s, "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  // Starts at a value other than the expected one, so the check below proves that recv_all set it.
  RecvEnd end = RecvEnd::kFailed;
  EXPECT_EQ(recv_all(s, 2000, &end), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(end, RecvEnd::kClosed);
  close_socket(s);
}

TEST(TcpConnect, ReasonIsPerThread) {
  EXPECT_EQ(tcp_connect("127.0.0.1", closed_loopback_port(), 500), kInvalidSocket);
  std::string other = "unset";
  // A new thread has made no connect and sees an empty reason. The join comes before other is
  // read, so the two threads never touch it together.
  std::thread([&] { other = last_net_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(last_net_error(), "connection refused");
}

TEST(RecvAll, StopsAtTheSizeCap) {
  // The reply is 100000 bytes longer than the cap, so the cap is reached before the peer closes.
  LoopbackPeer peer(std::string(kRecvAllMaxBytes + 100000, 'a'));
  const Socket s = tcp_connect("127.0.0.1", peer.port(), 2000);
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_TRUE(send_all(s, "GET / HTTP/1.1\r\n\r\n"));
  RecvEnd end = RecvEnd::kClosed;
  const std::string got = recv_all(s, 2000, &end);
  EXPECT_EQ(end, RecvEnd::kTooLarge);
  // The bytes up to the cap are still handed back; only the end value tells that the text is
  // incomplete.
  EXPECT_EQ(got.size(), kRecvAllMaxBytes);
  // The peer's thread may still be sending, and its destructor joins that thread; closing this end
  // first lets the send fail.
  close_socket(s);
}

TEST(RecvAll, TricklingPeerCannotHoldItForEver) {
  // With an empty reply, the endless single bytes are all that arrives.
  LoopbackPeer peer("", LoopbackPeer::Mode::kTrickle);
  const Socket s = tcp_connect("127.0.0.1", peer.port(), 100);
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_TRUE(send_all(s, "GET / HTTP/1.1\r\n\r\n"));
  RecvEnd end = RecvEnd::kClosed;
  const uint64_t start = platform::monotonic_ms();
  const std::string got = recv_all(s, 100, &end);
  // Taken before the socket is closed, so only the receive is measured.
  const uint64_t took = platform::monotonic_ms() - start;
  close_socket(s);
  EXPECT_EQ(end, RecvEnd::kTimedOut);
  EXPECT_FALSE(got.empty());
  // Each byte arrives well within the 100 ms of one receive; only the total bound ends it.
  EXPECT_GE(took, 100u * kRecvAllTimeoutsInTotal - 5);
  // A wide limit, so that a slow machine passes while a receive that goes on and on does not.
  EXPECT_LT(took, 10000u);
}

// One adapter-table row: what the table holds and which LAN address comes out.
struct LanCase {
  const char* name;
  std::vector<platform::Adapter> adapters;
  // Empty means that any usable address will do.
  const char* wanted;
  const char* result;
};

// Takes the adapter by value and changes the copy, so rows built from the same eth do not affect
// each other.
platform::Adapter with(platform::Adapter a, const std::function<void(platform::Adapter&)>& change) {
  change(a);
  return a;
}

TEST(FindLanAddress, Table) {
  const platform::Adapter eth = lan_adapter("eth0", "192.168.1.20");
  const platform::Adapter wifi = lan_adapter("wlan0", "10.0.0.7", "10.0.0.1");
  const LanCase cases[] = {
      {"first usable address", {eth, wifi}, "", "192.168.1.20"},
      {"wanted address on the second adapter", {eth, wifi}, "10.0.0.7", "10.0.0.7"},
      {"wanted address on no adapter", {eth, wifi}, "10.0.0.99", ""},
      {"wanted text must match exactly", {eth}, "192.168.001.020", ""},
      {"loopback never counts", {loopback_adapter()}, "", ""},
      {"loopback never counts, even when wanted", {loopback_adapter()}, "127.0.0.1", ""},
      {"127.x on a LAN adapter is passed over",
       {with(eth, [](auto& a) { a.ipv4 = {{ipv4("127.0.0.2"), 8, true}}; })}, "", ""},
      {"adapter down", {with(eth, [](auto& a) { a.up = false; }), wifi}, "", "10.0.0.7"},
      {"tunnel", {with(eth, [](auto& a) { a.tunnel = true; })}, "", ""},
      {"no gateway (direct cable)", {with(eth, [](auto& a) { a.gateways.clear(); })}, "", ""},
      {"link-local and zero addresses skipped",
       {with(eth, [](auto& a) {
         a.ipv4 = {{ipv4("169.254.3.4"), 16, true}, {ipv4("0.1.2.3"), 8, true},
                   {ipv4("192.168.1.30"), 24, true}};
       })},
       "", "192.168.1.30"},
      {"address not preferred yet",
       {with(eth, [](auto& a) { a.ipv4[0].preferred = false; }), wifi}, "", "10.0.0.7"},
      {"no adapters", {}, "", ""},
  };
  FakeNetwork net;
  for (const LanCase& c : cases) {
    net.set({c.adapters, true, false});
    EXPECT_EQ(find_lan_address(c.wanted), c.result) << c.name;
  }
  // The adapter is usable, but the last value makes the listing fail, so no address comes out.
  net.set({{eth}, true, true});
  EXPECT_EQ(find_lan_address(""), "") << "listing fails";
}

TEST(IsLocalHost, Table) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"192.168.1.20", true},   // an adapter's address
      {"10.9.8.7", true},       // an address of an adapter that is down
      {"192.168.1.21", false},  // a neighbour on the LAN
      {"127.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.1 ", false},
      {"127.1", false},  // only full dotted quads
      {"128.0.0.1", false},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"0.0.0.0", false},
      {"", false},
      {"mypc", false},  // names other than localhost are never resolved
  };
  // Being down rules an adapter out as a LAN address, but its address still belongs to this PC.
  platform::Adapter down = lan_adapter("eth1", "10.9.8.7");
  down.up = false;
  FakeNetwork net({{loopback_adapter(), lan_adapter("eth0", "192.168.1.20"), down}, true});
  for (const Case& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;

  net.set({{}, true, true});
  EXPECT_FALSE(is_local_host("192.168.1.20")) << "a failed listing means not this PC";
  // Loopback is recognised from the text alone, so it holds even when the adapters cannot be
  // listed.
  EXPECT_TRUE(is_local_host("127.0.0.1"));
}

TEST(DetectLocalIp, FollowsTheRoutingTable) {
  std::vector<platform::Adapter> adapters;
  ASSERT_TRUE(platform::system_list_adapters(&adapters));
  const std::string ip = detect_local_ip();
  // What to expect depends on the machine running the test: without a default route the answer is
  // loopback, otherwise it must be one of the listed addresses.
  if (!platform::system_internet_connectivity(adapters)) {
    EXPECT_EQ(ip, "127.0.0.1");  // no default route
    return;
  }
  bool found = false;
  for (const auto& a : adapters) {
    for (const auto& address : a.ipv4) found |= platform::format_ipv4(address.address) == ip;
  }
  EXPECT_TRUE(found) << ip << " is not an address of this machine";
  // Here the addresses are known, so the exact one can be demanded and not just any of this
  // machine's.
  if (testlan::in_test_lan()) {
    EXPECT_EQ(ip, "10.77.0.2");
  }
}

TEST(FindLanAddress, RealTestLan) {
  RUN_INSIDE_TEST_LAN();
  EXPECT_EQ(find_lan_address(""), "10.77.0.2");
  EXPECT_EQ(find_lan_address("10.77.0.2"), "10.77.0.2");
  // Loopback is a real address of this machine, yet asking for it by name does not make it a LAN
  // address.
  EXPECT_EQ(find_lan_address("127.0.0.1"), "");
  EXPECT_TRUE(has_internet_access());
  EXPECT_TRUE(is_local_host("10.77.0.2"));
  // A neighbour in the same subnet is not this PC; only a full address match counts.
  EXPECT_FALSE(is_local_host("10.77.0.1"));
}

TEST(DnsHostName, FallbackOnlyWhenThereIsNoName) {
  const std::string name = dns_host_name("fallback");
  EXPECT_FALSE(name.empty());
  // The name is a single label, with no domain part after a dot.
  EXPECT_EQ(name.find('.'), std::string::npos);
  // Both sides must agree: the fallback appears exactly when the system gives an empty name.
  EXPECT_EQ(name == "fallback", platform::host_name().empty());
}

}  // namespace
