// The untagged-albums routes over the media server's HTTP server: every action and the
// image refused without X-Setup, action replies with status 200, the image with its size
// header and a gone album as 404 text, the id list of apply, the log line, and an action
// word no route knows.
#include "server/setup/untagged_api.h"

#include <gtest/gtest.h>

#include "common/testing/image_fixtures.h"
#include "common/tests/fake_network.h"
#include "platform/tests/test_support.h"
#include "server/enrich/covers.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/setup/tests/setup_test_support.h"

namespace {

using setuptest::kSetup;
using setuptest::SetupApi;

// The tests reach the routes in two ways. Most go over HTTP through the server that start() brings
// up, with post() adding the X-Setup header unless kNoSetup takes its place. The last one calls
// the image handler directly, so that it can choose the caller's address. The album suggestions
// and the cover cache are process-wide, so the fixture empties them around each test, and an album
// exists only after a test has published it.
const httplib::Headers kNoSetup = {};

class UntaggedApi : public SetupApi {
 protected:
  void SetUp() override {
    SetupApi::SetUp();
    enrich::reset_enrich_store_for_tests();
    enrich::reset_cover_cache_for_tests();
  }
  // Mirrors SetUp: the enrichment state goes first, the base fixture with its server, library and
  // log last. Requests are synchronous, so none of the test's own is still running here.
  void TearDown() override {
    enrich::reset_enrich_store_for_tests();
    enrich::reset_cover_cache_for_tests();
    SetupApi::TearDown();
  }
  // The action goes into the path as it is and the parameters travel as a form body. The result is
  // false when no reply came at all, so callers assert it before they read the status.
  httplib::Result post(const std::string& action, const httplib::Params& params, const httplib::Headers& h = kSetup) {
    return client().Post(("/api/untagged/" + action).c_str(), h, params);
  }
};

TEST_F(UntaggedApi, ActionsAreGuardedAndAnswerOkAndMessage) {
  start();
  // The same eight words as in kUntaggedActionPattern; an action added there needs its place here
  // too, or its guard goes untested.
  for (const char* action : {"lookup", "choose", "use", "write", "discard", "apply", "reject", "savecover"}) {
    const auto refused = post(action, {{"album", "/m/x.wav"}}, kNoSetup);
    ASSERT_TRUE(refused) << action;
    EXPECT_EQ(refused->status, 403) << action;
    EXPECT_EQ(refused->body, kSetupForbidden) << action;
  }
  // The image is a GET, yet it is guarded like the actions, because src can name a file to be
  // read.
  const auto image = client().Get("/api/untagged/image?album=x&src=y");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 403);
  // Refused actions still answer 200, with the outcome in "ok". A lookup without an album gets the
  // same text as one for an unknown album, and discarding where nothing is held counts as success.
  const struct { const char* action; httplib::Params params; const char* body; } cases[] = {
      {"lookup", {}, R"({"ok":false,"message":"the album is no longer in the library"})"},
      {"use", {{"album", "/m/none.wav"}}, R"({"ok":false,"message":"the album is no longer in the library"})"},
      {"choose", {{"album", "/m/none.wav"}, {"release", "89ad4ac3-39f7-470e-963a-56509c546377"}},
       R"({"ok":false,"message":"not one of the releases found"})"},
      {"discard", {{"album", "/m/none.wav"}}, R"({"ok":true,"message":"discarded"})"},
      {"savecover", {{"album", "/m/none.wav"}, {"src", "/x.png"}},
       R"({"ok":false,"message":"the album is no longer in the library"})"},
  };
  for (const auto& c : cases) {
    const auto res = post(c.action, c.params);
    ASSERT_TRUE(res) << c.action;
    EXPECT_EQ(res->status, 200) << c.action;
    EXPECT_EQ(res->body, c.body) << c.action;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // The line is written after the action has run, so it carries the same message as the reply.
  EXPECT_NE(log_text().find("untagged albums: lookup from 127.0.0.1: the album is no longer in the library"),
            std::string::npos);
  // The log spells the action as two words, unlike the savecover of the path.
  EXPECT_NE(log_text().find("untagged albums: save cover from 127.0.0.1: "), std::string::npos);
  // The pattern does not match "foo", so the handler never runs and the 404 comes from the HTTP
  // server, not from an "ok":false reply.
  const auto unknown = post("foo", {{"album", "x"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(UntaggedApi, ApplyAndRejectTakeTheIdsLineByLine) {
  start();
  // Splitting at the newlines gives five pieces, three of them empty, the last one after the final
  // newline. Neither id contains the digit 2, so a 2 in the reply is not an echo of them.
  const auto res = post("reject", {{"ids", "cover:/m/a.wav\n\n\ngenre:/m/b.wav\n"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Two ids, the empty lines ignored.
  EXPECT_NE(res->body.find("2"), std::string::npos) << res->body;
}

TEST_F(UntaggedApi, ThePage) {
  start();
  const auto page = client().Get("/untagged");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("Orvel Dravik Media Server \u2013 albums with no tags that no Folder tagging rule covers"),
            std::string::npos);
  // The actions only queue long work, so the page has to ask again to show its result, here after
  // 3 seconds.
  EXPECT_NE(page->body.find("setTimeout(load, 3000)"), std::string::npos);
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos) << "data is shown as text only";
}

TEST_F(UntaggedApi, DocumentAndImage) {
  testsupport::TempDir dir;
  // Width and height differ, so a swap of the two would show in the size header.
  const std::string picture = dir.put("p.png", fixtures::make_png(20, 10));
  dir.put("music/A/1.wav", "");
  enrich_testing::AlbumBuilder b;
  b.album("A", "X", {b.track(dir.str("music/A/1.wav"), {}, 60)});
  start();
  // Published with the server already running: the document is built for each request and has to
  // show the library as it is then.
  b.publish();
  const auto doc = client().Get("/api/untagged");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(doc->body.find("\"status\":\"none\""), std::string::npos) << doc->body;
  const std::string key = dir.str("music/a/1.wav");  // its lower-cased path
  // Asserted, not just expected: the key is the album parameter of the image request below.
  ASSERT_NE(doc->body.find("\"key\":\"" + key + "\""), std::string::npos) << doc->body;
  httplib::Params q = {{"album", key}, {"src", picture}};
  const auto image = client().Get("/api/untagged/image", q, kSetup);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200) << image->body;
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(image->get_header_value("X-Image-Size"), "20x10");
  EXPECT_EQ(image->get_header_value("Cache-Control"), "no-store");
  // The picture is the one just served, so only the missing album can cause this 404.
  const auto gone = client().Get("/api/untagged/image", {{"album", "/m/gone.wav"}, {"src", picture}}, kSetup);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(gone->body, "the album is no longer in the library");
}

TEST_F(UntaggedApi, PictureFilesAreReadOnlyForCallersOnThisPc) {
  // The fake adapters decide which addresses belong to this PC, so the rows do not depend on the
  // network of the machine running the test.
  FakeNetwork network({.adapters = {loopback_adapter(), lan_adapter("eth0", "192.168.1.20")}});
  testsupport::TempDir dir;
  const std::string picture = dir.put("p.png", fixtures::make_png(20, 10));
  dir.put("music/A/1.wav", "");
  enrich_testing::AlbumBuilder b;
  b.album("A", "X", {b.track(dir.str("music/A/1.wav"), {}, 60)});
  b.publish();
  const std::string key = dir.str("music/a/1.wav");
  const std::string upper = "HTTP://img.example/a.png";  // not an address: a path
  const std::string lan_only = "a picture file can only be given on this PC";
  // The first row has to stay first: it puts the picture into the cache, and the LAN rows after it
  // show that a cached file is still refused. The upper-case address gives the LAN caller the
  // refusal and not "file not found", so the caller is checked before the file is looked for.
  const struct {
    const char* remote;
    const char* local;
    std::string source;
    int status;
    std::string body;  // for 404
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", picture, 200, ""},  // previewed here first: now cached
      {"192.168.1.50", "192.168.1.20", picture, 404, lan_only},
      {"10.9.9.9", "192.168.1.20", picture, 404, lan_only},
      {"192.168.1.20", "192.168.1.20", picture, 200, ""},  // the PC's own LAN address
      {"192.168.1.20", "10.0.0.1", picture, 200, ""},      // an address of one of its adapters
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", picture, 200, ""},
      {"::1", "::1", picture, 200, ""},
      {"192.168.1.50", "192.168.1.20", upper, 404, lan_only},
      {"192.168.1.20", "192.168.1.20", upper, 404, "file not found: " + upper},
      {"127.0.0.1", "127.0.0.1", upper, 404, "file not found: " + upper},
      {"", "", picture, 404, lan_only},
  };
  for (const auto& r : rows) {
    httplib::Request request;
    request.remote_addr = r.remote;
    request.local_addr = r.local;
    request.params = {{"album", key}, {"src", r.source}};
    httplib::Response response;
    server_serve_untagged_image(request, response);
    EXPECT_EQ(response.status, r.status) << r.remote << " " << r.source << ": " << response.body;
    // A 200 carries JPEG bytes, so only the refusals have a text to compare.
    if (r.status == 404) {
      EXPECT_EQ(response.body, r.body) << r.remote << " " << r.source;
    }
  }
}

}  // namespace
