// Connection handling of the HTTP servers: held and slow connections, bounded waits for a
// request head and for an idle connection, the cap on held connections, pipelining.
#include "common/http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/system.h"

namespace {

using httpserver::HttpServer;

// A server with two routes on 127.0.0.1 and a free port; the bounds are read when it
// starts listening, so a wait scale must be set before it is made.
class Served {
 public:
  explicit Served(size_t limit = 0) {
    server_.set_keep_alive_max_count(100);
    server_.set_write_timeout(3600, 0);
    server_.set_stream_paths({"/big"});
    // 64 MiB that a client may never read.
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{64} << 20, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(64 << 10, '\0');
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    });
    // Refused from the head alone: the body is never read.
    server_.Post("/refuse", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      res.status = 403;
      res.set_header("Connection", "close");
      res.set_content("no", "text/plain");
    });
    server_.set_connection_limit(limit);
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // A stream whose first piece comes late, as an event stream's does.
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        platform::sleep_ms(1000);
        sink.write("data: 1\n\n", 10);
        sink.done();
        return true;
      });
    });
    port_ = httpserver::bind_http_server(server_, "127.0.0.1", 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) platform::sleep_ms(5);
  }
  ~Served() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  HttpServer& server() { return server_; }
  // Waits (bounded) until the server holds n connections.
  bool wait_held(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (server_.held_connections() == n) return true;
      platform::sleep_ms(5);
    }
    return false;
  }

 private:
  HttpServer server_;
  int port_ = -1;
  std::thread thread_;
};

