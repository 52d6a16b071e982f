// The OpenHome services without an engine (the engine client then reports the volume and
// mute it remembers): the descriptions' form, the dispatcher's faults, Product, Info, Time
// and Volume, the evented state and the IdArray. Through the SOAP routes too.
#include "renderer/playback/openhome.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "common/config/config.h"
#include "common/soap_fault.h"
#include "renderer/host/tests/dac_watch_support.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/playlist_state.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

// Builds small SOAP bodies and checks what the OpenHome actions answer, at first by calling the
// dispatcher directly and in the last test over HTTP. call() returns an action's output arguments,
// and expect_fault() checks the code and text of the fault it throws, so many tests are plain
// lists of inputs and expected answers. Volume, mute, the playlist and the DAC hooks are shared by
// the whole process, so a value that one test leaves behind is still there for the next. The args
// text is inserted as it stands, so callers pass complete elements.
std::string body(const std::string& service, const std::string& action, const std::string& args = "") {
  return "<s:Envelope><s:Body><u:" + action + " xmlns:u=\"" + openhome_service_type(service) + "\">" + args +
         "</u:" + action + "></s:Body></s:Envelope>";
}

// Passes a default Config on each call; a refused action leaves here as a SoapFault exception.
SoapArguments call(const std::string& service, const std::string& action, const std::string& args = "") {
  return handle_openhome_action(Config(), service, action, body(service, action, args));
}

