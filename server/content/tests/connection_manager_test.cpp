// ConnectionManager answers and the media-type tables.
#include "server/content/connection_manager.h"

#include <gtest/gtest.h>

#include "server/content/media_types.h"
#include "server/content/tests/content_test_support.h"
#include "server/library/library.h"
#include "server/library/scan.h"

namespace {

// Checks the ConnectionManager SOAP actions by calling the action function directly and by posting
// to a running server, and pins the tables that turn an audio format number into a MIME type, DLNA
// features and protocolInfo. The direct tests go through call, which supplies a fixed server
// address and peer, and through fault_code, which reduces a thrown SoapFault to its number. Many
// expected strings are built with the table functions themselves, so the literal rows of the
// format table are what anchors the others.
const std::string kBase = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

SoapAnswer call(const std::string& action, const SoapArguments& in = {}) {
  return connection_manager_action(action, in, {"http://10.0.0.5:9400", "10.0.0.9"});
}

// Gives 0 when the action answers normally, so a test that expects 706 or 401 also fails if
// nothing was thrown.
int fault_code(const std::string& action, const SoapArguments& in) {
  try {
    call(action, in);
  } catch (const SoapFault& f) {
    return f.code;
  }
  return 0;
}

TEST(ConnectionManager, ProtocolInfoAndConnectionIds) {
  EXPECT_EQ(call("GetProtocolInfo"), (SoapAnswer{{"Source", source_protocol_info()}, {"Sink", ""}}));
  EXPECT_EQ(call("GetCurrentConnectionIDs"), (SoapAnswer{{"ConnectionIDs", "0"}}));
}

TEST(ConnectionManager, CurrentConnectionInfoOfConnectionZeroOnly) {
  const SoapAnswer fixed = {{"RcsID", "-1"},          {"AVTransportID", "-1"},
                            {"ProtocolInfo", ""},     {"PeerConnectionManager", ""},
                            {"PeerConnectionID", "-1"}, {"Direction", "Output"},
                            {"Status", "OK"}};
  EXPECT_EQ(call("GetCurrentConnectionInfo", {{"ConnectionID", "0"}}), fixed);
  // Leaving the argument out counts as connection 0, whereas an empty value is refused below.
  EXPECT_EQ(call("GetCurrentConnectionInfo"), fixed);
  // The ID has to match as text: 00, a leading space and -0 would all parse to zero, yet each is a
  // fault.
  for (const char* id : {"1", "00", " 0", "", "-0"}) {
    EXPECT_EQ(fault_code("GetCurrentConnectionInfo", {{"ConnectionID", id}}), 706) << "[" << id << "]";
  }
  // Only the message is looked at here; the loop above already requires ID 1 to raise 706.
  try {
    call("GetCurrentConnectionInfo", {{"ConnectionID", "1"}});
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.message, "Invalid connection reference");
  }
}

TEST(ConnectionManager, UnknownActionsAre401) {
  // Names must match whole and in case, so a trailing space is enough to make an action unknown.
  for (const char* action : {"", "getprotocolinfo", "PrepareForConnection", "GetProtocolInfo "}) {
    EXPECT_EQ(fault_code(action, {}), 401) << action;
  }
}

TEST(MediaTypes, FormatTable) {
  // Formats 0 and 8 lie just outside the range 1 to 7 and show the fallback type.
  const struct {
    uint32_t format;
    const char* mime;
  } rows[] = {{1, "audio/wav"},  {2, "audio/x-flac"}, {3, "audio/x-aiff"}, {4, "audio/x-dsf"},
              {5, "audio/x-dff"}, {6, "audio/mpeg"},  {7, "audio/mp4"},    {0, "application/octet-stream"},
              {8, "application/octet-stream"}};
  for (const auto& r : rows) {
    EXPECT_STREQ(audio_mime_type(r.format), r.mime) << r.format;
    // The parentheses are needed because + binds tighter than the conditional; without them format
    // 6 would expect the MP3 prefix without kBase.
    EXPECT_EQ(dlna_content_features(r.format), (r.format == 6 ? "DLNA.ORG_PN=MP3;" : "") + kBase);
    EXPECT_EQ(protocol_info_of_format(r.format),
              std::string("http-get:*:") + r.mime + ":" + dlna_content_features(r.format));
  }
  EXPECT_EQ(protocol_info_of_format(2), "http-get:*:audio/x-flac:" + kBase);
}

TEST(MediaTypes, SourceProtocolInfoListsSevenEntriesFlacFirst) {
  const std::string source = source_protocol_info();
  EXPECT_EQ(source.rfind(protocol_info_of_format(2) + ",", 0), 0u);
  // Six commas mean seven entries only as long as no entry contains a comma itself.
  EXPECT_EQ(std::count(source.begin(), source.end(), ','), 6);
  EXPECT_EQ(source.find(' '), std::string::npos);
  const size_t mp3 = source.find("DLNA.ORG_PN=MP3;");
  EXPECT_NE(mp3, std::string::npos);
  EXPECT_EQ(source.find("DLNA.ORG_PN", mp3 + 1), std::string::npos);
  EXPECT_EQ(source, protocol_info_of_format(2) + "," + protocol_info_of_format(1) + "," +
                        protocol_info_of_format(3) + "," + protocol_info_of_format(4) + "," +
                        protocol_info_of_format(5) + "," + protocol_info_of_format(6) + "," +
                        protocol_info_of_format(7));
}

TEST(MediaTypes, ExtensionsMatchExactly) {
  EXPECT_EQ(library::audio_format_of_extension("aifc"), 3u);
  EXPECT_EQ(library::audio_format_of_extension("m4a"), 7u);
  // The lookup wants lower case and no dot, and 0 stands for no audio format. Note that mp4 is
  // refused although m4a gives format 7.
  for (const char* ext : {"mp4", "FLAC", "", ".flac", "aac", "ogg", "wv", "dsd"}) {
    EXPECT_EQ(library::audio_format_of_extension(ext), 0u) << ext;
  }
  for (const char* ext : {"gif", "bmp", "JPG"}) EXPECT_EQ(library::image_mime_of_extension(ext), "") << ext;
}

TEST(ConnectionManager, OverSoap) {
  contenttest::MediaTestServer server;
  auto client = server.client();
  auto info = contenttest::post_action(client, "ConnectionManager", "GetProtocolInfo", "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // An empty Sink is still written as an element, directly after Source.
  EXPECT_NE(info->body.find("<Source>" + source_protocol_info() + "</Source><Sink></Sink>"),
            std::string::npos) << info->body;
  auto bad = contenttest::post_action(client, "ConnectionManager", "GetCurrentConnectionInfo",
                                      "<ConnectionID>1</ConnectionID>");
  ASSERT_TRUE(bad);
  // A SOAP fault travels as HTTP 500, with the UPnP error code in the body.
  EXPECT_EQ(bad->status, 500);
  EXPECT_NE(bad->body.find("<errorCode>706</errorCode><errorDescription>Invalid connection reference<"),
            std::string::npos);
  auto unknown = contenttest::post_action(client, "ConnectionManager", "Prepare", "");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->body.find("<errorCode>401</errorCode><errorDescription>Invalid Action<"),
            std::string::npos);
}

}  // namespace
