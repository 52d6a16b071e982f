// Adapters, addresses and default routes from rtnetlink dumps; the change watch is a
// netlink socket subscribed to the same groups, plus an eventfd for wake-ups.
#include "platform/netif.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex provider_mutex;  // guards provider and every call made through it
NetworkProvider* provider = nullptr;

constexpr int kDumpWaitMs = 2000;  // a dump answer never takes this long; a guard only

using MessageFn = std::function<void(const nlmsghdr*)>;

enum DumpResult { kDumpFailed, kDumpInterrupted, kDumpComplete };

// Sends one dump request and hands every answer message to fn. kDumpInterrupted when the
// kernel says the tables changed during the dump (the answer may be inconsistent).
DumpResult netlink_dump(uint16_t type, unsigned char family, const MessageFn& fn) {
  // Each dump opens its own socket, so leftovers of an earlier, abandoned dump cannot mix into
  // this answer. That is why the sequence number can stay 1 and the replies are not matched
  // against it.
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return kDumpFailed;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(s, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(sizeof request);
  // The messages are read in place through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buf[32768];
  bool done = false;
  bool interrupted = false;
  // The answer may come in several datagrams, each holding several messages, and is whole only
  // once NLMSG_DONE arrives. The poll limit applies to each datagram, not to the dump as a whole.
  while (ok && !done) {
    pollfd p{s, POLLIN, 0};
    const int r = ::poll(&p, 1, kDumpWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    // NLMSG_OK checks that the message fits into the bytes left; NLMSG_NEXT lowers left by the
    // aligned message length.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      // The break leaves only the inner loop; clearing ok is what ends the outer one.
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      // Messages still go to fn after an interruption. The caller decides from the result whether
      // to keep what was gathered.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      fn(h);
    }
  }
  ::close(s);
  // By now fn may have run for part of the answer, so after a failure the caller's map can be half
  // filled.
  if (!ok || !done) return kDumpFailed;
  return interrupted ? kDumpInterrupted : kDumpComplete;
}

// Walks the attributes that follow a message body of body_size bytes.
template <typename Fn>
void for_each_attribute(const nlmsghdr* h, size_t body_size, Fn fn) {
  // The attributes start after the netlink header and the body: for an ifaddrmsg of 8 bytes that
  // is 16 + 8 = 24, for an rtmsg of 12 bytes 28.
  const size_t offset = NLMSG_LENGTH(body_size);
  // Without this test the unsigned subtraction below would wrap for a message shorter than its
  // body.
  if (h->nlmsg_len < NLMSG_ALIGN(offset)) return;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_ALIGN(offset));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(h) +
                                                  NLMSG_ALIGN(offset));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    fn(a);
  }
}

// Copies the value as it stands: addresses stay in network byte order, while flags, table and
// interface numbers are already in host order. On a short payload *out keeps its old value, so
// callers can preset a default.
bool attribute_u32(const rtattr* a, uint32_t* out) {
  if (RTA_PAYLOAD(a) < sizeof(uint32_t)) return false;
  std::memcpy(out, RTA_DATA(a), sizeof(uint32_t));
  return true;
}

bool is_tunnel_type(unsigned short type) {
  switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from glibc's header
    case ARPHRD_NONE:  // tun devices and WireGuard: VPNs
      return true;
    default:
      return false;
  }
}

// Must run before the other two readers: it creates the map entries, and they only look entries
// up.
DumpResult read_links(std::map<int, Adapter>* adapters) {
  return netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Adapter& a = (*adapters)[info->ifi_index];
    a.index = info->ifi_index;
    // Both flags are needed: an interface that is enabled but has no carrier has IFF_UP without
    // IFF_RUNNING and counts as down.
    a.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    a.loopback = (info->ifi_flags & IFF_LOOPBACK) || info->ifi_type == ARPHRD_LOOPBACK;
    a.tunnel = is_tunnel_type(info->ifi_type);
    a.multicast = (info->ifi_flags & IFF_MULTICAST) != 0;
    for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr* at) {
      if (at->rta_type == IFLA_IFNAME && RTA_PAYLOAD(at) > 0) {
        const char* name = static_cast<const char*>(RTA_DATA(at));
        // The payload includes the terminating NUL. strnlen drops it and also stops at the
        // payload's end if there is none.
        a.name.assign(name, strnlen(name, RTA_PAYLOAD(at)));
      }
    });
  });
}

