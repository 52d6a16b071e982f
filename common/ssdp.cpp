// SSDP responder and announcer over one UDP socket on port 1900. The SSDP thread receives
// and answers; the entry points send announcements from their callers' threads through
// the same socket, under a lock that also covers closing it.
#include "common/ssdp.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/net.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

// Advertises the devices on the local network and answers searches. The responder thread stores
// its setup, publishes the socket, then loops: it receives with a time-out that ends when the next
// announcement is due, answers an M-SEARCH, and re-announces if the time has come. Calls from
// other threads reach the same socket through the atomic and treat kInvalidSocket as nothing to
// do. Since the setup is written before the socket is published, a thread that sees an open socket
// also sees a complete setup. The functions after the anonymous namespace mostly build or match
// text and keep no state.
std::atomic<platform::Socket> ssdp_socket{platform::kInvalidSocket};
std::atomic<bool> ssdp_running{true};
// Set by the first goodbye that finds the socket open. From then on ssdp_reannounce stays silent,
// so no alive message can follow the goodbye and bring the devices back in control points.
std::atomic<bool> ssdp_byebye_sent{false};
std::atomic<bool> ssdp_playing{false};
// Written by the SSDP thread before it publishes ssdp_socket; read only after that.
SsdpSetup ssdp_shared_state;
std::mutex ssdp_send_mutex;  // held by the entry points while sending and by the close

// Both periods count units of SsdpTiming::unit_ms, normally seconds, and must stay below the
// max-age of 86400 in the messages: 43200 is half of it, 85800 leaves 600 s before expiry.
constexpr uint64_t kNotPlayingPeriod = 43200;
constexpr uint64_t kPlayingPeriod = 85800;
constexpr uint64_t kSearchLogWindowMs = 60000;
constexpr size_t kSearchLogPrune = 1024;
constexpr size_t kMaxDatagram = 4095;
constexpr uint32_t kByebyeGapMs = 100;    // between the two byebye announcements
constexpr uint32_t kByebyeLeaveMs = 250;  // for the datagrams to leave before the process ends
constexpr uint64_t kNetworksMaxAgeMs = 30000;   // the adapter list is read again after this
constexpr uint64_t kNetworksRecheckMs = 1000;   // or, for an unknown sender, after this

bool (*info_lines_on)() = nullptr;  // set once by run_ssdp before the socket exists

bool ssdp_info_on() { return logging_on() && (info_lines_on == nullptr || info_lines_on()); }

// INFO lines also pass the program's own switch; warnings and errors need just logging to be on.
void log_ssdp(int level, const std::string& text) {
  if (level == LOG_INFO ? ssdp_info_on() : logging_on()) log_line(level, "ssdp", text);
}

// The test setting that shortens long waits (a factor in (0, 1]); the announcement
// periods shrink with it.
SsdpTiming timing_from_environment() {
  // A setting of 0.5 gives units of 500 ms, so the 43200-unit period lasts 6 hours instead of 12.
  // An absent or unusable setting leaves the unit at 1000 ms.
  SsdpTiming timing;
  const std::optional<std::string> text = platform::get_env("ORVEL_TEST_WAIT_SCALE");
  if (!text || text->empty()) return timing;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  // Text after the number, or no number at all, leaves end on a character other than the
  // terminator. Writing the test as !(v > 0.0) also rejects NaN, which compares false with
  // everything.
  if (*end != '\0' || !(v > 0.0) || v > 1.0) return timing;
  // The unit is a divisor in the timing functions, so a tiny factor such as 0.0001 is raised from
  // 0 to 1 ms.
  timing.unit_ms = std::max<uint64_t>(1, static_cast<uint64_t>(1000.0 * v));
  return timing;
}

bool lower_equal(char a, char b) {
  return ascii_lower(a) == ascii_lower(b);
}

