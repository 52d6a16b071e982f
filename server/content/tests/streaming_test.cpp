// Tracks, covers and local paths over loopback: the range table (whole, open-ended,
// suffix, two ranges, clamped ends, 416 for ranges that cannot be served, 0-byte files),
// HEAD, the DLNA headers on every answer, covers byte for byte against the file, the
// local-path guard, the completion lines and the stream counter.
#include "server/content/media_streaming.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "common/testing/media_fixtures.h"
#include "platform/file_read.h"
#include "platform/netif.h"
#include "platform/tests/test_support.h"
#include "server/content/didl.h"
#include "server/content/media_types.h"
#include "server/content/stream_count.h"
#include "server/content/tests/browse_fixture.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"
#include "server/library/audio_tags.h"
#include "server/library/readers.h"

namespace {

using contenttest::LibraryBuilder;

// Copies by iterator range, so zero bytes inside binary data are kept.
std::string text_of(const fixtures::Bytes& b) { return std::string(b.begin(), b.end()); }

// The bytes at [offset, offset + length) of the file, read as dd would.
std::string file_window(const std::string& path, uint64_t offset, uint64_t length) {
  const std::optional<std::string> all = platform::read_file(path);
  // A window that reaches past the end gives an empty string and not a shortened one, so comparing
  // it with a real body fails clearly.
  if (!all || all->size() < offset + length) return {};
  return all->substr(offset, length);
}

// One raw answer: status, headers (names lower-cased), body.
struct RawAnswer {
  // Stays 0 when the connection fails or the header block never ends, so such an answer cannot
  // match any expected status.
  int status = 0;
  // Tests read this with operator[], which yields an empty string for a missing header; absent and
  // empty therefore look alike, and the answer must not be const. A header sent twice keeps its
  // last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// Writes the request by hand so that malformed Range values reach the server exactly as the table
// has them. "Connection: close" makes the end of the connection mark the end of the answer,
// independent of Content-Length. CompletionLines looks for the Table/1.0 user agent in the log.
RawAnswer raw_get(int port, const std::string& method, const std::string& path, const std::string& range) {
  const Socket s = tcp_connect("127.0.0.1", port, 5000);
  RawAnswer a;
  if (s == kInvalidSocket) return a;
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nUser-Agent: Table/1.0\r\n";
  // An empty range means that no Range header is sent at all.
  if (!range.empty()) head += "Range: " + range + "\r\n";
  send_all(s, head + "\r\n");
  const std::string text = recv_all(s, 10000);
  close_socket(s);
  const size_t end = text.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the status digits at positions 9 to 11, so anything
  // shorter cannot be cut safely below.
  if (end == std::string::npos || text.size() < 12) return a;
  a.status = std::stoi(text.substr(9, 3));
  size_t line = text.find("\r\n") + 2;
  while (line < end) {
    // For the last header this finds the line break at end itself, the first half of the blank
    // line; line then becomes end + 2 and the loop stops.
    const size_t next = text.find("\r\n", line);
    const std::string h = text.substr(line, next - line);
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = ascii_lower(c);
      // Drops one blank after the colon if there is one. For a header that ends at its colon, the
      // index equals the string's length, which reads as a null character, and the value becomes
      // empty.
      a.headers[name] = h.substr(colon + 1 + (h[colon + 1] == ' ' ? 1 : 0));
    }
    line = next + 2;
  }
  a.body = text.substr(end + 4);
  return a;
}

// Gives each test a directory with a FLAC that embeds a JPEG, a 0-byte WAV and a PNG as the
// folder's cover, publishes an index of them and starts a server on it. Requests go through get(),
// with paths that media() and art() build from the id of a file or folder.
class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FlacLayout layout;
    layout.frames = 30000;
    // The tests count on these 3000 bytes: a range from 3000 must be refused, and the log must say
    // "3,000 of 3,000".
    jpeg_ = fixtures::jpeg_bytes(3000);
    // Block type 6 is FLAC's PICTURE block, which is where the embedded cover is found.
    const fixtures::Bytes flac = fixtures::flac_with_blocks(
        fixtures::make_flac(layout), {{6, fixtures::flac_picture(3, "image/jpeg", jpeg_)}});
    track_ = dir_.put("Album/01 Song.flac", text_of(flac));
    empty_ = dir_.put("Album/02 Empty.wav", "");
    cover_ = dir_.put("Album/Cover.png", text_of(fixtures::png_bytes(777)));
    LibraryBuilder b;
    b.root(dir_.str());
    // The reference is used up before the next b.track call, so it does not matter whether adding
    // an entry moves the others.
    library::Entry& song = b.track(track_);
    uint32_t error = 0;
    const platform::FileHandle f = platform::file_open_read(track_, false, &error);
    // Fills in the tags from the real file, including the offset and length of the picture that
    // the cover requests are served from.
    read_flac_tags(f, flac.size(), song.tags);
    platform::file_close(f);
    b.track(empty_);
    library::Index index = contenttest::finish(b);
    // The folder was never added by hand, only the tracks in it; at() throws if the finished index
    // has no entry for it.
    library::Entry& album = index.entries.at(LibraryBuilder::id_of(dir_.str("Album")));
    album.coverPath = utf8_to_wide(cover_);
    // This type decides the Content-Type of the folder's cover, not the extension in the requested
    // URL.
    album.coverType = "png";
    // Copied now, because the index is moved away on the next line.
    picture_ = index.entries.at(LibraryBuilder::id_of(track_)).tags;
    published_ = std::make_unique<contenttest::PublishedLibrary>(std::move(index));
    server_ = std::make_unique<contenttest::MediaTestServer>();
  }

  std::string media(const std::string& path, const std::string& ext = ".flac") const {
    return "/media/" + hex_id(LibraryBuilder::id_of(path)) + ext;
  }
  std::string art(const std::string& path, const std::string& ext = ".jpg") const {
    return "/art/" + hex_id(LibraryBuilder::id_of(path)) + ext;
  }
  // Opens a new connection for every call. The range comes before the method here, whereas raw_get
  // wants the method first.
  RawAnswer get(const std::string& path, const std::string& range = "", const std::string& method = "GET") const {
    return raw_get(server_->port(), method, path, range);
  }

  // Members are destroyed in reverse order: the server goes first, then the published library,
  // then the directory, so nothing is still serving when the things it reads from disappear.
  testsupport::TempDir dir_;
  fixtures::Bytes jpeg_;
  std::string track_, empty_, cover_;
  library::Tags picture_;
  std::unique_ptr<contenttest::PublishedLibrary> published_;
  std::unique_ptr<contenttest::MediaTestServer> server_;
};

