// The whole media server in a test LAN: a new identity from the setup API is written to
// Biblorn.ini, and the console program hands over to a new instance started with
// --wait-pid and the old process id, which then answers the setup page with another
// instance id and the new udn.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <regex>
#include <string>

#include "common/testing/gena_control_point.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"
#include "server/host/server_config.h"

namespace {

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";

// The "instance" member of a status answer; empty when there is none.
std::string instance_of(const std::string& status) {
  const std::string key = "\"instance\":\"";
  const size_t at = status.find(key);
  if (at == std::string::npos) return {};
  const size_t end = status.find('"', at + key.size());
  return status.substr(at + key.size(), end - at - key.size());
}

// Starts Biblorn on the data folder and waits until its HTTP server listens.
bool start_biblorn(const testsupport::TempDir& dir, platform::Process* p) {
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = {"ProgramData=" + dir.str()};
  return platform::process_spawn(run, p) == platform::kProcessOk &&
         testlan::wait_for_text(dir.file("Biblorn/Biblorn.log"), "HTTP server listening on port 9400", 30000);
}

// The first instance id the status answers that is not before (empty: any), within 30 s.
std::string next_instance(httplib::Client& client, const std::string& before) {
  std::string id;
  for (int i = 0; i < 300 && (id.empty() || id == before); ++i) {
    if (auto res = client.Get("/api/status")) id = instance_of(res->body);
    if (id.empty() || id == before) platform::sleep_ms(100);
  }
  return id == before ? std::string() : id;
}

// Ends an instance that an earlier one started (so no child of this test), by its id.
void end_instance(int pid) {
  ASSERT_EQ(platform::console_send(pid, platform::kConsoleCtrlC), 0);
  for (int i = 0; i < 100 && platform::process_exists(pid); ++i) platform::sleep_ms(50);
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST(BiblornRestart, NewIdentityRestartsTheConsoleProgramWithWaitPid) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  platform::Process old;
  ASSERT_TRUE(start_biblorn(dir, &old));
  const std::string log = dir.file("Biblorn/Biblorn.log");
  const int old_pid = old.pid;
  httplib::Client client("10.77.0.2", 9400);
  client.set_read_timeout(10, 0);
  const std::string before = next_instance(client, "");
  ASSERT_EQ(before.rfind(std::to_string(old_pid) + "-", 0), 0u) << before;
  ServerConfig first;
  ASSERT_TRUE(read_server_ini(first, dir.file("Biblorn/Biblorn.ini")));

  const auto res = client.Post("/api/new-identity", {{"X-Setup", "1"}}, "", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ServerConfig stored;
  ASSERT_TRUE(read_server_ini(stored, dir.file("Biblorn/Biblorn.ini")));
  EXPECT_NE(stored.udn, first.udn);
  EXPECT_NE(res->body.find("\"udn\":\"" + stored.udn + "\",\"restartUrl\":\"http://10.77.0.2:9400/setup\""),
            std::string::npos)
      << res->body;

  // The old process ends by itself with exit code 0 ...
  ASSERT_EQ(platform::process_wait(old, 15000), platform::kProcessOk);
  EXPECT_EQ(old.exit_code, 0);
  platform::process_close(old);
  // ... and a new one answers with another instance id and the new identity.
  const std::string after = next_instance(client, before);
  ASSERT_FALSE(after.empty());
  const int new_pid = std::stoi(after.substr(0, after.find('-')));
  const std::string cmdline = platform::read_file("/proc/" + std::to_string(new_pid) + "/cmdline").value_or("");
  EXPECT_NE(cmdline.find(std::string("--wait-pid\0", 11) + std::to_string(old_pid) + std::string("\0", 1)),
            std::string::npos)
      << cmdline;
  const auto description = client.Get("/description.xml");
  ASSERT_TRUE(description);
  EXPECT_NE(description->body.find("<UDN>" + stored.udn + "</UDN>"), std::string::npos);
  EXPECT_NE(platform::read_file(log).value_or("").find("[INFO] [setup] restarting with the new settings\n"),
            std::string::npos);
  end_instance(new_pid);
}

// The SystemUpdateID of a NOTIFY body; -1 without one.
long update_id_of(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("SystemUpdateID>([0-9]+)<"))) return -1;
  return std::stol(m[1].str());
}

