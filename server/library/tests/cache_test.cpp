// library.cache: a written library reads back field for field, and every malformed file is
// rejected whole, without allocating what a length claims.
#include "server/library/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"
#include "server/library/tests/library_fixtures.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete replaced as a pair

// The largest single allocation made while a test watches (operator new is replaced for the
// whole test program; it only forwards to malloc).
static std::atomic<bool> watch_allocations{false};
static std::atomic<size_t> largest_allocation{0};

static void* watched_malloc(size_t n) {
  if (watch_allocations.load(std::memory_order_relaxed)) {
    size_t seen = largest_allocation.load();
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {}
  }
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n) {
  if (void* p = watched_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return watched_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace library {
namespace {

using librarytest::sample_library;

// Every field of both entries, titleSuffix aside.
void expect_same_entry(const Entry& a, const Entry& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.parentId, b.parentId);
  EXPECT_EQ(a.isFolder, b.isFolder);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.extension, b.extension);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.fileSize, b.fileSize);
  EXPECT_EQ(a.modified, b.modified);
  EXPECT_EQ(a.props.sampleRate, b.props.sampleRate);
  EXPECT_EQ(a.props.bitsPerSample, b.props.bitsPerSample);
  EXPECT_EQ(a.props.channels, b.props.channels);
  EXPECT_EQ(a.props.duration, b.props.duration);
  EXPECT_EQ(a.props.bitrate, b.props.bitrate);
  EXPECT_EQ(a.props.codec, b.props.codec);
  EXPECT_EQ(a.tags, b.tags);
  EXPECT_EQ(a.childIds, b.childIds);
  EXPECT_EQ(a.coverPath, b.coverPath);
  EXPECT_EQ(a.coverType, b.coverType);
  EXPECT_EQ(a.filledMask, b.filledMask);
}

bool parse(const std::string& bytes, Index* index) {
  uint32_t generation = 0;
  uint64_t fingerprint = 0;
  return parse_library_cache(bytes, index, &generation, &fingerprint);
}

TEST(LibraryCache, WrittenLibraryReadsBackWhole) {
  testsupport::TempDir dir;
  const Index written = sample_library();
  const std::string path = dir.file("library.cache");
  ASSERT_TRUE(write_library_cache(path, written, 0xfeedbeef, 0x0123456789abcdefull));
  EXPECT_FALSE(platform::path_exists(path + ".tmp"));

  Index read;
  uint32_t generation = 0;
  uint64_t fingerprint = 0;
  ASSERT_TRUE(read_library_cache(path, &read, &generation, &fingerprint));
  EXPECT_EQ(generation, 0xfeedbeefu);
  EXPECT_EQ(fingerprint, 0x0123456789abcdefull);
  EXPECT_EQ(read.trackCount, written.trackCount);
  EXPECT_EQ(read.folderCount, written.folderCount);
  EXPECT_EQ(read.rootFolderIds, written.rootFolderIds);
  ASSERT_EQ(read.entries.size(), written.entries.size());
  for (const auto& [id, entry] : written.entries) {
    const Entry* back = read.entry_by_id(id);
    ASSERT_NE(back, nullptr);
    expect_same_entry(*back, entry);
    EXPECT_EQ(back->titleSuffix, "");
  }
  EXPECT_TRUE(read.albums.empty());
  EXPECT_TRUE(read.albumOrder.empty());
  for (const View& view : read.views) EXPECT_TRUE(view.values.empty());
}

TEST(LibraryCache, AnEmptyRecordTakesTheFewestBytes) {
  Index one;
  one.entries.emplace(1, Entry{});
  Index none;
  // The reader bounds the room it reserves by this size.
  EXPECT_EQ(library_cache_bytes(one, 0, 0).size() - library_cache_bytes(none, 0, 0).size(), 212u);
}

// Offsets of the parts of a one-track cache file.
constexpr size_t kRecordCountAt = 40;  // after the header and an empty root list
constexpr size_t kFirstRecordAt = 44;
constexpr size_t kPathLengthAt = kFirstRecordAt + 17;

std::string one_track_file() {
  Index index;
  Entry e;
  e.id = 7;
  e.path = u"/music/a.flac";
  e.tags.artists = {"One", "Two"};
  index.entries.emplace(e.id, e);
  index.trackCount = 1;
  return library_cache_bytes(index, 3, 4);
}

void put_u32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(LibraryCache, RejectionTable) {
  const std::string good = one_track_file();
  ASSERT_EQ(good.substr(kPathLengthAt, 4), std::string("\x0d\0\0\0", 4));
  const size_t artists_at = good.find("One") - 8;  // list count, then the first length
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string bytes = good;
    put_u32(bytes, at, v);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"7 bytes", good.substr(0, 7)},
      {"magic only and version", good.substr(0, 8)},
      {"wrong magic", "VKNU" + good.substr(4)},
      {"version 3", with_u32(4, 3)},
      {"version 5", with_u32(4, 5)},
      {"one byte after the last record", good + '\0'},
      {"cut inside the last record", good.substr(0, good.size() - 1)},
      {"cut in the middle of the last record", good.substr(0, kFirstRecordAt + 100)},
      {"one record more than the file holds", with_u32(kRecordCountAt, 2)},
      {"no record although one is there", with_u32(kRecordCountAt, 0)},
      {"path longer than the file", with_u32(kPathLengthAt, 0xfffffff0u)},
      {"path one unit too long", with_u32(kPathLengthAt, 14)},
      {"list count beyond the file", with_u32(artists_at, 0x40000000u)},
      {"string length beyond the file", with_u32(artists_at + 4, 0x7fffffffu)},
      {"record count beyond the file", with_u32(kRecordCountAt, 0xffffffffu)},
      {"root list beyond the file", with_u32(36, 0x20000000u)},
  };
  Index control;
  ASSERT_TRUE(parse(good, &control));
  EXPECT_EQ(control.entries.size(), 1u);
  for (const auto& row : rows) {
    Index index;
    largest_allocation = 0;
    watch_allocations = true;
    const bool accepted = parse(row.bytes, &index);
    watch_allocations = false;
    EXPECT_FALSE(accepted) << row.what;
    EXPECT_TRUE(index.entries.empty()) << row.what;
    EXPECT_TRUE(index.rootFolderIds.empty()) << row.what;
    EXPECT_EQ(index.trackCount, 0u) << row.what;
    // Nothing beyond the file's own size (a few small records) may be asked for.
    EXPECT_LT(largest_allocation.load(), 4096u) << row.what;
  }
}