void expect_fault(const std::string& service, const std::string& action, const std::string& args, int code,
                  const std::string& text) {
  try {
    call(service, action, args);
    // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, and
    // an exception of another type passes the catch below and fails the test through gtest.
    ADD_FAILURE() << service << "/" << action << ": no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, code) << service << "/" << action;
    EXPECT_EQ(f.message, text) << service << "/" << action;
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OpenHomeDescriptions, TheirForm) {
  const struct {
    const char* name;
    size_t actions, variables;
  } services[] = {{"Product", 13, 22}, {"Playlist", 24, 16}, {"Info", 4, 12}, {"Time", 1, 3}, {"Volume", 16, 11}};
  size_t lists = 0;
  for (const auto& s : services) {
    SCOPED_TRACE(s.name);
    const std::string x = openhome_service_description(s.name);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(x.rfind("<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">", 0), 0u);
    // The single line feed is the one after the XML declaration; the rest of the description is
    // one line.
    EXPECT_EQ(count(x, "\n"), 1u);
    EXPECT_EQ(count(x, "<action>"), s.actions);
    EXPECT_EQ(count(x, "<stateVariable "), s.variables);
    EXPECT_EQ(count(x, "allowedValueRange"), 0u);
    lists += count(x, "<allowedValueList>");
    // 27 is the length of the two closing tags, 20 + 7. A text shorter than that would make substr
    // throw, since the start position wraps around.
    EXPECT_EQ(x.substr(x.size() - 27), "</serviceStateTable></scpd>");
  }
  // Summed over all five services, so the one list allowed is the one on TransportState checked
  // next.
  EXPECT_EQ(lists, 1u);
  EXPECT_NE(openhome_service_description("Playlist")
                .find("<stateVariable sendEvents=\"yes\"><name>TransportState</name><dataType>string</dataType>"
                      "<allowedValueList><allowedValue>Playing</allowedValue><allowedValue>Paused</allowedValue>"
                      "<allowedValue>Stopped</allowedValue><allowedValue>Buffering</allowedValue>"
                      "</allowedValueList></stateVariable>"),
            std::string::npos);
  // An action without arguments still has to carry an empty argumentList element.
  for (const char* empty : {"Play", "Pause", "Stop", "Next", "Previous", "DeleteAll"})
    EXPECT_NE(openhome_service_description("Playlist").find(std::string("<action><name>") + empty +
                                                            "</name><argumentList></argumentList></action>"),
              std::string::npos)
        << empty;
  // Compared in full, so the order of elements and the absence of white space are fixed too, which
  // the counts above cannot show.
  EXPECT_EQ(openhome_service_description("Time"),
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1"
            "</major><minor>0</minor></specVersion><actionList><action><name>Time</name><argumentList><argument>"
            "<name>TrackCount</name><direction>out</direction><relatedStateVariable>TrackCount"
            "</relatedStateVariable></argument><argument><name>Duration</name><direction>out</direction>"
            "<relatedStateVariable>Duration</relatedStateVariable></argument><argument><name>Seconds</name>"
            "<direction>out</direction><relatedStateVariable>Seconds</relatedStateVariable></argument>"
            "</argumentList></action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\"><name>"
            "TrackCount</name><dataType>ui4</dataType></stateVariable><stateVariable sendEvents=\"yes\"><name>"
            "Duration</name><dataType>ui4</dataType></stateVariable><stateVariable sendEvents=\"yes\"><name>"
            "Seconds</name><dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>");
  // Service names are case-sensitive, and an unknown one gives an empty text instead of a fault.
  EXPECT_EQ(openhome_service_description("info"), "");
  EXPECT_EQ(openhome_service_type("Volume"), "urn:av-openhome-org:service:Volume:1");
}

TEST(OpenHomeDispatch, FaultsAndTime) {
  // Different mistakes must give the same fault: Seconds is a variable of Time but no action,
  // "info" is in the wrong case, and Volume is an action of another service than Product.
  expect_fault("Time", "Seconds", "", 401, "Invalid Action");
  expect_fault("info", "Counters", "", 401, "Invalid Action");
  expect_fault("Volume", "SetRepeat", "", 401, "Invalid Action");
  expect_fault("Product", "Volume", "", 401, "Invalid Action");
  EXPECT_FALSE(is_openhome_service("info"));
  const SoapArguments t = call("Time", "Time");
  EXPECT_EQ(t.size(), 3u);
  // Together with the size of 3, this means that the answer holds these three names and no others.
  EXPECT_EQ(t.count("TrackCount") + t.count("Duration") + t.count("Seconds"), 3u);
}

TEST(OpenHomeVolume, SetVolumeAndMuteRules) {
  // The leading number is read and held within 0 to 100: 250 gives 100, -3 gives 0, "42abc" gives
  // 42 and "  +7" gives 7. Text without a number, or no Value at all, counts as 0.
  const std::pair<const char*, const char*> volumes[] = {
      {"<Value>250</Value>", "100"}, {"<Value>-3</Value>", "0"}, {"<Value>42abc</Value>", "42"},
      {"<Value>abc</Value>", "0"},   {"", "0"},                   {"<Value>  +7</Value>", "7"}};
  for (const auto& [args, want] : volumes) {
    // Starts each case from 50, which no case expects, so a second call that was ignored would
    // show up.
    call("Volume", "SetVolume", "<Value>50</Value>");
    call("Volume", "SetVolume", args);
    EXPECT_EQ(call("Volume", "Volume").at("Value"), want) << args;
  }
  // At either end a further step stays put without a fault or a wrap; the last step from 0 to 1
  // shows that one step is one unit.
  call("Volume", "SetVolume", "<Value>100</Value>");
  call("Volume", "VolumeInc");
  EXPECT_EQ(call("Volume", "Volume").at("Value"), "100");
  call("Volume", "SetVolume", "<Value>0</Value>");
  call("Volume", "VolumeDec");
  EXPECT_EQ(call("Volume", "Volume").at("Value"), "0");
  call("Volume", "VolumeInc");
  EXPECT_EQ(call("Volume", "Volume").at("Value"), "1");
  // The order matters: "on" comes straight after a case that mutes, so it has to clear the mute
  // and not merely leave it alone.
  const std::pair<const char*, const char*> mutes[] = {{"TRUE", "true"}, {"Yes", "true"}, {"1", "true"},
                                                       {"on", "false"},  {"false", "false"}, {"", "false"}};
  for (const auto& [value, want] : mutes) {
    call("Volume", "SetMute", std::string("<Value>") + value + "</Value>");
    EXPECT_EQ(call("Volume", "Mute").at("Value"), want) << value;
  }
  EXPECT_EQ(call("Volume", "Characteristics"),
            (SoapArguments{{"BalanceMax", "0"}, {"FadeMax", "0"}, {"VolumeMax", "100"}, {"VolumeMilliDbPerStep", "500"},
                           {"VolumeSteps", "100"}, {"VolumeUnity", "100"}}));
  // SetBalance is accepted without a fault but has no effect, in line with the BalanceMax of 0
  // above.
  EXPECT_TRUE(call("Volume", "SetBalance", "<Value>5</Value>").empty());
  EXPECT_EQ(call("Volume", "Balance").at("Value"), "0");
}

TEST(OpenHomeProduct, SourcesStandbyAndConstants) {
  // Index 0 is the only source. A missing or non-numeric value reads as 0 and is accepted, while
  // 99999999999, too large for 32 bits, has to be refused like 1 and -1.
  for (const char* ok : {"<Value>0</Value>", "", "<Value>x</Value>"}) EXPECT_TRUE(call("Product", "SetSourceIndex", ok).empty());
  for (const char* bad : {"<Value>1</Value>", "<Value>-1</Value>", "<Value>99999999999</Value>"})
    expect_fault("Product", "SetSourceIndex", bad, 800, "Source index out of range");
  EXPECT_TRUE(call("Product", "SetSourceIndexByName", "<Value>Playlist</Value>").empty());
  // Differs from the accepted name only in its first letter, so the comparison has to be exact.
  expect_fault("Product", "SetSourceIndexByName", "<Value>playlist</Value>", 800, "Source not found");
  EXPECT_EQ(call("Product", "Source", "<Index>0</Index>"),
            (SoapArguments{{"Name", "Playlist"}, {"SystemName", "Playlist"}, {"Type", "Playlist"}, {"Visible", "true"}}));
  expect_fault("Product", "Source", "<Index>2</Index>", 800, "Source index out of range");
  EXPECT_EQ(call("Product", "SourceXml").at("Value"), kOpenHomeSourceXml);
  // Pins the constant itself: the line above compares the answer with that same constant and would
  // still pass if its length changed.
  EXPECT_EQ(std::string(kOpenHomeSourceXml).size(), 107u);
  EXPECT_EQ(call("Product", "Attributes").at("Value"), "Info Time Volume");
  // The chosen DAC is not connected: standby, and the room name says so; SetStandby
  // changes nothing.
  dactest::set_test_dac_connected(false);
  set_openhome_identity("Den", "http://10.0.0.2:8300/renderer/images/Orvel-icon-335.png");
  call("Product", "SetStandby", "<Value>false</Value>");
  EXPECT_EQ(call("Product", "Standby").at("Value"), "true");
  const SoapArguments p = call("Product", "Product");
  EXPECT_EQ(p.at("Room"), "Den [No DAC]");
  EXPECT_EQ(p.at("Name"), "Orvel Dravik Network Renderer");
  EXPECT_EQ(p.at("ImageUri"), "http://10.0.0.2:8300/renderer/images/Orvel-icon-335.png");
  const SoapArguments m = call("Product", "Manufacturer");
  // Collects only the names, in the order the answer yields them, which has to be alphabetical.
  std::vector<std::string> order;
  for (const auto& [name, value] : m) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"ImageUri", "Info", "Name", "Url"}));
  EXPECT_EQ(m.at("Name"), "Orvel Audio");
  // Puts the shared hooks back for later tests. The answer then turns to false with no further
  // action, so standby follows the DAC and is not a stored flag.
  dactest::use_default_dac_hooks();
  EXPECT_EQ(call("Product", "Standby").at("Value"), "false");
}

