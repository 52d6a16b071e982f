// The GENA event listener: SUBSCRIBE and UNSUBSCRIBE on eventPort, one detached thread
// (below normal priority) per connection, and the subscription table's changes. The
// renderer serves one controlling host: a new subscriber's SUBSCRIBE drops the others', and
// a host past its share of the table loses its oldest subscription to its new one.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"

namespace {

// Only ever pre-incremented, so the first stamp is 1 and no two stamps are equal. It settles the
// order of subscriptions whose expiry is the same, as happens when several are made or renewed
// within one second.
uint64_t touch_count = 0;  // guarded by subscription_mutex(); orders makings and renewals

const std::string kTimeoutHeader = "Second-" + std::to_string(kSubscriptionSeconds);

GenaResponse status_only(int32_t status) { return gena_status(status); }

// Drops every subscription whose callback host is not new_host; one log line per host.
// Under subscription_mutex.
void take_over_locked(SubscriptionTable& table, const std::string& new_host) {
  // Filled only while logging is on; otherwise it stays empty and the loop that writes the lines
  // does nothing. The erasing itself does not depend on it.
  std::map<std::string, size_t> dropped;
  for (auto it = table.begin(); it != table.end();) {
    const std::string host = callback_host(it->second.callback_url);
    if (host == new_host) {
      ++it;
      continue;
    }
    if (logging_on()) ++dropped[host];
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
    // advances by itself only past entries it keeps.
    it = table.erase(it);
  }
  for (const auto& [host, count] : dropped) {
    log_line(LOG_INFO, "gena",
             "new controller " + new_host + " takes over: dropped " + std::to_string(count) +
                 " subscription(s) of " + host);
  }
}

// At the subscription cap, expired entries make room first. Under subscription_mutex.
bool make_room_locked(SubscriptionTable& table) {
  // Below the cap nothing is scanned, so expired entries may stay in the table until room is
  // needed. An entry whose expiry equals the current second is still kept.
  if (table.size() < kMaxSubscriptions) return true;
  const int64_t now = gena_now();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.expiry < now) {
      if (logging_on()) {
        log_line(LOG_INFO, "gena", "dropping expired subscription SID=" + it->first +
                                       " to make room for a new one");
      }
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  // Nothing may have expired, so the size is tested again; false makes handle_subscribe answer
  // 503.
  return table.size() < kMaxSubscriptions;
}

// Keeps the host below its share: its least recently made or renewed subscriptions (expired
// ones first) give way. Under subscription_mutex.
void keep_host_share_locked(SubscriptionTable& table, const std::string& host) {
  // Each pass counts the host's entries, remembers the first to go and erases just that one, until
  // the count is below the limit and leaves a place for the new subscription. More than one pass
  // can be needed, since a table restored from the subscription file is held only to the total
  // cap, not to the share per host.
  for (;;) {
    size_t count = 0;
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (callback_host(it->second.callback_url) != host) continue;
      ++count;
      const Subscription& s = it->second;
      // Expiry is the time of making or renewal plus a constant, so the smallest belongs to the
      // entry left alone longest; touched decides between equals. Of expiry 100 with touched 7,
      // expiry 100 with touched 5 and expiry 130 with touched 2, the second is chosen.
      if (oldest == table.end() || s.expiry < oldest->second.expiry ||
          (s.expiry == oldest->second.expiry && s.touched < oldest->second.touched)) {
        oldest = it;
      }
    }
    if (count < kMaxSubscriptionsPerHost) return;
    if (logging_on()) {
      log_line(LOG_INFO, "gena",
               "dropping the oldest subscription of " + host + " SID=" + oldest->first + " (" +
                   std::to_string(kMaxSubscriptionsPerHost) + " per host at most)");
    }
    // With a limit of at least 1, reaching this line means the host had an entry, so oldest is not
    // end().
    table.erase(oldest);
  }
}

// Changes only expiry and touched: callback, service and style stay, no event is sent and no other
// host is dropped. Expiry is not tested, so a lapsed subscription that is still in the table comes
// back to life; an unknown SID gets 412.
GenaResponse renew(const std::string& sid) {
  GenaResponse r;
  std::lock_guard<std::mutex> lock(subscription_mutex());
  SubscriptionTable& table = subscription_table();
  const auto it = table.find(sid);
  if (it == table.end()) return status_only(412);
  it->second.expiry = gena_now() + kSubscriptionSeconds;
  it->second.touched = ++touch_count;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = kTimeoutHeader;
  return r;
}

// Runs on a detached thread after handle_subscribe may have returned, so it owns copies of both
// arguments. The subscription can vanish during the sleep; send_initial_event looks the SID up
// again and then sends nothing.
void delayed_initial_event(Config config, std::string sid) {
  platform::sleep_ms(kInitialEventDelayMs);
  send_initial_event(config, sid);
}

}  // namespace

// The caller owns the returned socket and must close it; kInvalidSocket means it could not be
// opened.
Socket open_gena_listener(uint32_t port) {
  const Socket s = open_gena_socket(
      port, "could not bind event listener to port " + std::to_string(port) +
                " (in use by another program? change eventPort in the ini file)");
  if (s != kInvalidSocket && logging_on()) {
    log_line(LOG_INFO, "event-server", "GENA event listener started on port " + std::to_string(port));
  }
  return s;
}

// Blocks for as long as connections are served, then closes the socket it opened.
void run_gena_listener(Config config) {
  below_normal_priority_once();
  const Socket s = open_gena_listener(config.eventPort);
  if (s == kInvalidSocket) return;
  serve_gena_listener(config, s);
  close_socket(s);
}