// 0 when the whole datagram went out, else the socket error. A failed send is not
// retried; the next datagram still goes out.
int send_datagram(platform::Socket sock, const std::string& text, platform::Ipv4Endpoint to) {
  const long n = platform::socket_send_to(sock, text.data(), text.size(), to);
  if (n == static_cast<long>(text.size())) return 0;
  const int error = platform::last_socket_error();
  // A short send may leave no socket error behind; -1 keeps it from being counted as a success.
  return error != 0 ? error : -1;
}

int notify_through(platform::Socket sock, const std::string& address, int32_t http_port,
                   const std::vector<SsdpDevice>& devices, const std::string& nts,
                   std::string* errors = nullptr) {
  // Takes no lock itself. A caller outside the SSDP thread must hold ssdp_send_mutex, or the
  // socket could be closed between two datagrams.
  if (sock == platform::kInvalidSocket) return 0;
  int sent = 0;
  for (const SsdpDevice& device : devices) {
    for (const std::string& nt : ssdp_device_targets(device)) {
      const int error = send_datagram(sock, ssdp_notify_text(address, http_port, device, nt, nts),
                                      {kSsdpGroup, kSsdpPort});
      if (error == 0) {
        ++sent;
      } else if (errors != nullptr) {
        *errors += " " + std::to_string(error);
      }
    }
  }
  return sent;
}

// One byebye announcement under the send lock; the socket may have been closed meanwhile.
int byebye_burst(std::string* errors) {
  std::lock_guard<std::mutex> lock(ssdp_send_mutex);
  const SsdpSetup& s = ssdp_shared_state;
  return notify_through(ssdp_socket.load(), s.address, s.http_port, s.devices, "ssdp:byebye",
                        errors);
}

void close_ssdp_socket() {
  std::lock_guard<std::mutex> lock(ssdp_send_mutex);
  // The exchange and the close happen under one lock, so an entry point that holds it has either a
  // socket that stays open until it is done or kInvalidSocket.
  platform::socket_close(ssdp_socket.exchange(platform::kInvalidSocket));
}

void join_group(platform::Socket sock, const std::string& address) {
  uint32_t interface_address = platform::kIpv4Any;
  // An address that is not a dotted IPv4 literal joins on any interface right away, whatever the
  // parser left in interface_address.
  const bool literal = platform::parse_ipv4(address, &interface_address);
  if (platform::socket_join_group(sock, kSsdpGroup, literal ? interface_address
                                                            : platform::kIpv4Any) == 0) {
    log_ssdp(LOG_INFO, "joined the SSDP multicast group on " + address);
    return;
  }
  log_ssdp(LOG_WARN, "could not join the SSDP multicast group on " + address + " (error " +
                         std::to_string(platform::last_socket_error()) +
                         ") -- trying any interface");
  // Failing here as well is not fatal: the responder keeps running and its announcements still go
  // out.
  if (platform::socket_join_group(sock, kSsdpGroup, platform::kIpv4Any) != 0) {
    log_ssdp(LOG_WARN, "could not join SSDP multicast group -- discovery may not work");
  }
}

// The adapters as last listed, read again when old, or sooner for a sender they do not
// cover (a network that just came up); a flood of spoofed searches costs one listing a
// second at most. SSDP thread only.
class LocalNetworks {
 public:
  bool covers(uint32_t sender) {
    const uint64_t now = platform::monotonic_ms();
    // With a list read at 0 ms, an unknown sender at 500 ms is refused from that list, while one
    // at 1200 ms causes a new listing and a second check. After a first or an aged listing the age
    // is 0, so the same call does not list twice.
    if (!listed_ || now - listed_at_ >= kNetworksMaxAgeMs) relist(now);
    if (ssdp_sender_on_local_network(sender, adapters_)) return true;
    if (now - listed_at_ < kNetworksRecheckMs) return false;
    relist(now);
    return ssdp_sender_on_local_network(sender, adapters_);
  }

