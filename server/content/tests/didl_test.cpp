// DIDL-Lite objects byte for byte: a bare track, creators, dates, durations, escaping,
// publisher and label, covers, file locations, albums and view values.
#include "server/content/didl.h"

#include <gtest/gtest.h>

#include "server/content/tests/browse_fixture.h"

namespace {

using contenttest::LibraryBuilder;
using contenttest::tags;

// Pins the DIDL-Lite text written for tracks, folders, albums and view values, largely as exact
// strings, so that the order of elements and attributes counts. The tests fill a small library
// through LibraryBuilder, or a bare Entry, and hand it to didl_entry, didl_track_tags, didl_album
// or didl_view_value. The choice of optional tags and the switch for local files are settings that
// outlive a call, and the address counters belong to the request on the current thread. For this
// reason the fixture resets the settings around each test, and tests that change them open a new
// request before they look at the output.
const std::string kBase = "http://10.0.0.5:9400";
const std::string kFlacInfo =
    "http-get:*:audio/x-flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Each test starts its own request on this thread: no local caller, default tags.
class Didl : public ::testing::Test {
 protected:
  // The settings come first and the request is opened last; tests that change a setting keep to
  // the same order.
  void SetUp() override {
    set_local_files(false);
    set_enabled_optional_tags({"composer"});
    begin_cds_request(false);
  }
  // Puts the defaults back, since some tests switch on other tags or local files and later tests
  // in the same process would inherit that.
  void TearDown() override {
    set_local_files(false);
    set_enabled_optional_tags({"composer"});
  }
};

TEST_F(Didl, BareTrack) {
  LibraryBuilder b;
  b.root("/music");
  b.root("/more");
  library::Entry& t = b.track("/music/Song.flac", {}, {});
  t.fileSize = 1234;
  t.titleSuffix = " (FLAC)";
  const library::Index& index = b.index();
  const std::string id = hex_id(t.id);
  // The suffix is joined to the title, giving Song (FLAC). The item ID carries the prefix F, while
  // the media address uses the bare hex ID plus the file extension. A track of unknown duration
  // gets no duration attribute at all.
  EXPECT_EQ(didl_entry(index, t, kBase, ""),
            "<item id=\"F" + id + "\" parentID=\"F" + hex_id(t.parentId) +
                "\" restricted=\"1\"><dc:title>Song (FLAC)</dc:title>"
                "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"" +
                kFlacInfo + "\" size=\"1234\">" + kBase + "/media/" + id + ".flac</res></item>");
  EXPECT_EQ(cds_thread_state().http_addresses, 1u);
}

TEST_F(Didl, CreatorFromAlbumArtistsAndTagOrder) {
  library::Entry e;
  // No track artists are set, so the creator falls back to the album artists, joined as "A; B",
  // while each of them also gets an artist element with its role.
  e.tags = tags({.album = "Al", .date = "1998", .albumArtists = {"A", "B"}, .genres = {"Jazz"},
                 .composers = {"C"}, .track = 3});
  EXPECT_EQ(didl_track_tags(e),
            "<dc:creator>A; B</dc:creator><upnp:artist role=\"AlbumArtist\">A</upnp:artist>"
            "<upnp:artist role=\"AlbumArtist\">B</upnp:artist><upnp:album>Al</upnp:album>"
            "<upnp:originalTrackNumber>3</upnp:originalTrackNumber><upnp:genre>Jazz</upnp:genre>"
            "<dc:date>1998-01-01</dc:date><upnp:author role=\"Composer\">C</upnp:author>");
  // Once track artists exist they take over the creator and come first without a role; the album
  // artists still follow.
  e.tags.artists = {"X", "Y"};
  EXPECT_EQ(didl_track_tags(e).rfind("<dc:creator>X; Y</dc:creator><upnp:artist>X</upnp:artist>"
                                     "<upnp:artist>Y</upnp:artist><upnp:artist role=\"AlbumArtist\">A<",
                                     0),
            0u);
}

TEST_F(Didl, DateTable) {
  // A value with hyphens in the fifth and eighth place is cut to ten characters, so the time after
  // 2011-05-17 is dropped. Otherwise four leading digits are taken as a year and completed with
  // -01-01: in 2011-5-17 the second hyphen sits one place too early, which leaves 2011-01-01.
  // Anything else gives an empty text. Letters between well-placed hyphens pass unchanged, as the
  // last row shows.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"2011-05-17T00:00", "2011-05-17"}, {"1998", "1998-01-01"}, {"1998/05", "1998-01-01"},
              {"98", ""}, {"c. 1970", ""}, {"2011-5-17", "2011-01-01"}, {"", ""}, {"abcd-ef-gh", "abcd-ef-gh"}};
  for (const auto& r : rows) EXPECT_EQ(didl_date(r.in), r.out) << r.in;
}

