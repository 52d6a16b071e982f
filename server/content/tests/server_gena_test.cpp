// The media server's eventing over loopback: the event port answering SUBSCRIBE, renewal
// and UNSUBSCRIBE, initial events and library-change events with their SEQ, and SEQ order
// under concurrent subscriptions and changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/gena_control_point.h"
#include "platform/system.h"
#include "server/content/server_gena.h"
#include "server/library/readers.h"

namespace {

using genatest::exchange;
using genatest::FakeControlPoint;
using genatest::kHostA;
using genatest::kHostB;

// The media server's event port on a free loopback port, ended on destruction.
class ServerEventPort {
 public:
  // The subscription table is shared by the whole process, so it is emptied before the port opens;
  // entries left by an earlier test would upset the counts. Asking for port 0 lets the system
  // choose a free one, which is then read back from the socket for the requests to use. The thread
  // starts last, once listener_ and port_ are set.
  ServerEventPort() {
    clear_server_subscriptions();
    listener_ = open_gena_socket(0, "could not listen");
    platform::Ipv4Endpoint at;
    platform::socket_local_endpoint(listener_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { serve_gena_connections(listener_, server_gena_endpoint()); });
  }
  // The order matters: the shutdown makes the serving loop return so that join() can finish, and
  // the socket is closed only after the join, when the thread no longer uses it.
  ~ServerEventPort() {
    platform::socket_shutdown(listener_, platform::kShutdownBoth);
    thread_.join();
    platform::socket_close(listener_);
    // Accepted connections can outlast the serving thread. This waits up to 400 x 10 ms, about 4
    // seconds, for them to end before the table is emptied for the next test.
    for (int i = 0; i < 400 && gena_connection_count() != 0; ++i) platform::sleep_ms(10);
    clear_server_subscriptions();
  }
  int port() const { return port_; }