// Waits until the first library scan is over, the server's SystemUpdateID (from its status)
// is above `above`, and the subscriber has heard exactly that id: the events on their way
// (the first scan's may arrive after the subscription's) are in. -1 after 30 s.
long heard_update_id(genatest::FakeControlPoint& listener, httplib::Client& client, long above) {
  const std::regex state("\"scanning\":false,.*\"lastScan\":\"[^\"]+\".*\"updateId\":([0-9]+)");
  for (int i = 0; i < 300; ++i) {
    std::smatch m;
    const auto res = client.Get("/api/status");
    if (res && std::regex_search(res->body, m, state)) {
      const long now = std::stol(m[1].str());
      long heard = -1;
      for (const genatest::Received& event : listener.received()) heard = std::max(heard, update_id_of(event.body));
      if (now > above && heard == now) return now;
    }
    platform::sleep_ms(100);
  }
  return -1;
}

// Containers in the escaped DIDL-Lite of a Browse of "0".
int root_containers(httplib::Client& client) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  const auto res = client.Post(
      "/ctl/ContentDirectory",
      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body,
      "text/xml; charset=\"utf-8\"");
  if (!res || res->status != 200) return -1;
  int n = 0;
  for (size_t at = res->body.find("&lt;container "); at != std::string::npos;
       at = res->body.find("&lt;container ", at + 1)) {
    ++n;
  }
  return n;
}

// Settings the running server takes at once: the top level changes for the next Browse and
// a subscriber hears of it with a higher SystemUpdateID; a new name restarts the server.
TEST(BiblornRunSettings, TagViewsAndTagsApplyLiveAndANewNameRestarts) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  platform::Process p;
  ASSERT_TRUE(start_biblorn(dir, &p));
  const int pid = p.pid;
  httplib::Client client("10.77.0.2", 9400);
  client.set_read_timeout(10, 0);
  int containers = -1;
  for (int i = 0; i < 100 && containers < 0; ++i) {
    containers = root_containers(client);
    if (containers < 0) platform::sleep_ms(50);
  }
  EXPECT_EQ(containers, 7);

  genatest::FakeControlPoint listener;
  std::string reply;
  for (int i = 0; i < 100; ++i) {
    reply = genatest::exchange(genatest::kHostA, 9401,
                               "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1:9401\r\n"
                               "CALLBACK: <" + listener.url("/cds") + ">\r\nNT: upnp:event\r\n"
                               "TIMEOUT: Second-1800\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) == 0) break;
    platform::sleep_ms(50);
  }
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  const long first = heard_update_id(listener, client, -1);
  ASSERT_GE(first, 0);

  // Each change raises the SystemUpdateID by one, and the subscriber hears the new id.
  auto res = client.Post("/api/settings", {{"X-Setup", "1"}}, "tagViews=0", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":false})");
  EXPECT_EQ(root_containers(client), 1);  // Folders only
  EXPECT_EQ(heard_update_id(listener, client, first), first + 1);

  res = client.Post("/api/settings", {{"X-Setup", "1"}}, "tagsOn=composer%2Cconductor", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":false})");
  EXPECT_EQ(heard_update_id(listener, client, first + 1), first + 2);

  const std::string before = next_instance(client, "");
  res = client.Post("/api/settings", {{"X-Setup", "1"}}, "friendlyName=Den", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"restartUrl":"http://10.77.0.2:9400/setup"})");
  ASSERT_EQ(platform::process_wait(p, 15000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
  const std::string after = next_instance(client, before);
  ASSERT_FALSE(after.empty());
  const int new_pid = std::stoi(after.substr(0, after.find('-')));
  EXPECT_NE(new_pid, pid);
  const auto settings = client.Get("/api/settings");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->body.find(R"("name":"Den","friendlyName":"Den",)"), std::string::npos) << settings->body;
  EXPECT_EQ(root_containers(client), 1);  // the stored tag views hold after the restart
  end_instance(new_pid);
}

}  // namespace
