// GENA event delivery: bodies built from the services' evented state, a queue of at most
// kMaxPendingBodies per subscription, and one detached sender thread per subscription
// while its queue is not empty, so that a slow subscriber delays nobody else.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/xml.h"
#include "platform/system.h"
#include "renderer/playback/avtransport.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"
#include "renderer/playback/rendering_control.h"

namespace {

constexpr uint32_t kIdlePollMs = 20;

// Never freed, like the table: senders may read it while the process ends.
struct ProviderSlot {
  std::mutex mutex;  // guards provider
  OpenHomeStateProvider provider;
};

ProviderSlot& provider_slot() {
  static ProviderSlot* slot = new ProviderSlot;
  return *slot;
}

// The renderer's table as delivery sees it: a WARN at the first failure in a row, an INFO
// when an unreachable subscriber answers again, and the count of failures when one is
// dropped.
const GenaDelivery& renderer_delivery() {
  static const GenaDelivery* delivery = new GenaDelivery{
      .mutex = &subscription_mutex(),
      .find = [](const std::string& sid) -> GenaDeliveryState* {
        SubscriptionTable& table = subscription_table();
        const auto it = table.find(sid);
        return it == table.end() ? nullptr : &it->second;
      },
      .erase = [](const std::string& sid) { subscription_table().erase(sid); },
      .max_pending = kMaxPendingBodies,
      .url_error_prefix = "GENA NOTIFY: ",
      .on_result =
          [](const std::string& sid, const GenaDeliveryState& sub, uint32_t seq,
             const std::string& error, uint32_t before) {
            if (!logging_on()) return;
            if (!error.empty() && before == 0) {
              log_line(LOG_WARN, "gena",
                       "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(seq) + ": " +
                           error + " (further failures to it are counted, not logged)");
            } else if (error.empty() && before > 0) {
              log_line(LOG_INFO, "gena",
                       "NOTIFY to SID=" + sid + " answered again after " +
                           std::to_string(before) + " failed");
            }
          },
      .on_drop =
          [](const std::string& sid, const GenaDeliveryState& sub) {
            if (!logging_on()) return;
            log_line(LOG_INFO, "gena",
                     "dropping expired, unreachable subscription SID=" + sid + " (" +
                         std::to_string(sub.failures) + " NOTIFY(s) failed)");
          },
  };
  return *delivery;
}

// The body of one service for one style, built at most once per notify pass.
class BodyCache {
 public:
  BodyCache(const std::string& service, const EventedVariables& state)
      : service_(service), state_(state), openhome_(is_openhome_service(service)) {}
  const std::string& body(bool standard) {
    if (openhome_) standard = true;  // one property set serves both styles
    std::optional<std::string>& slot = standard ? standard_ : jplay_;
    if (!slot) {
      slot = openhome_ ? propertyset_xml(state_) : last_change_xml(service_, state_, standard);
    }
    return *slot;
  }

 private:
  const std::string& service_;
  const EventedVariables& state_;
  const bool openhome_;
  std::optional<std::string> standard_, jplay_;
};

}  // namespace

void set_openhome_state_provider(OpenHomeStateProvider provider) {
  ProviderSlot& slot = provider_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.provider = std::move(provider);
}

EventedVariables evented_state_of(const Config& config, const std::string& service) {
  if (service == "AVTransport") return avtransport_evented_state(config);
  if (service == "RenderingControl") return rendering_control_evented_state(config);
  if (config.openHome && is_openhome_service(service)) {
    OpenHomeStateProvider provider;
    {
      ProviderSlot& slot = provider_slot();
      std::lock_guard<std::mutex> lock(slot.mutex);
      provider = slot.provider;
    }
    if (provider) return provider(config, service);
  }
  return EventedVariables();
}

std::string propertyset_xml(const EventedVariables& variables) {
  std::string xml =
      "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  for (const auto& [name, value] : variables) {
    xml += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
  }
  xml += "</e:propertyset>";
  return xml;
}

