// SSDP: message texts, header lookup, search matching and timing; and, inside the test
// LAN's network namespace, the responder itself on 239.255.255.250:1900.
#include "renderer/upnp/ssdp.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "common/net.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "common/config/config.h"
#include "common/testing/ssdp_control_point.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

// Checks the SSDP code at two levels. The text, lookup, matching, timing, log and sender functions
// are called directly and compared with literal strings or case tables, with no socket in use. The
// SsdpLan tests call run_ssdp, mostly on a thread of its own, and judge it by the datagrams that
// reach a TestSocket and by the log it writes. ssdp_byebye, ssdp_reannounce and set_playing_flag
// take no handle, so they act on state shared by the whole process and their order against
// run_ssdp matters. A LAN test that starts the thread announces first, searches or re-announces
// next, then says byebye, wakes the thread with a datagram and joins it.
SsdpDevice renderer_device(bool openhome = false) {
  SsdpDevice d;
  d.udn = "uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b";
  d.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  d.description_path = "/renderer/description.xml";
  d.server = ssdp_server_token();
  d.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  if (openhome) {
    // Extends the service list only, so that the same device can be tested with and without these
    // types; "Playlist" becomes "urn:av-openhome-org:service:Playlist:1".
    for (const char* name : {"Product", "Playlist", "Info", "Time", "Volume"}) {
      d.service_types.push_back(std::string("urn:av-openhome-org:service:") + name + ":1");
    }
  }
  return d;
}

TEST(SsdpText, ServerNamesTheRunningSystem) {
  // The kernel's files end in a newline, which must not get into the token. Without a newline
  // find() gives npos and substr keeps the whole text; an unreadable file counts as "".
  auto first_line = [](const std::string& path) {
    const std::string text = platform::read_file(path).value_or("");
    return text.substr(0, text.find('\n'));
  };
  // The system part is read at run time, so the test holds on whatever kernel it runs on; the
  // literal tail has to change together with the token.
  EXPECT_EQ(ssdp_server_token(), first_line("/proc/sys/kernel/ostype") + "/" +
                                     first_line("/proc/sys/kernel/osrelease") +
                                     " UPnP/1.0 Halvex/0.6.7");
  EXPECT_EQ(ssdp_server_token().find("Windows"), std::string::npos);
}

TEST(SsdpText, AliveAndByebye) {
  const SsdpDevice d = renderer_device();
  // The whole text is compared, so header order, CRLF line ends and the closing blank line are
  // fixed too. With the udn itself as NT, the USN is the bare udn, not "udn::udn".
  EXPECT_EQ(ssdp_notify_text("10.77.0.2", 8300, d, d.udn, "ssdp:alive"),
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "NT: uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b\r\n"
            "NTS: ssdp:alive\r\n"
            "USN: uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b\r\n"
            "SERVER: " + ssdp_server_token() + "\r\n"
            "LOCATION: http://10.77.0.2:8300/renderer/description.xml\r\n"
            "\r\n");
  // For an NT other than the udn, the USN joins the two with "::". A byebye has no LOCATION line
  // but keeps CACHE-CONTROL and SERVER.
  EXPECT_EQ(ssdp_notify_text("10.77.0.2", 8300, d, "upnp:rootdevice", "ssdp:byebye"),
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "NT: upnp:rootdevice\r\n"
            "NTS: ssdp:byebye\r\n"
            "USN: uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b::upnp:rootdevice\r\n"
            "SERVER: " + ssdp_server_token() + "\r\n"
            "\r\n");
}

TEST(SsdpText, SearchReply) {
  const SsdpDevice d = renderer_device();
  // The host is put into LOCATION as given, so a name works as well as an address. ST repeats the
  // target that is being answered, and the same target forms the second half of the USN.
  EXPECT_EQ(ssdp_search_reply_text("urn:schemas-upnp-org:service:AVTransport:1", "renderer.lan",
                                   9000, d),
            "HTTP/1.1 200 OK\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "EXT:\r\n"
            "LOCATION: http://renderer.lan:9000/renderer/description.xml\r\n"
            "SERVER: " + ssdp_server_token() + "\r\n"
            "ST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
            "USN: uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b::"
            "urn:schemas-upnp-org:service:AVTransport:1\r\n"
            "\r\n");
}

