// GENA eventing of the renderer's services: the event listener on eventPort with its
// subscription table (gena_listener.cpp), NOTIFY delivery with one sender thread per busy
// subscription (gena_delivery.cpp) and the file that keeps subscriptions across a service
// restart (gena_store.cpp). The table and everything in it live under subscription_mutex(),
// which is never held during network I/O or while evented state is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/gena.h"
#include "common/net.h"
#include "common/xml.h"
#include "renderer/playback/openhome.h"

struct Config;

// One GENA subscription: delivery's part (callback, SEQ, expiry, failures, the queue of
// at most kMaxPendingBodies and its sending flag, which is also held while a JPLAY initial
// event is on its way) and the renderer's own.
struct Subscription : GenaDeliveryState {
  std::string service;       // the word after "/renderer/" in the path; may be empty
  bool standard_eventing = false;  // false: JPLAY-compatible
  std::string last_body;            // the initial or the last OpenHome body given to it
  std::string user_agent;           // of the creating SUBSCRIBE; empty when absent
  uint64_t touched = 0;  // order of its making or last renewal in this run; 0 when restored
};

// SID to subscription, ordered byte-wise by SID.
using SubscriptionTable = std::map<std::string, Subscription>;

// The process's table and its lock (plain, not recursive). Both live for the whole process,
// so detached senders may still look a SID up while the process ends.
std::mutex& subscription_mutex();
SubscriptionTable& subscription_table();  // only under subscription_mutex()

inline constexpr int64_t kSubscriptionSeconds = 1800;  // every subscription and renewal
inline constexpr size_t kMaxPendingBodies = 16;        // the newest win
inline constexpr size_t kMaxSubscriptions = 64;        // more are answered 503
// One callback host holds at most this many; at it, the host's oldest gives way to its new
// one, so a host that subscribes without end cannot fill the table for 1800 s.
inline constexpr size_t kMaxSubscriptionsPerHost = kMaxSubscriptions / 2;
inline constexpr uint32_t kInitialEventDelayMs = 200;  // standard eventing only

// The OpenHome side hands over its evented state here once it runs; until then, and for
// an empty provider, OpenHome services have no evented state.
using OpenHomeStateProvider =
    std::function<EventedVariables(const Config& config, const std::string& service)>;
void set_openhome_state_provider(OpenHomeStateProvider provider);

// ---- listener (gena_listener.cpp) ----

// Thread body of the listener on 0.0.0.0:eventPort; returns only when it cannot be set up.
void run_gena_listener(Config config);
// The listening socket on 0.0.0.0:port (0: any free port), errors logged; kInvalidSocket
// when it cannot be made.
Socket open_gena_listener(uint32_t port);
// Accepts connections on the socket and hands each to a detached thread, at most
// kMaxGenaConnections at once (the rest are answered 503). Returns once the socket stops
// being a listening socket (shut down or closed by the caller).
void serve_gena_listener(const Config& config, Socket listener);
// The renderer's answers on its event port (route_gena_request, with the request line
// logged).
GenaEndpoint renderer_gena_endpoint(const Config& config);
// The word after the first "/renderer/" that is followed by one (letters, digits, "_").
std::string gena_service_of_path(std::string_view path);

// peer is the subscriber's IPv4 address in dotted text.
GenaResponse route_gena_request(const Config& config, const std::string& method,
                                const std::string& service, const GenaHeaders& headers,
                                const std::string& peer);
GenaResponse handle_subscribe(const Config& config, const std::string& service,
                              const GenaHeaders& headers, const std::string& peer);
GenaResponse handle_unsubscribe(const GenaHeaders& headers);

// A lower-cased user agent holding "jplay", or a plain-HTTP callback whose path is
// exactly "/event".
bool is_jplay_subscriber(std::string_view user_agent, std::string_view callback_url);
bool wants_standard_eventing(std::string_view user_agent, std::string_view callback_url);

// ---- delivery (gena_delivery.cpp) ----

// Queues one event of the current state for every subscriber of the selected services
// (1: every non-OpenHome service, 2: the OpenHome services) and returns; an OpenHome
// subscriber gets a body only when it differs from the last one it was given.
void notify_subscribers(const Config& config, uint32_t which);
// The first event of a new subscription: queued (standard eventing) or sent on the
// calling thread together with whatever was queued meanwhile (JPLAY-compatible).
void send_initial_event(const Config& config, const std::string& sid);
// Appends the body (dropping the oldest beyond kMaxPendingBodies) and starts the
// subscription's sender when none runs.
void queue_notify(const std::string& sid, std::string body);
// Sender loop: sends the queue in order until it is empty or the subscription is gone.
void drain_notify_queue(const std::string& sid);
// One NOTIFY exchange with SEQ and failure bookkeeping; drops an unreachable subscriber
// whose expiry has passed.
void send_notify(const std::string& sid, const std::string& body);

// LastChange property set; the RCS form for standard eventing of "RenderingControl".
// For "AVTransport" a TransportStatus variable goes into the standard form's fixed
// TransportStatus element ("OK" when there is none) and into no other place.
std::string last_change_xml(const std::string& service, const EventedVariables& variables,
                            bool standard_eventing);
// Plain property set (OpenHome).
std::string propertyset_xml(const EventedVariables& variables);
// The service's evented state; empty for ConnectionManager, unknown words and OpenHome
// names while OpenHome is off.
EventedVariables evented_state_of(const Config& config, const std::string& service);

// Waits up to ms for every queue to empty (polling every 20 ms); returns how many
// subscriptions still have a body queued or a sender running.
uint32_t wait_notify_idle(uint32_t ms);
// True when any subscription, expired or not, is for an OpenHome service.
bool has_openhome_subscriber();

// ---- subscription file (gena_store.cpp) ----

// The ini path's folder followed by "Halvex.subscriptions".
std::string subscriptions_file_path(const Config& config);
// Remembers the file path and restores the unexpired subscriptions it lists.
void load_subscriptions(const Config& config);
// Writes the unexpired subscriptions to the remembered path; nothing before a load.
void save_subscriptions();
// The file's text for the table at time now (unexpired entries, SID order).
std::string subscription_file_text(const SubscriptionTable& table, int64_t now);