TEST_F(Didl, DurationTable) {
  LibraryBuilder b;
  b.root("/m");
  // Rounding to milliseconds happens before the split into fields: 59.9996 seconds becomes 60000
  // ms and so 0:01:00.000, not a seconds field of 60. 0.0004 is above zero and keeps its attribute
  // although it rounds to 0, while 0 and negative values write none. Hours are not padded, as
  // 1:02:05.500 for 3725.5 shows.
  const struct {
    double seconds;
    const char* attribute;
  } rows[] = {{3725.5, " duration=\"1:02:05.500\""}, {0.0004, " duration=\"0:00:00.000\""},
              {0, ""}, {-1, ""}, {59.9996, " duration=\"0:01:00.000\""}, {36000, " duration=\"10:00:00.000\""}};
  for (const auto& r : rows) {
    library::Entry& t = b.track("/m/a.flac", {}, {.duration = r.seconds});
    const std::string item = didl_entry(b.index(), t, kBase, "");
    // The match runs from the size to the closing bracket, so it also proves that unset bitrate,
    // sample rate, bit depth and channel count write no attributes.
    EXPECT_NE(item.find("\" size=\"0\"" + std::string(r.attribute) + ">"), std::string::npos)
        << r.seconds << "\n" << item;
  }
  // The bitrate attribute of DIDL-Lite counts bytes per second: 2822400 samples of 1 bit in 2
  // channels make 5644800 bits, which is 705600 bytes.
  library::Entry& full = b.track("/m/b.dsf", {}, {.sampleRate = 2822400, .bitsPerSample = 1, .channels = 2,
                                                  .duration = 1, .bitrate = 705600});
  EXPECT_NE(didl_entry(b.index(), full, kBase, "").find(
                " duration=\"0:00:01.000\" bitrate=\"705600\" sampleFrequency=\"2822400\" bitsPerSample=\"1\" "
                "nrAudioChannels=\"2\">"),
            std::string::npos);
}

TEST_F(Didl, TagTextsAreEscapedAndControlBytesNeverWritten) {
  LibraryBuilder b;
  b.root("/m");
  // Holds the characters that XML needs escaped plus raw control bytes. The escape \x08 ends
  // before the l because l is not a hex digit.
  library::Entry& t = b.track("/m/a.flac", tags({.title = "Rock & <Roll> \"x\" 'y'\x01\x1b",
                                                 .album = "A\x08lbum", .artists = {"Me\x7f\x0c"}}));
  // A parent ID passed in replaces the track's own folder as parentID, and it is escaped like any
  // other text. With an empty one, as in the bare track test, the folder ID is used.
  const std::string item = didl_entry(b.index(), t, kBase, "A:0123<");
  EXPECT_NE(item.find("parentID=\"A:0123&lt;\""), std::string::npos) << item;
  EXPECT_NE(item.find("<dc:title>Rock &amp; &lt;Roll&gt; &quot;x&quot; 'y'</dc:title>"), std::string::npos)
      << item;
  EXPECT_NE(item.find("<upnp:album>Album</upnp:album>"), std::string::npos) << item;
  // Byte 0x7f stays because XML 1.0 permits it, unlike the form feed after it.
  EXPECT_NE(item.find("<dc:creator>Me\x7f</dc:creator>"), std::string::npos) << item;
  // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 allows; one
  // of the others would make a parser refuse the whole answer.
  for (char c = 1; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\r') {
      EXPECT_EQ(item.find(c), std::string::npos) << int(c);
    }
  }
}

TEST_F(Didl, PublisherAndLabel) {
  set_enabled_optional_tags({"publisher"});
  begin_cds_request(false);
  // A label that equals the publisher is written once, a different one gets a second element, and
  // empty texts write nothing.
  const struct {
    const char* publisher;
    const char* label;
    const char* out;
  } rows[] = {{"X", "X", "<dc:publisher>X</dc:publisher>"},
              {"", "Y", "<dc:publisher>Y</dc:publisher>"},
              {"X", "Y", "<dc:publisher>X</dc:publisher><dc:publisher>Y</dc:publisher>"},
              {"X", "", "<dc:publisher>X</dc:publisher>"},
              {"", "", ""}};
  for (const auto& r : rows) {
    library::Entry e;
    e.tags.publisher = r.publisher;
    e.tags.label = r.label;
    // The exact comparison below shows that enabling publisher replaced the earlier set: composer,
    // on by default in this fixture, must no longer appear.
    e.tags.composers = {"not enabled"};
    EXPECT_EQ(didl_track_tags(e), r.out) << r.publisher << "/" << r.label;
  }
}

