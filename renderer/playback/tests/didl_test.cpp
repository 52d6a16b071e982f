// DIDL-Lite in and out: the fields read from a control point's item, the res element
// chosen, MIME types and protocolInfo, time texts, the renderer's own document, and
// metadata that is malformed, oversized or hostile.
#include "renderer/playback/didl.h"

#include <gtest/gtest.h>

#include <functional>

#include "renderer/playback/tests/fake_engine_client.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using playbacktest::DidlItem;
using playbacktest::LogCapture;
using playbacktest::make_didl;
using playbacktest::Res;

// The last path segment matters: it is the title the tests expect whenever the metadata supplies
// none.
const std::string kUri = "http://10.0.0.5:9400/media/00000000000000a1.flac";
const std::string kFlacInfo = "http-get:*:audio/flac:*";

// The baseline item that the cases vary. Its cover address holds an ampersand, so each parse also
// has to resolve an entity, and its duration has a fraction, which is dropped: 5 * 60 + 37 = 337
// seconds.
DidlItem full_item() {
  DidlItem d;
  d.title = "Blue in Green";
  d.artist = "Bill Evans";
  d.album = "Kind of Blue";
  d.art = "http://10.0.0.5:9400/cover/a1.jpg?size=500&fmt=jpg";
  d.res = {{kUri, kFlacInfo, "0:05:37.120"}};
  return d;
}

// Applies the change to a fresh copy of the full item, so a case states only what differs and
// cannot affect another.
DidlItem with(std::function<void(DidlItem&)> change) {
  DidlItem d = full_item();
  change(d);
  return d;
}

// Durations are cut to whole seconds, not rounded: 0:04:07.999 gives 4 * 60 + 7 = 247. For 1:xx:30
// the result is 3600, not 3630, so the seconds after the unreadable minutes do not count either. A
// zero duration and a missing one both give 0 seconds; only hasDuration tells them apart.
TEST(ParseDidl, Fields) {
  const struct {
    const char* name;
    std::string metadata;
    std::string title, artist, album, art, mime;
    bool has_duration;
    double seconds;
  } cases[] = {
      {"a full item", make_didl(full_item()), "Blue in Green", "Bill Evans", "Kind of Blue",
       "http://10.0.0.5:9400/cover/a1.jpg?size=500&fmt=jpg", "audio/flac", true, 337},
      {"creator stands in for a missing artist",
       make_didl(with([](DidlItem& d) { d.artist = ""; d.creator = "Miles Davis"; })),
       "Blue in Green", "Miles Davis", "Kind of Blue", full_item().art, "audio/flac", true, 337},
      {"artist wins over creator",
       make_didl(with([](DidlItem& d) { d.creator = "Miles Davis"; })), "Blue in Green",
       "Bill Evans", "Kind of Blue", full_item().art, "audio/flac", true, 337},
      {"duration of four minutes, seven seconds and a fraction",
       make_didl(with([](DidlItem& d) { d.res[0].duration = "0:04:07.999"; })), "Blue in Green",
       "Bill Evans", "Kind of Blue", full_item().art, "audio/flac", true, 247},
      {"a duration of zero still counts as given",
       make_didl(with([](DidlItem& d) { d.res[0].duration = "0:00:00"; })), "Blue in Green",
       "Bill Evans", "Kind of Blue", full_item().art, "audio/flac", true, 0},
      {"unreadable duration parts count as 0",
       make_didl(with([](DidlItem& d) { d.res[0].duration = "1:xx:30"; })), "Blue in Green",
       "Bill Evans", "Kind of Blue", full_item().art, "audio/flac", true, 3600},
      {"no duration attribute",
       make_didl(with([](DidlItem& d) { d.res[0].duration = ""; })), "Blue in Green",
       "Bill Evans", "Kind of Blue", full_item().art, "audio/flac", false, 0},
      {"a star as MIME type gives none",
       make_didl(with([](DidlItem& d) { d.res[0].protocol_info = "http-get:*:*:*"; })),
       "Blue in Green", "Bill Evans", "Kind of Blue", full_item().art, "", true, 337},
      {"no res element",
       make_didl(with([](DidlItem& d) { d.res.clear(); })), "Blue in Green", "Bill Evans",
       "Kind of Blue", full_item().art, "", false, 0},
      {"entities in the texts are resolved",
       make_didl(with([](DidlItem& d) { d.title = "Tom & Jerry <live>"; d.artist = "\"Q\""; })),
       "Tom & Jerry <live>", "\"Q\"", "Kind of Blue", full_item().art, "audio/flac", true, 337},
  };
  for (const auto& c : cases) {
    // The address passed in equals the one in the item's res element, so that element is the one
    // chosen; cases without a res still get the address back in uri.
    const TrackMetadata m = parse_didl(c.metadata, kUri);
    EXPECT_EQ(m.uri, kUri) << c.name;
    EXPECT_EQ(m.title, c.title) << c.name;
    EXPECT_EQ(m.artist, c.artist) << c.name;
    EXPECT_EQ(m.album, c.album) << c.name;
    EXPECT_EQ(m.albumArtURI, c.art) << c.name;
    EXPECT_EQ(m.mimeType, c.mime) << c.name;
    EXPECT_EQ(m.hasDuration, c.has_duration) << c.name;
    // Exact comparison of doubles works here because the expected values are whole seconds.
    EXPECT_EQ(m.durationSeconds, c.seconds) << c.name;
  }
}