std::string last_change_xml(const std::string& service, const EventedVariables& variables,
                            bool standard_eventing) {
  // JPLAY-compatible subscribers get the AVT form for RenderingControl too.
  const bool rcs = standard_eventing && service == "RenderingControl";
  std::string event = "<Event xmlns=\"";
  event += rcs ? "urn:schemas-upnp-org:metadata-1-0/RCS/" : "urn:schemas-upnp-org:metadata-1-0/AVT/";
  event += "\"><InstanceID val=\"0\">";
  // The transport's status travels in its fixed place of the standard form only.
  const bool avt = service == "AVTransport";
  std::string status = "OK";
  for (const auto& [name, value] : variables) {
    if (avt && name == "TransportStatus") {
      status = value;
      continue;
    }
    event += "<" + name;
    if (rcs) event += " channel=\"Master\"";
    event += " val=\"" + xml_escape(value) + "\"/>";
  }
  if (standard_eventing && avt) {
    event += "<TransportStatus val=\"" + xml_escape(status) + "\"/><TransportPlaySpeed val=\"1\"/>";
  }
  event += "</InstanceID></Event>";
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<e:property><LastChange>" +
         xml_escape(event) + "</LastChange></e:property></e:propertyset>";
}

void notify_subscribers(const Config& config, uint32_t which) {
  // service -> (SID, standard eventing) in SID order
  std::map<std::string, std::vector<std::pair<std::string, bool>>> by_service;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    for (const auto& [sid, sub] : subscription_table()) {
      const uint32_t bit = is_openhome_service(sub.service) ? 2u : 1u;
      if (which & bit) by_service[sub.service].emplace_back(sid, sub.standard_eventing);
    }
  }
  for (const auto& [service, subscribers] : by_service) {
    const EventedVariables state = evented_state_of(config, service);
    if (state.empty()) continue;
    const bool openhome = is_openhome_service(service);
    BodyCache bodies(service, state);
    for (const auto& [sid, standard] : subscribers) {
      const std::string& body = bodies.body(standard);
      if (openhome) {
        // OpenHome subscribers hear only of changes since what they were last given.
        std::lock_guard<std::mutex> lock(subscription_mutex());
        SubscriptionTable& table = subscription_table();
        const auto it = table.find(sid);
        if (it == table.end() || it->second.last_body == body) continue;
        it->second.last_body = body;
      }
      queue_notify(sid, body);
    }
  }
}

void send_initial_event(const Config& config, const std::string& sid) {
  std::string service;
  bool standard = true;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    const SubscriptionTable& table = subscription_table();
    const auto it = table.find(sid);
    if (it == table.end()) return;
    service = it->second.service;
    standard = it->second.standard_eventing;
  }
  const EventedVariables state = evented_state_of(config, service);
  if (state.empty()) {
    // No initial event; whatever was queued behind it still goes out (and the sending
    // flag of a JPLAY-compatible subscription is cleared).
    if (!standard) drain_notify_queue(sid);
    return;
  }
  BodyCache bodies(service, state);
  const std::string body = bodies.body(standard);
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    SubscriptionTable& table = subscription_table();
    const auto it = table.find(sid);
    if (it != table.end()) it->second.last_body = body;
  }
  if (standard) {
    queue_notify(sid, body);
  } else {
    send_notify(sid, body);
    drain_notify_queue(sid);
  }
}

void queue_notify(const std::string& sid, std::string body) {
  if (!gena_enqueue(renderer_delivery(), sid, std::move(body))) return;
  if (!start_gena_thread([sid] { drain_notify_queue(sid); })) {
    // The body stays queued; the next queued event tries to start a sender again.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    SubscriptionTable& table = subscription_table();
    const auto it = table.find(sid);
    if (it != table.end()) it->second.sending = false;
  }
}

void drain_notify_queue(const std::string& sid) { gena_drain(renderer_delivery(), sid); }

void send_notify(const std::string& sid, const std::string& body) {
  gena_send(renderer_delivery(), sid, body);
}

uint32_t wait_notify_idle(uint32_t ms) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    uint32_t busy = 0;
    {
      std::lock_guard<std::mutex> lock(subscription_mutex());
      for (const auto& [sid, sub] : subscription_table()) {
        if (sub.sending || !sub.pending.empty()) ++busy;
      }
    }
    if (busy == 0 || platform::monotonic_ms() - start >= ms) return busy;
    platform::sleep_ms(kIdlePollMs);
  }
}

bool has_openhome_subscriber() {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  for (const auto& [sid, sub] : subscription_table()) {
    if (is_openhome_service(sub.service)) return true;
  }
  return false;
}