// One raw client connection.
class Raw {
 public:
  // from: the client's own address (127.0.0.2 is another host to the server).
  explicit Raw(int port, uint32_t from = platform::kIpv4Loopback) : s_(platform::tcp_socket()) {
    if (from != platform::kIpv4Loopback) platform::socket_bind(s_, {from, 0});
    connected_ = platform::socket_connect(s_, {platform::kIpv4Loopback, static_cast<uint16_t>(port)}) == 0;
  }
  ~Raw() { platform::socket_close(s_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return platform::socket_send(s_, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  // Reads for up to timeout_ms or until the server closes. *closed_after_ms, when given,
  // is how long the close took (-1: still open).
  std::string read(int timeout_ms, int64_t* closed_after_ms = nullptr) {
    std::string got;
    const uint64_t start = platform::monotonic_ms();
    if (closed_after_ms) *closed_after_ms = -1;
    for (;;) {
      const int64_t left = timeout_ms - static_cast<int64_t>(platform::monotonic_ms() - start);
      if (left <= 0 || platform::socket_wait(s_, platform::kWaitReadable, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const long n = platform::socket_recv(s_, buf, sizeof buf);
      if (n <= 0) {
        if (closed_after_ms) *closed_after_ms = static_cast<int64_t>(platform::monotonic_ms() - start);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads until the text holds `count` whole answers with Content-Length bodies.
  std::string read_answers(int count, int timeout_ms = 5000) {
    std::string got;
    const uint64_t start = platform::monotonic_ms();
    while (answers_in(got) < count) {
      const int64_t left = timeout_ms - static_cast<int64_t>(platform::monotonic_ms() - start);
      if (left <= 0 || platform::socket_wait(s_, platform::kWaitReadable, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const long n = platform::socket_recv(s_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  static int answers_in(const std::string& text) {
    int count = 0;
    size_t at = 0;
    for (;;) {
      const size_t end = text.find("\r\n\r\n", at);
      if (end == std::string::npos) return count;
      const size_t length_at = text.find("Content-Length: ", at);
      size_t body = 0;
      if (length_at != std::string::npos && length_at < end) body = std::strtoul(text.c_str() + length_at + 16, nullptr, 10);
      if (text.size() < end + 4 + body) return count;
      ++count;
      at = end + 4 + body;
    }
  }

  platform::Socket s_;
  bool connected_ = false;
};

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr uint32_t kOtherHost = 0x7f000002;  // 127.0.0.2

// A fresh client's GET /hello; false when it was not answered within limit_ms.
bool hello_answers_within(int port, int limit_ms) {
  Raw client(port);
  if (!client.connected() || !client.send(kHello)) return false;
  const uint64_t start = platform::monotonic_ms();
  const std::string answer = client.read_answers(1, 10000);
  return answer.find("\r\n\r\nhello") != std::string::npos &&
         platform::monotonic_ms() - start < static_cast<uint64_t>(limit_ms);
}

class HttpConnectionBounds : public testing::Test {
 protected:
  void SetUp() override { setenv("ORVEL_TEST_WAIT_SCALE", "0.05", 1); }  // 5 s bounds: 250 ms
  void TearDown() override { unsetenv("ORVEL_TEST_WAIT_SCALE"); }
};

// Connections that send nothing, and connections that trickle a head that never ends, take
// no worker: a request on a new connection is answered at once while they are held.
TEST(HttpConnections, HeldAndTricklingConnectionsDoNotDelayOthers) {
  Served served;
  std::vector<std::unique_ptr<Raw>> silent, trickling;
  for (int i = 0; i < 150; ++i) silent.push_back(std::make_unique<Raw>(served.port()));
  for (int i = 0; i < 150; ++i) {
    trickling.push_back(std::make_unique<Raw>(served.port()));
    trickling.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  ASSERT_TRUE(served.wait_held(300));
  const uint64_t held_at = platform::monotonic_ms();
  for (int round = 0; round < 5; ++round) {
    for (auto& t : trickling) t->send("a");
    EXPECT_TRUE(hello_answers_within(served.port(), 1000)) << round;
    platform::sleep_ms(100);
  }
  // None was closed before its 5 s bound (unless a crowded machine took that long); the
  // probes' own connections go as the server sees them closed.
  if (platform::monotonic_ms() - held_at < 4000) {
    EXPECT_TRUE(served.wait_held(300));
  }
}

// Each case plays a client's script and expects the answer's body (or no answer), and
// the server's close no sooner than min_ms after the script began and within max_ms after
// its last step.
TEST_F(HttpConnectionBounds, ClosesWhatWaitsPastItsBound) {
  struct Step {
    int delay_ms;
    std::string bytes;
  };
  const struct {
    const char* name;
    std::vector<Step> script;
    const char* answer;  // nullptr: none
    int64_t min_ms, max_ms;
  } cases[] = {
      {"silent new connection", {}, nullptr, 150, 2000},
      {"head trickled past its bound",
       {{0, "GET /hello HTTP/1.1\r\n"}, {60, "Host: x\r\n"}, {60, "X-a: 1\r\n"}, {60, "X-b: 2\r\n"},
        {60, "X-c: 3\r\n"}, {60, "X-d: 4\r\n"}},
       nullptr, 0, 2000},
      {"kept-alive connection gone idle", {{0, kHello}}, "hello", 150, 2000},
      {"head in two pieces within its bound",
       {{0, "GET /hello HTTP/1.1\r\n"}, {100, "Host: x\r\n\r\n"}}, "hello", 150, 2000},
      {"body after its head", {{0, "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\n"}, {100, "ping"}},
       "ping", 150, 2000},
  };
  Served served;
  for (const auto& c : cases) {
    Raw client(served.port());
    ASSERT_TRUE(client.connected()) << c.name;
    const uint64_t start = platform::monotonic_ms();
    for (const Step& step : c.script) {
      platform::sleep_ms(static_cast<uint32_t>(step.delay_ms));
      client.send(step.bytes);  // fails once the server gave up on the connection
    }
    const uint64_t scripted = platform::monotonic_ms() - start;
    std::string got;
    if (c.answer) got = client.read_answers(1);
    int64_t closed_after = -1;
    got += client.read(static_cast<int>(c.max_ms), &closed_after);
    if (c.answer) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << got;
      EXPECT_NE(got.find(std::string("\r\n\r\n") + c.answer), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
    }
    EXPECT_GE(closed_after, 0) << c.name << " was not closed";
    EXPECT_GE(closed_after + static_cast<int64_t>(scripted), c.min_ms) << c.name;
  }
  EXPECT_TRUE(served.wait_held(0));
}

// At the cap, a newcomer closes the connection that has waited longest; the others and the
// newcomer are served.
TEST(HttpConnections, OldestWaitingConnectionMakesRoom) {
  Served served(3);
  Raw first(served.port());
  ASSERT_TRUE(served.wait_held(1));
  Raw second(served.port());
  Raw third(served.port());
  ASSERT_TRUE(served.wait_held(3));
  Raw newcomer(served.port());
  int64_t closed_after = -1;
  first.read(2000, &closed_after);
  EXPECT_GE(closed_after, 0) << "the oldest connection stayed open";
  EXPECT_TRUE(served.wait_held(3));
  for (Raw* r : {&second, &third, &newcomer}) {
    ASSERT_TRUE(r->send(kHello));
    EXPECT_NE(r->read_answers(1).find("\r\n\r\nhello"), std::string::npos);
  }
}

// Requests sent back to back in one write are answered in order on the one connection,
// and the hundredth request on a connection is its last.
TEST(HttpConnections, PipelinedRequestsAreAnsweredInOrder) {
  Served served;
  Raw client(served.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none" + kHello +
                          "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nthree"));
  const std::string got = client.read_answers(3);
  const size_t one = got.find("\r\n\r\none");
  const size_t hello = got.find("\r\n\r\nhello");
  const size_t three = got.find("\r\n\r\nthree");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(hello, std::string::npos) << got;
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, hello);
  EXPECT_LT(hello, three);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += kHello;
  Raw many(served.port());
  ASSERT_TRUE(many.send(hundred + kHello));
  int64_t closed_after = -1;
  const std::string answers = many.read_answers(101, 3000) + many.read(2000, &closed_after);
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1)) ++count;
  EXPECT_EQ(count, 100u);
  EXPECT_NE(answers.find("Connection: close"), std::string::npos);
  EXPECT_GE(closed_after, 0);
}

// A client that asks to be told before it sends its body hears "100 Continue" at once.
TEST(HttpConnections, ContinueGoesOutBeforeTheBody) {
  Served served;
  Raw client(served.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.read_answers(1, 1000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_NE(client.read_answers(1).find("\r\n\r\nping"), std::string::npos);
}

// A streamed answer's head goes out before its first piece is ready.
TEST(HttpConnections, StreamedAnswerHeadGoesOutFirst) {
  Served served;
  Raw client(served.port());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = client.read(500);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("data: 1"), std::string::npos);
  EXPECT_NE(client.read(3000).find("data: 1"), std::string::npos);
}

// A head that grows past 64 KiB without ending is refused and its connection closed.
TEST(HttpConnections, OversizedHeadIsRefused) {
  Served served;
  Raw client(served.port());
  std::string head = "GET /hello HTTP/1.1\r\n";
  while (head.size() < (70 << 10)) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  client.send(head);
  int64_t closed_after = -1;
  const std::string got = client.read(5000, &closed_after);
  EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got.substr(0, 80);
  EXPECT_GE(closed_after, 0);
}

// Bodies that trickle in from one host hold at most half the workers: another host is
// answered at once throughout, and each slow body is given up once its reading time is
// over, however often a byte arrives.
TEST_F(HttpConnectionBounds, SlowBodiesOfOneHostLeaveWorkersForOthers) {
  Served served;
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Raw>(served.port(), kOtherHost));
    ASSERT_TRUE(slow.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx"));
  }
  ASSERT_TRUE(served.wait_held(100));
  const uint64_t start = platform::monotonic_ms();
  for (int round = 0; round < 10; ++round) {
    for (auto& s : slow) s->send("x");
    EXPECT_TRUE(hello_answers_within(served.port(), 1000)) << round;
    platform::sleep_ms(100);
  }
  // A body's reading time here is 1 s (20 s scaled): the first ones have been answered 400
  // and closed long before the rounds ended, the queued ones after them.
  for (auto& s : slow) {
    int64_t closed_after = -1;
    const std::string got = s->read(20000, &closed_after);
    EXPECT_GE(closed_after, 0);
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 400", 0) == 0) << got.substr(0, 40);
  }
  EXPECT_LT(platform::monotonic_ms() - start, 30000u);
}

// Streams that a host never reads wait in their own pool: descriptions and the like are
// answered at once, and a stream to another host flows, while one host stalls 40 of them.
TEST(HttpConnections, StalledStreamsOfOneHostLeaveWorkersForOthers) {
  Served served;
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Raw>(served.port(), kOtherHost));
    ASSERT_TRUE(stalled.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(served.wait_held(40));
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(hello_answers_within(served.port(), 1000)) << round;
    platform::sleep_ms(100);
  }
  Raw reader(served.port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_GT(reader.read(1000).size(), size_t{1} << 20);
  // Stopping cuts the stalled streams instead of waiting out their write time-out.
}

// An answer that closes its connection before the body was read reaches the client that
// is still sending: the server reads and drops the rest instead of resetting.
TEST(HttpConnections, RefusalBeforeTheBodyReachesTheSender) {
  Served served;
  Raw client(served.port());
  ASSERT_TRUE(client.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n"));
  const std::string piece(64 << 10, 'b');
  std::string got;
  for (int i = 0; i < 40 && got.empty(); ++i) {
    client.send(piece);
    got += client.read(20);
  }
  got += client.read_answers(1);
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got.substr(0, 40);
  EXPECT_NE(got.find("\r\n\r\nno"), std::string::npos);
  int64_t closed_after = -1;
  client.read(3000, &closed_after);
  EXPECT_GE(closed_after, 0);
}

// Stopping the server closes the connections it holds, and does not wait for their bounds.
TEST(HttpConnections, StopClosesHeldConnections) {
  std::vector<std::unique_ptr<Raw>> held;
  const uint64_t start = platform::monotonic_ms();
  {
    Served served;
    for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<Raw>(served.port()));
    held.back()->send("GET /hello HTTP/1.1\r\n");
    ASSERT_TRUE(served.wait_held(20));
  }
  EXPECT_LT(platform::monotonic_ms() - start, 3000u);
  for (auto& r : held) {
    int64_t closed_after = -1;
    r->read(1000, &closed_after);
    EXPECT_GE(closed_after, 0);
  }
}

}  // namespace