TEST(ParseDidl, TitleFromTheAddressWhenTheMetadataHasNone) {
  // Has to exist before the parse, or the log line checked below would not be captured.
  LogCapture log;
  // The slash inside the query is deliberate: the query must be cut off before the last slash is
  // looked for, otherwise the title would be "x".
  const std::string uri = "http://10.0.0.5:9400/media/00000000000000a1.flac?session=9/x";
  const TrackMetadata m = parse_didl("", uri);
  EXPECT_EQ(m.title, "00000000000000a1.flac");
  EXPECT_EQ(m.artist, "");
  EXPECT_FALSE(m.hasDuration);
  EXPECT_EQ(m.mimeType, "");
  EXPECT_TRUE(log.contains("[INFO] [didl] no/minimal metadata for " + uri +
                           " -- using filename-derived title (expected with compact metadata)"));
  // With no MIME type from the metadata, the writer falls back on the .flac extension. The derived
  // title is also what makes it produce a document at all, since an untitled item gives an empty
  // string.
  const std::string own = didl_lite_xml(m);
  EXPECT_NE(own.find("protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;"), std::string::npos);
  EXPECT_EQ(own.find("DLNA.ORG_PN"), std::string::npos);
  EXPECT_EQ(own.find("duration="), std::string::npos);

  // If nothing follows the last slash of the path, the whole address becomes the title, query
  // included; an address without a slash is used as it stands.
  const struct {
    std::string uri, title;
  } names[] = {
      {"http://h/music/Track%2001.mp3", "Track%2001.mp3"},  // not decoded
      {"http://h/dir/", "http://h/dir/"},                   // nothing after the last slash
      {"http://h/dir/?x=1", "http://h/dir/?x=1"},
      {"track.wav", "track.wav"},
  };
  for (const auto& n : names) EXPECT_EQ(parse_didl("", n.uri).title, n.title) << n.uri;
  // An item whose title is empty is treated the same way.
  EXPECT_EQ(parse_didl(make_didl(with([](DidlItem& d) { d.title = ""; })), kUri).title,
            "00000000000000a1.flac");
}

