// Network adapters in the manner of the IP Helper and the Network List Manager: the
// adapters with their IPv4 addresses and default gateways, internet connectivity, and a
// watch that wakes a waiter when links, addresses or routes change. Backed by netlink;
// tests replace the adapter list and the connectivity answer with a NetworkProvider.
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct AdapterAddress {
  uint32_t address = 0;  // host byte order
  int prefix_length = 0;
  // False while the address is tentative, failed duplicate detection or is deprecated
  // (Windows: a duplicate-address state other than "preferred").
  bool preferred = true;
};

struct Adapter {
  std::string name;
  int index = 0;
  bool up = false;         // administratively up and the link is running
  bool loopback = false;   // the software loopback interface
  bool tunnel = false;     // IP-in-IP, GRE, SIT or a layer-3 device without hardware address
  bool multicast = false;  // the interface can send and receive multicast
  std::vector<AdapterAddress> ipv4;
  // Gateways of the IPv4 default routes through this adapter (0 for a route without a
  // next hop, such as a point-to-point link).
  std::vector<uint32_t> gateways;
};

// What the layer asks of the system; tests supply their own.
class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // Fills *out with every adapter, in index order. False when they cannot be listed.
  virtual bool list_adapters(std::vector<Adapter>* out) = 0;
  // True when the system reports IPv4 internet connectivity.
  virtual bool internet_connectivity() = 0;
};

// Installs a provider for list_adapters and internet_connectivity; nullptr returns to the
// system. The provider must outlive its use; it is called with the layer's lock held, so
// it must not install another provider.
void set_network_provider(NetworkProvider* provider);

// The adapters through the installed provider (the system by default). False (and *out
// empty) when the list cannot be read.
bool list_adapters(std::vector<Adapter>* out);
// Internet connectivity through the installed provider. The system's answer: true when
// an up, non-loopback adapter holds an IPv4 default route. Nothing is sent to find out.
bool internet_connectivity();

// The system's own answers, whatever provider is installed.
bool system_list_adapters(std::vector<Adapter>* out);
bool system_internet_connectivity(const std::vector<Adapter>& adapters);

// Change watch: a netlink subscription to link, IPv4 address and IPv4 route changes plus
// a wake-up that any thread can trigger. The descriptors are the layer's business.
struct NetChangeWatch {
  int netlink = -1;
  int wake = -1;
};
// Opens the watch. Returns 0; -1 when not even the wake-up could be made. When netlink
// cannot be subscribed the watch still opens and only wake-ups and time-outs end a wait.
int net_change_watch_open(NetChangeWatch* watch);
// Wakes the waiter (or the next wait). Safe from any thread while the watch is open.
void net_change_watch_signal(NetChangeWatch* watch);
// Waits for a change or a wake-up, at most timeout_ms (negative: for ever), and consumes
// every change that is pending. 1 after a change or wake-up, 0 on time-out, -1 on error.
int net_change_watch_wait(NetChangeWatch* watch, int timeout_ms);
// Closes both descriptors; the watch is then closed (both -1).
void net_change_watch_close(NetChangeWatch* watch);

}  // namespace platform
