// Adapter listing from netlink, the provider seam, and the change watch. The test-LAN
// cases run only inside scripts/testlan.sh, where lan0 holds 10.77.0.2/24 and the
// default route via 10.77.0.1.
#include "platform/tests/testlan.h"
#include "platform/netif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/net.h"

namespace platform {
namespace {

// Returns a pointer into the caller's list, or null if the name is absent. It is valid only until
// the list is changed or listed again.
const Adapter* find_adapter(const std::vector<Adapter>& list, const std::string& name) {
  for (const Adapter& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}


TEST(Adapters, LoopbackIsListedAsLoopback) {
  std::vector<Adapter> list;
  ASSERT_TRUE(system_list_adapters(&list));
  const Adapter* lo = find_adapter(list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  // Linux does not set the multicast flag on the loopback interface, though the address and the up
  // state look like any other adapter's.
  EXPECT_FALSE(lo->multicast);
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4.front().address, kIpv4Loopback);
  EXPECT_EQ(lo->ipv4.front().prefix_length, 8);
  EXPECT_TRUE(lo->ipv4.front().preferred);
  EXPECT_TRUE(lo->gateways.empty());
}

TEST(Adapters, TestLanAdapterWithItsGateway) {
  RUN_INSIDE_TEST_LAN();
  std::vector<Adapter> list;
  ASSERT_TRUE(system_list_adapters(&list));
  const Adapter* lan = find_adapter(list, "lan0");
  ASSERT_NE(lan, nullptr);
  EXPECT_TRUE(lan->up);
  EXPECT_FALSE(lan->loopback);
  EXPECT_FALSE(lan->tunnel);
  EXPECT_TRUE(lan->multicast);
  // Exactly one address, which depends on the change-watch test removing the second one it adds to
  // lan0.
  ASSERT_EQ(lan->ipv4.size(), 1u);
  EXPECT_EQ(format_ipv4(lan->ipv4[0].address), "10.77.0.2");
  EXPECT_EQ(lan->ipv4[0].prefix_length, 24);
  ASSERT_EQ(lan->gateways.size(), 1u);
  EXPECT_EQ(format_ipv4(lan->gateways[0]), "10.77.0.1");
  EXPECT_TRUE(system_internet_connectivity(list));
}

TEST(Connectivity, NeedsAnUpNonLoopbackAdapterWithADefaultRoute) {
  Adapter lan;
  lan.up = true;
  lan.gateways = {0x0a000001};
  // Each variant copies the good adapter and spoils one property, so a wrong answer points at the
  // rule that broke.
  Adapter lo = lan;
  lo.loopback = true;
  Adapter down = lan;
  down.up = false;
  Adapter no_route = lan;
  no_route.gateways.clear();
  EXPECT_TRUE(system_internet_connectivity({lan}));
  EXPECT_TRUE(system_internet_connectivity({lo, lan}));
  EXPECT_FALSE(system_internet_connectivity({lo}));
  // One adapter has the route but is down, the other is up without a route. The conditions must
  // hold on a single adapter, not across the list.
  EXPECT_FALSE(system_internet_connectivity({down, no_route}));
  EXPECT_FALSE(system_internet_connectivity({}));
}

// A provider whose answers are changed through its public fields while it is installed.
class Scripted : public NetworkProvider {
 public:
  bool list_adapters(std::vector<Adapter>* out) override {
    if (fail) return false;
    // Replaces whatever the list held, so repeated calls still give one adapter.
    out->assign(1, Adapter{});
    out->front().name = "fake0";
    return true;
  }
  bool internet_connectivity() override { return internet; }
  bool fail = false;
  bool internet = false;
};

TEST(Provider, ReplacesTheSystemUntilRemoved) {
  Scripted fake;
  // The seam keeps using this pointer, so it has to be removed before the local object goes out of
  // scope.
  set_network_provider(&fake);
  std::vector<Adapter> list;
  EXPECT_TRUE(list_adapters(&list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "fake0");
  EXPECT_FALSE(internet_connectivity());
  fake.internet = true;
  EXPECT_TRUE(internet_connectivity());
  fake.fail = true;
  EXPECT_FALSE(list_adapters(&list));
  // The list still held "fake0", and the fake returns false without touching it, so the emptying
  // is done by list_adapters itself.
  EXPECT_TRUE(list.empty());
  set_network_provider(nullptr);
  EXPECT_TRUE(list_adapters(&list));
  EXPECT_NE(find_adapter(list, "lo"), nullptr);
}

TEST(ChangeWatch, SignalWakesAWaiterOnce) {
  NetChangeWatch watch;
  ASSERT_EQ(net_change_watch_open(&watch), 0);
  EXPECT_EQ(net_change_watch_wait(&watch, 0), 0);
  std::thread other([&] { net_change_watch_signal(&watch); });
  // Works whichever thread is first: a signal given before the wait starts is kept for it, as the
  // two signals below show.
  EXPECT_EQ(net_change_watch_wait(&watch, 10000), 1);
  other.join();
  net_change_watch_signal(&watch);
  net_change_watch_signal(&watch);
  // Two signals before a wait merge into one wake-up, so a waiter must look at the whole state
  // again and not count changes.
  EXPECT_EQ(net_change_watch_wait(&watch, 0), 1);
  EXPECT_EQ(net_change_watch_wait(&watch, 0), 0) << "signals are consumed by one wait";
  net_change_watch_close(&watch);
  EXPECT_EQ(watch.wake, -1);
  EXPECT_EQ(watch.netlink, -1);
}

TEST(ChangeWatch, NewAddressIsAChange) {
  RUN_INSIDE_TEST_LAN();
  NetChangeWatch watch;
  ASSERT_EQ(net_change_watch_open(&watch), 0);
  ASSERT_GE(watch.netlink, 0);
  ASSERT_EQ(std::system("ip addr add 10.77.0.9/24 dev lan0"), 0);
  // Nothing calls signal in this test, so only the kernel's netlink message can wake the wait.
  EXPECT_EQ(net_change_watch_wait(&watch, 10000), 1);
  std::vector<Adapter> list;
  ASSERT_TRUE(system_list_adapters(&list));
  EXPECT_EQ(find_adapter(list, "lan0")->ipv4.size(), 2u);
  // Puts lan0 back to its single address, which the adapter test relies on.
  ASSERT_EQ(std::system("ip addr del 10.77.0.9/24 dev lan0"), 0);
  net_change_watch_close(&watch);
}

}  // namespace
}  // namespace platform