// Duration and MIME type must come from the same res element. The matching one is listed second,
// so simply taking the first would give 60 seconds and audio/mpeg instead of 120 and audio/flac.
TEST(FindResAttributes, ChoosesTheElementOfTheAddressElseTheFirst) {
  const std::string other = "http://h/other.mp3";
  const std::string two = make_didl(with([&](DidlItem& d) {
    d.res = {{other, "http-get:*:audio/mpeg:*", "0:01:00"}, {kUri, kFlacInfo, "0:02:00"}};
  }));
  const TrackMetadata second = parse_didl(two, kUri);
  EXPECT_EQ(second.durationSeconds, 120);
  EXPECT_EQ(second.mimeType, "audio/flac");
  // An address that is not listed is no error: the first element is used in its place.
  const TrackMetadata first = parse_didl(two, "http://h/not-listed.flac");
  EXPECT_EQ(first.durationSeconds, 60);
  EXPECT_EQ(first.mimeType, "audio/mpeg");

  // The result is the raw text between the name and the closing bracket, so it keeps the leading
  // space or line break, and the slash of an empty element. Having no usable res gives nullopt,
  // which differs from an empty attribute text. An element without its end tag is not even used as
  // the fallback, although its start tag is complete.
  const struct {
    const char* name;
    std::string metadata;
    std::optional<std::string> attributes;
  } cases[] = {
      {"none", "<item><resource>x</resource></item>", std::nullopt},
      {"names beginning with res are skipped",
       "<resx a=\"1\">" + kUri + "</resx><res b=\"2\">y</res>", std::string(" b=\"2\"")},
      {"empty element", "<res a=\"1\"/><res b=\"2\">" + kUri + "</res>", std::string(" b=\"2\"")},
      {"empty element alone", "<res a=\"1\"/>", std::string(" a=\"1\"/")},
      {"no content matches: the first", "<res a=\"1\">x</res><res b=\"2\">y</res>",
       std::string(" a=\"1\"")},
      {"unterminated start tag ends the scan", "<res a=\"1\"", std::nullopt},
      {"missing end tag ends the scan", "<res a=\"1\">" + kUri, std::nullopt},
      {"line break after the name", "<res\nprotocolInfo=\"p\">" + kUri + "</res>",
       std::string("\nprotocolInfo=\"p\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_res_attributes(c.metadata, kUri), c.attributes) << c.name;
  }
  // Content is compared after its entities are resolved: the escaped ampersand in the second
  // element equals the plain one in the address. Comparing raw text would fall back to the first
  // element.
  EXPECT_EQ(find_res_attributes("<res a=\"1\">x</res><res b=\"2\">http://h/a?x=1&amp;y=2</res>",
                                "http://h/a?x=1&y=2"),
            std::string(" b=\"2\""));
}

// The field runs from the second colon to the third, or to the end of the text when there is no
// third. Only a lone star counts as no type, so "**" comes back unchanged, and too few fields give
// an empty string.
TEST(MimeFromProtocolInfo, ThirdField) {
  const struct {
    const char* info;
    const char* mime;
  } cases[] = {
      {"http-get:*:audio/flac:DLNA.ORG_PN=X", "audio/flac"},
      {"http-get:*:audio/mpeg:*", "audio/mpeg"},
      {"http-get:*:audio/wav", "audio/wav"},
      {"http-get:*:*:*", ""},
      {"http-get:*:", ""},
      {"http-get:*", ""},
      {"", ""},
      {"a:b:**:c", "**"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_from_protocol_info(c.info), c.mime) << c.info;
}

TEST(ProtocolInfoFor, MimeTypeByExtensionAndTheDlnaField) {
  // Ends each expected value; for MP3 the profile goes in front of it, inside the same fourth
  // field.
  const std::string flags = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  const struct {
    const char* uri;
    const char* mime;
    std::string expected;
  } cases[] = {
      {"http://h/a.flac", "", "http-get:*:audio/flac:" + flags},
      {"http://h/a.FLAC?x=1.mp3", "", "http-get:*:audio/flac:" + flags},
      {"http://h/a.mp3", "", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;" + flags},
      {"http://h/a.wav", "", "http-get:*:audio/wav:" + flags},
      {"http://h/a.aif", "", "http-get:*:audio/x-aiff:" + flags},
      {"http://h/a.aiff", "", "http-get:*:audio/x-aiff:" + flags},
      {"http://h/a.m4a", "", "http-get:*:audio/mp4:" + flags},
      {"http://h/a.aac", "", "http-get:*:audio/aac:" + flags},
      {"http://h/a.ogg", "", "http-get:*:audio/ogg:" + flags},
      {"http://h/a.dsf", "", "http-get:*:audio/x-dsd:" + flags},
      {"http://h/a.dff", "", "http-get:*:audio/x-dsd:" + flags},
      {"http://h/a.opus", "", "http-get:*:audio/*:" + flags},
      {"http://h.example/stream", "", "http-get:*:audio/*:" + flags},  // the host's dot
      {"http://h/stream", "", "http-get:*:audio/*:" + flags},
      {"http://h/a.flac", "audio/x-flac", "http-get:*:audio/x-flac:" + flags},
      {"http://h/a.flac", "audio/mpeg", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;" + flags},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol_info_for(c.uri, c.mime), c.expected) << c.uri;
  // from the metadata: a res with audio/mpeg gives the MP3 profile
  const TrackMetadata m = parse_didl(
      make_didl(with([](DidlItem& d) { d.res[0].protocol_info = "http-get:*:audio/mpeg:*"; })),
      kUri);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(protocol_info_for(m.uri, m.mimeType).rfind("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;", 0),
            0u);
}

// Rounds to the nearest second before splitting, so 59.5 becomes 60 and carries into the minutes
// as 0:01:00. Likewise 3725.4 becomes 3725 = 3600 + 2 * 60 + 5. Negative values and NaN give zero,
// and hours are neither padded nor wrapped at 24. The bounded result for 1e300 equals 10^15
// seconds.
TEST(FormatHms, Table) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},       {0.49, "0:00:00"},    {0.5, "0:00:01"},    {59.5, "0:01:00"},
      {3725.4, "1:02:05"},  {-3, "0:00:00"},      {-0.4, "0:00:00"},   {360000, "100:00:00"},
      {1e300, "277777777777:46:40"},  // bounded, not undefined
      {std::nan(""), "0:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hms(c.seconds), c.text) << c.seconds;
}

TEST(DidlLiteXml, TheRenderersOwnDocument) {
  EXPECT_EQ(didl_lite_xml(std::nullopt), "");
  // An address alone is not enough: without a title the result is empty, the same as for no track.
  TrackMetadata untitled;
  untitled.uri = kUri;
  EXPECT_EQ(didl_lite_xml(untitled), "");

  // Both addresses hold an ampersand, so the expected text shows escaping in the cover element and
  // in the res content. The single artist is written twice, as upnp:artist and dc:creator.
  TrackMetadata m;
  m.title = "Tom & Jerry";
  m.artist = "Bill Evans";
  m.album = "Kind of Blue";
  m.albumArtURI = "http://h/c.jpg?a=1&b=2";
  m.uri = "http://h/t.flac?a=1&b=2";
  m.mimeType = "audio/flac";
  m.hasDuration = true;
  m.durationSeconds = 337;
  EXPECT_EQ(didl_lite_xml(m),
            "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
            "<item id=\"1\" parentID=\"0\" restricted=\"1\">"
            "<dc:title>Tom &amp; Jerry</dc:title>"
            "<upnp:artist>Bill Evans</upnp:artist><dc:creator>Bill Evans</dc:creator>"
            "<upnp:album>Kind of Blue</upnp:album>"
            "<upnp:albumArtURI>http://h/c.jpg?a=1&amp;b=2</upnp:albumArtURI>"
            "<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\" duration=\"0:05:37\">"
            "http://h/t.flac?a=1&amp;b=2</res>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>");

  // Empty artist, album and cover leave out their elements instead of writing empty ones.
  TrackMetadata bare;
  bare.title = "x";
  bare.hasDuration = true;  // no address: no res element at all
  EXPECT_EQ(didl_lite_xml(bare),
            "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
            "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>x</dc:title>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>");
  // Once there is an address, hasDuration alone decides about the attribute: a duration of 0 is
  // still written.
  bare.uri = "http://h/t.wav";
  bare.durationSeconds = 0;
  EXPECT_NE(didl_lite_xml(bare).find(" duration=\"0:00:00\">http://h/t.wav</res>"),
            std::string::npos);
}

// The round trip is exact because the first parse has already dropped the fraction: 337 is written
// as 0:05:37 and read back as 337. The MIME type survives because the reader takes just the third
// field and ignores the DLNA field the writer adds.
TEST(DidlLiteXml, ReadsBackWhatItWrites) {
  const TrackMetadata in = parse_didl(make_didl(full_item()), kUri);
  const TrackMetadata back = parse_didl(didl_lite_xml(in), kUri);
  EXPECT_EQ(back.title, in.title);
  EXPECT_EQ(back.artist, in.artist);
  EXPECT_EQ(back.album, in.album);
  EXPECT_EQ(back.albumArtURI, in.albumArtURI);
  EXPECT_EQ(back.mimeType, in.mimeType);
  EXPECT_EQ(back.hasDuration, in.hasDuration);
  EXPECT_EQ(back.durationSeconds, in.durationSeconds);
}

// Metadata a control point should never send: each must parse, and what goes back out
// must be well-formed XML carrying the texts escaped.
TEST(ParseDidl, HostileMetadataIsReadSafelyAndWrittenBackEscaped) {
  // Fifty thousand start tags but one end tag, which closes the innermost element. Each level adds
  // an entity, so resolving the whole remaining content for every element would take quadratic
  // time.
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "<res>&amp;";
  nested += "<res id=\"in\">" + kUri + "</res>";
  std::string open_tags(200000, '<');
  std::string many_res;
  // These have neither content nor an end tag, so a scan that looked ahead for one at each element
  // would reread the rest every time.
  for (int i = 0; i < 20000; ++i) many_res += "<res a=\"" + std::to_string(i) + "\"/>";
  // The literal "a\x01" is split from "b" because b is a hex digit and would otherwise join the
  // escape. The NUL is added as a separate string because a C string would end there. The markup
  // case must stay first, as the last check refers to it by index.
  const struct {
    const char* name;
    std::string metadata;
  } cases[] = {
      {"markup in the title", make_didl(with([](DidlItem& d) {
         d.title = "</dc:title><script>x</script>]]><!--";
       }))},
      {"control characters and a stray NUL",
       "<dc:title>a\x01" "b" + std::string(1, '\0') + "c&#0;&#x1;&#xFFFE;</dc:title>"},
      {"invalid UTF-8", "<dc:title>\xC3\x28\xFF\xFE ok</dc:title><upnp:artist>\xED\xA0\x80</upnp:artist>"},
      {"quotes in the duration", "<dc:title>t</dc:title><res duration=\"1\"<>&:2\">" + kUri + "</res>"},
      {"unterminated everything", "<DIDL-Lite><item><dc:title>half"},
      {"tags without names", "<><></></><dc:title></dc:title>< res >"},
      {"res elements nested fifty thousand deep", nested},
      {"a long run of open brackets", open_tags},
      {"twenty thousand empty res elements", many_res},
      {"absurd numbers", make_didl(with([](DidlItem& d) {
         d.res[0].duration = "99999999999999999999:99999999999:-99999999999";
       }))},
  };
  for (const auto& c : cases) {
    const TrackMetadata m = parse_didl(c.metadata, kUri);
    // Cases with no usable title get the file name from the address. This also keeps the next
    // check meaningful, since an untitled item would yield an empty string instead of a document.
    EXPECT_FALSE(m.title.empty()) << c.name;
    const std::string own = didl_lite_xml(m);
    // An outside parser judges the output, so characters that XML forbids, such as the NUL, must
    // not reach it even as references.
    EXPECT_TRUE(upnptest::xmllint_accepts(own, "didl-hostile")) << c.name << "\n" << own;
  }
  EXPECT_EQ(find_res_attributes(nested, kUri), std::string(" id=\"in\""));  // the innermost
  // No element has the address as content, so the first is used, and its only attribute is a="0":
  // without protocolInfo there is no MIME type.
  EXPECT_EQ(parse_didl(many_res, kUri).mimeType, "");
  // An address holding "<" may equal unescaped content that holds one; such comparisons
  // share a budget of a few passes over the metadata, so the same nesting stays linear.
  std::string nested_lt;
  // Unlike the earlier nesting, the levels hold no entity of their own; the only ones are in the
  // address at the end, which equals the one searched for once resolved. The check asks only that
  // some element is found, not which.
  for (int i = 0; i < 50000; ++i) nested_lt += "<res a=\"" + std::to_string(i) + "\">";
  nested_lt += "http://h/&lt;x&gt;</res>";
  EXPECT_TRUE(find_res_attributes(nested_lt, "http://h/<x>").has_value());
  // The end tag inside the title must come out as text, or it would close dc:title early; the
  // bracket of "]]>" is escaped too, as XML requires in content.
  EXPECT_NE(didl_lite_xml(parse_didl(cases[0].metadata, kUri))
                .find("<dc:title>&lt;/dc:title&gt;&lt;script&gt;x&lt;/script&gt;]]&gt;&lt;!--"
                      "</dc:title>"),
            std::string::npos);
}

TEST(ParseDidl, MetadataOverTheLimitIsIgnored) {
  LogCapture log;
  DidlItem d = full_item();
  // The album alone fills the limit, so the surrounding markup pushes the whole text over it.
  d.album = std::string(kMaxDidlBytes, 'a');
  const TrackMetadata m = parse_didl(make_didl(d), kUri);
  // Oversized metadata is dropped whole, not truncated: the title comes before the album and would
  // fit, yet the name from the address is used.
  EXPECT_EQ(m.title, "00000000000000a1.flac");
  EXPECT_EQ(m.album, "");
  EXPECT_FALSE(m.hasDuration);
  EXPECT_TRUE(log.contains("[WARN] [didl] metadata for " + kUri + " ignored: "));
  // The 2000 bytes held back leave room for the markup and the other fields, so the total stays
  // below the limit. Lengthening the full item a lot would use up that room.
  d.album = std::string(kMaxDidlBytes - 2000, 'a');  // just under: read as usual
  EXPECT_EQ(parse_didl(make_didl(d), kUri).title, "Blue in Green");
}

}  // namespace
