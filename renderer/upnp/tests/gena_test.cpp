// The GENA listener: request heads, SUBSCRIBE/UNSUBSCRIBE rules and their table changes,
// callback checks, take-over, and the listener itself on loopback with a control point
// that plays the subscriber (including silent and too many clients).
#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <set>

#include "engine/protocol.h"
#include "renderer/host/engine_client.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/tests/gena_test_support.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using namespace genatest;

// Keys are lower case because parse_gena_request() stores header names that way and the handlers
// are called here without it. An empty agent leaves the header out instead of sending it empty.
GenaHeaders callback_headers(const std::string& callback, const std::string& agent = "") {
  GenaHeaders h = {{"callback", callback}, {"nt", "upnp:event"}};
  if (!agent.empty()) h["user-agent"] = agent;
  return h;
}

// Gives an empty string when the request is refused, so callers can assert on it. The callback's
// host must equal the peer, so a test that plays another host has to change both.
std::string subscribe_sid(const std::string& service, const std::string& callback,
                          const std::string& peer = "127.0.0.1") {
  const GenaResponse r = handle_subscribe(Config(), service, callback_headers(callback), peer);
  const auto it = r.headers.find("SID");
  return it == r.headers.end() ? std::string() : it->second;
}

// Names are lower-cased but not trimmed; of a value just the leading blanks go, and not even those
// when there is nothing else. So "SID:   " is three blanks and not empty, a difference the SID
// rules further down rely on.
TEST(GenaRequestHead, Table) {
  const struct {
    const char* name;
    std::string head;
    std::string method, path;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"mixed-case name, blanks after the colon",
       "SUBSCRIBE /renderer/AVTransport/event HTTP/1.1\r\nCallBack:    <http://a/>\r\n\r\n",
       "SUBSCRIBE", "/renderer/AVTransport/event", {{"callback", "<http://a/>"}}},
      {"bare LF lines, trailing blanks kept", "UNSUBSCRIBE /x HTTP/1.1\nSID: uuid:1  \n\n",
       "UNSUBSCRIBE", "/x", {{"sid", "uuid:1  "}}},
      {"a value of blanks only stays", "SUBSCRIBE / HTTP/1.1\r\nSID:   \r\n\r\n", "SUBSCRIBE", "/",
       {{"sid", "   "}}},
      {"line without colon skipped, later header wins",
       "SUBSCRIBE / HTTP/1.1\r\ngarbage\r\nNT: a\r\nnt: b\r\n\r\n", "SUBSCRIBE", "/",
       {{"nt", "b"}}},
      {"name not trimmed, tab not a blank", "SUBSCRIBE / HTTP/1.1\r\nNT :\tx\r\n\r\n",
       "SUBSCRIBE", "/", {{"nt ", "\tx"}}},
      {"headers end at the empty line", "SUBSCRIBE / HTTP/1.1\r\n\r\nNT: body\r\n", "SUBSCRIBE",
       "/", {}},
      {"empty request line", "\r\nNT: x\r\n\r\n", "", "", {{"nt", "x"}}},
      {"method only", "SUBSCRIBE\r\n\r\n", "SUBSCRIBE", "", {}},
  };
  for (const auto& c : cases) {
    const GenaRequest r = parse_gena_request(c.head);
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    // The maps are compared whole, so a header too many fails as well as a missing one.
    EXPECT_EQ(r.headers, c.headers) << c.name;
  }
}

