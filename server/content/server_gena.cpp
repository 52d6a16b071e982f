// The media server's subscription table and NOTIFY sender. The table's mutex is held only
// for lookups and changes, never across a send: a sender takes one body out, sends it
// without the lock and comes back for the next.
#include "server/content/server_gena.h"

#include <mutex>

#include "common/log.h"
#include "common/ssdp.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "common/xml.h"
#include "platform/system.h"
#include "server/content/media_types.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace {

// Never freed: connection threads and senders may use it while the process ends.
struct ServerTable {
  // Guards the table and the entries in it; std::mutex is not recursive, so code holding it must
  // not call a function here that locks it again.
  std::mutex mutex;  // server_subscriptions_mutex
  // Keyed by SID. Map nodes stay where they are when other entries come or go, so a pointer from
  // the find callback remains valid until that very entry is erased.
  std::map<std::string, ServerSubscription> table;
};

ServerTable& server_table() {
  static ServerTable* t = new ServerTable;
  return *t;
}

// Sent for new and renewed subscriptions alike: the duration a control point asks for is not
// consulted, and the expiry is set from the same constant.
const std::string kTimeoutHeader = "Second-" + std::to_string(kServerSubscriptionSeconds);

// The initial event waits this long after the reply, so that a control point has taken
// in the SID before the first NOTIFY naming it arrives (GUPnP drops it otherwise).
constexpr uint32_t kInitialEventDelayMs = 200;

// Tested before a log text is put together, so a quiet log costs no string building.
bool info_on() { return logging_on() && log_info_on(); }

const std::string& server_header() {
  static const std::string token = ssdp_server_token_for("Biblorn/0.4.4");
  return token;
}

GenaResponse subscribed(const std::string& sid) {
  GenaResponse r;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = kTimeoutHeader;
  return r;
}

// At the cap, expired entries make room first. Under the table mutex.
bool make_room_locked(std::map<std::string, ServerSubscription>& table) {
  // Below the cap nothing is swept, so expired entries can stay in the table, where they still
  // count and can still be renewed.
  if (table.size() < kMaxServerSubscriptions) return true;
  const int64_t now = gena_now();
  // An entry expiring exactly now is kept, as the comparison is strict. With a full table and two
  // expired entries, both go and the new one fits; with none expired the size is unchanged and the
  // caller answers 503.
  std::erase_if(table, [&](const auto& entry) { return entry.second.expiry < now; });
  return table.size() < kMaxServerSubscriptions;
}

// The media server's table as delivery sees it: a WARN per failed NOTIFY, a DEBUG line per
// delivered one.
const GenaDelivery& server_delivery() {
  // The find and erase callbacks touch the table without locking, so whoever calls them must
  // already hold the mutex handed over beside them; locking inside them would deadlock.
  static const GenaDelivery* delivery = new GenaDelivery{
      .mutex = &server_table().mutex,
      .find = [](const std::string& sid) -> GenaDeliveryState* {
        auto& table = server_table().table;
        const auto it = table.find(sid);
        return it == table.end() ? nullptr : &it->second;
      },
      .erase = [](const std::string& sid) { server_table().table.erase(sid); },
      .max_pending = kMaxServerPendingBodies,
      .url_error_prefix = "NOTIFY: ",
      .on_result =
          [](const std::string& sid, const GenaDeliveryState& sub, uint32_t seq,
             const std::string& error, uint32_t) {
            if (!logging_on()) return;
            // An empty error means the NOTIFY was delivered. The downcast for the service name
            // needs sub to be a real ServerSubscription, not a sliced GenaDeliveryState copy.
            if (error.empty() && log_debug_on()) {
              log_line(LOG_DEBUG, "gena",
                       "NOTIFY delivered: SID=" + sid + " seq=" + std::to_string(seq) +
                           " service=" + static_cast<const ServerSubscription&>(sub).service);
            } else if (!error.empty()) {
              log_line(LOG_WARN, "gena", "NOTIFY failed for SID=" + sid + " seq=" +
                                             std::to_string(seq) + " (" + sub.callback_url + ")");
            }
          },
      .on_drop =
          [](const std::string& sid, const GenaDeliveryState&) {
            if (info_on()) {
              log_line(LOG_INFO, "gena", "dropping expired, unreachable subscription SID=" + sid);
            }
          },
  };
  return *delivery;
}

}  // namespace

