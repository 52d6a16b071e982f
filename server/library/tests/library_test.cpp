// Library ids, the format table and the empty index.
#include "server/library/library.h"

#include <gtest/gtest.h>

namespace library {
namespace {

// FNV-1a 64 of the UTF-16LE bytes, written out byte by byte as a reference.
uint64_t reference_hash(std::u16string_view text) {
  // Seed and multiplier have to equal those behind path_id, or the comparison below fails for any
  // path.
  uint64_t h = 0x14650fb0739d0383ull;
  for (char16_t c : text)
    for (uint8_t b : {uint8_t(c & 0xFF), uint8_t(c >> 8)}) {
      // The low byte of each unit goes first, whatever the machine's byte order, and the XOR comes
      // before the multiplication, as FNV-1a demands.
      h ^= b;
      h *= 0x100000001b3ull;
    }
  return h;
}

// The "Ä" matters: it is two bytes in UTF-8 as well as in UTF-16, but different ones, so hashing
// the wrong form cannot pass.
TEST(PathId, HashesTheExactPathAsUtf16LittleEndian) {
  const std::u16string path = u"/music/Ärzte/01 Ein Lied.flac";
  EXPECT_EQ(path_id(path), reference_hash(path));
  EXPECT_NE(path_id(path), 0u);
}

// No case folding takes place before hashing. The second check shows that the id depends on the
// text alone.
TEST(PathId, LetterCaseMakesTwoTracks) {
  EXPECT_NE(path_id(u"/music/A.flac"), path_id(u"/music/a.flac"));
  EXPECT_EQ(path_id(u"/music/A.flac"), path_id(u"/music/A.flac"));
}

TEST(PathId, AZeroHashBecomesOne) {
  // From the seed 'x' the one-unit text "x" hashes to 0: (seed ^ 'x') is 0 after the first byte.
  EXPECT_EQ(fnv1a_64(u"x", 'x'), 0u);
  // 0 is moved to 1 because a parent id of 0 means that an entry has no parent; other hashes pass
  // unchanged.
  EXPECT_EQ(nonzero_id(fnv1a_64(u"x", 'x')), 1u);
  EXPECT_EQ(nonzero_id(42), 42u);
}

// The lookup is exact: upper case, a trailing space and "mp4" all give kFormatNone, though "m4a"
// is known.
TEST(AudioFormat, ExtensionTable) {
  const struct {
    const char* ext;
    AudioFormat format;
  } rows[] = {
      {"wav", kFormatWav},  {"flac", kFormatFlac}, {"aif", kFormatAiff}, {"aiff", kFormatAiff},
      {"aifc", kFormatAiff}, {"dsf", kFormatDsf},  {"dff", kFormatDff},  {"mp3", kFormatMp3},
      {"m4a", kFormatMp4},  {"WAV", kFormatNone},  {"", kFormatNone},    {"ogg", kFormatNone},
      {"mp4", kFormatNone}, {"flac ", kFormatNone},
  };
  for (const auto& r : rows) EXPECT_EQ(audio_format_of_extension(r.ext), r.format) << r.ext;
}

TEST(Index, EmptyIndexAnswersNone) {
  // Asserted because the checks below dereference the pointer. An index must be in place before
  // any library is loaded.
  ASSERT_NE(current_library, nullptr);
  EXPECT_EQ(current_library->entry_by_id(1), nullptr);
  EXPECT_EQ(current_library->entry_by_id(path_id(u"/x")), nullptr);
  EXPECT_TRUE(current_library->rootFolderIds.empty());
  EXPECT_EQ(current_library->trackCount, 0u);
  EXPECT_EQ(current_library->views.size(), 11u);
}

TEST(Index, EntryById) {
  Index index;
  Entry e;
  e.path = u"/m/a.flac";
  e.id = path_id(e.path);
  // Passes e itself, not a moved one, so its path can still be compared below.
  index.entries.emplace(e.id, e);
  ASSERT_NE(index.entry_by_id(e.id), nullptr);
  EXPECT_EQ(index.entry_by_id(e.id)->path, e.path);
  EXPECT_EQ(index.entry_by_id(e.id + 1), nullptr);
}

// 1767225600 is the start of 2026 in Unix seconds (UTC). The second check goes 2^32 + 3 seconds
// beyond it and gets 3, so the value wraps at 32 bits.
TEST(Generation, StartsAtSecondsSince2026) {
  EXPECT_EQ(library_generation_start(1767225600 + 10), 10u);
  EXPECT_EQ(library_generation_start(1767225600 + (int64_t{1} << 32) + 3), 3u);
}

}  // namespace
}  // namespace library