// The handler holds its own copy of the config, so it does not depend on the caller's object
// staying alive, and later changes to that object do not reach it.
GenaEndpoint renderer_gena_endpoint(const Config& config) {
  GenaEndpoint endpoint;
  endpoint.handler = [config](const GenaRequest& request, const std::string& peer) {
    const std::string service = gena_service_of_path(request.path);
    if (logging_on()) {
      log_line(LOG_INFO, "event-server", "from " + peer + ": " + request.method + " " +
                                             request.path + " (service=" + service + ")");
    }
    return route_gena_request(config, request.method, service, request.headers, peer);
  };
  return endpoint;
}

void serve_gena_listener(const Config& config, Socket listener) {
  serve_gena_connections(listener, renderer_gena_endpoint(config));
}

// Returns the run of word characters after the first "/renderer/" that has one:
// "/renderer/AVTransport/event" gives "AVTransport". In "/renderer//renderer/X" the first match is
// followed by a slash, so the search resumes one character further on and finds "X". Without a
// match the result is empty.
std::string gena_service_of_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/renderer/";
  for (size_t at = path.find(kPrefix); at != std::string_view::npos;
       at = path.find(kPrefix, at + 1)) {
    const size_t start = at + kPrefix.size();
    size_t end = start;
    while (end < path.size() && is_word_char(path[end])) ++end;
    if (end > start) return std::string(path.substr(start, end - start));
  }
  return std::string();
}

GenaResponse route_gena_request(const Config& config, const std::string& method,
                                const std::string& service, const GenaHeaders& headers,
                                const std::string& peer) {
  if (method == "SUBSCRIBE") return handle_subscribe(config, service, headers, peer);
  if (method == "UNSUBSCRIBE") return handle_unsubscribe(headers);
  return status_only(405);
}

// A SID header makes the request a renewal, and the callback is then not looked at. Otherwise
// everything that can fail without the table (callback, SID) is settled before the lock is taken,
// so those refusals leave the existing subscriptions alone.
GenaResponse handle_subscribe(const Config& config, const std::string& service,
                              const GenaHeaders& headers, const std::string& peer) {
  const std::string sid_header = gena_header(headers, "sid");
  if (!sid_header.empty()) return renew(sid_header);

  const std::string url = subscribe_callback_url(headers, peer);
  if (url.empty()) return status_only(412);
  const std::string user_agent = gena_header(headers, "user-agent");
  const bool standard = wants_standard_eventing(user_agent, url);

  const std::string sid = new_sid();
  if (sid.empty()) return status_only(500);
  {
    // One pass under one lock: two controllers subscribing at once cannot both stay.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    SubscriptionTable& table = subscription_table();
    const std::string host = callback_host(url);
    take_over_locked(table, host);
    // Comes before the share check so that a repeated SUBSCRIBE frees its own old place; the other
    // way round, a host at its limit would lose an unrelated subscription as well.
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.service == service && it->second.callback_url == url) {
        if (logging_on()) {
          log_line(LOG_INFO, "gena",
                   "SUBSCRIBE replaces " + service + " SID=" + it->first + " (same callback " +
                       url + ")");
        }
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    keep_host_share_locked(table, host);
    if (!make_room_locked(table)) {
      if (logging_on()) {
        log_line(LOG_WARN, "gena",
                 "SUBSCRIBE refused: " + std::to_string(kMaxSubscriptions) +
                     " subscriptions are the most this renderer keeps");
      }
      return status_only(503);
    }
    Subscription& sub = table[sid];
    sub = Subscription();
    sub.callback_url = url;
    sub.service = service;
    sub.expiry = gena_now() + kSubscriptionSeconds;
    sub.standard_eventing = standard;
    sub.sending = !standard;  // events raised meanwhile queue behind the initial one
    sub.user_agent = user_agent;
    sub.touched = ++touch_count;
  }
  if (logging_on()) {
    log_line(LOG_INFO, "gena",
             "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + url +
                 " user-agent=\"" + user_agent + "\" eventing=" +
                 (standard ? "standard" : "JPLAY-compatible"));
  }
  // The table's lock must be released by now: send_initial_event takes the same mutex, which is
  // not recursive, and would deadlock under it.
  if (standard) {
    start_gena_thread([config, sid] { delayed_initial_event(config, sid); });
  } else {
    send_initial_event(config, sid);  // before the reply, as JPLAY expects
  }
  GenaResponse r;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = kTimeoutHeader;
  return r;
}

// A missing SID and one that is not in the table both get 412, so a second UNSUBSCRIBE for the
// same SID fails.
GenaResponse handle_unsubscribe(const GenaHeaders& headers) {
  const std::string sid = gena_header(headers, "sid");
  if (sid.empty()) return status_only(412);
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    if (subscription_table().erase(sid) == 0) return status_only(412);
  }
  if (logging_on()) log_line(LOG_INFO, "gena", "UNSUBSCRIBE: SID=" + sid);
  return GenaResponse();
}

// Either sign is enough: "jplay" in any letter case within the user agent, or a callback path of
// exactly "/event". A path of "/event/1" does not count, nor does a URL that cannot be parsed.
bool is_jplay_subscriber(std::string_view user_agent, std::string_view callback_url) {
  if (ascii_lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int port = 0;
  return parse_http_url(callback_url, host, port, path) && path == "/event";
}

bool wants_standard_eventing(std::string_view user_agent, std::string_view callback_url) {
  return !is_jplay_subscriber(user_agent, callback_url);
}