// With a file of 1000 bytes, "bytes=-500" would give "bytes 500-999/1000", and an end or suffix
// beyond the file is clamped to it. A start at or past the end is refused, and one such range
// refuses the whole list. 9223372036854775807 is the largest signed 64-bit value and is still
// handled as a number, while 99999999999999999999 fits no 64-bit integer and is refused as
// unreadable.
TEST_F(Streaming, RangeTable) {
  const std::string whole = *platform::read_file(track_);
  const uint64_t n = whole.size();
  const std::string ns = std::to_string(n);
  const struct {
    const char* method;
    std::string range;
    int status;
    std::string body;           // expected body; "*" for the multipart case
    // When this is empty the loop does not look at the header. That is so for the multipart row,
    // where each part carries its own, and for ranges that cannot be read as valid.
    std::string content_range;  // expected Content-Range, empty for none
  } rows[] = {
      {"GET", "", 200, whole, ""},
      {"GET", "bytes=0-", 206, whole, "bytes 0-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=100-199", 206, whole.substr(100, 100), "bytes 100-199/" + ns},
      {"GET", "bytes=-500", 206, whole.substr(n - 500), "bytes " + std::to_string(n - 500) + "-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=-" + std::to_string(n + 300), 206, whole, "bytes 0-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=10-" + std::to_string(n + 1000), 206, whole.substr(10), "bytes 10-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=" + std::to_string(n - 1) + "-", 206, whole.substr(n - 1), "bytes " + std::to_string(n - 1) + "-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=0-99,200-299", 206, "*", ""},
      {"HEAD", "", 200, "", ""},
      {"HEAD", "bytes=0-", 206, "", "bytes 0-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=" + ns + "-", 416, "", "bytes */" + ns},
      {"GET", "bytes=" + std::to_string(n + 5) + "-" + std::to_string(n + 9), 416, "", "bytes */" + ns},
      {"GET", "bytes=500-100", 416, "", ""},
      {"GET", "bytes=-0", 416, "", "bytes */" + ns},
      {"GET", "bytes=0-99," + ns + "-", 416, "", "bytes */" + ns},
      {"GET", "bytes=99999999999999999999-", 416, "", ""},
      {"GET", "bytes=0-99999999999999999999", 416, "", ""},
      {"GET", "bytes=9223372036854775807-", 416, "", "bytes */" + ns},
      {"GET", "bytes=-9223372036854775807", 206, whole, "bytes 0-" + std::to_string(n - 1) + "/" + ns},
      {"GET", "bytes=x-y", 416, "", ""},
  };
  for (const auto& r : rows) {
    RawAnswer a = get(media(track_), r.range, r.method);
    const std::string what = std::string(r.method) + " [" + r.range + "]";
    EXPECT_EQ(a.status, r.status) << what;
    // Checked ahead of the branch for 416, because renderers must find the DLNA headers on
    // refusals too.
    EXPECT_EQ(a.headers["transfermode.dlna.org"], "Streaming") << what;
    EXPECT_EQ(a.headers["contentfeatures.dlna.org"], dlna_content_features(library::kFormatFlac)) << what;
    if (r.status == 416) {
      EXPECT_TRUE(a.body.empty()) << what;
      if (!r.content_range.empty()) {
        EXPECT_EQ(a.headers["content-range"], r.content_range) << what;
      }
      continue;
    }
    EXPECT_EQ(a.headers["accept-ranges"], "bytes") << what;
    if (!r.content_range.empty()) {
      EXPECT_EQ(a.headers["content-range"], r.content_range) << what;
    }
    if (std::string(r.method) == "HEAD") {
      EXPECT_TRUE(a.body.empty()) << what;
      // Both HEAD rows span the whole file, so the length is n under status 200 as well as 206,
      // even though no body follows.
      EXPECT_EQ(a.headers["content-length"], ns) << what;
      continue;
    }
    // The body was read until the connection closed, so this compares the announced length with
    // what was really sent.
    EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size())) << what;
    if (r.body == "*") {
      const std::string type = a.headers["content-type"];
      ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
      const std::string boundary = type.substr(type.find('=') + 1);
      EXPECT_EQ(a.body.rfind("--" + boundary + "\r\nContent-Type: audio/x-flac\r\n", 0), 0u);
      // The closing delimiter is the boundary plus 8 characters: a line break and two dashes
      // before it, two dashes and a line break after it.
      EXPECT_EQ(a.body.substr(a.body.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
      EXPECT_NE(a.body.find("Content-Range: bytes 0-99/" + ns + "\r\n\r\n" + whole.substr(0, 100)), std::string::npos);
      EXPECT_NE(a.body.find("Content-Range: bytes 200-299/" + ns + "\r\n\r\n" + whole.substr(200, 100)),
                std::string::npos);
    } else {
      EXPECT_EQ(a.body.size(), r.body.size()) << what;
      // Comparing inside EXPECT_TRUE keeps the binary bodies out of the failure message; the size
      // check above gives the readable hint.
      EXPECT_TRUE(a.body == r.body) << what;
      EXPECT_EQ(a.headers["content-type"], "audio/x-flac") << what;
    }
  }
  // Every stream that was counted at its start must have been counted off again, whichever way its
  // request ended.
  EXPECT_EQ(streams_open(), 0);
}

