// Local-file lookup against a fake media server on loopback: which addresses are looked
// up, what the server's answers lead to (with the WARN reasons), the two caches and the
// reverse mapping to the control point's address.
#include "renderer/host/local_file.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/system.h"
#include "renderer/host/engine_host.h"

namespace {

// Checks how a track's HTTP address is turned into a file address and back, with a real HTTP
// server on loopback in the media server's place. Each test hands that server its answer, and its
// request counter tells a cached result from a fresh question. The fixture provides a real file
// for the answers to name and captures stderr around a lookup, so the log text can be compared as
// well. Caches and track slots outlive a single test, so SetUp clears the caches and TearDown
// resets the current track.
constexpr const char* kId = "0123456789abcdef";

TEST(LocalFile, MediaPaths) {
  const struct {
    const char* path;
    bool ok;
    const char* id;
  } cases[] = {
      {"/media/0123456789abcdef.flac", true, "0123456789abcdef"},
      {"/media/0123456789ABCDEF.m4a", true, "0123456789ABCDEF"},
      {"/media/0123456789abcdef.x", true, "0123456789abcdef"},
      {"/media/0123456789abcdef.flac?x=1", false, ""},
      {"/media/0123456789abcde.flac", false, ""},   // 15 digits
      {"/media/0123456789abcdeg.flac", false, ""},  // not hexadecimal
      {"/media/0123456789abcdef.", false, ""},      // no extension
      {"/media/0123456789abcdef/path", false, ""},
      {"/art/0123456789abcdef.jpg", false, ""},
      {"/media/0123456789abcdef.fl-c", false, ""},
  };
  // For refused paths the id is not compared, so the empty strings in the table are fillers.
  // Accepted ids keep their letter case.
  for (const auto& c : cases) {
    std::string id;
    EXPECT_EQ(media_id_of(c.path, &id), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
}

// The media server's path route on loopback, answering as the test says.
class FakeMediaServer {
 public:
  using Answer = std::function<void(const std::string& id, httplib::Response&)>;
  // The handler runs on the server's thread and holds mutex_ while it calls the answer, so an
  // answer must not call last_path(), which would lock the same mutex again. Binding happens
  // before the thread starts, so port() is valid as soon as the constructor returns.
  explicit FakeMediaServer(Answer answer) : answer_(std::move(answer)) {
    server_.Get(R"(/media/([0-9a-fA-F]{16})/path)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard<std::mutex> lock(mutex_);
      last_path_ = req.path;
      answer_(req.matches[1], res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });  // bound: connects queue
  }
  // stop() must come before join(), because the thread stays inside listen_after_bind until then.
  // Destroying a thread that was not joined would end the whole test program.
  ~FakeMediaServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Counts requests that matched the path route; a request for another path would not show up
  // here.
  int requests() const { return requests_; }
  std::string last_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_path_;
  }
  // The host can be changed while the port stays, so a test can name this server by another
  // address.
  std::string track(const std::string& id = kId, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/media/" + id + ".flac";
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;  // guards last_path_
  std::string last_path_;
  std::thread thread_;
};

class LocalFileLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    local_file_clear_caches();
    // The random number keeps test runs that happen at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("local_file_test." + std::to_string(platform::system_random_u32()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "track one.flac").string();
    std::ofstream(file_) << "fLaC";
    file_url_ = "file://" + (dir_ / "track%20one.flac").string();
  }
  void TearDown() override {
    engine_host_internal::set_current_track(EngineTrack{});
    std::filesystem::remove_all(dir_);
  }

  // local_file_for with its log lines.
  static std::string lookup(const std::string& address, std::string* log) {
    // The log is replaced on each call, so an empty one means that this very lookup wrote nothing.
    testing::internal::CaptureStderr();
    std::string result = local_file_for(address);
    *log = testing::internal::GetCapturedStderr();
    return result;
  }

  std::filesystem::path dir_;
  std::string file_;
  std::string file_url_;
};

TEST_F(LocalFileLookup, AsksTheServerForThePathAndCachesTheAnswer) {
  // The answer ends in CRLF but the expected result does not, so the lookup has to cut the line
  // end off.
  FakeMediaServer server([&](const std::string&, httplib::Response& res) {
    res.set_content(file_url_ + "\r\n", "text/plain");
  });
  std::string log;
  EXPECT_EQ(lookup(server.track(), &log), file_url_);
  EXPECT_EQ(server.last_path(), std::string("/media/") + kId + "/path");
  EXPECT_NE(log.find("[INFO] [engine] local file for " + server.track() + ": " + file_url_ + "\n"),
            std::string::npos)
      << log;
  // The lookup above also filled the reverse direction; no track slot was set for this address.
  EXPECT_EQ(control_point_url_of(file_url_), server.track());
  // A hit costs no request and says nothing, even once the file is gone.
  std::filesystem::remove(file_);
  EXPECT_EQ(lookup(server.track(), &log), file_url_);
  EXPECT_EQ(log, "");
  EXPECT_EQ(server.requests(), 1);
}

// Any bad answer must give an empty result and one WARN line that names the reason, so that
// playback stays on HTTP. A path that exists but is a folder counts as missing.
TEST_F(LocalFileLookup, FailuresStayOnHttpWithTheirReason) {
  const std::string folder_url = "file://" + dir_.string();
  const struct {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    std::string reason;
  } cases[] = {
      {"status", [](httplib::Response& r) { r.status = 403; }, "the server answered 403"},
      {"not a file address", [](httplib::Response& r) { r.set_content("http://x/y.flac", "text/plain"); },
       "the server's answer is not a file:/// address"},
      {"too short", [](httplib::Response& r) { r.set_content("file://", "text/plain"); },
       "the server's answer is not a file:/// address"},
      {"another host", [](httplib::Response& r) { r.set_content("file://nas/x.flac", "text/plain"); },
       "the server's answer is not a file:/// address"},
      {"control byte", [](httplib::Response& r) { r.set_content("file:///a\x01.flac", "text/plain"); },
       "the server's answer is not a file:/// address"},
      {"missing file", [](httplib::Response& r) { r.set_content("file:///no/such/track.flac\n", "text/plain"); },
       "the file is not there: file:///no/such/track.flac"},
      {"a folder", [&](httplib::Response& r) { r.set_content(folder_url, "text/plain"); },
       "the file is not there: " + folder_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request counter at 0, so the 2 below belongs to this
    // case alone.
    FakeMediaServer server([&](const std::string&, httplib::Response& res) { c.answer(res); });
    std::string log;
    EXPECT_EQ(lookup(server.track(), &log), "");
    EXPECT_NE(log.find("[WARN] [engine] local file for " + server.track() + " not found - " + c.reason +
                       "; playing over HTTP\n"),
              std::string::npos)
        << log;
    // Failures are not remembered: the next play asks again.
    lookup(server.track(), &log);
    EXPECT_EQ(server.requests(), 2);
  }
}

TEST_F(LocalFileLookup, NoServerMeansNoAnswer) {
  uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. Once the socket is closed nobody listens
    // there, so the connection is refused at once.
    const platform::Socket s = platform::tcp_socket();
    platform::socket_bind(s, {platform::kIpv4Loopback, 0});
    platform::Ipv4Endpoint local;
    platform::socket_local_endpoint(s, &local);
    port = local.port;
    platform::socket_close(s);
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/media/" + kId + ".wav";
  std::string log;
  EXPECT_EQ(lookup(address, &log), "");
  EXPECT_NE(log.find("not found - no answer from the server (connection refused); playing over HTTP"),
            std::string::npos)
      << log;
}

TEST_F(LocalFileLookup, SilentServerIsGivenUpOn) {
  // Accepts and never answers: the lookup's time limit ends it.
  const platform::Socket listener = platform::tcp_socket();
  platform::socket_bind(listener, {platform::kIpv4Loopback, 0});
  // The system completes connections for a listening socket even though accept is never called, so
  // the client connects and then waits for a response that doesn't come.
  platform::socket_listen(listener, 4);
  platform::Ipv4Endpoint local;
  platform::socket_local_endpoint(listener, &local);
  const std::string address = "http://127.0.0.1:" + std::to_string(local.port) + "/media/" + kId + ".wav";
  std::string log;
  EXPECT_EQ(lookup(address, &log), "");
  EXPECT_NE(log.find("not found - no answer from the server"), std::string::npos) << log;
  platform::socket_close(listener);
}

TEST_F(LocalFileLookup, OnlyMediaServerTracksOfThisPcAreLookedUp) {
  FakeMediaServer server([&](const std::string&, httplib::Response& res) {
    res.set_content(file_url_, "text/plain");
  });
  const std::string port = std::to_string(server.port());
  // Most entries carry the fake server's port, so a wrongly accepted one could reach it and be
  // counted. They vary the scheme, its letter case, the host, the query, the id length, the route
  // and a line break inside the port.
  const std::string passed_over[] = {
      "https://127.0.0.1:" + port + "/media/" + kId + ".flac",
      "HTTP://127.0.0.1:" + port + "/media/" + kId + ".flac",
      "http://192.0.2.1:" + port + "/media/" + kId + ".flac",
      "http://" + platform::computer_name() + ":" + port + "/media/" + kId + ".flac",
      "http://127.0.0.1:" + port + "/media/" + kId + ".flac?x=1",
      "http://127.0.0.1:" + port + "/media/0123456789abcde.flac",
      "http://127.0.0.1:" + port + "/other/" + kId + ".flac",
      "http://127.0.0.1:" + port + "\r\nX: y/media/" + kId + ".flac",
      "file:///x.flac",
      "",
  };
  for (const std::string& address : passed_over) {
    std::string log;
    EXPECT_EQ(lookup(address, &log), "") << address;
    // An empty log is what tells an address that was passed over from a lookup that failed, which
    // would have written a WARN line.
    EXPECT_EQ(log, "") << address;
  }
  EXPECT_EQ(server.requests(), 0);
  // "localhost" and any 127.x address are this PC (the server listens on 127.0.0.1 only,
  // so 127.0.0.2 is asked and does not answer).
  std::string log;
  EXPECT_EQ(lookup(server.track(kId, "localhost"), &log), file_url_);
  EXPECT_EQ(server.requests(), 1);
  // The same id was just cached under "localhost" and is still not found here, so the cache goes
  // by the whole address and not by the id.
  EXPECT_EQ(lookup(server.track(kId, "127.0.0.2"), &log), "");
  EXPECT_NE(log.find("not found - no answer from the server"), std::string::npos) << log;
}

TEST_F(LocalFileLookup, The501stAddressEmptiesBothCaches) {
  FakeMediaServer server([&](const std::string& id, httplib::Response& res) {
    res.set_content(file_url_ + "?" + id, "text/plain");  // a distinct file address per id
  });
  // 16 hexadecimal digits and the closing NUL fill the 17 bytes; 500 becomes 00000000000001f4.
  auto id_of = [](int i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    return std::string(id);
  };
  std::string log;
  // Ids 0 to 499 fill the caches to their limit. The one real file serves them all: the part after
  // "?" keeps the addresses distinct and doesn't hinder the check that the file exists.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(lookup(server.track(id_of(i)), &log), file_url_ + "?" + id_of(i));
  // Still mapped with 500 entries, which shows that the emptying happens at the next address and
  // no earlier.
  EXPECT_EQ(control_point_url_of(file_url_ + "?" + id_of(0)), server.track(id_of(0)));
  EXPECT_EQ(lookup(server.track(id_of(500)), &log), file_url_ + "?" + id_of(500));
  EXPECT_EQ(server.requests(), 501);
  // Only the new pair is left.
  EXPECT_EQ(control_point_url_of(file_url_ + "?" + id_of(0)), file_url_ + "?" + id_of(0));
  EXPECT_EQ(control_point_url_of(file_url_ + "?" + id_of(500)), server.track(id_of(500)));
  // The newest address is a hit, so the counter stays at 501; id 0 was dropped and has to be asked
  // for again, which makes 502.
  lookup(server.track(id_of(500)), &log);
  EXPECT_EQ(server.requests(), 501);
  lookup(server.track(id_of(0)), &log);
  EXPECT_EQ(server.requests(), 502);
}

TEST_F(LocalFileLookup, ReverseMappingPrefersTheTrackSlots) {
  EXPECT_EQ(control_point_url_of("http://h/x.flac"), "http://h/x.flac");
  EXPECT_EQ(control_point_url_of("file:///"), "file:///");
  EXPECT_EQ(control_point_url_of("file:///unknown.flac"), "file:///unknown.flac");
  EngineTrack current;
  current.uri = "http://127.0.0.1:9400/media/0123456789abcdef.flac";
  current.engineUri = "file:///music/a.flac";
  engine_host_internal::set_current_track(current);
  EngineTrack next;
  next.uri = "http://127.0.0.1:9400/media/00000000000000ff.flac";
  next.engineUri = "file:///music/b.flac";
  engine_host_internal::set_next_track(next);
  // With the caches emptied after the slots were set, the two results below can come from the
  // current and next track alone.
  local_file_clear_caches();
  EXPECT_EQ(control_point_url_of("file:///music/a.flac"), current.uri);
  EXPECT_EQ(control_point_url_of("file:///music/b.flac"), next.uri);
}

}  // namespace