 private:
  Socket listener_ = kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
};

// callback_line must bring its own CRLF. An empty string leaves the header out altogether, which
// the "no callback" case relies on.
std::string subscribe(const std::string& path, const std::string& callback_line) {
  return "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n" + callback_line +
         "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
}

std::string header_of(const std::string& reply, const std::string& name) {
  const size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// Without a CRLF the whole reply is returned, so an empty or cut-off reply fails the comparison
// and shows up in the test output.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Compared as a whole string with the received body, so element order, spacing and the empty
// ContainerUpdateIDs all count.
std::string cd_body(uint32_t id) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
         "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><SystemUpdateID>" +
         std::to_string(id) +
         "</SystemUpdateID></e:property><e:property><ContainerUpdateIDs></ContainerUpdateIDs>"
         "</e:property></e:propertyset>";
}

TEST(ServerGena, SubscribeThenInitialEventThenLibraryChange) {
  ServerEventPort port;
  FakeControlPoint cp;
  const std::string reply =
      exchange(kHostA, port.port(),
               subscribe("/event/ContentDirectory",
                         "CALLBACK: <" + cp.url("/cd") + "><http://127.0.0.1:9/second>\r\n"));
  const std::string sid = header_of(reply, "SID");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // The request asked for 300 seconds; the granted time does not follow it. The renewal below asks
  // for infinite and gets the same answer.
  EXPECT_EQ(header_of(reply, "TIMEOUT"), "Second-1800");
  // 5 characters of "uuid:" and 36 of the identifier. This is an assertion because the checks
  // below take the length for granted.
  ASSERT_EQ(sid.size(), 41u) << reply;
  EXPECT_EQ(sid.substr(0, 5), "uuid:");
  for (size_t i = 5; i < sid.size(); ++i) {
    // The groups are 8-4-4-4-12 digits, shifted by the 5 of the prefix: the first dash is at 5 + 8
    // = 13, and the next ones follow 5 apart.
    const bool dash = i == 13 || i == 18 || i == 23 || i == 28;
    EXPECT_TRUE(dash ? sid[i] == '-' : std::isxdigit(static_cast<unsigned char>(sid[i])) &&
                                           !std::isupper(static_cast<unsigned char>(sid[i])))
        << sid;
  }
  // Status line, DATE, SERVER, SID, TIMEOUT, Content-Length, Connection.
  const size_t date = reply.find("\r\nDATE: "), server = reply.find("\r\nSERVER: ");
  // find() gives the largest size_t for a missing header, so a missing DATE fails here and a
  // missing SERVER fails on the next line.
  EXPECT_LT(date, server);
  EXPECT_LT(server, reply.find("\r\nSID: "));
  EXPECT_NE(reply.find(" GMT\r\n"), std::string::npos);
  EXPECT_NE(header_of(reply, "SERVER").find(" UPnP/1.0 Biblorn/0.4.4"), std::string::npos);
  EXPECT_NE(reply.find("\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
            std::string::npos);

  std::vector<genatest::Received> got = cp.wait_for(1);
  // Asserted rather than expected, so that a missing event ends the test before got[0] is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "NOTIFY");
  EXPECT_EQ(got[0].path, "/cd");  // the first URL only
  EXPECT_EQ(genatest::header(got[0], "seq"), "0");
  EXPECT_EQ(genatest::header(got[0], "sid"), sid);
  EXPECT_EQ(genatest::header(got[0], "nt"), "upnp:event");
  EXPECT_EQ(genatest::header(got[0], "nts"), "upnp:propchange");
  EXPECT_EQ(genatest::header(got[0], "content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(got[0].body, cd_body(library::system_update_id()));

  // The event body carries the id, so the id has to be raised before the notification; the other
  // way round, the event could show the old value.
  library::bump_system_update_id();
  notify_library_changed();
  got = cp.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(genatest::header(got[1], "seq"), "1");
  EXPECT_EQ(got[1].body, cd_body(library::system_update_id()));

  // Renewal: the same SID, a new expiry, no event.
  const std::string renewed = exchange(
      kHostA, port.port(),
      "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nsId: " + sid + "\r\nTIMEOUT: infinite\r\n\r\n");
  // The renewal spells the header "sId" and sends neither CALLBACK nor NT, so this also shows that
  // header names match in any case and that the SID alone is enough.
  EXPECT_EQ(status_line(renewed), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(renewed, "SID"), sid);
  EXPECT_EQ(header_of(renewed, "TIMEOUT"), "Second-1800");
  // An event that must not come can only be checked by giving it time to arrive.
  platform::sleep_ms(200);
  EXPECT_EQ(cp.received().size(), 2u);
  EXPECT_EQ(subscriber_count(), 1u);
  // UNSUBSCRIBE on any path.
  EXPECT_EQ(status_line(exchange(kHostA, port.port(),
                                 "UNSUBSCRIBE /anything?x HTTP/1.1\r\nSID: " + sid + "\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(subscriber_count(), 0u);
  notify_library_changed();  // nobody left: nothing sent
  platform::sleep_ms(100);
  EXPECT_EQ(cp.received().size(), 2u);
}

TEST(ServerGena, ConnectionManagerInitialEventOnly) {
  ServerEventPort port;
  FakeControlPoint cp;
  exchange(kHostA, port.port(),
           subscribe("/event/ConnectionManager", "CALLBACK: <" + cp.url("/cm") + ">\r\n"));
  const std::vector<genatest::Received> got = cp.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string& body = got[0].body;
  const size_t source = body.find("<SourceProtocolInfo>http-get:");
  const size_t sink = body.find("<SinkProtocolInfo></SinkProtocolInfo>");
  const size_t ids = body.find("<CurrentConnectionIDs>0</CurrentConnectionIDs>");
  EXPECT_NE(source, std::string::npos) << body;
  EXPECT_LT(source, sink);
  EXPECT_LT(sink, ids);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // A library change reaches ContentDirectory subscribers only, so the count must stay at the one
  // initial event.
  notify_library_changed();
  platform::sleep_ms(200);
  EXPECT_EQ(cp.received().size(), 1u);
}

TEST(ServerGena, RefusalTable) {
  ServerEventPort port;
  FakeControlPoint cp;
  // The "callback elsewhere" case sends this same line from kHostB, so only the sender's address
  // differs from a request that would be accepted.
  const std::string good = "CALLBACK: <" + cp.url("/e") + ">\r\n";
  const struct {
    const char* what;
    std::string request;
    uint32_t from;
    const char* status;
  } cases[] = {
      {"unknown service", subscribe("/event/AVTransport", good), kHostA, "412 Precondition Failed"},
      {"query string", subscribe("/event/ContentDirectory?x=1", good), kHostA,
       "412 Precondition Failed"},
      {"no callback", subscribe("/event/ContentDirectory", ""), kHostA, "412 Precondition Failed"},
      {"empty brackets", subscribe("/event/ContentDirectory", "CALLBACK: <>\r\n"), kHostA,
       "412 Precondition Failed"},
      {"no closing bracket", subscribe("/event/ContentDirectory", "CALLBACK: <http://x/\r\n"),
       kHostA, "412 Precondition Failed"},
      // The callback must lead back to the subscriber itself.
      {"callback elsewhere", subscribe("/event/ContentDirectory", good), kHostB,
       "412 Precondition Failed"},
      {"not http", subscribe("/event/ContentDirectory", "CALLBACK: <https://127.0.0.1:9/>\r\n"),
       kHostA, "412 Precondition Failed"},
      {"unknown SID renewal",
       "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nSID: uuid:nobody\r\n\r\n", kHostA,
       "412 Precondition Failed"},
      {"renewal on a wrong path",
       "SUBSCRIBE /event/Other HTTP/1.1\r\nSID: uuid:nobody\r\n\r\n", kHostA,
       "412 Precondition Failed"},
      {"UNSUBSCRIBE without SID", "UNSUBSCRIBE /event/ContentDirectory HTTP/1.1\r\n\r\n", kHostA,
       "412 Precondition Failed"},
      {"UNSUBSCRIBE unknown SID",
       "UNSUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nSID: uuid:x\r\n\r\n", kHostA,
       "412 Precondition Failed"},
      {"GET", "GET /event/ContentDirectory HTTP/1.1\r\n\r\n", kHostA, "405 Method Not Allowed"},
      {"lower-case method", "subscribe /event/ContentDirectory HTTP/1.1\r\n" + good + "\r\n",
       kHostA, "405 Method Not Allowed"},
      {"NOTIFY", "NOTIFY /event/ContentDirectory HTTP/1.1\r\n\r\n", kHostA,
       "405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(c.from, port.port(), c.request);
    EXPECT_EQ(status_line(reply), std::string("HTTP/1.1 ") + c.status) << c.what;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos)
        << c.what;
  }
  // Checked once after all the cases: a refusal that still stored an entry would show here, and
  // would also spoil the count of 1 below.
  EXPECT_EQ(subscriber_count(), 0u);
  // An empty SID header with a usable callback makes a new subscription.
  const std::string reply = exchange(
      kHostA, port.port(),
      "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nSID: \r\n" + good + "\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(subscriber_count(), 1u);
  // Lets the initial event arrive while the control point still exists.
  cp.wait_for(1);
}

// The clock hook is handed a plain function, so the time it reports is kept out here, where the
// test can set it.
int64_t later_time = 0;
int64_t later_clock() { return later_time; }

// The table holds at most kMaxServerSubscriptions: past it a new SUBSCRIBE is answered 503
// until expired entries can make room. (The replies' initial events are never run here.)
TEST(ServerGena, TableIsCappedAndExpiredEntriesMakeRoom) {
  // This test calls the handler directly without a ServerEventPort, so it has to empty the shared
  // table itself, at the start and at the end.
  clear_server_subscriptions();
  const GenaHeaders headers{{"callback", "<http://127.0.0.1:9/>"}};
  for (size_t i = 0; i < kMaxServerSubscriptions; ++i) {
    // The same callback and address are used every time: repeats are not merged but each takes a
    // place of its own, which is what fills the table.
    ASSERT_EQ(server_handle_subscribe("ContentDirectory", headers, "127.0.0.1").status, 200);
  }
  // A different service is refused too, so the cap is on the table as a whole, not on each
  // service.
  EXPECT_EQ(server_handle_subscribe("ConnectionManager", headers, "127.0.0.1").status, 503);
  EXPECT_EQ(subscriber_count(), kMaxServerSubscriptions);
  // Two lifetimes ahead, so every entry made above has expired. It is computed from the real
  // clock, before that is replaced.
  later_time = gena_now() + 2 * kServerSubscriptionSeconds;
  set_gena_clock_for_tests(later_clock);
  EXPECT_EQ(server_handle_subscribe("ConnectionManager", headers, "127.0.0.1").status, 200);
  // The clock is shared as well, so it is put back before other tests run. The count of 1 then
  // shows that all the expired entries were dropped, not just one to make room.
  set_gena_clock_for_tests(nullptr);
  EXPECT_EQ(subscriber_count(), 1u);
  clear_server_subscriptions();
}

// 50 subscriptions made at once while the library keeps changing: every subscription's
// NOTIFYs arrive with SEQ 0, 1, 2, ... and none twice.
TEST(ServerGena, SeqNeverRepeatsOrReordersUnderConcurrency) {
  ServerEventPort port;
  FakeControlPoint cp;
  constexpr int kSubscribers = 50;
  constexpr int kChanges = 20;
  // Holds all the threads back until every one has been created, so that they really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubscribers; ++i) {
    // i is copied because the loop goes on changing it; the rest is used by reference, which holds
    // because the threads are joined before these variables go away.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const std::string request = subscribe(
          "/event/ContentDirectory", "CALLBACK: <" + cp.url("/s" + std::to_string(i)) + ">\r\n");
      // Past the connection cap the port answers 503: that subscriber comes again.
      for (int attempt = 0; attempt < 50; ++attempt) {
        // rfind from position 0 is a plain prefix test. Any other answer is retried after 20 ms,
        // up to 50 times.
        if (exchange(kHostA, port.port(), request).rfind("HTTP/1.1 200 ", 0) == 0) break;
        platform::sleep_ms(20);
      }
    });
  }
  // Two threads, so that notifications also overlap each other. Each makes at least 20 changes and
  // carries on until all 50 subscriptions are in the table.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // Changes go on while the subscriptions come in, and a few after.
      for (int c = 0; c < kChanges || subscriber_count() < kSubscribers; ++c) {
        library::bump_system_update_id();
        notify_library_changed();
        platform::sleep_ms(2);
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(subscriber_count(), static_cast<unsigned>(kSubscribers));
  // Every subscription has at least its initial event; wait for the senders to finish.
  size_t total = 0;
  // Polls for up to 200 x 50 ms, about 10 seconds. The total is rebuilt on each round, since seq
  // can still grow while senders work.
  for (int i = 0; i < 200; ++i) {
    platform::sleep_ms(50);
    bool idle = true;
    total = 0;
    for (const auto& [sid, sub] : server_subscriptions_copy()) {
      idle = idle && !sub.sending && sub.pending.empty();
      // seq is the next number to use, and so also the count of events numbered so far: after SEQ
      // 0, 1 and 2 it is 3. The sum is therefore the number of NOTIFYs to expect.
      total += sub.seq;
    }
    // Idle senders alone are not enough: the control point must also have recorded everything that
    // was numbered.
    if (idle && cp.received().size() == total) break;
  }
  const std::vector<genatest::Received> got = cp.received();
  EXPECT_EQ(got.size(), total);
  std::map<std::string, uint32_t> next;
  for (const genatest::Received& r : got) {
    const std::string sid = genatest::header(r, "sid");
    // next[sid] starts at 0 for a new SID, so the first NOTIFY must be 0. Arrivals of 0, 2, 1 fail
    // at the second, where 1 is expected; 0, 1, 1 fails at the third.
    EXPECT_EQ(genatest::header(r, "seq"), std::to_string(next[sid])) << sid;
    ++next[sid];
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kSubscribers));
  EXPECT_GT(got.size(), static_cast<size_t>(kSubscribers));  // changes met subscriptions
}

}  // namespace