// A 0-byte file has no position that a range could name, so the Range header is ignored: no 206,
// and no 416 either.
TEST_F(Streaming, EmptyFilesAnswer200WithNoBody) {
  for (const std::string range : {"", "bytes=0-", "bytes=-10"}) {
    RawAnswer a = get(media(empty_, ".wav"), range);
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_EQ(a.headers["content-length"], "0") << range;
    EXPECT_EQ(a.headers["content-range"], "") << range;
    EXPECT_EQ(a.headers["transfermode.dlna.org"], "Streaming") << range;
    EXPECT_TRUE(a.body.empty());
  }
}

TEST_F(Streaming, UnknownIdsFoldersAndUpperCaseIds) {
  EXPECT_EQ(get("/media/0000000000000001.flac").status, 404);
  // The id is in the index but belongs to a folder, so being known is not enough to be served as
  // media.
  EXPECT_EQ(get(media(dir_.str("Album"))).status, 404);  // a folder
  std::string upper = media(track_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also turned the route into "/MEDIA/"; those 7 characters are restored so that only
  // the id and the extension are in upper case.
  upper.replace(0, 7, "/media/");
  EXPECT_EQ(get(upper.substr(0, upper.size() - 5) + ".FLAC").status, 200);
}

TEST_F(Streaming, CoversAreTheBytesOfTheImage) {
  // With a length of 0 the window read from the file below would be empty and the comparison would
  // prove nothing.
  ASSERT_GT(picture_.pictureLength, 0u);
  RawAnswer embedded = get(art(track_));
  EXPECT_EQ(embedded.status, 200);
  EXPECT_EQ(embedded.headers["content-type"], "image/jpeg");
  EXPECT_EQ(embedded.headers["transfermode.dlna.org"], "Interactive");
  EXPECT_EQ(embedded.headers["cache-control"], "max-age=86400");
  // The body is compared with the file at the recorded offset and then with the JPEG that went
  // into it, which also shows that the tag reader recorded the right place.
  EXPECT_TRUE(embedded.body == file_window(track_, picture_.pictureOffset, picture_.pictureLength));
  EXPECT_TRUE(embedded.body == text_of(jpeg_));
  RawAnswer folder = get(art(dir_.str("Album"), ".jpg"));  // the URL's extension does not count
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.headers["content-type"], "image/png");
  EXPECT_TRUE(folder.body == *platform::read_file(cover_));
  RawAnswer part = get(art(track_), "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  // Range positions count from the start of the picture, not from the start of the FLAC file
  // around it.
  EXPECT_TRUE(part.body == text_of(jpeg_).substr(10, 10));
  // The last byte of the picture is at 2999, so 3000 is the first start that cannot be served.
  EXPECT_EQ(get(art(track_), "bytes=3000-").status, 416);
  RawAnswer unreadable = get(art(track_), "bytes=20-10");  // refused by the library itself
  EXPECT_EQ(unreadable.status, 416);
  EXPECT_EQ(unreadable.headers["transfermode.dlna.org"], "Interactive");
  // The folder of this track does have a cover, but a request for the track's own picture does not
  // fall back to it.
  EXPECT_EQ(get(art(empty_, ".jpg")).status, 404);  // a track without a picture
  EXPECT_EQ(streams_open(), 0);
}

// The first window is one byte too long, the second starts past the end. In the third, 2^64 - 5
// plus 16 wraps to 11, which a plain comparison of the sum with the file size would accept. The
// last is longer than the whole file.
TEST_F(Streaming, CoverWindowsOutsideTheFileAre404) {
  const std::string whole = *platform::read_file(track_);
  const struct {
    uint64_t offset;
    uint32_t length;
  } windows[] = {{whole.size() - 10, 11},
                 {whole.size() + 1, 1},
                 {~0ull - 4, 16},  // offset + length wraps
                 {0, 0xffffffffu}};
  for (const auto& w : windows) {
    // Works on a copy of the published index and overwrites both fields of the window, so no pass
    // depends on the one before.
    library::Index index = *library::library_snapshot();
    library::Entry& e = index.entries.at(LibraryBuilder::id_of(track_));
    e.tags.pictureOffset = w.offset;
    e.tags.pictureLength = w.length;
    // Has to stay alive until the request below is answered, since it is what publishes the
    // changed index.
    contenttest::PublishedLibrary changed(std::move(index));
    RawAnswer a = get(art(track_));
    EXPECT_EQ(a.status, 404) << w.offset << "+" << w.length;
    EXPECT_EQ(a.headers["cache-control"], "max-age=86400");
  }
}

TEST_F(Streaming, LocalPathAnswersThisPcOnly) {
  RawAnswer a = get("/media/" + hex_id(LibraryBuilder::id_of(track_)) + "/path");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, track_location(utf8_to_wide(track_)));
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(get("/media/0000000000000001/path").status, 404);
}

