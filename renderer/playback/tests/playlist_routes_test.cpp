// The Playlist service the way a control point meets it: SOAP over the renderer's HTTP
// routes, with the TrackList escaped once more in the answer and faults as UPnP errors, and
// an OpenHome Playlist subscriber told of the new IdArray by the change-event dispatcher.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/xml.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/tests/playlist_support.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/tests/gena_test_support.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using namespace playlisttest;

// Values are escaped, so an ampersand in an address reaches the service as it was given. Action
// and argument names go in as they are and must be valid XML names. The arguments keep the order
// of the vector.
std::string envelope(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
  std::string x = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                  action + " xmlns:u=\"" + openhome_service_type("Playlist") + "\">";
  for (const auto& [name, value] : args) x += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  return x + "</u:" + action + "></s:Body></s:Envelope>";
}

// The SOAPACTION header is the quoted service type, a # and the action, and names the same service
// as the body's namespace. The result is false when no HTTP answer came, so test it before reading
// status or body.
httplib::Result post(httplib::Client& client, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& args = {}) {
  return client.Post("/renderer/Playlist",
                     httplib::Headers{{"SOAPACTION", "\"" + openhome_service_type("Playlist") + "#" + action + "\""}},
                     envelope(action, args), "text/xml");
}

class PlaylistRoutes : public PlaylistTest {
 protected:
  void SetUp() override {
    PlaylistTest::SetUp();
    // Subscriptions outlive a single test, so they are cleared on both sides of it; otherwise an
    // event could go to a control point that is gone.
    genatest::clear_subscriptions();
    // Connects the event code to the live playlist state; without a provider there would be no
    // OpenHome values to send to a subscriber.
    set_openhome_state_provider(openhome_evented_state);
  }
  void TearDown() override {
    set_openhome_state_provider(nullptr);
    genatest::clear_subscriptions();
    PlaylistTest::TearDown();
  }
};

TEST_F(PlaylistRoutes, InsertReadListAndAFaultOverHttp) {
  Config config;
  config.openHome = true;
  upnptest::TestServer server(config, renderer_handlers());
  httplib::Client client = server.client();
  for (int i = 1; i <= 2; ++i) {
    // AfterId 0 puts the first track at the front, and AfterId 1 puts the second behind it, so the
    // new ids are 1 and 2.
    const auto r = post(client, "Insert", {{"AfterId", std::to_string(i - 1)}, {"Uri", track_uri(i) + "?a=1&b=2"}, {"Metadata", track_didl(i)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<NewId>" + std::to_string(i) + "</NewId>"), std::string::npos) << r->body;
  }
  const auto list = post(client, "ReadList", {{"IdList", "2 1"}});
  ASSERT_TRUE(list);
  // Here each address and its metadata are escaped once, as parts of the inner XML. The check
  // below escapes the whole list again, as the value of a SOAP argument, so an ampersand in an
  // address ends up as &amp;amp; on the wire.
  const std::string tracks = "<TrackList><Entry><Id>2</Id><Uri>" + xml_escape(track_uri(2) + "?a=1&b=2") +
                             "</Uri><Metadata>" + xml_escape(track_didl(2)) + "</Metadata></Entry><Entry><Id>1</Id><Uri>" +
                             xml_escape(track_uri(1) + "?a=1&b=2") + "</Uri><Metadata>" + xml_escape(track_didl(1)) +
                             "</Metadata></Entry></TrackList>";
  EXPECT_NE(list->body.find("<TrackList>" + xml_escape(tracks) + "</TrackList>"), std::string::npos) << list->body;
  const auto ids = post(client, "IdArray");
  ASSERT_TRUE(ids);
  // Each id is four bytes, highest first: 00 00 00 01 00 00 00 02 in base64.
  EXPECT_NE(ids->body.find("<Array>AAAAAQAAAAI=</Array>"), std::string::npos) << ids->body;
  const auto missing = post(client, "Read", {{"Id", "9"}});
  ASSERT_TRUE(missing);
  // A SOAP fault travels with HTTP status 500; the UPnP code in the body tells what went wrong.
  EXPECT_EQ(missing->status, 500);
  EXPECT_NE(missing->body.find("<errorCode>800</errorCode>"), std::string::npos);
  EXPECT_NE(missing->body.find("<errorDescription>Id not found</errorDescription>"), std::string::npos);
}

TEST_F(PlaylistRoutes, ASubscriberHearsTheNewIdArray) {
  Config config;
  config.openHome = true;
  genatest::FakeControlPoint cp;
  const GenaResponse sub = handle_subscribe(config, "Playlist", {{"callback", "<" + cp.url("/pl") + ">"}}, "127.0.0.1");
  ASSERT_EQ(sub.status, 200);
  // Subscribing alone sends a first event with the current state, here an empty list. Waiting for
  // it keeps it apart from the event for the changes below.
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  EXPECT_NE(cp.received()[0].body.find("<IdArray></IdArray>"), std::string::npos) << cp.received()[0].body;

  upnptest::TestServer server(config, renderer_handlers());
  httplib::Client client = server.client();
  ASSERT_TRUE(post(client, "Insert", {{"AfterId", "0"}, {"Uri", track_uri(1)}}));
  ASSERT_TRUE(post(client, "SetRepeat", {{"Value", "1"}}));
  // Insert and SetRepeat both raise the same bit, so the two changes arrive as one.
  const uint32_t bits = playerevents::wait_for_bits();  // once the answers' holds are gone
  EXPECT_EQ(bits, playerevents::kOpenHomeChanged);
  // The test does the dispatcher's step itself, with the bits it has just taken; one event then
  // carries both the new IdArray and Repeat.
  playerevents::handle_bits(config, bits);
  ASSERT_EQ(cp.wait_for(2).size(), 2u);
  const std::string body = cp.received()[1].body;
  EXPECT_NE(body.find("<IdArray>AAAAAQ==</IdArray>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Repeat>true</Repeat>"), std::string::npos) << body;
}

}  // namespace
