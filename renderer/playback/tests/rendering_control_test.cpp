// RenderingControl: the action table with its argument rules, the change bit, the evented
// state, and the actions through the renderer's SOAP routes. No engine runs here: the
// engine client reports the volume and mute it remembers, as it does while the engine is down.
#include "renderer/playback/rendering_control.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "common/soap_fault.h"
#include "common/config/config.h"
#include "renderer/host/engine_client.h"
#include "renderer/upnp/http_server.h"
#include "renderer/playback/player_events.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

// Splices args in as raw XML, so callers pass finished elements. InstanceID and Channel are in the
// body whatever the action, so the cases here vary only the remaining arguments.
std::string body_with(const std::string& action, const std::string& args) {
  return "<s:Envelope><s:Body><u:" + action +
         " xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID>"
         "<Channel>Master</Channel>" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// Calls the handler directly, without HTTP, so a refused action reaches the test as a thrown
// SoapFault instead of a 500 response.
SoapArguments call(const std::string& action, const std::string& args = "") {
  return handle_rendering_control_action(Config(), action, body_with(action, args));
}

// Reads back through the Get action, as a control point would; at() throws if the response lacks
// the argument.
std::string current_volume() { return call("GetVolume").at("CurrentVolume"); }
std::string current_mute() { return call("GetMute").at("CurrentMute"); }

TEST(RenderingControl, SetVolumeReadsLeadingDecimal) {
  // Blanks and a plus sign before the digits are skipped and reading stops at the first other
  // character, so "7abc" gives 7 and text without digits gives 0. The result is held to 0..100:
  // 150 becomes 100, -5 becomes 0, and a number too large for 32 bits still ends at 100.
  const struct {
    const char* desired;
    const char* reported;
  } cases[] = {{"35", "35"},   {"  +42", "42"}, {"7abc", "7"}, {"abc", "0"}, {"", "0"},
               {"150", "100"}, {"-5", "0"},     {"100", "100"}, {"99999999999", "100"}};
  for (const auto& c : cases) {
    // Start from 50, a value no row expects, so that a SetVolume that changed nothing would fail
    // the row.
    call("SetVolume", "<DesiredVolume>50</DesiredVolume>");
    EXPECT_TRUE(call("SetVolume", std::string("<DesiredVolume>") + c.desired +
                                      "</DesiredVolume>")
                    .empty());
    EXPECT_EQ(current_volume(), c.reported) << c.desired;
  }
}

TEST(RenderingControl, SetVolumeWithoutDesiredVolumeIs402) {
  call("SetVolume", "<DesiredVolume>12</DesiredVolume>");
  try {
    // The element is absent here, which is a fault; present but empty it counts as 0, as the table
    // above shows.
    call("SetVolume", "<DesiredMute>1</DesiredMute>");
    FAIL() << "no fault";
  } catch (const SoapFault& fault) {
    EXPECT_EQ(fault.code, 402);
    EXPECT_EQ(fault.message, "Missing DesiredVolume");
  }
  // The refused call must leave the earlier volume in place.
  EXPECT_EQ(current_volume(), "12");
}

TEST(RenderingControl, SetMuteTruthTable) {
  // Only the listed spellings of 1, true and yes mute; other capitalisations do not, and a leading
  // blank is not skipped as it is for the volume.
  const struct {
    const char* args;
    const char* reported;
  } cases[] = {
      {"<DesiredMute>1</DesiredMute>", "1"},     {"<DesiredMute>true</DesiredMute>", "1"},
      {"<DesiredMute>True</DesiredMute>", "1"},  {"<DesiredMute>TRUE</DesiredMute>", "1"},
      {"<DesiredMute>yes</DesiredMute>", "1"},   {"<DesiredMute>Yes</DesiredMute>", "1"},
      {"<DesiredMute>YES</DesiredMute>", "1"},   {"<DesiredMute>on</DesiredMute>", "0"},
      {"<DesiredMute>yEs</DesiredMute>", "0"},   {"<DesiredMute>tRUE</DesiredMute>", "0"},
      {"<DesiredMute> 1</DesiredMute>", "0"},    {"<DesiredMute>0</DesiredMute>", "0"},
      {"", "0"},  // missing unmutes
  };
  for (const auto& c : cases) {
    // Mute first, so that a reported 0 proves the second call unmuted.
    call("SetMute", "<DesiredMute>1</DesiredMute>");
    call("SetMute", c.args);
    EXPECT_EQ(current_mute(), c.reported) << c.args;
  }
}

TEST(RenderingControl, PresetsAndUnknownActions) {
  EXPECT_EQ(call("ListPresets"),
            (SoapArguments{{"CurrentPresetNameList", "FactoryDefaults"}}));
  call("SetVolume", "<DesiredVolume>23</DesiredVolume>");
  // Night is not in the list returned above, yet the call succeeds with an empty response.
  EXPECT_TRUE(call("SelectPreset", "<PresetName>Night</PresetName>").empty());
  EXPECT_EQ(current_volume(), "23");  // a preset changes nothing
  // Action names match exactly: a different case, a trailing blank or an empty name is an unknown
  // action.
  for (const char* action : {"GetVolumeDB", "setvolume", "", "SetVolume "}) {
    try {
      call(action);
      ADD_FAILURE() << "no fault for " << action;
    } catch (const SoapFault& fault) {
      EXPECT_EQ(fault.code, 401) << action;
      EXPECT_EQ(fault.message, "Invalid Action");
    }
  }
}

TEST(RenderingControl, ChangesRaiseControlChanged) {
  // Drain what earlier cases in this process left, or the zero expected after the two reads could
  // fail.
  playerevents::try_take_bits();
  call("GetVolume");
  call("GetMute");
  EXPECT_EQ(playerevents::try_take_bits(), 0u);
  call("SetVolume", "<DesiredVolume>30</DesiredVolume>");
  // Taking the bits also clears them, so the check after SetMute sees that call alone.
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kControlChanged);
  call("SetMute", "<DesiredMute>0</DesiredMute>");
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kControlChanged);
}