GenaEndpoint server_gena_endpoint() {
  GenaEndpoint endpoint;
  endpoint.server = server_header();
  endpoint.handler = [](const GenaRequest& request, const std::string& peer) {
    if (info_on()) {
      log_line(LOG_INFO, "event-server",
               "from " + peer + ": " + request.method + " " + request.path);
    }
    // The path is reduced to a service name first. An unusable path becomes an empty name, which
    // SUBSCRIBE answers with 412, while UNSUBSCRIBE goes by the SID alone.
    return dispatch_gena_request(request.method, server_event_service(request.path),
                                 request.headers, peer);
  };
  return endpoint;
}

void run_event_listener(ServerConfig config) {
  below_normal_priority_once();
  const auto port = static_cast<uint32_t>(config.eventPort);
  const Socket s = open_gena_socket(
      port, "could not listen on event port " + std::to_string(config.eventPort) +
                " (in use by another program? change it on the setup page)");
  // Without the port there is nothing to serve, so the listener ends here.
  if (s == kInvalidSocket) return;
  if (info_on()) {
    log_line(LOG_INFO, "event-server", "GENA event listener on port " + std::to_string(port));
  }
  serve_gena_connections(s, server_gena_endpoint());
  close_socket(s);
}

// "/event/ContentDirectory" gives "ContentDirectory"; "/event/" alone, another prefix or one
// character failing is_word_char gives an empty name. Whether the service exists is left to
// server_handle_subscribe.
std::string server_event_service(const std::string& path) {
  constexpr std::string_view kPrefix = "/event/";
  if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  for (size_t i = kPrefix.size(); i < path.size(); ++i) {
    if (!is_word_char(path[i])) return {};
  }
  return path.substr(kPrefix.size());
}

// Method names are compared exactly, letter case included; anything but these two gets 405.
GenaResponse dispatch_gena_request(const std::string& method, const std::string& service,
                                   const GenaHeaders& headers, const std::string& peer) {
  if (method == "SUBSCRIBE") return server_handle_subscribe(service, headers, peer);
  if (method == "UNSUBSCRIBE") return server_handle_unsubscribe(headers);
  return gena_status(405);
}

