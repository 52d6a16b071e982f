// SSDP discovery: alive/byebye announcements of a program's devices and answers to
// M-SEARCH, one responder per process. run_ssdp_responder is the SSDP thread; ssdp_byebye,
// ssdp_reannounce and set_playing_flag may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/netif.h"

struct SsdpDevice {
  std::string udn;               // "uuid:" + 36 characters
  std::string device_type;       // "urn:schemas-upnp-org:device:MediaRenderer:1"
  std::string description_path;  // "/renderer/description.xml"
  std::vector<std::string> service_types;  // matched by searches, never announced
  std::string server;  // the SERVER value, ssdp_server_token_for (the program's product)
};

// What one program advertises and how it says goodbye.
struct SsdpSetup {
  std::string address;  // the advertised IPv4 address
  int32_t http_port = 0;
  std::vector<SsdpDevice> devices;
  // 1: one byebye announcement, and the thread says its own byebye when it ends. 2: a
  // second one 100 ms after the first, an INFO line that counts what went out, then a
  // 250 ms pause so that the datagrams leave before the caller ends the process; the
  // thread then ends without a byebye of its own.
  int byebye_bursts = 1;
  std::string ready_line;  // the INFO line once the socket is set up
  bool (*info_on)() = nullptr;  // whether INFO lines are written; nullptr: whenever logging is on
};

inline constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250
inline constexpr uint16_t kSsdpPort = 1900;

// Thread body. Returns when the socket cannot be set up, or (after a last byebye) once it
// finds ssdp_byebye was called.
void run_ssdp_responder(SsdpSetup setup);
// Stops the SSDP thread and, once per process and only while the socket is open, sends a
// byebye announcement at once from the caller's thread.
void ssdp_byebye();
// While SSDP runs and no byebye went out: a byebye announcement when byebye_first, then an
// alive announcement. Otherwise nothing.
void ssdp_reannounce(bool byebye_first);
// While playing, re-announcing waits until just before the last announcement expires.
void set_playing_flag(bool playing);

// A SERVER value: the operating system's name and release, "UPnP/1.0" and the product,
// e.g. "Linux/6.8.0 UPnP/1.0 Halvex/0.6.7".
std::string ssdp_server_token_for(const std::string& product);

// Sends one announcement (three datagrams per device) from the SSDP socket; returns how
// many datagrams went out whole, and appends " <error>" to errors (when given) for each
// that did not.
int ssdp_notify_all(const std::string& address, int32_t http_port,
                    const std::vector<SsdpDevice>& devices, const std::string& nts,
                    std::string* errors = nullptr);
// Sends one search response to the sender.
void ssdp_search_reply(platform::Ipv4Endpoint sender, const std::string& target,
                       const std::string& address, int32_t http_port, const SsdpDevice& device);

// Whether a search from sender may be answered: a loopback sender, or one inside the
// network (address and prefix) of an adapter that is up. Answers to anyone else would
// turn a spoofed search into traffic aimed at a stranger.
bool ssdp_sender_on_local_network(uint32_t sender, const std::vector<platform::Adapter>& adapters);

// "upnp:rootdevice", the UDN, the device type.
std::vector<std::string> ssdp_device_targets(const SsdpDevice& device);
// The device targets, then the service types.
std::vector<std::string> ssdp_device_search_targets(const SsdpDevice& device);
// The targets that answer a search for st: the three device targets for "ssdp:all",
// else the first exactly equal search target alone, else none.
std::vector<std::string> ssdp_match_search(const std::string& st, const SsdpDevice& device);
// The value of a header line (name matched without regard to ASCII case, leading blanks
// dropped); empty when absent or blank.
std::string ssdp_header_value(std::string_view datagram, std::string_view name);
// "http://" + address + ":" + port + description path.
std::string ssdp_location(const std::string& address, int32_t http_port,
                          const SsdpDevice& device);
// The UDN alone for the UDN itself, else UDN + "::" + target.
std::string ssdp_usn(const SsdpDevice& device, const std::string& target);

// The datagram texts.
std::string ssdp_notify_text(const std::string& address, int32_t http_port,
                             const SsdpDevice& device, const std::string& nt,
                             const std::string& nts);
std::string ssdp_search_reply_text(const std::string& target, const std::string& address,
                                   int32_t http_port, const SsdpDevice& device);

// Announcement timing, in units of unit_ms milliseconds (1000 normally, less when
// the test wait setting shortens waits).
struct SsdpTiming {
  uint64_t unit_ms = 1000;
};
// The receive time-out: the period (85800 playing, else 43200) less the whole units since
// the last announcement, at least one unit.
uint64_t ssdp_receive_timeout_ms(bool playing, uint64_t elapsed_ms, SsdpTiming timing);
// True when an alive announcement is due now.
bool ssdp_announce_due(bool playing, uint64_t elapsed_ms, SsdpTiming timing);

// At most one logged search per sender and target within 60 s.
class SsdpSearchLog {
 public:
  // True (and the time kept) when this key was not logged within the last 60 s.
  bool should_log(const std::string& key, uint64_t now_ms);

 private:
  std::map<std::string, uint64_t> last_logged_;
};
