// Cover scaling (sizes, pass-through, refusals before decoding) and album covers: picture
// files and guarded internet addresses, the cache, saving Cover.jpg for the next scan.
#include "server/enrich/covers.h"

#include <gtest/gtest.h>

#include "common/testing/http_test_server.h"
#include "common/testing/image_fixtures.h"
#include "common/testing/audio_fixtures.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/image_codec.h"
#include "platform/tests/test_support.h"
#include "server/enrich/untagged.h"
#include "server/enrich/web_fetch.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

// Tests cover scaling by itself, then the album cover calls that rely on it. The scaling tests
// pass generated image bytes to scale_cover_to_jpeg and read the results back through the platform
// codec. The album tests scan a one-track library, take its album key and ask for covers by file
// path or web address. Those tests share process-wide state (cover cache, published library,
// connect filter, fetch seams), so their fixture has to put it back after each one.
platform::ImageInfo info_of(const std::string& jpeg) {
  platform::ImageInfo info;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void; after
  // a failure the caller still gets whatever info holds.
  EXPECT_EQ(platform::image_read_info(jpeg, &info), platform::kImageOk);
  EXPECT_EQ(info.format, platform::ImageFormat::kJpeg);
  return info;
}

TEST(ScaleCover, SizesAndPassThrough) {
  const std::string png = fixtures::make_png(3000, 2000);
  CoverImage full, scaled;
  std::string error;
  ASSERT_TRUE(scale_cover_to_jpeg(png, 1000, &full, &scaled, &error)) << error;
  EXPECT_EQ(full.width, 3000);
  EXPECT_EQ(full.height, 2000);
  EXPECT_EQ(scaled.width, 1000);
  // 2000 * 1000 / 3000 is 666.67, so the short side is rounded to nearest; truncating would give
  // 666.
  EXPECT_EQ(scaled.height, 667);
  const platform::ImageInfo back = info_of(scaled.jpeg);
  EXPECT_EQ(back.width, 1000);
  EXPECT_EQ(back.height, 667);
  EXPECT_EQ(info_of(full.jpeg).width, 3000);
  platform::RgbImage pixels;
  EXPECT_EQ(platform::image_decode_rgb(scaled.jpeg, kMaxCoverPixels, &pixels), platform::kImageOk);

  const std::string small = fixtures::make_jpeg(600, 400);
  // Guards the next checks: a fixture at or above the byte limit would be encoded again and not
  // passed through.
  ASSERT_LT(small.size(), kCoverPassThroughBytes);
  ASSERT_TRUE(scale_cover_to_jpeg(small, 1000, &full, &scaled, &error));
  EXPECT_EQ(full.jpeg, small);
  EXPECT_EQ(scaled.jpeg, small);
  EXPECT_EQ(scaled.width, 600);
  EXPECT_EQ(scaled.height, 400);

  // The padding raises the byte count and leaves the picture at 600 x 400, so only the size in
  // bytes can force the new encoding.
  const std::string large = small + std::string(kCoverPassThroughBytes, '\0');  // data after the image's end
  ASSERT_TRUE(scale_cover_to_jpeg(large, 1000, &full, &scaled, &error)) << error;
  EXPECT_EQ(full.jpeg, large);
  EXPECT_NE(scaled.jpeg, large);
  EXPECT_LT(scaled.jpeg.size(), kCoverPassThroughBytes);
  EXPECT_EQ(info_of(scaled.jpeg).width, 600);

  // Rounding must not produce an empty side: 1 * 1000 / 5000 is 0.2, yet the height stays 1. A
  // limit of 0 likewise gives 1 x 1, and a width exactly at the limit is left alone.
  const struct { int w, h, limit, sw, sh; } sizes[] = {{5000, 1, 1000, 1000, 1}, {40, 30, 0, 1, 1}, {1000, 10, 1000, 1000, 10}};
  for (const auto& s : sizes) {
    ASSERT_TRUE(scale_cover_to_jpeg(fixtures::make_png(s.w, s.h, 4), s.limit, &full, &scaled, &error)) << error;
    EXPECT_EQ(scaled.width, s.sw) << s.w << "x" << s.h;
    EXPECT_EQ(scaled.height, s.sh) << s.w << "x" << s.h;
  }
}