TEST(OpenHomeState, InfoPlaylistAndHelpers) {
  EXPECT_EQ(openhome_transport_state(1), "Buffering");
  EXPECT_EQ(openhome_transport_state(2), "Playing");
  EXPECT_EQ(openhome_transport_state(3), "Paused");
  // A number without a name of its own, 7 here, reads as Stopped.
  EXPECT_EQ(openhome_transport_state(7), "Stopped");
  {
    // The list is shared, so it is replaced and read with playlist_mutex held, as its helpers are
    // called here.
    std::lock_guard<std::mutex> lock(playlist_mutex);
    playlist_entries.clear();
    EXPECT_EQ(playlist_id_array(), "");
    playlist_entries = {{1, "http://a", ""}, {2, "http://b", ""}};
    // Each id becomes four bytes, high byte first, before base64: ids 1 and 2 give 00 00 00 01 00
    // 00 00 02, eight bytes, hence twelve characters with one "=". A single id gives four bytes
    // and ends in "==".
    EXPECT_EQ(playlist_id_array(), "AAAAAQAAAAI=");
    EXPECT_EQ(playlist_index_of(2), 1);
    EXPECT_EQ(playlist_index_of(9), -1);
    playlist_entries = {{1, "http://a", ""}};
    EXPECT_EQ(playlist_id_array(), "AAAAAQ==");
    // The evented state below expects an empty IdArray, so the list must be empty again by then.
    playlist_entries.clear();
  }
  const EventedVariables pl = openhome_evented_state(Config(), "Playlist");
  EXPECT_EQ(pl.at("Id"), "0");
  EXPECT_EQ(pl.at("IdArray"), "");
  EXPECT_EQ(pl.at("TracksMax"), "1000");
  EXPECT_EQ(pl.size(), 7u);
  const EventedVariables info = openhome_evented_state(Config(), "Info");
  EXPECT_EQ(info.size(), 12u);
  EXPECT_EQ(info.at("Lossless"), "false");  // nothing open
  EXPECT_EQ(info.at("CodecName"), "");
  EXPECT_EQ(info.at("MetatextCount"), "0");
  EXPECT_EQ(call("Info", "Metatext").at("Value"), "");
  // Not every described variable is evented: Product sends 18 of its 22 and Playlist 7 of 16,
  // while Info sends all 12 and Volume all 11.
  EXPECT_EQ(openhome_evented_state(Config(), "Product").size(), 18u);
  EXPECT_EQ(openhome_evented_state(Config(), "Volume").size(), 11u);
  // A service outside OpenHome gives an empty state, not a fault.
  EXPECT_TRUE(openhome_evented_state(Config(), "ConnectionManager").empty());
  EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
}

