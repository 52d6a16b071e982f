// GENA delivery: event bodies of both styles, evented state per service, the per-subscriber
// queue and sender, failure counting and dropping, OpenHome de-duplication, and the
// JPLAY-compatible initial event before the SUBSCRIBE reply. Loopback control points play
// the subscribers; the volume remembered by the engine client drives distinct events.
#include <gtest/gtest.h>

#include "common/xml.h"
#include "renderer/host/engine_client.h"
#include "renderer/upnp/tests/gena_test_support.h"

namespace {

using namespace genatest;

// A standard (or, with a "/event" path, JPLAY-compatible) subscription of 127.0.0.1.
std::string subscribe(const Config& config, const std::string& service, const std::string& url,
                      const std::string& agent = "") {
  // Header names are given in lower case, the form in which the handler receives them. The result
  // is empty when the response carries no SID.
  GenaHeaders h = {{"callback", "<" + url + ">"}};
  if (!agent.empty()) h["user-agent"] = agent;
  const GenaResponse r = handle_subscribe(config, service, h, "127.0.0.1");
  const auto it = r.headers.find("SID");
  return it == r.headers.end() ? std::string() : it->second;
}

// Puts a subscription straight into the table (as the subscription file would).
std::string insert(const std::string& sid, const std::string& url, const std::string& service,
                   int64_t expiry, uint32_t seq = 0) {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  // Skips handle_subscribe, so no initial event is raised and the first NOTIFY carries exactly the
  // seq given here. An existing entry with the same SID is overwritten field by field.
  Subscription& sub = subscription_table()[sid];
  sub.callback_url = url;
  sub.service = service;
  sub.expiry = expiry;
  sub.seq = seq;
  sub.standard_eventing = true;
  return sid;
}

std::string volume_of(const std::string& body) {
  // The key is in escaped form because the event XML is text inside LastChange. For
  // val=&quot;30&quot; the result is "30"; a JPLAY body has no channel attribute and gives "?".
  const std::string key = "Volume channel=&quot;Master&quot; val=&quot;";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "?";
  return body.substr(at + key.size(), body.find("&quot;", at + key.size()) - at - key.size());
}

void set_volume_and_notify(int volume) {
  // The engine is set first, since the notification builds its body from the volume remembered
  // there.
  engine_set_volume(volume);
  notify_subscribers(Config(), 1);
}

TEST(GenaBodies, LastChangeForms) {
  const EventedVariables rc = {{"Mute", "0"}, {"Volume", "30"}};
  const EventedVariables avt = {{"TransportState", "PLAYING"}};
  const EventedVariables failed = {{"TransportState", "STOPPED"},
                                   {"TransportStatus", "ERROR_OCCURRED"}};
  const std::string head =
      "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
      "<e:property><LastChange>";
  const std::string tail = "</LastChange></e:property></e:propertyset>";
  const struct {
    const char* name;
    std::string service;
    // A reference into the maps declared above, which must outlive the table.
    const EventedVariables& vars;
    bool standard;
    std::string event;  // escaped once more into the body
  } cases[] = {
      {"RenderingControl, standard: RCS with channels", "RenderingControl", rc, true,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"><InstanceID val=\"0\">"
       "<Mute channel=\"Master\" val=\"0\"/><Volume channel=\"Master\" val=\"30\"/>"
       "</InstanceID></Event>"},
      {"RenderingControl, JPLAY: AVT, no channel", "RenderingControl", rc, false,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<Mute val=\"0\"/><Volume val=\"30\"/></InstanceID></Event>"},
      {"AVTransport, standard: status and speed", "AVTransport", avt, true,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<TransportState val=\"PLAYING\"/><TransportStatus val=\"OK\"/>"
       "<TransportPlaySpeed val=\"1\"/></InstanceID></Event>"},
      {"AVTransport, JPLAY: neither", "AVTransport", avt, false,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<TransportState val=\"PLAYING\"/></InstanceID></Event>"},
      {"AVTransport, standard: the real status", "AVTransport", failed, true,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<TransportState val=\"STOPPED\"/><TransportStatus val=\"ERROR_OCCURRED\"/>"
       "<TransportPlaySpeed val=\"1\"/></InstanceID></Event>"},
      {"AVTransport, JPLAY: no status, failed or not", "AVTransport", failed, false,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<TransportState val=\"STOPPED\"/></InstanceID></Event>"},
  };
  for (const auto& c : cases) {
    // Compares whole bodies, so the order of elements and attributes is part of what is checked.
    EXPECT_EQ(last_change_xml(c.service, c.vars, c.standard), head + xml_escape(c.event) + tail)
        << c.name;
  }
}

TEST(GenaBodies, EscapingTwiceInLastChangeOnceInPropertySet) {
  const EventedVariables vars = {{"Title", "Tom & Jerry's"}};
  const std::string lc = last_change_xml("AVTransport", vars, false);
  // The ampersand is escaped once as an attribute value (&amp;) and again as text of LastChange
  // (&amp;amp;). The quotes around the value belong to the inner XML and are escaped once; the
  // apostrophe stays as it is.
  EXPECT_NE(lc.find("val=&quot;Tom &amp;amp; Jerry's&quot;"), std::string::npos) << lc;
  EXPECT_EQ(propertyset_xml(vars),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><Title>Tom &amp; Jerry's</Title></e:property></e:propertyset>");
  // No variables still make a complete document with an empty property set.
  EXPECT_EQ(propertyset_xml({}),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "</e:propertyset>");
}

TEST(GenaEventedState, PerService) {
  engine_set_volume(42);
  engine_set_mute(0);
  // The provider echoes the service name it is asked for, so the checks show both that it was
  // called and with which name.
  set_openhome_state_provider([](const Config&, const std::string& service) {
    return EventedVariables{{"Service", service}};
  });
  Config on;
  on.openHome = true;
  EXPECT_EQ(evented_state_of(Config(), "RenderingControl"),
            (EventedVariables{{"Mute", "0"}, {"Volume", "42"}}));
  EXPECT_EQ(evented_state_of(Config(), "AVTransport").count("TransportState"), 1u);
  EXPECT_TRUE(evented_state_of(on, "ConnectionManager").empty());
  // Service names are matched by exact case.
  EXPECT_TRUE(evented_state_of(on, "renderingcontrol").empty());
  EXPECT_TRUE(evented_state_of(on, "").empty());
  EXPECT_TRUE(evented_state_of(Config(), "Playlist").empty());  // OpenHome off
  EXPECT_EQ(evented_state_of(on, "Playlist"), (EventedVariables{{"Service", "Playlist"}}));
  // The provider is global, so it has to be removed or later tests would see it. With OpenHome on
  // but no provider, the state is empty.
  set_openhome_state_provider(nullptr);
  EXPECT_TRUE(evented_state_of(on, "Playlist").empty());
}

using GenaDelivery = GenaTest;

TEST_F(GenaDelivery, HangingSubscriberDelaysNobodyAndKeepsTheNewest) {
  setenv("ORVEL_TEST_WAIT_SCALE", "1", 1);  // the hung NOTIFY waits its full 5 s
  LogCapture log;
  FakeControlPoint healthy, hanging;
  // Starting at 0 makes the healthy subscriber's volumes equal its SEQ numbers: the initial event
  // is 0 and event v carries v.
  engine_set_volume(0);
  // Set before subscribing, so that already the initial event is left without an answer.
  hanging.set_mode(FakeControlPoint::Mode::kHold);
  const std::string h = subscribe(Config(), "RenderingControl", healthy.url("/h"));
  const std::string x = subscribe(Config(), "RenderingControl", hanging.url("/x"));
  ASSERT_EQ(healthy.wait_for(1).size(), 1u);
  ASSERT_EQ(hanging.wait_for(1).size(), 1u);  // its initial event, now unanswered

  // Each event reaches the healthy subscriber before the next is raised.
  for (size_t v = 1; v <= 20; ++v) {
    set_volume_and_notify(static_cast<int>(v));
    // Waiting after each event keeps the healthy queue short, so none of its bodies is pushed out;
    // the extra one is the initial event.
    ASSERT_EQ(healthy.wait_for(v + 1).size(), v + 1);
  }
  const std::vector<Received> fine = healthy.received();
  ASSERT_EQ(fine.size(), 21u);
  EXPECT_EQ(hanging.received().size(), 1u);  // still in its first exchange
  for (size_t i = 0; i < fine.size(); ++i) {
    EXPECT_EQ(header(fine[i], "seq"), std::to_string(i));
    EXPECT_EQ(volume_of(fine[i].body), std::to_string(i));
  }
  // A copy of the entry, which stays stable while the sender goes on working with the table.
  const Subscription queued = *find_subscription(x);
  ASSERT_EQ(queued.pending.size(), kMaxPendingBodies);
  for (size_t i = 0; i < kMaxPendingBodies; ++i) {
    // Of the 20 events raised, 1 to 4 were pushed out and 5 to 20 remain, oldest first, so index 0
    // holds volume 5.
    EXPECT_EQ(volume_of(queued.pending[i]), std::to_string(5 + i));  // the 16 newest
  }

  hanging.set_mode(FakeControlPoint::Mode::kAnswer);
  hanging.release();
  // The initial event and the 16 that were queued.
  const std::vector<Received> late = hanging.wait_for(17);
  ASSERT_EQ(late.size(), 17u);
  for (size_t i = 1; i < late.size(); ++i) {
    // SEQ is given out when a body is sent, not when it is queued: the first queued body has SEQ 1
    // but volume 5, so dropped bodies leave no gap for the subscriber to see.
    EXPECT_EQ(header(late[i], "seq"), std::to_string(i));
    EXPECT_EQ(volume_of(late[i].body), std::to_string(4 + i));
  }
  EXPECT_EQ(wait_notify_idle(20000), 0u);

  // Past its expiry, the first unanswered NOTIFY ends the subscription.
  setenv("ORVEL_TEST_WAIT_SCALE", "0.02", 1);
  // Static because the clock function below captures nothing. Two full subscription periods ahead
  // puts both subscriptions past their expiry.
  static int64_t later = gena_now() + 2 * kSubscriptionSeconds;
  set_gena_clock_for_tests([] { return later; });
  hanging.set_mode(FakeControlPoint::Mode::kHold);
  set_volume_and_notify(21);
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  EXPECT_FALSE(find_subscription(x));
  ASSERT_TRUE(find_subscription(h));  // expired too, but it answers
  EXPECT_EQ(healthy.wait_for(22).size(), 22u);
  // SEQ 0 to 16 were used above, so this event is 17. The 100 ms are the 5 s wait scaled by 0.02.
  EXPECT_EQ(log.count("[WARN] [gena] NOTIFY failed for SID=" + x + " seq=17: sent, but no reply "
                      "within 100 ms or the connection was closed (further failures to it are "
                      "counted, not logged)\n"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("[INFO] [gena] dropping expired, unreachable subscription SID=" + x +
                      " (1 NOTIFY(s) failed)\n"),
            1u);
  EXPECT_EQ(log.count("NOTIFY failed for SID=" + h), 0u);
}

TEST_F(GenaDelivery, FailuresAreCountedQuietlyAndSeqMovesOn) {
  LogCapture log;
  FakeControlPoint cp;
  const std::string sid = subscribe(Config(), "RenderingControl", cp.url("/cb"));
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  // The initial event must be answered before the mode changes, or it would count as a fourth
  // failure.
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  cp.set_mode(FakeControlPoint::Mode::kClose);  // read, never answered
  for (int v = 50; v < 53; ++v) {
    set_volume_and_notify(v);
    // Waiting after each event keeps the three exchanges apart, so each one fails on its own.
    EXPECT_EQ(wait_notify_idle(20000), 0u);
  }
  Subscription sub = *find_subscription(sid);
  EXPECT_EQ(sub.failures, 3u);
  // The initial event and three failed ones: a NOTIFY without an answer uses up its number too.
  EXPECT_EQ(sub.seq, 4u);
  EXPECT_EQ(log.count("[WARN] [gena] NOTIFY failed for SID=" + sid + " seq=1: "), 1u);
  // Only the first failure in a row is written to the log; the others show up in the counter.
  EXPECT_EQ(log.count("NOTIFY failed"), 1u);

  cp.set_mode(FakeControlPoint::Mode::kAnswer);
  set_volume_and_notify(53);
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  sub = *find_subscription(sid);
  // One answer sets the counter back to 0, and the log then names how many had failed.
  EXPECT_EQ(sub.failures, 0u);
  EXPECT_EQ(sub.seq, 5u);
  const std::vector<Received> got = cp.received();
  // The three unanswered requests are included, since the control point reads them before it
  // closes.
  ASSERT_EQ(got.size(), 5u);
  // Index 4 is the fifth request; its SEQ 4 shows that the failed ones were not sent again under
  // their old numbers.
  EXPECT_EQ(header(got[4], "seq"), "4");
  EXPECT_EQ(log.count("[INFO] [gena] NOTIFY to SID=" + sid + " answered again after 3 failed\n"),
            1u);
}

TEST_F(GenaDelivery, HttpErrorStatusCountsAsAnswered) {
  // A listener that answers every request with 412.
  const Socket listener = platform::tcp_socket();
  // Port 0 asks for a free port, which is read back below to build the callback URL.
  platform::socket_bind(listener, {kHostA, 0});
  platform::socket_listen(listener, 4);
  platform::Ipv4Endpoint at;
  platform::socket_local_endpoint(listener, &at);
  // Serves exactly one connection, so a second attempt at the same event would find nobody to
  // answer it.
  std::thread peer([&] {
    const Socket c = platform::socket_accept(listener, nullptr);
    Received r;
    read_request(c, &r);
    send_all(c, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
    close_socket(c);
  });
  // Already expired, so a NOTIFY counted as failed would remove the entry; that it survives proves
  // the 412 was taken as an answer.
  const std::string sid = insert("uuid:err", "http://127.0.0.1:" + std::to_string(at.port) + "/",
                                 "RenderingControl", gena_now() - 10);
  notify_subscribers(Config(), 1);
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  peer.join();
  close_socket(listener);
  const std::optional<Subscription> sub = find_subscription(sid);
  ASSERT_TRUE(sub);  // answered, so kept although expired
  EXPECT_EQ(sub->seq, 1u);
  EXPECT_EQ(sub->failures, 0u);
}

TEST_F(GenaDelivery, UnusableCallbackIsNeverSentOrCounted) {
  LogCapture log;
  // Expired as well: if the unusable URL counted as a failure, the entry would be dropped and the
  // lookup below would find nothing.
  insert("uuid:https", "https://127.0.0.1:9/cb", "RenderingControl", gena_now() - 10, 9);
  for (int i = 0; i < 2; ++i) {
    notify_subscribers(Config(), 1);
    EXPECT_EQ(wait_notify_idle(20000), 0u);
  }
  const Subscription sub = *find_subscription("uuid:https");
  // No request went out, so SEQ stays at 9.
  EXPECT_EQ(sub.seq, 9u);
  EXPECT_EQ(sub.failures, 0u);
  // Twice for two passes: unlike a failed NOTIFY, this warning is repeated each time.
  EXPECT_EQ(log.count("[WARN] [gena] GENA NOTIFY: could not parse callback URL "
                      "https://127.0.0.1:9/cb\n"),
            2u);
}

TEST_F(GenaDelivery, SeqWrapsAround) {
  FakeControlPoint cp;
  // 4294967295 is the largest uint32_t, so the step after it gives 0. Both events must use the
  // stored number, as a direct insert raises no initial event.
  insert("uuid:wrap", cp.url("/w"), "RenderingControl", gena_now() + 100, 4294967295u);
  set_volume_and_notify(1);
  set_volume_and_notify(2);
  const std::vector<Received> got = cp.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header(got[0], "seq"), "4294967295");
  EXPECT_EQ(header(got[1], "seq"), "0");
}

TEST_F(GenaDelivery, ConnectionManagerAndUnknownServicesGetNothing) {
  FakeControlPoint cp;
  subscribe(Config(), "ConnectionManager", cp.url("/cm"));
  subscribe(Config(), "Bogus", cp.url("/bogus"));
  subscribe(Config(), "RenderingControl", cp.url("/rc"));  // arrives last: the sentinel
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  // Raised for all three subscriptions, but only RenderingControl has state to report.
  set_volume_and_notify(3);
  const std::vector<Received> got = cp.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // Nothing is in flight after this, so a stray event for the other two paths would already be in
  // the list checked below.
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  for (const Received& r : cp.received()) EXPECT_EQ(r.path, "/rc");
}

TEST_F(GenaDelivery, EventBeforeTheDelayedInitialOneGoesFirst) {
  FakeControlPoint cp;
  subscribe(Config(), "RenderingControl", cp.url("/rc"));
  set_volume_and_notify(77);  // within the initial event's 200 ms delay
  const std::vector<Received> got = cp.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // SEQ follows the order of sending, so the event that overtakes the initial one takes 0 and the
  // initial one gets 1.
  EXPECT_EQ(header(got[0], "seq"), "0");
  EXPECT_EQ(header(got[1], "seq"), "1");
}

TEST_F(GenaDelivery, OpenHomeSubscribersHearOnlyChanges) {
  // Both are static because the provider captures nothing and so can only reach variables of
  // static duration.
  static std::mutex state_mutex;
  static std::string track = "1";  // guarded by state_mutex
  set_openhome_state_provider([](const Config&, const std::string&) {
    std::lock_guard<std::mutex> lock(state_mutex);
    return EventedVariables{{"Id", track}};
  });
  Config config;
  config.openHome = true;
  FakeControlPoint cp;
  const std::string playlist = subscribe(config, "Playlist", cp.url("/pl"));
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  subscribe(config, "AVTransport", cp.url("/avt"));
  ASSERT_EQ(cp.wait_for(2).size(), 2u);
  EXPECT_TRUE(has_openhome_subscriber());

  for (int i = 0; i < 2; ++i) {
    // The playlist body equals the last one sent and is held back, while AVTransport gets its
    // LastChange each time, changed or not.
    notify_subscribers(config, 3);  // the same OpenHome state as the initial event
    EXPECT_EQ(wait_notify_idle(20000), 0u);
  }
  {
    // The block ends before the next notification: the provider locks the same mutex, which is not
    // recursive, so holding it here could deadlock.
    std::lock_guard<std::mutex> lock(state_mutex);
    track = "2";
  }
  for (int i = 0; i < 2; ++i) {
    // The first pass sends the new track and the second finds it already sent. With 2 in place of
    // 3, AVTransport gets nothing, which is why its count stays at 3 below.
    notify_subscribers(config, 2);
    EXPECT_EQ(wait_notify_idle(20000), 0u);
  }
  std::vector<std::string> playlist_bodies;
  size_t avt = 0;
  for (const Received& r : cp.received()) {
    if (r.path == "/pl") playlist_bodies.push_back(r.body);
    if (r.path == "/avt") ++avt;
  }
  EXPECT_EQ(avt, 3u);  // initial and both LastChange passes
  ASSERT_EQ(playlist_bodies.size(), 2u);
  EXPECT_EQ(playlist_bodies[0], propertyset_xml({{"Id", "1"}}));
  EXPECT_EQ(playlist_bodies[1], propertyset_xml({{"Id", "2"}}));
  // The remembered body is what the next state is compared with, so it must be the last one sent.
  EXPECT_EQ(find_subscription(playlist)->last_body, propertyset_xml({{"Id", "2"}}));
  set_openhome_state_provider(nullptr);
}

TEST_F(GenaDelivery, OpenHomeSubscriberTestIncludesExpired) {
  EXPECT_FALSE(has_openhome_subscriber());
  // A live subscription to a service that is not OpenHome does not count.
  insert("uuid:avt", "http://127.0.0.1:9/", "AVTransport", gena_now() + 100);
  EXPECT_FALSE(has_openhome_subscriber());
  insert("uuid:pl", "http://127.0.0.1:9/", "Playlist", gena_now() - 100);
  EXPECT_TRUE(has_openhome_subscriber());
}

TEST_F(GenaDelivery, WaitIdleCountsBusySubscriptions) {
  EXPECT_EQ(wait_notify_idle(3000), 0u);
  FakeControlPoint cp;
  cp.set_mode(FakeControlPoint::Mode::kHold);
  subscribe(Config(), "RenderingControl", cp.url("/rc"));
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  // The held NOTIFY keeps its subscription busy, so the wait runs out after 50 ms and returns the
  // number still at work.
  EXPECT_EQ(wait_notify_idle(50), 1u);
  cp.release();
  EXPECT_EQ(wait_notify_idle(20000), 0u);
}

TEST_F(GenaDelivery, UnsubscribedWhileInFlightEndsTheSender) {
  FakeControlPoint cp;
  cp.set_mode(FakeControlPoint::Mode::kHold);
  const std::string sid = subscribe(Config(), "RenderingControl", cp.url("/rc"));
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  set_volume_and_notify(5);  // queued behind the held one
  // Removes the entry while its sender still waits for an answer; the sender must cope with
  // finding it gone.
  EXPECT_EQ(handle_unsubscribe({{"sid", sid}}).status, 200);
  cp.set_mode(FakeControlPoint::Mode::kAnswer);
  cp.release();
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  // Only the initial event arrived; the body with volume 5 was not sent.
  EXPECT_EQ(cp.received().size(), 1u);  // the queue went with the subscription
  EXPECT_EQ(subscription_count(), 0u);
}

TEST_F(GenaDelivery, JplayInitialEventBeforeTheReply) {
  engine_set_volume(64);
  FakeControlPoint cp;
  GenaServer gena;
  cp.set_mode(FakeControlPoint::Mode::kHold);
  // A raw socket leaves the test thread free: the server holds back its reply until the NOTIFY is
  // answered, so a blocking SUBSCRIBE call here would wait for a release that only this thread
  // gives.
  const Socket s = connect_from(kHostA, gena.port());
  ASSERT_NE(s, kInvalidSocket);
  send_all(s, subscribe_text("RenderingControl", cp.url("/event")));
  const std::vector<Received> got = cp.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // While the NOTIFY is unanswered the SUBSCRIBE reply has not been written.
  EXPECT_EQ(platform::socket_wait(s, platform::kWaitReadable, 0), 0);
  // The subscription is already in the table although its SUBSCRIBE has no reply yet, so the event
  // is kept for it.
  set_volume_and_notify(65);  // queued behind the initial event
  cp.set_mode(FakeControlPoint::Mode::kAnswer);
  cp.release();
  const std::string reply = recv_all(s, 20000);
  close_socket(s);
  const std::string sid = sid_of(reply);
  ASSERT_FALSE(sid.empty()) << reply;
  // The control point learns the SID from the event before it sees it in the reply, and the two
  // must agree.
  EXPECT_EQ(header(got[0], "sid"), sid);
  EXPECT_EQ(header(got[0], "seq"), "0");
  // Volume 64, not 65: the initial body was built before the change.
  EXPECT_EQ(got[0].body, last_change_xml("RenderingControl", {{"Mute", "0"}, {"Volume", "64"}},
                                         false));
  const std::vector<Received> both = cp.wait_for(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(header(both[1], "seq"), "1");
  EXPECT_EQ(volume_of(both[1].body), "?");  // no channel attribute in this style
  EXPECT_NE(both[1].body.find("Volume val=&quot;65&quot;"), std::string::npos);
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  // The sender has let go of the entry, so later events can start a new one.
  EXPECT_FALSE(find_subscription(sid)->sending);
}

TEST_F(GenaDelivery, JplayStyleByUserAgentAndEmptyStateClearsSending) {
  FakeControlPoint cp;
  // The path is not "/event", so the user agent alone selects the JPLAY style here.
  const std::string avt = subscribe(Config(), "AVTransport", cp.url("/cb"), "JPLAY iOS");
  const std::vector<Received> got = cp.wait_for(1);
  ASSERT_EQ(got.size(), 1u);  // sent before handle_subscribe returned
  EXPECT_EQ(got[0].body.find("TransportStatus"), std::string::npos);
  EXPECT_FALSE(find_subscription(avt)->standard_eventing);

  // Here it is the "/event" path alone, with no user agent given.
  const std::string cm = subscribe(Config(), "ConnectionManager", cp.url("/event"));
  const Subscription sub = *find_subscription(cm);
  EXPECT_FALSE(sub.standard_eventing);
  // ConnectionManager has no evented state and so no initial event; a flag left set would mark a
  // sender that does not exist.
  EXPECT_FALSE(sub.sending);  // no initial event is on its way
  EXPECT_EQ(cp.received().size(), 1u);
}

}  // namespace