 private:
  void relist(uint64_t now) {
    std::vector<platform::Adapter> adapters;
    // A failed listing keeps the previous adapters, yet the time still moves on, so failures are
    // not retried on each search either.
    if (platform::list_adapters(&adapters)) adapters_ = std::move(adapters);
    listed_ = true;
    listed_at_ = now;
  }
  std::vector<platform::Adapter> adapters_;
  bool listed_ = false;
  uint64_t listed_at_ = 0;
};

// Searches are answered in every transport state: a control point opened while a track
// plays must find the renderer at once.
void handle_search(const std::string& datagram, platform::Ipv4Endpoint sender,
                   const std::string& address, int32_t http_port,
                   const std::vector<SsdpDevice>& devices, SsdpSearchLog& search_log,
                   LocalNetworks& networks) {
  const std::string st = ssdp_header_value(datagram, "ST");
  const bool local = networks.covers(sender.address);
  if (ssdp_info_on()) {
    const std::string from = platform::format_ipv4(sender.address);
    // The key leaves out the port, so a control point that repeats its search from changing ports
    // still gets one line per window.
    if (search_log.should_log(from + " " + st, platform::monotonic_ms())) {
      bool answered = false;
      for (const SsdpDevice& device : devices) {
        if (!ssdp_match_search(st, device).empty()) answered = true;
      }
      // Three outcomes are told apart: a foreign sender, a match, and a local search for something
      // not offered here, which gets no suffix.
      const char* outcome = !local ? " - not answered (the sender is on no local network)"
                                   : answered ? " - answered" : "";
      log_line(LOG_INFO, "ssdp",
               "search from " + from + ":" + std::to_string(sender.port) + " for " +
                   (st.empty() ? std::string("?") : st) + outcome);
    }
  }
  // The check comes after the logging, so a refused search still shows in the log.
  if (!local) return;
  for (const SsdpDevice& device : devices) {
    // One search can bring several replies: with two devices, ssdp:all yields six datagrams,
    // upnp:rootdevice two, and a device's UDN one.
    for (const std::string& target : ssdp_match_search(st, device)) {
      ssdp_search_reply(sender, target, address, http_port, device);
    }
  }
}

}  // namespace

std::string ssdp_server_token_for(const std::string& product) {
  // The system is asked once, on the first call; the initialisation of a local static is
  // thread-safe.
  static const platform::OsRelease os = platform::os_release();
  return os.name + "/" + os.release + " UPnP/1.0 " + product;
}

bool ssdp_sender_on_local_network(uint32_t sender, const std::vector<platform::Adapter>& adapters) {
  if ((sender >> 24) == 127) return true;
  for (const platform::Adapter& a : adapters) {
    if (!a.up) continue;
    for (const platform::AdapterAddress& address : a.ipv4) {
      const int bits = std::clamp(address.prefix_length, 0, 32);
      const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((sender & mask) == (address.address & mask)) return true;
    }
  }
  return false;
}

std::vector<std::string> ssdp_device_targets(const SsdpDevice& device) {
  return {"upnp:rootdevice", device.udn, device.device_type};
}

std::vector<std::string> ssdp_device_search_targets(const SsdpDevice& device) {
  std::vector<std::string> targets = ssdp_device_targets(device);
  targets.insert(targets.end(), device.service_types.begin(), device.service_types.end());
  return targets;
}

std::vector<std::string> ssdp_match_search(const std::string& st, const SsdpDevice& device) {
  if (st == "ssdp:all") return ssdp_device_targets(device);
  for (const std::string& target : ssdp_device_search_targets(device)) {
    // The comparison is exact, including case and any version number at the end of a type.
    if (target == st) return {target};
  }
  return {};
}