DumpResult read_addresses(std::map<int, Adapter>* adapters) {
  return netlink_dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET) return;
    // The header field holds only 8 flag bits. An IFA_FLAGS attribute carries the full 32 and
    // replaces this value when present.
    uint32_t flags = info->ifa_flags;
    uint32_t local = 0, address = 0;
    bool has_local = false, has_address = false;
    for_each_attribute(h, sizeof(ifaddrmsg), [&](const rtattr* at) {
      if (at->rta_type == IFA_LOCAL) has_local = attribute_u32(at, &local);
      if (at->rta_type == IFA_ADDRESS) has_address = attribute_u32(at, &address);
      if (at->rta_type == IFA_FLAGS) attribute_u32(at, &flags);
    });
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
    if (!has_local && !has_address) return;
    // An address whose interface was not in the link dump is dropped, since an entry made here
    // would have no name or state.
    auto it = adapters->find(static_cast<int>(info->ifa_index));
    if (it == adapters->end()) return;
    AdapterAddress a;
    a.address = ntohl(has_local ? local : address);
    a.prefix_length = info->ifa_prefixlen;
    a.preferred = !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED));
    it->second.ipv4.push_back(a);
  });
}

// Takes the gateway in network byte order and stores it in host order. A route without a next hop
// is stored as 0 rather than skipped, because system_internet_connectivity takes a non-empty list
// as the sign of a default route.
void add_gateway(std::map<int, Adapter>* adapters, uint32_t oif, uint32_t gateway) {
  auto it = adapters->find(static_cast<int>(oif));
  if (it != adapters->end()) it->second.gateways.push_back(ntohl(gateway));
}

DumpResult read_default_routes(std::map<int, Adapter>* adapters) {
  return netlink_dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 marks a default route. The unicast test leaves out blackhole,
    // unreachable and similar routes, which lead nowhere.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
      return;
    // rtm_table is a single byte, so a table number such as 1000 fits only into the RTA_TABLE
    // attribute, which overrides it.
    uint32_t table = info->rtm_table, oif = 0, gateway = 0;
    bool has_oif = false;
    const rtattr* multipath = nullptr;
    for_each_attribute(h, sizeof(rtmsg), [&](const rtattr* at) {
      if (at->rta_type == RTA_TABLE) attribute_u32(at, &table);
      if (at->rta_type == RTA_OIF) has_oif = attribute_u32(at, &oif);
      if (at->rta_type == RTA_GATEWAY) attribute_u32(at, &gateway);
      // Points into the receive buffer of netlink_dump, so it may be used only until this callback
      // returns.
      if (at->rta_type == RTA_MULTIPATH) multipath = at;
    });
    // Default routes in other tables, such as those of policy routing, are not counted.
    if (table != RT_TABLE_MAIN) return;
    if (has_oif) add_gateway(adapters, oif, gateway);
    if (!multipath) return;
    // Each next hop of a multipath route: an rtnexthop with attributes of its own.
    const char* p = static_cast<const char*>(RTA_DATA(multipath));
    // Signed on purpose: the aligned step can exceed what is left, and a negative rest then ends
    // the loop. Two hops of 16 bytes each (8 of header, 8 of gateway attribute) take left from 32
    // to 16 to 0.
    int left = static_cast<int>(RTA_PAYLOAD(multipath));
    while (left >= static_cast<int>(sizeof(rtnexthop))) {
      const auto* hop = reinterpret_cast<const rtnexthop*>(p);
      // A hop shorter than its own header could leave the walk standing still, and one longer than
      // the rest would read past the attribute.
      if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > left) break;
      uint32_t hop_gateway = 0;
      int attr_left = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
      for (auto* at = reinterpret_cast<const rtattr*>(RTNH_DATA(hop)); RTA_OK(at, attr_left);
           at = RTA_NEXT(at, attr_left)) {
        if (at->rta_type == RTA_GATEWAY) attribute_u32(at, &hop_gateway);
      }
      add_gateway(adapters, static_cast<uint32_t>(hop->rtnh_ifindex), hop_gateway);
      const int step = static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
      p += step;
      left -= step;
    }
  });
}

// Empties the notification queue; an overflow (ENOBUFS) is a change like any other.
void drain(int fd) {
  char buf[8192];
  for (;;) {
    // The contents are thrown away, as a waiter only learns that something changed. After ENOBUFS
    // the loop goes on, because messages may still be queued behind the reported overflow.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
    return;
  }
}

}  // namespace