TEST(RenderingControl, EventedStateFollowsTheEngineStatus) {
  // Set through the engine client, not the actions: the evented state must reflect its status
  // whoever changed it.
  engine_set_volume(61);
  engine_set_mute(1);
  EXPECT_EQ(rendering_control_evented_state(Config()),
            (EventedVariables{{"Mute", "1"}, {"Volume", "61"}}));
  engine_set_mute(0);
  EXPECT_EQ(rendering_control_evented_state(Config()).at("Mute"), "0");
}

TEST(RenderingControl, OverSoap) {
  upnptest::TestServer server(Config(), renderer_handlers());
  auto client = server.client();
  auto post = [&](const std::string& action, const std::string& args) {
    // The action is named twice, in the quoted SOAPACTION header and as the body's element, and
    // both come from the same argument.
    return client.Post(
        "/renderer/RenderingControl",
        {{"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#" + action + "\""}},
        body_with(action, args), "text/xml");
  };
  auto res = post("SetVolume", "<DesiredVolume>35</DesiredVolume>");
  // The result is empty when no response arrived, so this must stop the test before res is
  // dereferenced.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<u:SetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:"
                           "RenderingControl:1\"></u:SetVolumeResponse>"),
            std::string::npos)
      << res->body;
  res = post("GetVolume", "");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<CurrentVolume>35</CurrentVolume>"), std::string::npos) << res->body;
  // Over HTTP the handler's fault becomes status 500, with its code and message in the body.
  res = post("SetVolume", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("<errorCode>402</errorCode><errorDescription>Missing DesiredVolume"),
            std::string::npos)
      << res->body;
  // The successful SetVolume raised a change bit that outlives this test; take it so that later
  // cases do not see it.
  playerevents::try_take_bits();
}

}  // namespace