std::string ssdp_header_value(std::string_view datagram, std::string_view name) {
  std::string prefix(name);
  prefix += ':';
  size_t start = 0;
  // The bound includes size() so that a last line without a newline is read; after it, start
  // becomes size() + 1 and the loop ends.
  while (start <= datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    std::string_view line = datagram.substr(start, end - start);
    // Lines ending in a bare newline are accepted as well as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length is tested first so that line[i] stays in range. For the name "ST", the line "st:
    // ssdp:all" gives "ssdp:all"; the first matching line wins.
    bool match = line.size() >= prefix.size();
    for (size_t i = 0; match && i < prefix.size(); ++i) match = lower_equal(line[i], prefix[i]);
    if (match) {
      std::string_view value = line.substr(prefix.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 1;
  }
  return {};
}

std::string ssdp_location(const std::string& address, int32_t http_port,
                          const SsdpDevice& device) {
  // No slash is added, so description_path has to bring its own.
  return "http://" + address + ":" + std::to_string(http_port) + device.description_path;
}

std::string ssdp_usn(const SsdpDevice& device, const std::string& target) {
  // For the UDN uuid:X, the target upnp:rootdevice gives uuid:X::upnp:rootdevice, while uuid:X
  // itself is not doubled.
  return target == device.udn ? device.udn : device.udn + "::" + target;
}

std::string ssdp_notify_text(const std::string& address, int32_t http_port,
                             const SsdpDevice& device, const std::string& nt,
                             const std::string& nts) {
  std::string text = "NOTIFY * HTTP/1.1\r\n";
  // The literal repeats kSsdpGroup and kSsdpPort, where the datagram is really sent; they have to
  // change together.
  text += "HOST: 239.255.255.250:1900\r\n";
  text += "CACHE-CONTROL: max-age=86400\r\n";
  text += "NT: " + nt + "\r\n";
  text += "NTS: " + nts + "\r\n";
  text += "USN: " + ssdp_usn(device, nt) + "\r\n";
  text += "SERVER: " + device.server + "\r\n";
  // A byebye carries no LOCATION, as there is no description left to fetch.
  if (nts == "ssdp:alive") text += "LOCATION: " + ssdp_location(address, http_port, device) + "\r\n";
  text += "\r\n";
  return text;
}

// For an ssdp:all search the caller passes each concrete target in turn, so ST and USN name that
// target and not "ssdp:all".
std::string ssdp_search_reply_text(const std::string& target, const std::string& address,
                                   int32_t http_port, const SsdpDevice& device) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  text += "CACHE-CONTROL: max-age=86400\r\n";
  text += "EXT:\r\n";
  text += "LOCATION: " + ssdp_location(address, http_port, device) + "\r\n";
  text += "SERVER: " + device.server + "\r\n";
  text += "ST: " + target + "\r\n";
  text += "USN: " + ssdp_usn(device, target) + "\r\n";
  text += "\r\n";
  return text;
}

int ssdp_notify_all(const std::string& address, int32_t http_port,
                    const std::vector<SsdpDevice>& devices, const std::string& nts,
                    std::string* errors) {
  // Runs without the send lock, which suits the SSDP thread: it is also the one that closes the
  // socket, so the socket cannot vanish under it.
  return notify_through(ssdp_socket.load(), address, http_port, devices, nts, errors);
}

void ssdp_search_reply(platform::Ipv4Endpoint sender, const std::string& target,
                       const std::string& address, int32_t http_port, const SsdpDevice& device) {
  const platform::Socket sock = ssdp_socket.load();
  if (sock == platform::kInvalidSocket) return;
  send_datagram(sock, ssdp_search_reply_text(target, address, http_port, device), sender);
}

uint64_t ssdp_receive_timeout_ms(bool playing, uint64_t elapsed_ms, SsdpTiming timing) {
  const uint64_t period = playing ? kPlayingPeriod : kNotPlayingPeriod;
  // Whole units are counted: 10500 ms idle at 1000 ms per unit is 10 units, leaving 43190 units or
  // 43190000 ms. Rounding elapsed time down makes the wait end at or just after the due time, not
  // before it.
  const uint64_t elapsed = elapsed_ms / timing.unit_ms;
  // An overdue announcement still gives one unit, since a time-out of 0 commonly means waiting
  // without limit.
  const uint64_t remaining = elapsed < period ? std::max<uint64_t>(1, period - elapsed) : 1;
  return remaining * timing.unit_ms;
}

bool ssdp_announce_due(bool playing, uint64_t elapsed_ms, SsdpTiming timing) {
  const uint64_t elapsed = elapsed_ms / timing.unit_ms;
  // At 50000 units an announcement is due when idle but not while playing; from 85800 on it is due
  // in both states.
  return (elapsed >= kNotPlayingPeriod && !playing) || elapsed >= kPlayingPeriod;
}

bool SsdpSearchLog::should_log(const std::string& key, uint64_t now_ms) {
  auto it = last_logged_.find(key);
  // A repeat at exactly 60000 ms is still held back. Held-back searches do not renew the time, so
  // a steady stream is logged once per window rather than just once. now_ms must not run
  // backwards, or the unsigned difference wraps.
  if (it != last_logged_.end() && now_ms - it->second <= kSearchLogWindowMs) return false;
  if (last_logged_.size() >= kSearchLogPrune) {
    // Entries past the window behave as missing ones; dropping them bounds the table.
    std::erase_if(last_logged_,
                  [&](const auto& entry) { return now_ms - entry.second > kSearchLogWindowMs; });
  }
  last_logged_[key] = now_ms;
  return true;
}

void ssdp_byebye() {
  // The SSDP thread notices this when its receive returns, which can take hours, so the goodbye is
  // sent from here.
  ssdp_running.exchange(false);
  std::string errors;
  int sent = 0;
  {
    // The first announcement goes out under the same lock as the check, so the SSDP
    // thread cannot close the socket in between.
    std::lock_guard<std::mutex> lock(ssdp_send_mutex);
    const platform::Socket sock = ssdp_socket.load();
    // Tested before the flag is set: if the responder has not opened its socket yet, the flag
    // stays clear, and the thread later skips its loop and says the byebye itself.
    if (sock == platform::kInvalidSocket) return;
    if (ssdp_byebye_sent.exchange(true)) return;
    const SsdpSetup& s = ssdp_shared_state;
    sent = notify_through(sock, s.address, s.http_port, s.devices, "ssdp:byebye", &errors);
  }
  if (ssdp_shared_state.byebye_bursts < 2) return;
  // The lock is free during the pause, which is why the second burst loads the socket again.
  platform::sleep_ms(kByebyeGapMs);
  sent += byebye_burst(&errors);
  if (ssdp_info_on()) {
    size_t total = 0;
    // Two bursts of three targets per device: two devices make 12 messages.
    for (const SsdpDevice& d : ssdp_shared_state.devices) total += 2 * ssdp_device_targets(d).size();
    log_line(LOG_INFO, "ssdp",
             "said goodbye on the network: " + std::to_string(sent) + " of " +
                 std::to_string(total) + " messages sent" +
                 (errors.empty() ? std::string() : ", errors:" + errors));
  }
  platform::sleep_ms(kByebyeLeaveMs);
}

void ssdp_reannounce(bool byebye_first) {
  // One lock spans the checks and both announcements. A concurrent ssdp_byebye therefore sends
  // either before the checks, which then stop this call, or after the alive messages.
  std::lock_guard<std::mutex> lock(ssdp_send_mutex);
  const platform::Socket sock = ssdp_socket.load();
  if (sock == platform::kInvalidSocket || !ssdp_running.load() || ssdp_byebye_sent.load()) {
    return;
  }
  const SsdpSetup& s = ssdp_shared_state;
  // This byebye leaves ssdp_byebye_sent alone, so the final goodbye can still be sent later.
  if (byebye_first) notify_through(sock, s.address, s.http_port, s.devices, "ssdp:byebye");
  notify_through(sock, s.address, s.http_port, s.devices, "ssdp:alive");
}

// Does not wake the SSDP thread, which reads the flag again once its current receive returns.
void set_playing_flag(bool playing) { ssdp_playing.exchange(playing); }

void run_ssdp_responder(SsdpSetup setup) {
  below_normal_priority_once();
  // Copied before setup is moved from below; the loop works on these copies.
  const std::string address = setup.address;
  const int32_t http_port = setup.http_port;
  const std::vector<SsdpDevice> devices = setup.devices;
  const std::string ready_line = setup.ready_line;
  info_lines_on = setup.info_on;
  ssdp_shared_state = std::move(setup);

  const platform::Socket sock = platform::udp_socket();
  if (sock == platform::kInvalidSocket) {
    log_ssdp(LOG_ERROR, "could not create SSDP socket");
    return;
  }
  // Publishing the socket opens the way for the entry points, so ssdp_shared_state must be
  // complete by now.
  ssdp_socket.store(sock);
  // Has to precede the bind to take effect; it lets port 1900 be shared with other responders that
  // set it too.
  platform::socket_set_reuse_address(sock, true);
  if (platform::socket_bind(sock, {platform::kIpv4Any, kSsdpPort}) != 0) {
    log_ssdp(LOG_ERROR, "could not bind SSDP socket to port 1900"
                        " (already in use by another UPnP responder?)");
    close_ssdp_socket();
    return;
  }
  join_group(sock, address);
  uint32_t interface_address = 0;
  if (platform::parse_ipv4(address, &interface_address) &&
      platform::socket_set_multicast_interface(sock, interface_address) != 0) {
    log_ssdp(LOG_WARN, "could not set outbound multicast interface to " + address);
  }
  log_ssdp(LOG_INFO, ready_line);
  ssdp_notify_all(address, http_port, devices, "ssdp:alive");

  const SsdpTiming timing = timing_from_environment();
  uint64_t last = platform::monotonic_ms();
  SsdpSearchLog search_log;
  LocalNetworks networks;
  // One byte more than the largest datagram, so a longer one shows as too long.
  std::string buffer(kMaxDatagram + 1, '\0');
  while (ssdp_running.load()) {
    const uint64_t timeout =
        ssdp_receive_timeout_ms(ssdp_playing.load(), platform::monotonic_ms() - last, timing);
    // Set anew each round because the playing flag and the elapsed time change it. The longest
    // value, 85800000 ms, fits an int.
    platform::socket_set_recv_timeout(sock, static_cast<int>(timeout));
    platform::Ipv4Endpoint sender;
    const long n = platform::socket_recv_from(sock, buffer.data(), buffer.size(), &sender);
    // A time-out, an error or an overlong datagram skips the parsing but still reaches the
    // announcement check below.
    if (n > 0 && static_cast<size_t>(n) <= kMaxDatagram) {
      const std::string datagram(buffer.data(), static_cast<size_t>(n));
      // A datagram shorter than 8 bytes compares unequal, so no length test is needed. NOTIFY
      // messages from other devices end here.
      if (datagram.compare(0, 8, "M-SEARCH") == 0) {
        handle_search(datagram, sender, address, http_port, devices, search_log, networks);
      }
    }
    // Measured again after the receive, and after each datagram too, so steady search traffic
    // cannot hold back a due announcement.
    const uint64_t elapsed = platform::monotonic_ms() - last;
    const bool playing = ssdp_playing.load();
    if (ssdp_announce_due(playing, elapsed, timing)) {
      if (playing) {
        log_ssdp(LOG_INFO, "announcing while playing: the last announcement is about to expire");
      }
      ssdp_notify_all(address, http_port, devices, "ssdp:alive");
      last = platform::monotonic_ms();
    }
  }
  if (ssdp_shared_state.byebye_bursts >= 2) {
    // A byebye said elsewhere may still be sending its second announcement: the socket
    // stays open for it, and the process ends soon after in any case.
    if (ssdp_byebye_sent.exchange(true)) return;
  }
  {
    // Under the send lock: a byebye said from another thread goes out whole before this one.
    std::lock_guard<std::mutex> lock(ssdp_send_mutex);
    notify_through(sock, address, http_port, devices, "ssdp:byebye");
  }
  // Called after the block above has released the lock: close_ssdp_socket takes the same
  // non-recursive mutex and would deadlock inside it.
  close_ssdp_socket();
}