// A name that is not UTF-8 (Latin-1) and a backslash in a name: the track is served from
// its own bytes, and its local path names that very file.
TEST_F(Streaming, NamesAsLinuxHasThemAreServed) {
  // The escape ends at the dot, which is no hex digit, so the name holds the single byte E9. The
  // content is plain text: the server has to hand out the bytes without parsing them.
  const std::string latin = dir_.put("Album/Caf\xE9.flac", "latin-1 name");
  const std::string slash = dir_.put("Album/back\\slash.flac", "backslash name");
  LibraryBuilder b;
  b.root(dir_.str());
  b.track(latin);
  b.track(slash);
  // Published while the fixture's server is already running, so the server must look up the
  // current library when a request comes in.
  contenttest::PublishedLibrary published(contenttest::finish(b));
  for (const std::string& path : {latin, slash}) {
    const RawAnswer a = get(media(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, file_window(path, 0, platform::read_file(path)->size())) << path;
    const RawAnswer local = get("/media/" + hex_id(LibraryBuilder::id_of(path)) + "/path");
    EXPECT_EQ(local.status, 200);
    // Decoding the URL must give back the exact bytes of the name, including the backslash, which
    // must not be taken for a separator.
    EXPECT_EQ(file_url_to_path(local.body), path) << local.body;
  }
  // The byte E9 is escaped as it stands; converting the name to UTF-8 first would give %C3%A9 and
  // name a different file.
  EXPECT_EQ(get("/media/" + hex_id(LibraryBuilder::id_of(latin)) + "/path").body,
            "file://" + dir_.str("Album/Caf%E9.flac"));
}

// Replaces the real adapter list by one fixed address, so the table below does not depend on the
// machine it runs on.
class FakeAdapters : public platform::NetworkProvider {
 public:
  bool list_adapters(std::vector<platform::Adapter>* out) override {
    if (fail) return false;
    platform::Adapter a;
    a.name = "eth0";
    a.ipv4.push_back({0x0a010203u, 24, true});  // 10.1.2.3
    out->push_back(a);
    return true;
  }
  bool internet_connectivity() override { return false; }
  bool fail = false;
};

TEST(IsLocalPeer, Table) {
  FakeAdapters adapters;
  platform::set_network_provider(&adapters);
  const struct {
    const char* remote;
    const char* local;
    bool fail;
    bool local_peer;
  } rows[] = {
      {"127.0.0.1", "", false, true},        {"::1", "", false, true},
      {"127.9.9.9", "10.0.0.1", false, true}, {"192.168.1.7", "192.168.1.7", false, true},
      {"10.1.2.3", "192.168.1.7", false, true}, {"10.1.2.30", "10.1.2.3", false, false},
      {"192.168.1.8", "", false, false},      {"10.1.2.3", "", true, false},
      {"localhost", "", false, false},        {"", "", false, false},
      {"::ffff:127.0.0.1", "", false, true},  {"::ffff:10.1.2.3", "", false, true},
      {"::ffff:10.1.2.30", "::ffff:10.1.2.30", false, true}, {"::ffff:10.1.2.30", "", false, false},
  };
  for (const auto& r : rows) {
    adapters.fail = r.fail;
    EXPECT_EQ(is_local_peer(r.remote, r.local), r.local_peer) << r.remote << " " << r.local;
  }
  // The provider is a pointer to a local object, so it must be taken back before this function
  // returns. The loop uses EXPECT for that reason too: an ASSERT would return early and leave the
  // pointer dangling.
  platform::set_network_provider(nullptr);
}

// The last row is the largest 64-bit value: 20 digits and 6 commas, the longest text the function
// has to produce.
TEST(GroupThousands, Table) {
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : rows) EXPECT_EQ(group_thousands(n), text);
}