TEST(LibraryCache, FilesOutsideTheSizeRangeOrMissingAreRejected) {
  testsupport::TempDir dir;
  Index index;
  uint32_t generation = 0;
  uint64_t fingerprint = 0;
  EXPECT_FALSE(read_library_cache(dir.file("missing.cache"), &index, &generation, &fingerprint));
  EXPECT_FALSE(read_library_cache(dir.str(), &index, &generation, &fingerprint));  // a folder
  dir.put("empty.cache", "");
  EXPECT_FALSE(read_library_cache(dir.file("empty.cache"), &index, &generation, &fingerprint));
}

TEST(LibraryCache, DuplicateIdsKeepTheFirstRecord) {
  Index index;
  Entry first;
  first.id = 9;
  first.path = u"/music/first.flac";
  index.entries.emplace(9, first);
  std::string bytes = library_cache_bytes(index, 1, 2);
  const std::string record = bytes.substr(kFirstRecordAt);
  // The same id again, with another path.
  std::string second = record;
  const size_t f = second.find(std::string("f\0i\0r\0s\0t\0", 10));
  second.replace(f, 10, std::string("o\0t\0h\0e\0r\0", 10));
  bytes += second;
  put_u32(bytes, kRecordCountAt, 2);
  Index read;
  ASSERT_TRUE(parse(bytes, &read));
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entry_by_id(9)->path, u"/music/first.flac");
}

TEST(LibraryCache, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("library.cache");
  ASSERT_TRUE(write_library_cache(path, sample_library(), 1, 1));
  const std::string before = platform::read_file(path).value();
  // A folder where the temporary file would go: it cannot be created.
  ASSERT_TRUE(platform::create_folder(path + ".tmp"));
  EXPECT_FALSE(write_library_cache(path, Index(), 2, 2));
  EXPECT_EQ(platform::read_file(path).value(), before);
  // No folder to write into at all.
  EXPECT_FALSE(write_library_cache(dir.file("no/such/library.cache"), Index(), 2, 2));
  EXPECT_FALSE(platform::path_exists(dir.file("no")));
}

// A writer killed at any moment leaves the old file or the new one, whole; the stale
// temporary file it may leave is replaced by the next write.
TEST(LibraryCache, KilledWriterLeavesTheOldOrTheNewFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("library.cache");
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    platform::SpawnOptions options;
    options.program = ORVEL_BINARY_DIR "/server/cache_writer";
    options.args = {path, std::to_string(round)};
    platform::Process child;
    ASSERT_EQ(platform::process_spawn(options, &child), platform::kProcessOk);
    // Let it write a few times, then kill it at a moment of no choosing of its own.
    platform::sleep_ms(5 + platform::system_random_u32() % 40);
    platform::process_terminate(child);
    ASSERT_EQ(platform::process_wait(child, 30000), platform::kProcessOk);
    if (!platform::path_exists(path)) continue;  // killed before its first write ended
    Index read;
    uint32_t generation = 0;
    uint64_t fingerprint = 0;
    ASSERT_TRUE(read_library_cache(path, &read, &generation, &fingerprint))
        << "round " << round << ": the cache is not whole";
    // The writer alternates between two libraries told apart by their generation.
    EXPECT_EQ(read.entries.size(), librarytest::writer_library_size(generation)) << round;
    EXPECT_EQ(fingerprint, static_cast<uint64_t>(generation) * 3) << round;
  }
}

}  // namespace
}  // namespace library