// The service is the run of letters, digits and underscores after "/renderer/";
// "Rendering_Control9.xml" therefore stops at the dot. If that run is empty the search goes on: in
// "/renderer//renderer/Volume" the first match is followed by a slash, so the second one gives
// Volume. Letter case counts.
TEST(GenaServiceOfPath, Table) {
  const struct {
    const char* path;
    const char* service;
  } cases[] = {
      {"/renderer/AVTransport/event", "AVTransport"},
      {"/renderer/RenderingControl", "RenderingControl"},
      {"/x/renderer/Rendering_Control9.xml", "Rendering_Control9"},
      {"/renderer/", ""},
      {"/renderer//renderer/Volume", "Volume"},
      {"/renderer/-/renderer/Info", "Info"},
      {"/event", ""},
      {"", ""},
      {"/RENDERER/AVTransport", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gena_service_of_path(c.path), c.service) << c.path;
  // A long hostile path is scanned, not matched by a recursive engine.
  EXPECT_EQ(gena_service_of_path("/renderer/" + std::string(16000, 'a')), std::string(16000, 'a'));
}

TEST(GenaResponseText, StatusLineHeadersAndLength) {
  GenaResponse ok;
  // Set in the opposite order to the expected text: the headers come out sorted by name, followed
  // by the two fixed ones.
  ok.headers = {{"TIMEOUT", "Second-1800"}, {"SID", "uuid:x"}};
  EXPECT_EQ(gena_response_text(ok),
            "HTTP/1.1 200 OK\r\nSID: uuid:x\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A status without a reason text of its own, here 404, keeps the OK of the default.
  const struct {
    int32_t status;
    const char* line;
  } cases[] = {{405, "HTTP/1.1 405 Method Not Allowed\r\n"},
               {412, "HTTP/1.1 412 Precondition Failed\r\n"},
               {500, "HTTP/1.1 500 Internal Server Error\r\n"},
               {503, "HTTP/1.1 503 Service Unavailable\r\n"},
               {404, "HTTP/1.1 404 OK\r\n"}};
  for (const auto& c : cases) {
    GenaResponse r;
    r.status = c.status;
    EXPECT_EQ(gena_response_text(r), std::string(c.line) +
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST(GenaSubscriptionId, FormatAndUniqueness) {
  // Eight, three times four and twelve digits with four hyphens make 36 characters. regex_match
  // has to cover the whole string, so an extra character at either end fails.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_subscription_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set swallows duplicates, so a single repeated id would leave fewer than 500.
  EXPECT_EQ(seen.size(), 500u);
}

// An agent containing "jplay" in any letter case is enough, whatever the callback. With an empty
// agent the callback decides: plain http and a path of exactly /event, so /events, /event/1 and
// /Event do not count.
TEST(GenaEventingStyle, Table) {
  const struct {
    const char* agent;
    const char* callback;
    bool jplay;
  } cases[] = {
      {"", "http://10.0.0.5:5000/event", true},
      {"", "http://10.0.0.5:5000/event/1", false},
      {"", "http://10.0.0.5:5000/events", false},
      {"", "http://10.0.0.5:5000/Event", false},
      {"", "https://10.0.0.5:5000/event", false},
      {"", "http://10.0.0.5:5000/cb", false},
      {"Android/9 UPnP/1.0 jPlAy/3", "http://10.0.0.5:5000/cb", true},
      {"JPLAYstreamer", "https://x/y", true},
      {"BubbleUPnP", "http://10.0.0.5/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_jplay_subscriber(c.agent, c.callback), c.jplay) << c.agent << " " << c.callback;
    // The two functions are opposites, so a subscriber gets one eventing style and not both or
    // neither.
    EXPECT_EQ(wants_standard_eventing(c.agent, c.callback), !c.jplay);
  }
}

using GenaSubscribe = GenaTest;

TEST_F(GenaSubscribe, CallbackRules) {
  // Blanks and control characters are refused because the path ends up in the request line of the
  // NOTIFY. In "\x01z" the z is no hex digit, so the escape stops after 01.
  const struct {
    const char* name;
    std::string callback;  // the CALLBACK header; "<absent>" leaves it out
    int32_t status;
    // The URL is kept as it was sent: without a port it stays without one, and 80 is not written
    // into it.
    const char* stored;  // callback URL kept on success
  } cases[] = {
      {"one URL", "<http://127.0.0.1:9/a>", 200, "http://127.0.0.1:9/a"},
      {"first of two URLs", "<http://127.0.0.1:9/a><http://127.0.0.1:9/b>", 200,
       "http://127.0.0.1:9/a"},
      {"text around the brackets", "x <http://127.0.0.1:9/c> y", 200, "http://127.0.0.1:9/c"},
      {"no port means 80", "<http://127.0.0.1/d>", 200, "http://127.0.0.1/d"},
      {"empty brackets", "<>", 412, ""},
      {"no brackets", "http://127.0.0.1:9/a", 412, ""},
      {"only a closing bracket first", ">http://127.0.0.1:9/a<", 412, ""},
      {"no CALLBACK", "<absent>", 412, ""},
      {"another host", "<http://10.0.0.9:9/a>", 412, ""},
      {"a name for this host", "<http://localhost:9/a>", 412, ""},
      {"host of another loopback address", "<http://127.0.0.2:9/a>", 412, ""},
      {"control character", "<http://127.0.0.1:9/a\x01z>", 412, ""},
      {"blank in the path", "<http://127.0.0.1:9/a b>", 412, ""},
      {"https", "<https://127.0.0.1:9/a>", 412, ""},
      {"port 0", "<http://127.0.0.1:0/a>", 412, ""},
      {"port beyond 65535", "<http://127.0.0.1:70000/a>", 412, ""},
  };
  for (const auto& c : cases) {
    // Without this, a row accepted earlier would break the count of 0 expected after a refusal.
    clear_subscriptions();
    GenaHeaders h = {{"nt", "upnp:event"}};
    if (c.callback != "<absent>") h["callback"] = c.callback;
    const GenaResponse r = handle_subscribe(Config(), "ConnectionManager", h, "127.0.0.1");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      // A refusal carries no SID or TIMEOUT and leaves no trace in the table.
      EXPECT_TRUE(r.headers.empty()) << c.name;
      EXPECT_EQ(subscription_count(), 0u) << c.name;
      continue;
    }
    // Asserted first, since at() throws when the header is missing.
    ASSERT_EQ(r.headers.count("SID"), 1u) << c.name;
    const std::optional<Subscription> sub = find_subscription(r.headers.at("SID"));
    ASSERT_TRUE(sub) << c.name;
    EXPECT_EQ(sub->callback_url, c.stored) << c.name;
  }
}

TEST_F(GenaSubscribe, NewSubscriptionRecord) {
  // Static so that the lambda, which has no captures and so could not use a local, can read it.
  static int64_t now = 1'700'000'000;
  set_gena_clock_for_tests([] { return now; });
  GenaHeaders h = callback_headers("<http://127.0.0.1:9/cb>", "Kazoo/1.0");
  h["timeout"] = "Second-300";  // ignored: every subscription gets 1800 s
  const GenaResponse r = handle_subscribe(Config(), "ConnectionManager", h, "127.0.0.1");
  ASSERT_EQ(r.status, 200);
  const std::string sid = r.headers.at("SID");
  EXPECT_EQ(sid.substr(0, 5), "uuid:");
  // Five characters for "uuid:" and 36 for the id.
  EXPECT_EQ(sid.size(), 41u);
  EXPECT_EQ(r.headers.at("TIMEOUT"), "Second-1800");
  // Dereferencing is fine after the status check, as an accepted SID is in the table. The result
  // is a copy, so the checks below need no lock.
  const Subscription sub = *find_subscription(sid);
  EXPECT_EQ(sub.service, "ConnectionManager");
  EXPECT_EQ(sub.seq, 0u);
  // 1700001800 here; had the requested 300 s been used it would be 1700000300.
  EXPECT_EQ(sub.expiry, now + 1800);
  EXPECT_EQ(sub.failures, 0u);
  EXPECT_TRUE(sub.standard_eventing);
  EXPECT_FALSE(sub.sending);
  EXPECT_EQ(sub.user_agent, "Kazoo/1.0");
}

// A request with a SID is a renewal, and the SID alone identifies it. The service, callback and
// peer passed below all differ from the stored ones, yet nothing but the expiry changes, and the
// foreign peer does not trigger a take-over.
TEST_F(GenaSubscribe, RenewalMovesOnlyTheExpiry) {
  static int64_t now = 1'700'000'000;
  set_gena_clock_for_tests([] { return now; });
  const std::string sid = subscribe_sid("ConnectionManager", "<http://127.0.0.1:9/cb>");
  ASSERT_FALSE(sid.empty());
  {
    // Held just for these direct writes and released before handle_subscribe(), as a second lock
    // by the same thread would not work with std::mutex.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    // Neither value is the default, so a renewal that reset them would be noticed.
    subscription_table()[sid].seq = 7;
    subscription_table()[sid].failures = 2;
  }
  // The expiry moves from 1700001800 to 1700002800, counted from the time of the renewal and not
  // added to the old expiry.
  now += 1000;
  GenaHeaders renewal = {{"sid", sid}, {"timeout", "Second-300"},
                         {"callback", "<http://127.0.0.1:9/other>"}};
  const GenaResponse r = handle_subscribe(Config(), "AVTransport", renewal, "10.0.0.7");
  EXPECT_EQ(r.status, 200);
  // The answer repeats the SID it was given; a new one would leave the client with an id that no
  // longer matches its events.
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"SID", sid},
                                                           {"TIMEOUT", "Second-1800"}}));
  const Subscription sub = *find_subscription(sid);
  EXPECT_EQ(sub.expiry, now + 1800);
  EXPECT_EQ(sub.seq, 7u);
  EXPECT_EQ(sub.failures, 2u);
  EXPECT_EQ(sub.callback_url, "http://127.0.0.1:9/cb");
  EXPECT_EQ(subscription_count(), 1u);
}

// The rows share one table and run in order, so they cannot be rearranged: the count starts at 1,
// goes to 2 with the empty-SID row, and returns to 1 with the UNSUBSCRIBE. An unknown SID is
// refused even with a CALLBACK beside it, so a client whose subscription is gone has to subscribe
// anew without a SID.
TEST_F(GenaSubscribe, SidHeaderRules) {
  const std::string sid = subscribe_sid("ConnectionManager", "<http://127.0.0.1:9/cb>");
  const struct {
    const char* name;
    bool subscribe;  // SUBSCRIBE, else UNSUBSCRIBE
    GenaHeaders headers;
    int32_t status;
    size_t count_after;
  } cases[] = {
      {"renewal of an unknown SID, with CALLBACK", true,
       {{"sid", "uuid:nope"}, {"callback", "<http://127.0.0.1:9/x>"}}, 412, 1},
      {"blank-only SID is not empty", true, {{"sid", "  "}}, 412, 1},
      {"empty SID is a new subscription", true,
       {{"sid", ""}, {"callback", "<http://127.0.0.1:9/y>"}}, 200, 2},
      {"UNSUBSCRIBE without SID", false, {}, 412, 2},
      {"UNSUBSCRIBE with empty SID", false, {{"sid", ""}}, 412, 2},
      {"UNSUBSCRIBE of an unknown SID", false, {{"sid", "uuid:nope"}}, 412, 2},
      {"UNSUBSCRIBE", false, {{"sid", sid}}, 200, 1},
      {"UNSUBSCRIBE again", false, {{"sid", sid}}, 412, 1},
      {"renewal after UNSUBSCRIBE", true, {{"sid", sid}}, 412, 1},
  };
  for (const auto& c : cases) {
    const GenaResponse r =
        c.subscribe ? handle_subscribe(Config(), "ConnectionManager", c.headers, "127.0.0.1")
                    : handle_unsubscribe(c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Headers belong to an accepted SUBSCRIBE alone; a successful UNSUBSCRIBE answers 200 without
    // any.
    if (c.status != 200 || !c.subscribe) {
      EXPECT_TRUE(r.headers.empty()) << c.name;
    }
    EXPECT_EQ(subscription_count(), c.count_after) << c.name;
  }
}

TEST_F(GenaSubscribe, RouteByExactMethod) {
  const GenaHeaders h = callback_headers("<http://127.0.0.1:9/cb>");
  // The comparison is exact: lower case or a trailing blank already makes it another method, and
  // the table stays untouched.
  for (const char* method : {"GET", "subscribe", "NOTIFY", "", "SUBSCRIBE "}) {
    const GenaResponse r = route_gena_request(Config(), method, "AVTransport", h, "127.0.0.1");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_EQ(subscription_count(), 0u);
  // Routing does not check the service name: an unknown or even an empty one is accepted.
  EXPECT_EQ(route_gena_request(Config(), "SUBSCRIBE", "Unknown", h, "127.0.0.1").status, 200);
  EXPECT_EQ(route_gena_request(Config(), "SUBSCRIBE", "", h, "127.0.0.1").status, 200);
}

// One controller host at a time holds subscriptions. The first accepted SUBSCRIBE from another
// host drops those of the old one, whatever their service or port.
TEST_F(GenaSubscribe, NewControllerTakesOver) {
  LogCapture log;
  const std::string a1 = subscribe_sid("ConnectionManager", "<http://10.0.0.5:5000/a>", "10.0.0.5");
  const std::string a2 = subscribe_sid("ConnectionManager", "<http://10.0.0.5:6000/b>", "10.0.0.5");
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(a2.empty());
  EXPECT_EQ(subscription_count(), 2u);  // two ports of one host stay together
  // Port and path are the same as in the first callback, so the address alone makes this a new
  // controller.
  const std::string b = subscribe_sid("ConnectionManager", "<http://10.0.0.6:5000/a>", "10.0.0.6");
  ASSERT_FALSE(b.empty());
  // Two dropped and one added.
  EXPECT_EQ(subscription_count(), 1u);
  EXPECT_TRUE(find_subscription(b));
  EXPECT_EQ(log.count("[INFO] [gena] new controller 10.0.0.6 takes over: dropped 2 "
                      "subscription(s) of 10.0.0.5\n"),
            1u);
}

// An entry is replaced when both callback and service match. The second service with the same
// callback is therefore added, and the repeat of the first swaps one entry for another, leaving
// two.
TEST_F(GenaSubscribe, SameCallbackReplacesPerService) {
  LogCapture log;
  const std::string first = subscribe_sid("ConnectionManager", "<http://127.0.0.1:9/cb>");
  const std::string other = subscribe_sid("Unknown", "<http://127.0.0.1:9/cb>");
  EXPECT_EQ(subscription_count(), 2u);
  const std::string second = subscribe_sid("ConnectionManager", "<http://127.0.0.1:9/cb>");
  // The replacement gets its own SID, so the old one can no longer be used for a renewal.
  EXPECT_NE(first, second);
  EXPECT_EQ(subscription_count(), 2u);
  EXPECT_FALSE(find_subscription(first));
  EXPECT_TRUE(find_subscription(other));
  EXPECT_EQ(log.count("[INFO] [gena] SUBSCRIBE replaces ConnectionManager SID=" + first +
                      " (same callback http://127.0.0.1:9/cb)\n"),
            1u);
  EXPECT_EQ(log.count("[INFO] [gena] SUBSCRIBE accepted: ConnectionManager SID=" + second +
                      " callback=http://127.0.0.1:9/cb user-agent=\"\" eventing=standard\n"),
            1u);
}

// At the limit a new subscription is still accepted, and the host's oldest one is dropped for it.
// The clock stands still at first, so the expiry times are equal and cannot tell which one is the
// oldest; the order has to come from something finer.
TEST_F(GenaSubscribe, OneHostsShareIsBoundedItsOldestGivesWay) {
  LogCapture log;
  static int64_t now = 1'700'000'000;
  set_gena_clock_for_tests([] { return now; });
  std::vector<std::string> sids;
  // The callbacks must differ, or each one would replace the one before and the limit would not be
  // reached.
  for (size_t i = 0; i < kMaxSubscriptionsPerHost; ++i) {  // all in the same second
    sids.push_back(subscribe_sid("ConnectionManager",
                                 "<http://127.0.0.1:9/cb" + std::to_string(i) + ">"));
    ASSERT_FALSE(sids.back().empty());
  }
  EXPECT_EQ(subscription_count(), kMaxSubscriptionsPerHost);
  // A renewal makes the first one young again: the second is now the oldest.
  const GenaHeaders renewal = {{"sid", sids[0]}};
  ASSERT_EQ(handle_subscribe(Config(), "ConnectionManager", renewal, "127.0.0.1").status, 200);
  const std::string newest = subscribe_sid("AVTransport", "<http://127.0.0.1:9/extra>");
  ASSERT_FALSE(newest.empty());
  // One in, one out: the count stays at the limit.
  EXPECT_EQ(subscription_count(), kMaxSubscriptionsPerHost);
  EXPECT_TRUE(find_subscription(sids[0]));
  EXPECT_FALSE(find_subscription(sids[1]));
  EXPECT_TRUE(find_subscription(sids[2]));
  EXPECT_EQ(log.count("[INFO] [gena] dropping the oldest subscription of 127.0.0.1 SID=" +
                      sids[1] + " (" + std::to_string(kMaxSubscriptionsPerHost) +
                      " per host at most)\n"),
            1u);
  // Expired ones are the oldest of all.
  now += kSubscriptionSeconds + 100;
  // Its time ran out 100 s ago, but while the entry is still in the table a renewal is accepted
  // and makes it the youngest again.
  ASSERT_EQ(handle_subscribe(Config(), "ConnectionManager", renewal, "127.0.0.1").status, 200);
  ASSERT_FALSE(subscribe_sid("Volume", "<http://127.0.0.1:9/late>").empty());
  EXPECT_TRUE(find_subscription(sids[0]));
  // sids[1] went earlier and sids[0] was just renewed, so sids[2] is next. The unchanged count
  // shows that the other expired entries are not cleared out along with it.
  EXPECT_FALSE(find_subscription(sids[2]));
  EXPECT_EQ(subscription_count(), kMaxSubscriptionsPerHost);
}

// ---- the listener on loopback ----

using GenaListener = GenaTest;

// Compares the bytes on the wire, so the status, the zero length and the announced close are all
// pinned.
TEST_F(GenaListener, MethodNotAllowedBytes) {
  GenaServer server;
  EXPECT_EQ(exchange(kHostA, server.port(), "GET /renderer/AVTransport HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Runs one subscription through its whole life: initial event, a volume change by SOAP that causes
// a second event, renewal, and cancelling twice. The SOAP server and the event listener are
// separate servers with ports of their own and share the engine's volume and the subscription
// table.
TEST_F(GenaListener, SubscribeNotifySetVolumeRenewUnsubscribe) {
  // Set before subscribing because the initial event reports the current state; the 20 comes back
  // in its body.
  engine_set_volume(20);
  // Declared before the two servers, so it is destroyed after them and can still take a late
  // event.
  FakeControlPoint cp;
  GenaServer gena;
  upnptest::TestServer http(Config(), renderer_handlers());

  const std::string reply =
      exchange(kHostA, gena.port(), subscribe_text("RenderingControl", cp.url("/rc")));
  const std::string sid = sid_of(reply);
  ASSERT_EQ(sid.size(), 41u) << reply;
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nSID: " + sid +
                       "\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // Nothing has changed yet: the first event is sent because of the subscription itself, with SEQ
  // 0.
  std::vector<Received> got = cp.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "NOTIFY");
  EXPECT_EQ(got[0].path, "/rc");
  EXPECT_EQ(header(got[0], "host"), "127.0.0.1:" + std::to_string(cp.port()));
  EXPECT_EQ(header(got[0], "content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(header(got[0], "nt"), "upnp:event");
  EXPECT_EQ(header(got[0], "nts"), "upnp:propchange");
  EXPECT_EQ(header(got[0], "seq"), "0");
  EXPECT_EQ(header(got[0], "sid"), sid);
  EXPECT_EQ(header(got[0], "content-length"), std::to_string(got[0].body.size()));
  // The inner Event document is escaped because LastChange carries it as text. A control point
  // parses twice: first the property set, then the content of LastChange.
  EXPECT_EQ(got[0].body,
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/"
            "RCS/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;Mute channel=&quot;Master"
            "&quot; val=&quot;0&quot;/&gt;&lt;Volume channel=&quot;Master&quot; val=&quot;20"
            "&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property>"
            "</e:propertyset>");

  // The test plays the change-event dispatcher: bits once no request holds them back.
  playerevents::try_take_bits();  // nothing left over from before
  // Atomic because the dispatcher thread reads it while the test thread sets it.
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop) {
      // Taking the bits also clears them, so one change leads to one notification however often
      // the loop runs.
      if (playerevents::try_take_bits() & playerevents::kControlChanged) {
        notify_subscribers(Config(), 1);
      }
      platform::sleep_ms(5);
    }
  });
  auto client = http.client();
  // The quotation marks are part of the header value, as SOAP 1.1 has it.
  const httplib::Headers action = {
      {"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\""}};
  auto res = client.Post("/renderer/RenderingControl", action,
                         "<s:Envelope><s:Body><u:SetVolume><InstanceID>0</InstanceID>"
                         "<Channel>Master</Channel><DesiredVolume>35</DesiredVolume>"
                         "</u:SetVolume></s:Body></s:Envelope>",
                         "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Waits before the dispatcher is stopped, since that thread is what sends the second event.
  got = cp.wait_for(2);
  stop = true;
  dispatcher.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header(got[1], "seq"), "1");
  EXPECT_EQ(got[1].holds_at_arrival, 0);  // the SOAP answer was out before the event
  EXPECT_NE(got[1].body.find("&lt;Volume channel=&quot;Master&quot; val=&quot;35&quot;/&gt;"),
            std::string::npos);

  // Reads the volume back by SOAP, so the event and the action agree on 35.
  res = client.Post("/renderer/RenderingControl",
                    {{"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\""}},
                    "<s:Envelope><s:Body><u:GetVolume><InstanceID>0</InstanceID>"
                    "</u:GetVolume></s:Body></s:Envelope>",
                    "text/xml");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<CurrentVolume>35</CurrentVolume>"), std::string::npos) << res->body;

  const std::string renew = "SUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nSID: " + sid +
                            "\r\nTIMEOUT: Second-300\r\n\r\n";
  // The requested 300 s are not granted here either: the answer says 1800.
  EXPECT_EQ(exchange(kHostA, gena.port(), renew),
            "HTTP/1.1 200 OK\r\nSID: " + sid +
                "\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string precondition_failed =
      "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange(kHostA, gena.port(),
                     "SUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nSID: uuid:wrong\r\n\r\n"),
            precondition_failed);
  const std::string unsubscribe =
      "UNSUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nSID: " + sid + "\r\n\r\n";
  EXPECT_EQ(exchange(kHostA, gena.port(), unsubscribe),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The same request again: the first one removed the entry, so its SID is now unknown.
  EXPECT_EQ(exchange(kHostA, gena.port(), unsubscribe), precondition_failed);
  EXPECT_EQ(subscription_count(), 0u);
}

TEST_F(GenaListener, RequestIsLogged) {
  LogCapture log;
  GenaServer gena;
  // The SID is unknown and the request is refused, but it is logged all the same. The log is read
  // as soon as the answer is in, so the line has to be written before the reply.
  exchange(kHostA, gena.port(),
           "UNSUBSCRIBE /x/renderer/AVTransport/event HTTP/1.1\r\nSID: uuid:none\r\n\r\n");
  EXPECT_EQ(log.count("[INFO] [event-server] from 127.0.0.1: UNSUBSCRIBE "
                      "/x/renderer/AVTransport/event (service=AVTransport)\n"),
            1u);
}

TEST_F(GenaListener, ForeignCallbackIsRefused) {
  GenaServer gena;
  FakeControlPoint elsewhere(kHostB);  // the request comes from 127.0.0.1
  // A control point really listens at that address, so the refusal comes from comparing the hosts
  // and not from a failed connection.
  EXPECT_EQ(exchange(kHostA, gena.port(), subscribe_text("AVTransport", elsewhere.url("/cb"))),
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(subscription_count(), 0u);
}

// The take-over through real sockets: the peer is now the source address of the connection, which
// exchange() sets with its first argument.
TEST_F(GenaListener, TakeOverByAnotherHost) {
  GenaServer gena;
  FakeControlPoint b(kHostB), c(kHostC);
  const std::string b1 =
      sid_of(exchange(kHostB, gena.port(), subscribe_text("ConnectionManager", b.url("/cm"))));
  const std::string b2 =
      sid_of(exchange(kHostB, gena.port(), subscribe_text("AVTransport", b.url("/avt"))));
  ASSERT_FALSE(b1.empty());
  ASSERT_FALSE(b2.empty());
  EXPECT_EQ(subscription_count(), 2u);
  const std::string c1 =
      sid_of(exchange(kHostC, gena.port(), subscribe_text("ConnectionManager", c.url("/cm"))));
  ASSERT_FALSE(c1.empty());
  EXPECT_EQ(subscription_count(), 1u);
  // Both are gone although the new host subscribed to just one of the two services.
  EXPECT_FALSE(find_subscription(b1));
  EXPECT_FALSE(find_subscription(b2));
  // The old controller's SIDs are gone for renewals too.
  EXPECT_NE(exchange(kHostB, gena.port(),
                     "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nSID: " + b2 + "\r\n\r\n")
                .find(" 412 "),
            std::string::npos);
}

// The listener's side of every answered connection waits out its close on the event port:
// a restart must still get the port.
TEST_F(GenaListener, RestartOnTheSamePortWithASubscriptionOpen) {
  LogCapture log;
  FakeControlPoint cp;
  int port = 0;
  // Kept outside the block because the subscription has to outlive the first listener.
  std::string sid;
  {
    GenaServer first;
    ASSERT_TRUE(first.listening());
    port = first.port();
    // The exchange matters for more than the SID: it leaves an answered connection behind on the
    // port.
    sid = sid_of(exchange(kHostA, port, subscribe_text("AVTransport", cp.url("/avt"))));
    ASSERT_FALSE(sid.empty());
  }
  // The port is passed explicitly, so the second listener competes for the very one just released.
  GenaServer second(Config(), static_cast<uint32_t>(port));
  ASSERT_TRUE(second.listening()) << log.text();
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(log.count("could not bind event listener"), 0u);
  // The open subscription renews, and a new one is answered.
  EXPECT_EQ(sid_of(exchange(kHostA, port,
                            "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nSID: " + sid + "\r\n\r\n")),
            sid);
  const std::string reply = exchange(kHostA, port, subscribe_text("RenderingControl", cp.url("/rc")));
  // rfind() with position 0 can match at the very start and nowhere else, so a result of 0 means
  // the reply begins with this line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

// The counterpart of the restart above: what allows the quick rebind must not let two live
// listeners share a port, or either might get a client's request.
TEST_F(GenaListener, APortWithAListenerIsStillRefused) {
  LogCapture log;
  GenaServer first;
  ASSERT_TRUE(first.listening());
  EXPECT_EQ(open_gena_listener(static_cast<uint32_t>(first.port())), kInvalidSocket);
  EXPECT_EQ(log.count("[ERROR] [event-server] could not bind event listener to port " +
                      std::to_string(first.port()) +
                      " (in use by another program? change eventPort in the ini file)\n"),
            1u);
}

// A host that subscribes without end keeps at most its share; a new subscriber, on that
// host or on another, is still answered.
TEST_F(GenaListener, SubscribeStormFromOneHostLocksNobodyOut) {
  GenaServer gena;
  // Separate control points, so the two late subscribers do not use the callback server that the
  // storm keeps busy.
  FakeControlPoint storm(kHostB), own(kHostB), other(kHostC);
  // The callbacks differ by number, so none replaces another and the limit per host alone holds
  // the count down.
  for (int i = 0; i < 3000; ++i) {
    const std::string reply = exchange(
        kHostB, gena.port(), subscribe_text("AVTransport", storm.url("/s" + std::to_string(i))));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << reply;
  }
  // The 3000 accepted requests leave just the limit, the younger ones having pushed out the older.
  EXPECT_EQ(subscription_count(), kMaxSubscriptionsPerHost);
  // The host is at its limit, so this one is let in at the cost of its oldest.
  const std::string same_host =
      exchange(kHostB, gena.port(), subscribe_text("RenderingControl", own.url("/rc")));
  EXPECT_EQ(same_host.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << same_host;
  EXPECT_TRUE(find_subscription(sid_of(same_host)));
  // For another host the way in is the take-over, which drops the storm's entries instead of
  // counting against them.
  const std::string other_host =
      exchange(kHostC, gena.port(), subscribe_text("RenderingControl", other.url("/rc")));
  EXPECT_EQ(other_host.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << other_host;
  EXPECT_TRUE(find_subscription(sid_of(other_host)));
}

TEST_F(GenaListener, SilentAndVanishingClientsGetNoAnswer) {
  LogCapture log;
  GenaServer gena;
  // Connects and leaves without a byte; the listener has to get past this and still serve the next
  // connection.
  const Socket closer = connect_from(kHostA, gena.port());
  close_socket(closer);
  const Socket silent = connect_from(kHostA, gena.port());
  ASSERT_NE(silent, kInvalidSocket);
  // The request line is complete, but without the empty line the head is not, so it is not acted
  // on.
  send_all(silent, "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\n");  // never finished
  // The listener ends the connection after its head time-out, without a reply.
  EXPECT_EQ(recv_all(silent, 20000), "");
  close_socket(silent);
  // Neither connection counts as a request, not even the one whose method and path had arrived.
  EXPECT_EQ(log.count("[event-server] from"), 0u);
}

// When the head outgrows what the listener is willing to read, it stops waiting for the empty line
// and parses what it has. That holds a method and a path but no CALLBACK or SID, hence 412 and not
// silence.
TEST_F(GenaListener, OversizedHeadIsHandledAsReceived) {
  GenaServer gena;
  const std::string head = "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nX-Pad: " +
                           std::string(20000, 'x');  // no empty line
  const Socket s = connect_from(kHostA, gena.port());
  ASSERT_NE(s, kInvalidSocket);
  send_all(s, head);
  const std::string reply = recv_all(s, 20000);
  close_socket(s);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 412 Precondition Failed");
}

TEST_F(GenaListener, TooManyConnectionsAre503) {
  GenaServer gena;
  // The counter is not tied to one listener, so connections of earlier tests may still be running
  // out. This allows them up to 400 times 25 ms, or 10 s.
  for (int i = 0; i < 400 && gena_connection_count() != 0; ++i) platform::sleep_ms(25);
  ASSERT_EQ(gena_connection_count(), 0);
  std::vector<Socket> silent;
  // A silent connection keeps its slot until it is closed or its head time-out ends, so the limit
  // has to be reached before then.
  for (int i = 0; i < kMaxGenaConnections; ++i) silent.push_back(connect_from(kHostA, gena.port()));
  // A connect can succeed before the listener has counted it, so this waits up to 2 s for the
  // counter to catch up.
  for (int i = 0; i < 400 && gena_connection_count() < kMaxGenaConnections; ++i) {
    platform::sleep_ms(5);
  }
  EXPECT_EQ(gena_connection_count(), kMaxGenaConnections);
  // With a free slot a GET would get 405. The 503 shows that the limit is applied before the
  // method is looked at.
  EXPECT_EQ(exchange(kHostA, gena.port(), "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  for (const Socket s : silent) close_socket(s);
  // The slots come free a little after the sockets close; asking at once could still bring a 503.
  for (int i = 0; i < 400 && gena_connection_count() != 0; ++i) platform::sleep_ms(25);
  // The first 12 characters are the protocol version and the status. Back at 405, the listener has
  // recovered from the full state.
  EXPECT_EQ(exchange(kHostA, gena.port(), "GET / HTTP/1.1\r\n\r\n").substr(0, 12),
            "HTTP/1.1 405");
}

}  // namespace
