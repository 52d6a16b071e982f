// The media server's GENA eventing on eventPort: SUBSCRIBE, renewal and UNSUBSCRIBE for
// ContentDirectory and ConnectionManager, the initial event of each new subscription and
// one ContentDirectory event per library change. The event port itself (connection
// threads, heads, replies) is common/gena.h's; the table here lives for the whole process
// and is never written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/gena.h"

struct ServerConfig;

// Delivery's part (callback, SEQ, expiry, the queue and its sending flag) and the service.
struct ServerSubscription : GenaDeliveryState {
  std::string service;  // "ContentDirectory" or "ConnectionManager"
};

inline constexpr int64_t kServerSubscriptionSeconds = 1800;
inline constexpr size_t kMaxServerSubscriptions = 256;  // more are answered 503
inline constexpr size_t kMaxServerPendingBodies = 16;   // the newest win

// Thread body: the listener on 0.0.0.0:eventPort; returns only when it cannot be set up.
void run_event_listener(ServerConfig config);
// The answers of the media server's event port.
GenaEndpoint server_gena_endpoint();

// method "SUBSCRIBE" or "UNSUBSCRIBE" (exact); anything else 405. peer: the subscriber's
// IPv4 address in dotted text.
GenaResponse dispatch_gena_request(const std::string& method, const std::string& service,
                                   const GenaHeaders& headers, const std::string& peer);
GenaResponse server_handle_subscribe(const std::string& service, const GenaHeaders& headers,
                                     const std::string& peer);
GenaResponse server_handle_unsubscribe(const GenaHeaders& headers);
// The word of "/event/<word>" (letters, digits, "_"); empty for any other path.
std::string server_event_service(const std::string& path);

// The evented variables of a service in order; none for an unknown one.
std::vector<std::pair<std::string, std::string>> evented_variables(const std::string& service);
// A property set of the service's evented variables, on one line.
std::string server_propertyset_xml(const std::string& service);

// Queues one NOTIFY for the subscription and, unless another thread is sending its
// queue, sends the queue on the calling thread until it is empty.
void server_send_notify(const std::string& sid, std::string body);
// The library change callback: one event to every ContentDirectory subscriber in turn,
// on the calling thread.
void notify_library_changed();
// Entries in the table, expired ones included.
unsigned subscriber_count();

// For tests: the table's copy, and emptying it.
std::map<std::string, ServerSubscription> server_subscriptions_copy();
void clear_server_subscriptions();