TEST(OpenHomeRoutes, DescriptionsAndActionsOverHttp) {
  Config config;
  config.openHome = true;
  upnptest::TestServer server(config, renderer_handlers());
  httplib::Client client = server.client();
  const auto d = client.Get("/renderer/Volume.xml");
  // A request that failed to connect holds no response, so this has to stop the test before d is
  // dereferenced.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body, openhome_service_description("Volume"));
  // The header value is quoted and joins service type and action with "#"; it names the same
  // action as the body.
  const auto r = client.Post("/renderer/Volume", httplib::Headers{{"SOAPACTION", "\"" + openhome_service_type("Volume") + "#SetVolume\""}},
                             body("Volume", "SetVolume", "<Value>33</Value>"), "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Read back by a direct call, which shows that the HTTP route changed the same process-wide
  // volume.
  EXPECT_EQ(call("Volume", "Volume").at("Value"), "33");
  const auto t = client.Post("/renderer/Time", httplib::Headers{{"SOAPACTION", "\"" + openhome_service_type("Time") + "#Seconds\""}},
                             body("Time", "Seconds"), "text/xml");
  ASSERT_TRUE(t);
  // Over HTTP the fault arrives as status 500 with its code in the body, where a direct call
  // throws a SoapFault.
  EXPECT_EQ(t->status, 500);
  EXPECT_NE(t->body.find("<errorCode>401</errorCode>"), std::string::npos);
}

}  // namespace