// The rules the cases fix: the name is compared without regard to case and must be followed
// directly by the colon, leading spaces of the value are skipped, and everything else up to the
// line end stays, tabs included. A missing header and an empty value both give "", so a caller
// cannot tell them apart.
TEST(SsdpHeaderValue, Table) {
  const struct {
    const char* name;
    std::string datagram;
    std::string header;
    std::string value;
  } cases[] = {
      {"plain", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", "ST", "ssdp:all"},
      {"lower-case name, three blanks", "M-SEARCH * HTTP/1.1\r\nst:   upnp:rootdevice\r\n",
       "ST", "upnp:rootdevice"},
      {"tab kept", "M-SEARCH * HTTP/1.1\r\nST:\tupnp:rootdevice\r\n", "ST", "\tupnp:rootdevice"},
      {"trailing blank kept", "M-SEARCH * HTTP/1.1\r\nST: a \r\n", "ST", "a "},
      {"blank before colon", "M-SEARCH * HTTP/1.1\r\nST : a\r\n", "ST", ""},
      {"only blanks", "M-SEARCH * HTTP/1.1\r\nST:    \r\n", "ST", ""},
      {"missing", "M-SEARCH * HTTP/1.1\r\nMX: 2\r\n", "ST", ""},
      {"first of two", "X\r\nST: one\r\nST: two\r\n", "ST", "one"},
      {"LF only, no final LF", "M-SEARCH * HTTP/1.1\nST: x", "ST", "x"},
      {"longer name is not a prefix match", "X\r\nSTX: a\r\n", "ST", ""},
      {"empty datagram", "", "ST", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssdp_header_value(c.datagram, c.header), c.value) << c.name;
  }
}

// A search target has to equal one of the device's targets exactly, including case and version
// number. The result lists one target per reply to send, in sending order, and an empty list means
// silence. "ssdp:all" yields three targets even for the device with eight services.
TEST(SsdpMatchSearch, Table) {
  const SsdpDevice d = renderer_device();
  const SsdpDevice oh = renderer_device(true);
  using Targets = std::vector<std::string>;
  const struct {
    const char* name;
    std::string st;
    const SsdpDevice* device;
    Targets targets;
  } cases[] = {
      {"all", "ssdp:all", &d, {"upnp:rootdevice", d.udn, d.device_type}},
      {"all never lists services", "ssdp:all", &oh, {"upnp:rootdevice", oh.udn, oh.device_type}},
      {"all in upper case", "SSDP:ALL", &d, {}},
      {"root device", "upnp:rootdevice", &d, {"upnp:rootdevice"}},
      {"udn", d.udn, &d, {d.udn}},
      {"device type", d.device_type, &d, {d.device_type}},
      {"service", "urn:schemas-upnp-org:service:AVTransport:1", &d,
       {"urn:schemas-upnp-org:service:AVTransport:1"}},
      {"other version", "urn:schemas-upnp-org:service:AVTransport:2", &d, {}},
      {"older device version", "urn:schemas-upnp-org:device:MediaRenderer:0", &d, {}},
      {"openhome off", "urn:av-openhome-org:service:Playlist:1", &d, {}},
      {"openhome on", "urn:av-openhome-org:service:Playlist:1", &oh,
       {"urn:av-openhome-org:service:Playlist:1"}},
      {"trailing blank", "upnp:rootdevice ", &d, {}},
      {"empty", "", &d, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_match_search(c.st, *c.device), c.targets) << c.name;
  EXPECT_EQ(ssdp_usn(d, d.udn), d.udn);
  EXPECT_EQ(ssdp_usn(d, "upnp:rootdevice"), d.udn + "::upnp:rootdevice");
}

// The timeout is the interval minus the elapsed time cut to whole seconds, but at least one
// second. Idle, the interval is 43200 s: 999 ms counts as 0 s and leaves 43200000, 1000 ms leaves
// 43199000. While playing it is 85800 s, so 50000 s elapsed leaves 35800000.
TEST(SsdpTiming, ReceiveTimeoutAndAnnouncements) {
  const SsdpTiming t;
  const struct {
    bool playing;
    uint64_t elapsed_ms;
    uint64_t timeout_ms;
    bool due;
  } cases[] = {
      {false, 0, 43200000, false},
      {false, 999, 43200000, false},  // whole seconds only
      {false, 1000, 43199000, false},
      {false, 43199000, 1000, false},
      {false, 43200000, 1000, true},
      {false, 90000000, 1000, true},
      {true, 0, 85800000, false},
      {true, 43200000, 42600000, false},  // playing puts it off
      {true, 50000000, 35800000, false},
      {true, 85799999, 1000, false},
      {true, 85800000, 1000, true},
  };
  // Both functions get the same inputs, because the wake-up and the decision to announce must
  // agree: at 85799999 ms of playing the wait is one second and nothing is due yet, one
  // millisecond later it is.
  for (const auto& c : cases) {
    EXPECT_EQ(ssdp_receive_timeout_ms(c.playing, c.elapsed_ms, t), c.timeout_ms)
        << c.playing << " " << c.elapsed_ms;
    EXPECT_EQ(ssdp_announce_due(c.playing, c.elapsed_ms, t), c.due)
        << c.playing << " " << c.elapsed_ms;
  }
  // Playing stopped 50000 s after the last announcement: due at the next wake-up.
  EXPECT_TRUE(ssdp_announce_due(false, 50000000, t));
  // The test wait setting shrinks the unit.
  EXPECT_EQ(ssdp_receive_timeout_ms(false, 0, SsdpTiming{1}), 43200u);
}

// A key's minute runs from the time it was last logged, and its end still belongs to it. Logged at
// 1000, the key is silent up to and including 61000 and is logged again at 61001.
TEST(SsdpSearchLog, OncePerKeyAndMinute) {
  SsdpSearchLog log;
  EXPECT_TRUE(log.should_log("10.0.0.5 ssdp:all", 1000));
  EXPECT_FALSE(log.should_log("10.0.0.5 ssdp:all", 2000));
  EXPECT_FALSE(log.should_log("10.0.0.5 ssdp:all", 61000));  // not renewed by the misses
  // Another sender with the same search target is another key, with a minute of its own.
  EXPECT_TRUE(log.should_log("10.0.0.6 ssdp:all", 2000));
  EXPECT_TRUE(log.should_log("10.0.0.5 ssdp:all", 61001));
  // A flood of keys keeps the table bounded without changing the answers.
  for (uint64_t i = 0; i < 5000; ++i) EXPECT_TRUE(log.should_log(std::to_string(i), 70000 + i * 61));
  // The flood's last key was logged at 70000 + 4999 * 61 = 374939, so 10 ms later it must still be
  // remembered. At 61 ms a step only about 984 keys are younger than a minute, so older ones can
  // be dropped without changing an answer.
  EXPECT_FALSE(log.should_log("4999", 70000 + 4999 * 61 + 10));
}

TEST(SsdpSender, AnsweredOnlyOnTheNetworksOfUpAdapters) {
  // Makes an adapter with a single IPv4 address; the prefix length decides which senders count as
  // its neighbours.
  const auto adapter = [](const char* address, int prefix, bool up) {
    platform::Adapter a;
    a.up = up;
    uint32_t v = 0;
    platform::parse_ipv4(address, &v);
    a.ipv4.push_back({v, prefix, true});
    return a;
  };
  const std::vector<platform::Adapter> adapters = {
      adapter("192.168.1.20", 24, true), adapter("10.8.0.1", 16, true),
      adapter("172.16.5.5", 32, true),  adapter("10.77.0.2", 24, false),
      adapter("100.64.3.1", 0, false)};
  const struct {
    const char* sender;
    bool answered;
  } cases[] = {
      {"192.168.1.20", true},   {"192.168.1.1", true},    {"192.168.1.255", true},
      {"192.168.2.1", false},   {"10.8.255.254", true},   {"10.9.0.1", false},
      {"172.16.5.5", true},     {"172.16.5.6", false},    // a /32 covers itself alone
      {"10.77.0.3", false},     // the adapter is down
      {"8.8.8.8", false},       // a /0 on a down adapter covers nothing
      {"127.0.0.1", true},      {"127.5.6.7", true},      {"0.0.0.0", false},
      {"239.255.255.250", false},
  };
  for (const auto& c : cases) {
    uint32_t sender = 0;
    ASSERT_TRUE(platform::parse_ipv4(c.sender, &sender)) << c.sender;
    EXPECT_EQ(ssdp_sender_on_local_network(sender, adapters), c.answered) << c.sender;
  }
  uint32_t lan_host = 0;
  platform::parse_ipv4("192.168.1.7", &lan_host);
  EXPECT_FALSE(ssdp_sender_on_local_network(lan_host, {}));
  EXPECT_TRUE(ssdp_sender_on_local_network(0x7F000001, {}));
}

// --- inside the test LAN ---

using ssdptest::kLan;
using ssdptest::TestSocket;

Config lan_config() {
  Config c;
  c.httpPort = 8300;
  c.bindIp = "";  // advertise the detected LAN address
  return c;
}

// An empty datagram, which is what a receive gives when nothing arrived, yields "" here. A check
// for a real value then fails by itself, but a check for "" would pass.
std::string header(const std::string& datagram, const char* name) {
  return ssdp_header_value(datagram, name);
}

// std::thread copies the config and the device list, so the temporaries need not outlive this
// call. The caller has to join the thread: destroying a joinable std::thread ends the process.
std::thread start_ssdp(bool openhome) {
  return std::thread(run_ssdp, lan_config(), std::vector<SsdpDevice>{renderer_device(openhome)});
}

// Wakes the SSDP thread (it checks its running flag after each datagram) and joins it.
void stop_ssdp(std::thread& t, TestSocket& poke) {
  // The byebye must come before the wake-up. The other way round, the thread could find itself
  // still running, go back to waiting and keep join() blocked for its receive timeout, which is
  // hours by default. "wake" matches no target, so no reply is left behind.
  ssdp_byebye();
  poke.search("ST: wake");
  t.join();
}

TEST(SsdpLan, AnnouncesAliveThenByebye) {
  RUN_INSIDE_TEST_LAN();
  // Opened before the thread starts, so that the first announcements are not missed.
  TestSocket listener(kSsdpPort, true);
  std::thread t = start_ssdp(true);
  const SsdpDevice d = renderer_device(true);
  // The announced targets in sending order. Services are not among them: after these three, the
  // next message read below is already the first byebye.
  const std::string nts[] = {"upnp:rootdevice", d.udn, d.device_type};
  for (const std::string& nt : nts) {
    const std::string alive = listener.receive_notify();
    ASSERT_FALSE(alive.empty());
    EXPECT_EQ(header(alive, "NT"), nt);
    EXPECT_EQ(header(alive, "NTS"), "ssdp:alive");
    EXPECT_EQ(header(alive, "LOCATION"), "http://10.77.0.2:8300/renderer/description.xml");
    EXPECT_EQ(header(alive, "USN"), nt == d.udn ? d.udn : d.udn + "::" + nt);
  }
  ssdp_reannounce(true);  // byebye first, then alive
  for (const char* kind : {"ssdp:byebye", "ssdp:alive"}) {
    for (const std::string& nt : nts) {
      const std::string m = listener.receive_notify();
      EXPECT_EQ(header(m, "NT"), nt) << kind;
      EXPECT_EQ(header(m, "NTS"), kind);
    }
  }
  ssdp_byebye();
  ssdp_byebye();  // once only
  ssdp_reannounce(false);  // nothing after a byebye
  // The SSDP thread hears the first byebye too and leaves with its own announcement: two
  // byebye bursts and nothing else. Datagrams sent by two threads may reach the listener
  // in either order, so each target is counted.
  listener.search("ST: wake");
  // After the join the thread's own byebyes have been sent, so the count below covers both bursts.
  t.join();
  std::map<std::string, int> byes;
  // Two bursts of three targets make six messages; one more would be caught by the last check of
  // this test.
  for (size_t i = 0; i < 2 * std::size(nts); ++i) {
    const std::string bye = listener.receive_notify();
    // Stops here on a missing message, because the LOCATION check below would be satisfied by an
    // empty datagram.
    ASSERT_FALSE(bye.empty()) << i;
    EXPECT_EQ(header(bye, "NTS"), "ssdp:byebye");
    EXPECT_EQ(header(bye, "LOCATION"), "");
    ++byes[header(bye, "NT")];
  }
  for (const std::string& nt : nts) EXPECT_EQ(byes[nt], 2) << nt;
  EXPECT_EQ(listener.receive_notify(300), "");  // the second ssdp_byebye sent nothing
}

// This process runs one test in its namespace: its log can go to a file the test reads
// while the SSDP thread runs.
std::string log_to_file() {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/upnp-ssdp-" +
                           std::to_string(platform::current_process_id()) + ".log";
  // The stream is opened for appending and process ids recur, so lines left by an earlier run
  // could satisfy the checks.
  platform::delete_file(path);
  platform::reopen_stream_append(stderr, path);
  return path;
}

std::string read_log(const std::string& path) { return platform::read_file(path).value_or(""); }

TEST(SsdpLan, AnswersSearches) {
  RUN_INSIDE_TEST_LAN();
  TestSocket listener(kSsdpPort, true);
  // A socket on a port of its own receives the replies, which go back to the searcher, apart from
  // the announcements that arrive at the listener on port 1900.
  TestSocket cp(0, false);
  // Redirected before the thread starts, so that the lines about joining the group and listening
  // reach the file.
  const std::string log_path = log_to_file();
  std::thread t = start_ssdp(false);
  // Takes the three start announcements off the listener, which also shows that the responder is
  // up before the first search is sent.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(listener.receive_notify().empty());
  const SsdpDevice d = renderer_device();

  cp.search("ST: ssdp:all");
  for (const std::string& target : {std::string("upnp:rootdevice"), d.udn, d.device_type}) {
    const std::string reply = cp.receive();
    // rfind with position 0 tests for a prefix: it gives 0 when the reply starts with the status
    // line and npos otherwise.
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(header(reply, "ST"), target);
    EXPECT_EQ(header(reply, "USN"), ssdp_usn(d, target));
    EXPECT_EQ(header(reply, "LOCATION"), "http://10.77.0.2:8300/renderer/description.xml");
  }
  // Searches that get no answer, then one that does: its reply must come first.
  cp.search("ST: SSDP:ALL");
  // This device was started without the OpenHome services, so it has nothing to match here.
  cp.search("ST: urn:av-openhome-org:service:Playlist:1");
  // A search without an ST header, which the log shows as "?".
  cp.search("MX: 1");
  // The tab stays part of the value, so it is not equal to "upnp:rootdevice", unlike the spaces in
  // the later "st:   urn:..." search.
  cp.search("st:\tupnp:rootdevice");
  // The method name is case-sensitive. Were this taken as a search, three replies would arrive
  // ahead of the expected one.
  const std::string lower = "m-search * HTTP/1.1\r\nST: ssdp:all\r\n\r\n";
  platform::socket_send_to(cp.s, lower.data(), lower.size(), {kSsdpGroup, kSsdpPort});
  // Seven bytes, one short of "M-SEARCH": a datagram too short to hold the method must be passed
  // over.
  platform::socket_send_to(cp.s, "M-SEARC", 7, {kSsdpGroup, kSsdpPort});
  cp.search("ST: " + d.udn);
  std::string reply = cp.receive();
  EXPECT_EQ(header(reply, "ST"), d.udn);
  EXPECT_EQ(header(reply, "USN"), d.udn);

  // A service type is answered when asked for by name, although neither the announcements nor
  // "ssdp:all" mention it.
  cp.search("st:   urn:schemas-upnp-org:service:AVTransport:1");
  reply = cp.receive();
  EXPECT_EQ(header(reply, "ST"), "urn:schemas-upnp-org:service:AVTransport:1");
  EXPECT_EQ(header(reply, "USN"), d.udn + "::urn:schemas-upnp-org:service:AVTransport:1");

  // While playing searches are answered as well, and so they are after the stop.
  set_playing_flag(true);
  cp.search("ST: upnp:rootdevice");
  EXPECT_EQ(header(cp.receive(), "ST"), "upnp:rootdevice");
  set_playing_flag(false);
  cp.search("ST: " + d.device_type);
  reply = cp.receive();
  EXPECT_EQ(header(reply, "ST"), d.device_type);

  // The same search again within a minute is answered but not logged again.
  cp.search("ST: " + d.device_type);
  EXPECT_EQ(header(cp.receive(), "ST"), d.device_type);

  // The thread is joined before the log is read, so the file holds everything it wrote.
  stop_ssdp(t, cp);
  const std::string log = read_log(log_path);
  platform::delete_file(log_path);
  EXPECT_NE(log.find("[INFO] [ssdp] joined the SSDP multicast group on 10.77.0.2"),
            std::string::npos) << log;
  EXPECT_NE(log.find("SSDP responder listening on 239.255.255.250:1900 for 1 device(s), "
                     "advertising LAN IP 10.77.0.2"),
            std::string::npos) << log;
  EXPECT_NE(log.find(" for ssdp:all - answered"), std::string::npos) << log;
  // The newline directly after the target shows that no " - answered" follows, so this search was
  // logged as one without a reply.
  EXPECT_NE(log.find(" for SSDP:ALL\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" for ?\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" for upnp:rootdevice - answered"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  const std::string device_line = " for " + d.device_type + " - answered";
  const size_t first = log.find(device_line);
  EXPECT_NE(first, std::string::npos) << log;
  // The device type was searched twice and answered twice. Looking on from just past the first hit
  // finds nothing, so the second search left no line.
  EXPECT_EQ(log.find(device_line, first + 1), std::string::npos) << log;
}

// A host behind lan1 (a namespace of its own) searches first from 10.99.0.3, on no network
// of ours, then from 10.77.0.9 on the test LAN: only the second one is answered.
TEST(SsdpLan, SearchesFromOffTheLocalNetworksAreNotAnswered) {
  RUN_INSIDE_TEST_LAN();
  // This socket sends no search of its own to be answered; it is there to wake the thread at the
  // end.
  TestSocket cp(0, false);
  const std::string log_path = log_to_file();
  std::thread t = start_ssdp(false);
  const char* script = R"sh(
    # cat sends the file in one write, so the search is one datagram.
    message=$(mktemp)
    printf 'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\n\r\n' > "$message"
    search="cat $message > /dev/udp/10.77.0.2/1900"
    unshare -n sleep 60 & peer=$!
    for _ in $(seq 100); do
      [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
      sleep 0.05
    done
    ip link set lan1 netns "$peer" || exit 1
    in_peer() { nsenter -t "$peer" -n bash -c "$1"; }
    in_peer 'ip link set lan1 up && ip addr add 10.99.0.3/24 dev lan1 && ip route add 10.77.0.2/32 dev lan1' || exit 2
    in_peer "$search" || exit 3
    in_peer "ip addr add 10.77.0.9/24 dev lan1 && ip route del 10.77.0.2/32 && $search" || exit 4
    kill "$peer"
    rm -f "$message"
  )sh";
  EXPECT_EQ(testlan::run_program("/bin/bash", {"-c", script}), 0);
  // The script's success says that the datagrams were sent, not that they were handled. Waiting
  // for the second sender's line keeps the stop below from overtaking the searches.
  EXPECT_TRUE(testlan::wait_for_text(log_path, "search from 10.77.0.9:", 10000));
  stop_ssdp(t, cp);
  const std::string log = read_log(log_path);
  platform::delete_file(log_path);
  EXPECT_NE(log.find("search from 10.99.0.3:"), std::string::npos) << log;
  EXPECT_NE(log.find(" for ssdp:all - not answered (the sender is on no local network)"), std::string::npos) << log;
  const size_t lan = log.find("search from 10.77.0.9:");
  ASSERT_NE(lan, std::string::npos) << log;
  EXPECT_EQ(log.compare(log.find(" for ", lan), 26, " for ssdp:all - answered\n"), 0) << log;
}

TEST(SsdpLan, BusyPortIsReported) {
  RUN_INSIDE_TEST_LAN();
  // Another program holding port 1900 without sharing it.
  const platform::Socket holder = platform::udp_socket();
  // Must succeed before run_ssdp is called, since this bind is what makes the responder's own bind
  // fail.
  ASSERT_EQ(platform::socket_bind(holder, {platform::kIpv4Any, kSsdpPort}), 0);
  TestSocket listener(0, true);
  testing::internal::CaptureStderr();
  // Called on the test's own thread, so a responder that did start would block the test here.
  run_ssdp(lan_config(), {renderer_device()});  // returns at once
  // After a failed start both calls must be harmless, although no responder is running.
  ssdp_reannounce(true);
  ssdp_byebye();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] [ssdp] could not bind SSDP socket to port 1900 (already in use "
                     "by another UPnP responder?)"),
            std::string::npos) << log;
  platform::socket_close(holder);
  EXPECT_EQ(listener.receive(300), "");  // nothing was ever sent
}

TEST(SsdpLan, ByebyeBeforeTheThreadStarts) {
  RUN_INSIDE_TEST_LAN();
  TestSocket listener(kSsdpPort, true);
  ssdp_byebye();  // nothing to send yet
  // The byebye given beforehand is remembered, so the call returns without a wake-up datagram and
  // needs no second thread.
  run_ssdp(lan_config(), {renderer_device()});  // announces once, then leaves at once
  // The order counts: the three alive messages come before the three byebyes. They wait in the
  // listener's socket, which was opened first, until the loop reads them.
  const std::string kinds[] = {"ssdp:alive", "ssdp:alive", "ssdp:alive",
                               "ssdp:byebye", "ssdp:byebye", "ssdp:byebye"};
  for (const std::string& kind : kinds) {
    EXPECT_EQ(header(listener.receive_notify(), "NTS"), kind);
  }
}

}  // namespace