TEST_F(Didl, EveryOptionalTagInCatalogueOrder) {
  std::vector<std::string> keys;
  // Taking the keys from the catalogue itself switches on every row, so a new row has to be
  // reflected in the count below.
  for (const OptionalTagRow& row : optional_tag_catalogue()) keys.push_back(row.key);
  EXPECT_EQ(keys.size(), 20u);
  set_enabled_optional_tags(keys);
  begin_cds_request(false);
  library::Entry e;
  library::Tags& t = e.tags;
  t.composers = {"Co"};
  t.conductors = {"Cd"};
  t.orchestras = {"Or"};
  t.soloists = {"So"};
  t.ensembles = {"En"};
  t.choirs = {"Ch"};
  t.producers = {"Pr"};
  t.publisher = "Pu";
  t.engineers = {"Eg"};
  t.involvedPeople = {"In"};
  t.work = "Wo";
  t.movement = "2";
  t.movementName = "Mn";
  t.discSubtitle = "Ds";
  t.style = "St";
  t.period = "Pe";
  t.instruments = {"Vi", "Pi"};
  // Written out as it stands, unlike the track's dc:date, for which a value such as 1962-03 would
  // be completed to 1962-01-01.
  t.recordingDate = "1962-03";
  t.recordingLocation = "Rl";
  // A composer yields two elements, an author and an artist with a role. Tags with several values
  // repeat their element, as the two instruments show.
  EXPECT_EQ(didl_track_tags(e),
            "<upnp:author role=\"Composer\">Co</upnp:author><upnp:artist role=\"Composer\">Co</upnp:artist>"
            "<upnp:artist role=\"Conductor\">Cd</upnp:artist><upnp:artist role=\"Orchestra\">Or</upnp:artist>"
            "<upnp:artist role=\"Soloists\">So</upnp:artist><upnp:artist role=\"Ensemble\">En</upnp:artist>"
            "<upnp:artist role=\"Choir\">Ch</upnp:artist><upnp:producer>Pr</upnp:producer>"
            "<dc:publisher>Pu</dc:publisher><dc:contributor role=\"Engineer\">Eg</dc:contributor>"
            "<dc:contributor>In</dc:contributor><orvel:Work>Wo</orvel:Work><orvel:Movement>2</orvel:Movement>"
            "<orvel:MovementName>Mn</orvel:MovementName><orvel:DiscSubtitle>Ds</orvel:DiscSubtitle>"
            "<orvel:Style>St</orvel:Style><orvel:Period>Pe</orvel:Period><orvel:Instrument>Vi</orvel:Instrument>"
            "<orvel:Instrument>Pi</orvel:Instrument><orvel:RecordingDate>1962-03</orvel:RecordingDate>"
            "<orvel:RecordingLocation>Rl</orvel:RecordingLocation>");
}

TEST_F(Didl, FolderCoverAndEmbeddedCover) {
  LibraryBuilder b;
  b.root("/m");
  b.root("/n");
  const uint64_t covered = b.folder("/m/Covered");
  b.index().entries[covered].coverPath = u"/m/Covered/folder.jpg";
  // The cover type becomes the extension of the art address.
  b.index().entries[covered].coverType = "jpg";
  library::Entry& in_covered = b.track("/m/Covered/1.flac", tags({.pictureOffset = 10, .pictureLength = 20,
                                                                   .pictureType = "png"}));
  // The picture covers 20 bytes from offset 10 and thus ends at 30, well within this file size.
  in_covered.fileSize = 100;
  const uint64_t bare = b.folder("/m/Bare");
  library::Entry& plain = b.track("/m/Bare/1.flac");
  library::Entry& embedded = b.track("/m/Bare/2.flac", tags({.pictureOffset = 10, .pictureLength = 20,
                                                              .pictureType = "png"}));
  embedded.fileSize = 100;
  const library::Index& index = b.index();
  const std::string folder_art = "<upnp:albumArtURI>" + kBase + "/art/" + hex_id(covered) + ".jpg</upnp:albumArtURI>";
  // The ID in an art address names the owner of the image: the folder for a folder image, the
  // track for an embedded picture.
  const std::string track_art = "<upnp:albumArtURI>" + kBase + "/art/" + hex_id(embedded.id) + ".png</upnp:albumArtURI>";
  EXPECT_NE(didl_entry(index, index.entries.at(covered), kBase, "").find(folder_art + "</container>"),
            std::string::npos);
  // The folder's image wins over the track's own picture.
  EXPECT_NE(didl_entry(index, in_covered, kBase, "").find(folder_art + "<res "), std::string::npos);
  // A track without a picture does not borrow one from its neighbour, although the folder around
  // both does.
  EXPECT_EQ(didl_entry(index, plain, kBase, "").find("albumArtURI"), std::string::npos);
  EXPECT_NE(didl_entry(index, embedded, kBase, "").find(track_art + "<res "), std::string::npos);
  // A folder without an image shows the first track picture inside it.
  EXPECT_NE(didl_entry(index, index.entries.at(bare), kBase, "").find(track_art), std::string::npos);
}