// A request with a SID renews that subscription; one without creates a new one. The service is
// checked first, so even a renewal gets 412 on an unknown service path.
GenaResponse server_handle_subscribe(const std::string& service, const GenaHeaders& headers,
                                     const std::string& peer) {
  if (service != "ContentDirectory" && service != "ConnectionManager") return gena_status(412);
  // A SID header of blanks alone is an empty one: leading blanks are not part of a value.
  std::string sid_header = gena_header(headers, "sid");
  if (sid_header.find_first_not_of(' ') == std::string::npos) sid_header.clear();
  if (!sid_header.empty()) {
    ServerTable& t = server_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.table.find(sid_header);
    if (it == t.table.end()) return gena_status(412);
    // Renewal restarts the full period from now and leaves the callback, service and pending
    // events untouched. It returns no after step, so no initial event is sent again.
    it->second.expiry = gena_now() + kServerSubscriptionSeconds;
    return subscribed(sid_header);
  }
  // The callback and the SID are settled before the lock is taken, which keeps the locked part
  // short and leaves no half-made entry on failure.
  const std::string url = subscribe_callback_url(headers, peer);
  if (url.empty()) return gena_status(412);
  const std::string sid = new_sid();
  if (sid.empty()) return gena_status(500);
  {
    ServerTable& t = server_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Check and insertion share one lock; otherwise two simultaneous subscribers could both take
    // the last free place.
    if (!make_room_locked(t.table)) {
      if (logging_on()) {
        log_line(LOG_WARN, "gena",
                 "SUBSCRIBE refused: " + std::to_string(kMaxServerSubscriptions) +
                     " subscriptions are the most this server keeps");
      }
      return gena_status(503);
    }
    // Filled in completely before it enters the table, so no other thread can see the entry
    // without its sending mark.
    ServerSubscription sub;
    sub.callback_url = url;
    sub.service = service;
    sub.expiry = gena_now() + kServerSubscriptionSeconds;
    sub.sending = true;  // held for the initial event: later events queue behind it
    t.table[sid] = std::move(sub);
  }
  if (info_on()) {
    log_line(LOG_INFO, "gena",
             "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + url);
  }
  GenaResponse r = subscribed(sid);
  // Captures copies because it runs once this function has returned. The body is built after the
  // wait, so it carries the SystemUpdateID of that moment, not of the request.
  r.after = [sid, service] {
    platform::sleep_ms(kInitialEventDelayMs);
    if (gena_enqueue(server_delivery(), sid, server_propertyset_xml(service), true)) {
      gena_drain(server_delivery(), sid);
    }
  };
  return r;
}

// Lookup and removal are one step under the lock: of two simultaneous requests for a SID, one
// succeeds and the other gets 412. Events still queued in the entry go with it.
GenaResponse server_handle_unsubscribe(const GenaHeaders& headers) {
  const std::string sid = gena_header(headers, "sid");
  {
    ServerTable& t = server_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (sid.empty() || t.table.erase(sid) == 0) return gena_status(412);
  }
  if (info_on()) log_line(LOG_INFO, "gena", "UNSUBSCRIBE: SID=" + sid);
  return GenaResponse();
}

// The pairs' order is their order in the event body. An unknown service has no variables and so
// yields an empty property set.
std::vector<std::pair<std::string, std::string>> evented_variables(const std::string& service) {
  if (service == "ContentDirectory") {
    return {{"SystemUpdateID", std::to_string(library::system_update_id())},
            {"ContainerUpdateIDs", ""}};
  }
  if (service == "ConnectionManager") {
    return {{"SourceProtocolInfo", source_protocol_info()},
            {"SinkProtocolInfo", ""},
            {"CurrentConnectionIDs", "0"}};
  }
  return {};
}

std::string server_propertyset_xml(const std::string& service) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  // Names are fixed literals and go in as they are; values are escaped, since characters such as
  // an ampersand would break the XML.
  for (const auto& [name, value] : evented_variables(service)) {
    xml += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
  }
  xml += "</e:propertyset>";
  return xml;
}

// A true result from gena_enqueue makes this thread the sender; otherwise the body is not sent
// from here. Must not be called with the table mutex held.
void server_send_notify(const std::string& sid, std::string body) {
  if (gena_enqueue(server_delivery(), sid, std::move(body))) gena_drain(server_delivery(), sid);
}

// Reaches ContentDirectory subscribers only. SIDs are collected under the lock and used after its
// release, so one may be unsubscribed in between; each is looked up afresh by SID when its event
// is handled.
void notify_library_changed() {
  std::vector<std::string> sids;
  {
    ServerTable& t = server_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& [sid, sub] : t.table) {
      if (sub.service == "ContentDirectory") sids.push_back(sid);
    }
  }
  if (sids.empty()) return;
  if (info_on()) {
    log_line(LOG_INFO, "gena",
             "library changed: SystemUpdateID " + std::to_string(library::system_update_id()) +
                 " to " + std::to_string(sids.size()) + " subscriber(s)");
  }
  // Built once, so each subscriber in this round is told the same SystemUpdateID.
  const std::string body = server_propertyset_xml("ContentDirectory");
  for (const std::string& sid : sids) server_send_notify(sid, body);
}

// Counts both services, including expired entries not yet removed.
unsigned subscriber_count() {
  ServerTable& t = server_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return static_cast<unsigned>(t.table.size());
}

// A snapshot taken under the lock: changing it leaves the live table alone, and it may be outdated
// as soon as it returns.
std::map<std::string, ServerSubscription> server_subscriptions_copy() {
  ServerTable& t = server_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.table;
}

// Subscribers are not told; a later renewal with an old SID gets 412.
void clear_server_subscriptions() {
  ServerTable& t = server_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.table.clear();
}
