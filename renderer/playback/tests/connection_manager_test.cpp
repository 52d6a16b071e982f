// ConnectionManager: the Sink lists, the fixed connection, unknown actions, the SOAP route,
// and that its subscribers never receive an event.
#include "renderer/playback/connection_manager.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "common/soap_fault.h"
#include "common/config/config.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/tests/gena_test_support.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using namespace genatest;

Config with_compatible_list(bool on) {
  Config config;
  config.compatibleProtocolInfo = on;
  return config;
}

TEST(ConnectionManager, SinkLists) {
  // Order and separators count as well as the entries: the list is one comma-joined string with no
  // spaces and no trailing comma.
  const std::string short_list = sink_protocol_info(with_compatible_list(true));
  EXPECT_EQ(short_list,
            "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,"
            "http-get:*:audio/mpeg:*");
  // Entries of 23, 25, 22 and 23 characters plus three commas make 96, so changing one entry means
  // changing this number and the one in ActionTable.
  EXPECT_EQ(short_list.size(), 96u);
  // A default Config yields the long list, so the short one has to be asked for through
  // compatibleProtocolInfo.
  const std::string full = sink_protocol_info(Config());
  EXPECT_EQ(full,
            "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,"
            "http-get:*:audio/x-wav:*,http-get:*:audio/mpeg:*,http-get:*:audio/x-aiff:*,"
            "http-get:*:audio/aiff:*,http-get:*:audio/L16:*,http-get:*:audio/L24:*,"
            "http-get:*:audio/mp4:*,http-get:*:audio/x-m4a:*,http-get:*:audio/aac:*,"
            "http-get:*:audio/ogg:*,http-get:*:audio/x-ogg:*,http-get:*:audio/dsf:*,"
            "http-get:*:audio/x-dsf:*,http-get:*:audio/dff:*,http-get:*:audio/x-dff:*,"
            "http-get:*:audio/x-dsd:*");
  EXPECT_EQ(full.size(), 457u);
}

// The body passed in is only the argument fragment, without an envelope. ID 7 gets the same answer
// as ID 0, so the requested ID neither changes the result nor raises a fault.
TEST(ConnectionManager, ActionTable) {
  const Config config;
  const struct {
    const char* action;
    std::string body;
    SoapArguments out;
  } cases[] = {
      {"GetProtocolInfo", "", {{"Sink", sink_protocol_info(config)}, {"Source", ""}}},
      {"GetCurrentConnectionIDs", "", {{"ConnectionIDs", "0"}}},
      {"GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>",
       {{"AVTransportID", "0"}, {"Direction", "Input"}, {"PeerConnectionID", "-1"},
        {"PeerConnectionManager", ""}, {"ProtocolInfo", ""}, {"RcsID", "-1"}, {"Status", "OK"}}},
      {"GetCurrentConnectionInfo", "<ConnectionID>7</ConnectionID>",
       {{"AVTransportID", "0"}, {"Direction", "Input"}, {"PeerConnectionID", "-1"},
        {"PeerConnectionManager", ""}, {"ProtocolInfo", ""}, {"RcsID", "-1"}, {"Status", "OK"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_connection_manager_action(config, c.action, c.body), c.out) << c.action;
  }
  EXPECT_EQ(handle_connection_manager_action(with_compatible_list(true), "GetProtocolInfo", "")
                .at("Sink")
                .size(),
            96u);
  // Action names match exactly: the lower-case spelling and the empty name are refused just like
  // the two unsupported actions.
  for (const char* action : {"PrepareForConnection", "ConnectionComplete", "getprotocolinfo", ""}) {
    try {
      handle_connection_manager_action(config, action, "");
      // Reached only when the call returns normally; without it a missing fault would pass
      // unnoticed.
      ADD_FAILURE() << "no fault for " << action;
    } catch (const SoapFault& fault) {
      EXPECT_EQ(fault.code, 401) << action;
      EXPECT_EQ(fault.message, "Invalid Action");
    }
  }
}

TEST(ConnectionManager, GetProtocolInfoOverSoap) {
  for (const bool compatible : {false, true}) {
    // A new server for each setting, since the Config is handed over at construction; it is gone
    // again at the end of the pass.
    upnptest::TestServer server(with_compatible_list(compatible), renderer_handlers());
    auto client = server.client();
    auto res = client.Post(
        "/renderer/ConnectionManager",
        {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\""}},
        "<s:Envelope><s:Body><u:GetProtocolInfo/></s:Body></s:Envelope>", "text/xml");
    // The result is empty when the request itself failed, so this must stop the test before res is
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Checks the order too: Sink comes directly before Source, and the empty Source is still
    // written as an element.
    EXPECT_NE(res->body.find("<Sink>" + sink_protocol_info(with_compatible_list(compatible)) +
                             "</Sink><Source></Source>"),
              std::string::npos)
        << res->body;
  }
}

using ConnectionManagerEvents = GenaTest;

TEST_F(ConnectionManagerEvents, SubscribersGetNoEvents) {
  FakeControlPoint cp;
  GenaServer gena;
  const std::string cm =
      sid_of(exchange(kHostA, gena.port(), subscribe_text("ConnectionManager", cp.url("/cm"))));
  // An empty SID would mean the subscription was refused, and then the absence of events would
  // prove nothing.
  ASSERT_FALSE(cm.empty());
  // A RenderingControl subscriber next to it shows when the events have gone out.
  sid_of(exchange(kHostA, gena.port(), subscribe_text("RenderingControl", cp.url("/rc"))));
  // The first event is the one RenderingControl sends on subscribing; waiting for it keeps it
  // apart from the one triggered next.
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  notify_subscribers(Config(), 1);
  ASSERT_EQ(cp.wait_for(2).size(), 2u);
  // Waits until no delivery is pending, so a late event to /cm would already be in the list
  // checked below.
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  for (const Received& r : cp.received()) {
    EXPECT_EQ(r.path, "/rc");
    EXPECT_EQ(header(r, "sid") == cm, false);
  }
  EXPECT_TRUE(evented_state_of(Config(), "ConnectionManager").empty());
}

}  // namespace
