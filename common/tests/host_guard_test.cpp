// The Host check of the setup routes: the header's forms, and which names are this PC's.
#include "common/host_guard.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/netif.h"

namespace {

using httpserver::HostHeader;
using httpserver::is_own_host;
using httpserver::parse_host_header;

TEST(HostHeader, Forms) {
  // A port of -1 stands for "none given", which "h:" yields too, while an explicit 0 is kept as 0.
  // In the refused rows name, port and ipv6 are fillers that the loop skips. The accepted rows
  // also pin the normal form: lower case, one trailing dot dropped, brackets removed from an IPv6
  // address.
  const struct {
    const char* value;
    bool ok;
    const char* name;
    int port;
    bool ipv6;
  } rows[] = {
      {"Example.COM", true, "example.com", -1, false},
      {"h:8300", true, "h", 8300, false},
      {"h:", true, "h", -1, false},
      {"h.:0", true, "h", 0, false},
      {"[::1]:9400", true, "::1", 9400, true},
      {"[FE80::1]", true, "fe80::1", -1, true},
      {"", false, "", -1, false},
      {":80", false, "", -1, false},
      {".", false, "", -1, false},
      {"h:65536", false, "", -1, false},
      {"h:123456", false, "", -1, false},
      {"h:8x", false, "", -1, false},
      {"h:80:80", false, "", -1, false},
      {"::1", false, "", -1, false},
      {"[::1", false, "", -1, false},
      {"[]", false, "", -1, false},
      {"[::1]x", false, "", -1, false},
      {"[::1]:80]", false, "", -1, false},
      {"[g::1]", false, "", -1, false},
      {"a b", false, "", -1, false},
      {"user@h", false, "", -1, false},
      {"h/x", false, "", -1, false},
      {"h\r\nX: 1", false, "", -1, false},
  };
  for (const auto& row : rows) {
    // A new HostHeader for each row, so a field the parser left unset can't pass with the value of
    // the row before.
    HostHeader h;
    ASSERT_EQ(parse_host_header(row.value, &h), row.ok) << row.value;
    if (!row.ok) continue;
    EXPECT_EQ(h.name, row.name) << row.value;
    EXPECT_EQ(h.port, row.port) << row.value;
    EXPECT_EQ(h.ipv6, row.ipv6) << row.value;
  }
}

// This PC's names and addresses pass, with or without a port; names that merely begin
// with one of them, other addresses and malformed values do not.
TEST(HostGuard, OwnNamesOnly) {
  std::vector<std::string> own = {"localhost", "LOCALHOST:9400", "localhost.", "127.0.0.1:8300",
                                  "127.1.2.3", "[::1]:9400", "[::1]", "[::ffff:127.0.0.1]"};
  std::vector<std::string> foreign = {
      "", ":9400", "evil.example", "evil.example:8300", "localhost.example", "[fe80::1]:9400",
      "128.0.0.1", "[::1", "[::ffff:8.8.8.8]", "127.0.0.1.evil.example", "010.000.000.001"};
  std::vector<platform::Adapter> adapters;
  // The adapters' real addresses extend both lists at run time. An assertion, since a failed
  // listing would leave just the fixed entries and still look like a pass.
  ASSERT_TRUE(platform::list_adapters(&adapters));
  for (const platform::Adapter& a : adapters) {
    for (const platform::AdapterAddress& address : a.ipv4) {
      const std::string text = platform::format_ipv4(address.address);
      own.push_back(text);
      own.push_back(text + ":9400");
      // The IPv4-mapped IPv6 form of an own address counts as that address, as a dual-stack client
      // may write it.
      own.push_back("[::ffff:" + text + "]:8300");
      foreign.push_back(text + ".evil.example");
      foreign.push_back("x" + text);
    }
  }
  const std::string name = platform::host_name();
  // An empty name would add "" to the own list, although the foreign list already holds it.
  ASSERT_FALSE(name.empty());
  own.push_back(name);
  own.push_back(name + ".local:9400");
  own.push_back(name + ".LOCAL.");
  foreign.push_back(name + ".attacker.example");
  foreign.push_back(name + "x");
  for (const std::string& host : own) EXPECT_TRUE(is_own_host(host)) << host;
  for (const std::string& host : foreign) EXPECT_FALSE(is_own_host(host)) << host;
}

TEST(HostGuard, RequestNeedsOneOwnHost) {
  httplib::Request request;
  EXPECT_FALSE(httpserver::names_this_pc(request));  // missing
  request.headers.emplace("Host", "127.0.0.1:8300");
  EXPECT_TRUE(httpserver::names_this_pc(request));
  // The headers are a multimap, so this adds a second Host beside the first instead of replacing
  // it. Both values are this PC's, which shows that the count alone causes the refusal.
  request.headers.emplace("Host", "127.0.0.1:8300");
  EXPECT_FALSE(httpserver::names_this_pc(request));  // twice: proxies disagree on which counts
}

}  // namespace
