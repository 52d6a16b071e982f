// Truncated and bit-flipped tracks of every container: the probe and the tag readers end
// their walks or skip what is damaged; nothing crashes, hangs or reads past a buffer (the
// sanitizer pass of the test command runs this loop under ASan and UBSan).
#include <gtest/gtest.h>

#include "server/library/tests/track_files.h"

namespace library {
namespace {

TEST(DamagedFiles, TruncatedAndBitFlipped) {
  testsupport::TempDir dir;
  size_t probes = 0;
  for (const fixtures::SampleTrack& s : fixtures::sample_tracks()) {
    SCOPED_TRACE(s.name);
    const AudioFormat format = audio_format_of_extension(s.extension);
    ASSERT_NE(format, kFormatNone);
    const auto whole = librarytest::probe_bytes(dir, s.bytes, format);
    EXPECT_TRUE(whole.ok);
    EXPECT_FALSE(whole.tags.title.empty());
    // Every cut within the headers, then cuts spread over the whole file.
    const size_t n = s.bytes.size();
    for (size_t keep = 0; keep < n; keep += keep < 256 ? 1 : n / 64 + 1) {
      librarytest::probe_bytes(dir, fixtures::Bytes(s.bytes.begin(), s.bytes.begin() + keep), format);
      ++probes;
    }
    // Flips in the first 768 bytes and the last 128, where the structures live.
    for (size_t at = 0; at < n; at = at < 768 ? at + 1 : std::max(at + 1, n - 128)) {
      for (uint8_t mask : {0x01, 0xFF}) {
        librarytest::probe_bytes(dir, fixtures::flip_byte(s.bytes, at, mask), format);
        ++probes;
      }
    }
    // The same bytes read as each other format.
    for (uint32_t other = 1; other <= 7; ++other) librarytest::probe_bytes(dir, s.bytes, AudioFormat(other));
  }
  EXPECT_GT(probes, 20000u);
}

}  // namespace
}  // namespace library