bool system_list_adapters(std::vector<Adapter>* out) {
  out->clear();
  // A change in the middle of the three dumps shows as an interrupted dump: start over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new map for each attempt; reusing it would list addresses and gateways twice after a
    // retry.
    std::map<int, Adapter> adapters;
    // A braced list is evaluated from left to right, which guarantees that the links are read
    // first.
    const DumpResult results[] = {read_links(&adapters), read_addresses(&adapters),
                                  read_default_routes(&adapters)};
    if (std::find(std::begin(results), std::end(results), kDumpFailed) != std::end(results)) {
      return false;
    }
    const bool interrupted = std::find(std::begin(results), std::end(results),
                                       kDumpInterrupted) != std::end(results);
    // Attempts 0 and 1 are repeated when interrupted. The third is accepted even so, so that
    // constant changes do not keep the caller from getting a list.
    if (interrupted && attempt < 2) continue;
    // The map is sorted by its key, which gives the index order promised to callers.
    for (auto& [index, a] : adapters) out->push_back(std::move(a));
    return true;
  }
  return false;
}

bool system_internet_connectivity(const std::vector<Adapter>& adapters) {
  return std::any_of(adapters.begin(), adapters.end(), [](const Adapter& a) {
    return a.up && !a.loopback && !a.gateways.empty();
  });
}

namespace {

// Calls the system functions directly. They do not take provider_mutex, which the callers of this
// class already hold; going through the public functions would deadlock.
class SystemProvider : public NetworkProvider {
 public:
  bool list_adapters(std::vector<Adapter>* out) override { return system_list_adapters(out); }
  bool internet_connectivity() override {
    std::vector<Adapter> adapters;
    return system_list_adapters(&adapters) && system_internet_connectivity(adapters);
  }
};

SystemProvider system_provider;

}  // namespace

void set_network_provider(NetworkProvider* p) {
  // Provider calls run under the same mutex, so once this returns no call into the previous
  // provider is still running.
  std::lock_guard<std::mutex> lock(provider_mutex);
  provider = p;
}

bool list_adapters(std::vector<Adapter>* out) {
  std::lock_guard<std::mutex> lock(provider_mutex);
  NetworkProvider* p = provider ? provider : &system_provider;
  out->clear();
  if (p->list_adapters(out)) return true;
  // Removes whatever a failing provider had already added.
  out->clear();
  return false;
}

bool internet_connectivity() {
  std::lock_guard<std::mutex> lock(provider_mutex);
  NetworkProvider* p = provider ? provider : &system_provider;
  return p->internet_connectivity();
}

int net_change_watch_open(NetChangeWatch* watch) {
  watch->netlink = -1;
  // The wake-up comes first because the watch cannot do without it. Later failures leave netlink
  // at -1 and still return 0.
  watch->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->wake < 0) return -1;
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s < 0) return 0;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(s);
    return 0;
  }
  watch->netlink = s;
  return 0;
}

void net_change_watch_signal(NetChangeWatch* watch) {
  if (watch->wake < 0) return;
  const uint64_t one = 1;
  // The eventfd adds up its writes, so several signals before a wait merge into one wake-up. The
  // result can be ignored: a full counter refuses the write, but then a wake-up is already
  // pending.
  [[maybe_unused]] const ssize_t n = ::write(watch->wake, &one, sizeof one);
}

int net_change_watch_wait(NetChangeWatch* watch, int timeout_ms) {
  // poll ignores a negative descriptor and sets its revents to 0, so a watch without netlink needs
  // no special case.
  pollfd fds[2] = {{watch->wake, POLLIN, 0}, {watch->netlink, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Recomputed on each pass, so interruptions do not lengthen the wait: with 500 ms asked and
      // a signal after 200, the next poll gets about 300.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    break;
  }
  if (fds[0].revents) {
    uint64_t count = 0;
    // One read resets the counter to 0, however many signals were sent.
    [[maybe_unused]] const ssize_t n = ::read(watch->wake, &count, sizeof count);
  }
  // Any event counts, including POLLERR, which is how a queue overflow shows; drain clears it.
  if (fds[1].revents) drain(watch->netlink);
  return 1;
}

void net_change_watch_close(NetChangeWatch* watch) {
  // Copes with a watch that has no netlink socket, and a second call does nothing.
  if (watch->netlink >= 0) ::close(watch->netlink);
  if (watch->wake >= 0) ::close(watch->wake);
  watch->netlink = -1;
  watch->wake = -1;
}

}  // namespace platform