// Print-ready covers come as CMYK or YCCK JPEGs, stored inverted as Adobe's writers do:
// they decode to their RGB colours, scale like any other cover, and a small one passes
// through unchanged like any small JPEG.
TEST(ScaleCover, CmykAndYcckCoversAreConvertedAndScaled) {
  using fixtures::InkJpeg;
  // Stored inks are inverted, so 255 means no ink. Red is no cyan, full magenta and yellow, no
  // black: {255, 0, 0, 255}. For half black, 255 * 128 / 255 gives 128 in each channel.
  const struct {
    const char* name;
    InkJpeg kind;
    uint8_t stored[4];
    uint8_t rgb[3];
  } cases[] = {
      {"YCCK red", InkJpeg::kYcck, {255, 0, 0, 255}, {255, 0, 0}},
      {"YCCK cyan", InkJpeg::kYcck, {0, 255, 255, 255}, {0, 255, 255}},
      {"CMYK half black", InkJpeg::kCmyk, {255, 255, 255, 128}, {128, 128, 128}},
      {"CMYK blue, no black", InkJpeg::kCmyk, {0, 0, 255, 255}, {0, 0, 255}},
      {"CMYK white", InkJpeg::kCmyk, {255, 255, 255, 255}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = fixtures::make_ink_jpeg(1200, 800, c.stored, c.kind);
    CoverImage full, scaled;
    std::string error;
    ASSERT_TRUE(scale_cover_to_jpeg(big, 1000, &full, &scaled, &error)) << error;
    // A JPEG source stays byte for byte as the full image even when it is wider than the limit;
    // only the scaled copy is converted.
    EXPECT_EQ(full.jpeg, big);
    EXPECT_EQ(scaled.width, 1000);
    EXPECT_EQ(scaled.height, 667);
    platform::RgbImage pixels;
    ASSERT_EQ(platform::image_decode_rgb(scaled.jpeg, kMaxCoverPixels, &pixels), platform::kImageOk);
    ASSERT_EQ(pixels.width, 1000);
    // Row 333, column 500 of tightly packed three-byte pixels: (333 * 1000 + 500) * 3 = 1000500.
    // The offset is right only for a width of 1000, hence the ASSERT before it.
    const size_t middle = (static_cast<size_t>(333) * 1000 + 500) * 3;
    // JPEG is lossy and the inks are converted to RGB, so each channel may be off by up to 6.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixels.pixels[middle + k], c.rgb[k], 6) << k;

    const std::string small = fixtures::make_ink_jpeg(64, 48, c.stored, c.kind);
    ASSERT_TRUE(scale_cover_to_jpeg(small, 1000, &full, &scaled, &error)) << error;
    EXPECT_EQ(scaled.jpeg, small);
    EXPECT_EQ(scaled.width, 64);
  }
  // The pattern as YCCK decodes too.
  platform::RgbImage pattern;
  EXPECT_EQ(platform::image_decode_rgb(fixtures::make_cmyk_jpeg(64, 64), kMaxCoverPixels, &pattern), platform::kImageOk);
  EXPECT_EQ(pattern.pixels.size(), 64u * 64u * 3u);
}

// The two bombs declare 60000 x 60000 pixels, about 10.8 GB at three bytes each, so they must fail
// on their declared size. The wording separates a header that can't be read from a readable header
// whose picture can't be decoded.
TEST(ScaleCover, RefusalsComeBeforeAnyPixelIsDecoded) {
  const struct { const char* name; std::string bytes; const char* error; } cases[] = {
      {"empty", "", "no image"},
      {"text", "<html>not a picture</html>", "not an image Windows can read (0x88982F50)"},
      {"cut PNG", fixtures::make_png(10, 10).substr(0, 20), "not an image Windows can read (0x88982F61)"},
      {"PNG bomb", fixtures::png_header_only(60000, 60000), "the image can't be decoded (0x8007000E)"},
      {"JPEG bomb", fixtures::jpeg_with_size(fixtures::make_jpeg(16, 16), 60000, 60000),
       "the image can't be decoded (0x8007000E)"},
      {"no pixels", fixtures::png_header_only(0, 10), "not an image Windows can read (0x88982F61)"},
      {"PNG without data", fixtures::png_header_only(100, 100), "the image can't be decoded (0x88982F60)"},
  };
  for (const auto& c : cases) {
    CoverImage full, scaled;
    std::string error;
    EXPECT_FALSE(scale_cover_to_jpeg(c.bytes, 1000, &full, &scaled, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

class Covers : public ::testing::Test {
 protected:
  // The order matters: the WAV must exist before the scan, and the scan must publish a library
  // before the key is read. at(0) throws if no album was found, which fails the test here instead
  // of running it with an empty key.
  void SetUp() override {
    reset_cover_cache_for_tests();
    const fixtures::Bytes wav = fixtures::make_wav({.frames = 100});
    dir_.put("music/Rip/a.wav", std::string(wav.begin(), wav.end()));
    library::scan_library({dir_.str("music")}, false);
    key_ = list_keyed_albums(*library::library_snapshot()).at(0).key;
  }
  // Runs after a failed ASSERT too, so a filter or seam set by one test can't reach the next.
  void TearDown() override {
    platform::set_web_connect_filter_for_tests({});
    set_fetch_seams_for_tests({});
    reset_cover_cache_for_tests();
    library::reset_library_for_tests();
  }
  testsupport::TempDir dir_;
  std::string key_;
};

TEST_F(Covers, PictureFileSavedAsCoverJpgForTheNextScan) {
  const std::string picture = dir_.put("pictures/big.jpg", fixtures::make_jpeg(4000, 3000));
  std::string message;
  ASSERT_TRUE(save_fetched_cover(key_, picture, true, &message)) << message;
  const std::string target = dir_.str("music/Rip/Cover.jpg");
  EXPECT_EQ(message, "saved " + target + " (1000 x 750 px)");
  EXPECT_FALSE(platform::path_exists(target + ".orveltmp"));
  // A missing file becomes an empty string, which info_of reports as a failure.
  EXPECT_EQ(info_of(platform::read_file(target).value_or("")).height, 750);
  // Saving again replaces it.
  const std::string other = dir_.put("pictures/other.png", fixtures::make_png(300, 200));
  ASSERT_TRUE(save_fetched_cover(key_, other, true, &message)) << message;
  // The PNG is below the limit and keeps its width, but info_of also requires the saved file to be
  // a JPEG.
  EXPECT_EQ(info_of(platform::read_file(target).value_or("")).width, 300);
  library::scan_library({dir_.str("music")}, false);
  // Keep the snapshot in a variable: folder points into it.
  const auto index = library::library_snapshot();
  const library::Entry* folder = index->entry_by_id(library::path_id(utf8_to_wide(dir_.str("music/Rip"))));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(wide_to_utf8(folder->coverPath), target);
}

TEST_F(Covers, PictureFileLimitsAndSources) {
  // Exactly the cap is still read and one byte more is not; the differing error texts show which
  // step refused.
  const std::string exact = dir_.put("pictures/exact.bin", std::string(kCoverFileCap, 'x'));
  const std::string over = dir_.put("pictures/over.bin", std::string(kCoverFileCap + 1, 'x'));
  const std::string empty = dir_.put("pictures/empty.bin", "");
  const std::string picture = dir_.put("pictures/p.png", fixtures::make_png(20, 10));
  // A null error stands for "file not found: " followed by the source.
  const struct { std::string source; bool local; const char* error; } cases[] = {
      {exact, true, "not an image Windows can read (0x88982F50)"},  // read whole, then refused by the scaler
      {over, true, "not an image file (or larger than 25 MB)"},
      {empty, true, "not an image file (or larger than 25 MB)"},
      {dir_.str("pictures/none.png"), true, nullptr},
      {"HTTP://img.example/a.png", true, nullptr},  // not an address: a path that does not exist
      {picture, false, "a picture file can only be given on this PC"},
  };
  for (const auto& c : cases) {
    CoverImage image;
    std::string error;
    EXPECT_FALSE(album_cover_image(key_, c.source, c.local, &image, &error)) << c.source;
    EXPECT_EQ(error, c.error ? std::string(c.error) : "file not found: " + c.source);
  }
  CoverImage image;
  std::string error;
  // The picture is valid, so the unknown album key is the only reason left to refuse.
  EXPECT_FALSE(album_cover_image("/m/gone.wav", picture, true, &image, &error));
  EXPECT_EQ(error, "the album is no longer in the library");
  ASSERT_TRUE(album_cover_image(key_, picture, true, &image, &error)) << error;
  EXPECT_EQ(image.width, 20);
  // Previewed on this PC, the picture is cached: a caller elsewhere still gets nothing.
  EXPECT_FALSE(album_cover_image(key_, picture, false, &image, &error));
  EXPECT_EQ(error, "a picture file can only be given on this PC");
  std::string message;
  // Saving must apply the same local-only rule as previewing, even with the picture already
  // cached.
  EXPECT_FALSE(save_fetched_cover(key_, picture, false, &message));
  EXPECT_EQ(message, "a picture file can only be given on this PC");
}

TEST_F(Covers, PreviewThenSaveFetchesOnceAndTheCacheIsCapped) {
  testhttp::HttpTestServer server;
  server.route("/c.png", [](const testhttp::Request&) {
    testhttp::Reply r;
    r.body = fixtures::make_png(1200, 600);
    r.headers = {{"Content-Type", "image/png"}};
    return r;
  });
  platform::set_web_connect_filter_for_tests([](const platform::IpAddress& a) { return a.bytes[0] == 127; });
  platform::IpAddress loopback;
  platform::parse_ip_literal("127.0.0.1", &loopback);
  // Answers any host name with loopback, so covers.example reaches the test server without DNS.
  // The address is captured by copy because the seam stays installed until TearDown, after this
  // function's locals are gone.
  set_fetch_seams_for_tests({[loopback](const std::string&, std::vector<platform::IpAddress>* out) {
                               *out = {loopback};
                               return true;
                             },
                             {loopback}});
  const std::string url = "http://covers.example:" + std::to_string(server.port()) + "/c.png";
  CoverImage image;
  std::string error;
  ASSERT_TRUE(album_cover_image(key_, url, false, &image, &error)) << error;
  EXPECT_EQ(image.width, 1000);
  EXPECT_EQ(image.height, 500);
  std::string message;
  ASSERT_TRUE(save_fetched_cover(key_, url, false, &message)) << message;
  // The save reused the cached preview; a second request would mean the cache was missed.
  EXPECT_EQ(server.requests().size(), 1u);
  // The resolver would give this host the same loopback address as covers.example, so the refusal
  // comes from the name itself.
  EXPECT_FALSE(album_cover_image(key_, "http://nas/c.png", false, &image, &error));
  EXPECT_EQ(error, "image not fetched: not a public address");
  // Once more albums than the cache holds were shown a cover, the first one fetches anew.
  const std::string picture = dir_.put("pictures/p.png", fixtures::make_png(20, 10));
  // Each made-up album key takes its own cache entry although the picture is the same, which
  // pushes out the first cover. fetch_cover_image is called directly because album_cover_image
  // refuses keys that aren't in the library.
  for (size_t i = 0; i < kCoverCacheEntries; ++i) {
    ASSERT_TRUE(fetch_cover_image("album " + std::to_string(i), picture, true, &image, &error)) << error;
  }
  ASSERT_TRUE(album_cover_image(key_, url, false, &image, &error)) << error;
  // One request from the first preview and one after the eviction; the refused address sent none.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace enrich