TEST_F(Didl, TrackLocationsArePercentEncoded) {
  // Letters, digits, slash, colon and the marks - _ . ~ stay as they are; other bytes of the name
  // become %XX. U+00E9 is two bytes in UTF-8 and gives %C3%A9, but the single byte E9 of a name
  // that is not UTF-8 must survive the wide form and come back as %E9, or the address would name a
  // different file. A relative path gets the missing third slash.
  const struct {
    std::u16string path;
    const char* url;
  } rows[] = {{u"/home/a/My Album/01 Song.flac", "file:///home/a/My%20Album/01%20Song.flac"},
              {u"/m/Caf\u00e9 & 100%.wav", "file:///m/Caf%C3%A9%20%26%20100%25.wav"},
              {u"/m/back\\slash.flac", "file:///m/back%5Cslash.flac"},  // a backslash is part of a name
              {path_to_wide("/m/Caf\xe9.flac"), "file:///m/Caf%E9.flac"},   // the name's own Latin-1 byte
              {u"a-b_c.d~e:f", "file:///a-b_c.d~e:f"}};
  for (const auto& r : rows) EXPECT_EQ(track_location(r.path), r.url) << r.url;
}

TEST_F(Didl, FileAddressesOnlyForCallersOnThisPc) {
  LibraryBuilder b;
  b.root("/m");
  library::Entry& t = b.track("/m/Caf\xc3\xa9.flac");
  set_local_files(true);
  // The setting alone is not enough, because a file address is of use only on the machine that
  // holds the file. The remote pass therefore gets the HTTP address with the setting still on.
  for (const bool local : {true, false}) {
    begin_cds_request(local);
    const std::string item = didl_entry(b.index(), t, kBase, "");
    // The protocolInfo stays http-get in both cases; only the address inside the element changes.
    EXPECT_NE(item.find("<res protocolInfo=\"http-get:*:audio/x-flac:"), std::string::npos);
    const std::string address = local ? "file:///m/Caf%C3%A9.flac" : kBase + "/media/" + hex_id(t.id) + ".flac";
    EXPECT_NE(item.find(">" + address + "</res>"), std::string::npos) << item;
    // Expecting 0 in the second pass also shows that opening a request clears the count left by
    // the first.
    EXPECT_EQ(cds_thread_state().file_addresses, local ? 1u : 0u);
  }
}

TEST_F(Didl, AlbumAndViewValue) {
  LibraryBuilder b;
  b.root("/m");
  b.track("/m/A/1.flac", tags({.title = "One", .album = "Al & Co", .date = "2001-02-03", .artists = {"Ar"}}));
  library::Index index = contenttest::finish(b);
  ASSERT_EQ(index.albumOrder.size(), 1u);
  const library::Album& album = index.albums.at(index.albumOrder[0]);
  // The album shows only the year of its date: 2001-02-03 becomes 2001-01-01, whereas a track
  // would keep the full day. The only track has no picture, so there is no art element.
  EXPECT_EQ(didl_album(index, "A:x", "A", album, 1, 12345, kBase),
            "<container id=\"A:x\" parentID=\"A\" restricted=\"1\" searchable=\"0\" childCount=\"1\">"
            "<dc:title>Al &amp; Co</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>"
            "<upnp:artist>Ar</upnp:artist><dc:creator>Ar</dc:creator><dc:date>2001-01-01</dc:date></container>");
  // The two numbers are only counted here, giving childCount 2; no index is passed in to look them
  // up.
  library::ViewValue value{"Jazz & Blues", {1, 2}};
  // The table row supplies the letter G, used both as the parent ID and as the prefix of the
  // container's own ID, and the class. The number 0xab is padded to 16 hex digits.
  EXPECT_EQ(didl_view_value(kViewTable[3], 0xab, value),
            "<container id=\"G:00000000000000ab\" parentID=\"G\" restricted=\"1\" searchable=\"0\" "
            "childCount=\"2\"><dc:title>Jazz &amp; Blues</dc:title>"
            "<upnp:class>object.container.genre.musicGenre</upnp:class></container>");
  // With the same value and number, the row alone decides the class: rows 5 and 11 have the plain
  // folder class, row 1 the artist class.
  EXPECT_NE(didl_view_value(kViewTable[5], 1, value).find("object.container.storageFolder"), std::string::npos);
  EXPECT_NE(didl_view_value(kViewTable[11], 1, value).find("object.container.storageFolder"), std::string::npos);
  EXPECT_NE(didl_view_value(kViewTable[1], 1, value).find("object.container.person.musicArtist"),
            std::string::npos);
}

}  // namespace