TEST(StreamCount, NeverBelowZeroAndWakesWaiters) {
  // An end without a start must leave no debt behind: at -1, the two starts below would only bring
  // the count to 1.
  note_stream_end();
  EXPECT_EQ(streams_open(), 0);
  note_stream_start();
  note_stream_start();
  EXPECT_EQ(streams_open(), 2);
  // Works in either order: if both ends come before the thread gets to wait, the count is already
  // 0 and it returns at once. A missed wake-up would show as a join that never returns.
  std::thread waiter([] { wait_until_no_streams(); });
  note_stream_end();
  note_stream_end();
  waiter.join();
  EXPECT_EQ(streams_open(), 0);
}

TEST_F(Streaming, CompletionLines) {
  const std::string n = group_thousands(platform::read_file(track_)->size());
  set_log_level(2, true);
  testing::internal::CaptureStderr();
  get(media(track_), "bytes=0-");
  get(media(track_), "", "HEAD");
  get(media(empty_, ".wav"));
  get(art(track_));
  // From here the same GET must log only the short INFO line, without the byte counts and the
  // time.
  set_log_level(1, true);
  get(media(track_), "bytes=0-");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[DEBUG] [http] GET 01 Song.flac bytes=0- from 127.0.0.1 (Table/1.0): sent " + n + " of " + n +
                     " bytes in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" ms, complete\n"), std::string::npos) << log;
  EXPECT_NE(log.find("HEAD 01 Song.flac from 127.0.0.1 (Table/1.0): headers only (HEAD)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET 02 Empty.wav from 127.0.0.1 (Table/1.0): sent 0 of 0 bytes in "), std::string::npos) << log;
  // Cover lines name the file by its full path, while the lines for tracks show the file name
  // alone.
  EXPECT_NE(log.find("embedded cover of " + track_ + " for 127.0.0.1: sent 3,000 of 3,000 bytes"), std::string::npos)
      << log;
  // The line break right after the user agent is part of the pattern, which tells this line from
  // the DEBUG one that goes on with the counts.
  EXPECT_NE(log.find("[INFO] [http] GET 01 Song.flac bytes=0- from 127.0.0.1 (Table/1.0)\n"), std::string::npos) << log;
}

}  // namespace
