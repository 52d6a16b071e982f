// The probe cache file (reading, replacing a device's lines) and resolving a device's
// capabilities from the cache or a probe, with a fake back end that counts its probes.
#include "engine/output/probe_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/output/output_ring.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Checks the text file that remembers what each output device can play, and the lookup that uses
// it before asking the back end. Each test starts in an empty directory of its own, with
// fake_probe installed as back end 'w' and g_table as its active table. sink_resolve_device either
// fills that table from the file or calls fake_probe, whose count in g_probes tells the two apart.
// The tests compare the whole file text, so the order of lines and entries matters.
ProbeTable g_table;
int g_probes = 0;
bool g_probe_defer_seen = false;

// A DAC that takes 44100 and 96000 at 16 and 24 bits.
bool fake_probe(const char*, uint32_t rates[20], uint32_t bits[4], bool defer) {
  ++g_probes;
  g_probe_defer_seen = defer;
  // A deferred probe succeeds without touching the caller's arrays or the active table.
  if (defer) return true;
  rates[0] = 96000;
  rates[1] = 44100;
  bits[0] = 16;
  bits[1] = 24;
  // Entries are appended through count, so the table must be emptied first or a second probe would
  // add to the old ones.
  g_table = ProbeTable{};
  const uint32_t entries[4][2] = {{44100, 16}, {96000, 16}, {44100, 24}, {96000, 24}};
  for (auto& e : entries) {
    const int i = g_table.count++;
    g_table.entry_rate[i] = e[0];
    g_table.entry_bits[i] = e[1];
    g_table.packed_ok[i] = true;
    // Only the 24-bit entries accept the padded form, so a mix-up of the two flags would show in
    // the written file.
    g_table.padded_ok[i] = e[1] == 24;
  }
  return true;
}

class ProbeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("orvel-probe-" + std::to_string(platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "Halvex.probe").string();
    probe_cache_set_path(path_.c_str());
    ProbeBackend b;
    b.letter = 'w';
    b.table = &g_table;
    b.probe = fake_probe;
    probe_set_backend(b);
    g_probes = 0;
    g_table = ProbeTable{};
  }
  void TearDown() override {
    // The path and the back end are globals, so both are cleared before the directory goes, and no
    // later test can reach them.
    probe_cache_set_path("");
    probe_set_backend(ProbeBackend{});
    fs::remove_all(dir_);
  }
  void write(const std::string& text) {
    ASSERT_TRUE(platform::write_file_replace(path_, text, platform::ReplaceMode::kReplaceOnly));
  }
  // The marker text tells a file that was never written from one that is empty.
  std::string text() { return platform::read_file(path_).value_or("<missing>"); }

  fs::path dir_;
  std::string path_;
  uint32_t rates_[20] = {};
  uint32_t bits_[4] = {};
  ProbeTable table_;
};

}  // namespace

TEST_F(ProbeCacheTest, ReadsTheLineOfTheBackEnd) {
  write("Example DAC\tw\t96000,44100\t16,24\t44100:16:1:1\r\n"
        "Example DAC\tk\t192000,48000\t24,32\t48000:24:1:0;192000:32:1:1\n");
  // A line is chosen by device name and back-end letter together. Its tab-separated fields are
  // name, letter, rates, bit depths and entries, each entry being rate:bits:packed:padded. A zero
  // ends the rate list, and the CRLF ending of the first line does no harm.
  ASSERT_TRUE(probe_cache_read("Example DAC", 'k', rates_, bits_, &table_));
  EXPECT_EQ(rates_[0], 192000u);
  EXPECT_EQ(rates_[1], 48000u);
  EXPECT_EQ(rates_[2], 0u);
  EXPECT_EQ(bits_[1], 32u);
  ASSERT_EQ(table_.count, 2);
  EXPECT_FALSE(table_.padded_ok[0]);
  ASSERT_TRUE(probe_cache_read("Example DAC", 'w', rates_, bits_, &table_));
  EXPECT_EQ(rates_[0], 96000u);
  EXPECT_FALSE(probe_cache_read("Example", 'w', rates_, bits_, &table_));  // names match exactly
}

TEST_F(ProbeCacheTest, WritingReplacesEveryLineOfTheDevice) {
  write("Example DAC\tw\t96000\t16\t96000:16:1:1\n"
        "Other DAC\tw\t44100\t16\t44100:16:1:0\n"
        "\n"
        "Example DAC\tk\t48000\t24\t48000:24:1:1\n");
  ProbeTable t;
  t.count = 2;
  t.entry_rate[0] = 44100;
  t.entry_bits[0] = 16;
  t.packed_ok[0] = true;
  t.entry_rate[1] = 44100;
  t.entry_bits[1] = 24;
  t.padded_ok[1] = true;
  const uint32_t rates[20] = {48000, 44100};
  const uint32_t bits[4] = {16, 24};
  // Writing for 'w' also drops the device's 'k' line. Other devices keep their lines, blank lines
  // vanish, and the new line goes to the end.
  probe_cache_write("Example DAC", 'w', rates, bits, t);
  EXPECT_EQ(text(),
            "Other DAC\tw\t44100\t16\t44100:16:1:0\n"
            "Example DAC\tw\t48000,44100\t16,24\t44100:16:1:0;44100:24:0:1\n");
}

TEST_F(ProbeCacheTest, LinesOfCarriageReturnsNeverHideTheCache) {
  // A line of two CRs was written back as a blank line, which hid every line after it.
  write("\r\r\n"
        "Other DAC\tw\t44100\t16\t44100:16:1:0\r\r\n"
        "Example DAC\tw\t96000\t16\t96000:16:1:1\n");
  const uint32_t rates[20] = {48000};
  const uint32_t bits[4] = {24};
  // An empty table leaves the last field empty but keeps its tab, so the line still has five
  // fields and reads back as a hit.
  probe_cache_write("Third DAC", 'w', rates, bits, ProbeTable{});
  EXPECT_EQ(text(),
            "Other DAC\tw\t44100\t16\t44100:16:1:0\n"
            "Example DAC\tw\t96000\t16\t96000:16:1:1\n"
            "Third DAC\tw\t48000\t24\t\n");
  for (const char* device : {"Other DAC", "Example DAC", "Third DAC"}) {
    EXPECT_TRUE(probe_cache_read(device, 'w', rates_, bits_, &table_)) << device;
  }
}

TEST_F(ProbeCacheTest, AnEmptyRateListIsNeverAHitNorWritten) {
  write("Example DAC\tw\t\t16\t44100:16:1:1\n"
        "Example DAC\tw\t44100\t24\t44100:24:1:1\n");
  // The first line has no rates and is passed over, so the second one answers, with 24 bits.
  ASSERT_TRUE(probe_cache_read("Example DAC", 'w', rates_, bits_, &table_));
  EXPECT_EQ(bits_[0], 24u);
  const std::string before = text();
  const uint32_t none[20] = {};
  // With no rates there is nothing worth storing, and the existing lines of the device must
  // survive the call.
  probe_cache_write("Example DAC", 'w', none, bits_, table_);
  EXPECT_EQ(text(), before);
}

TEST_F(ProbeCacheTest, MalformedFieldsParseAsFarAsTheyGo) {
  struct Case {
    const char* what;
    std::string line;
    bool hit;
    int entries;
  };
  // An entry lacking a field ends the entry list but keeps those before it, so "5:16:1" leaves 4
  // and still a hit. A missing entry field or an unreadable rate list makes the whole line a miss.
  const Case cases[] = {
      {"padded only", "D\tw\t44100\t24\t44100:24:0:1\n", true, 1},
      {"fifth entry short", "D\tw\t44100\t24\t1:16:1:1;2:16:1:1;3:16:1:1;4:16:1:1;5:16:1\n", true, 4},
      {"four fields", "D\tw\t44100\t24\n", false, 0},
      {"rates garbage", "D\tw\tx44100\t24\t44100:24:1:1\n", false, 0},
      {"blank lines are passed over", "\n\r\nD\tw\t44100\t24\t44100:24:1:1\n", true, 1},
      {"a line of two CRs is passed over", "\r\r\nD\tw\t44100\t24\t44100:24:1:1\n", true, 1},
  };
  for (const Case& k : cases) {
    write(k.line);
    EXPECT_EQ(probe_cache_read("D", 'w', rates_, bits_, &table_), k.hit) << k.what;
    // A miss must also clear the table: the four-field case follows one that left 4 entries and
    // expects 0.
    EXPECT_EQ(table_.count, k.entries) << k.what;
  }
  write("D\tw\t44100\t24\t44100:24:0:1\n");
  ASSERT_TRUE(probe_cache_read("D", 'w', rates_, bits_, &table_));
  EXPECT_FALSE(table_.packed_ok[0]);
  EXPECT_TRUE(table_.padded_ok[0]);
}

TEST_F(ProbeCacheTest, OversizedFileCountsAsNone) {
  // The first line alone would be a hit, but the filler takes the file past 1048576 bytes, and
  // then none of it is used.
  write("D\tw\t44100\t24\t44100:24:1:1\n" + std::string(1048576, '#'));
  EXPECT_FALSE(probe_cache_read("D", 'w', rates_, bits_, &table_));
}

TEST_F(ProbeCacheTest, ResolveProbesOnceThenReadsTheCache) {
  ASSERT_TRUE(sink_resolve_device("Example DAC", rates_, bits_, false));
  EXPECT_TRUE(g_sink.caps_known);
  EXPECT_EQ(g_probes, 1);
  // Rates keep the probe's order, while the entries follow the order of its table.
  EXPECT_EQ(text(), "Example DAC\tw\t96000,44100\t16,24\t44100:16:1:0;96000:16:1:0;44100:24:1:1;96000:24:1:1\n");

  // Clearing the active table ensures that the 4 entries seen below were loaded by the second call
  // and are not left over from the probe.
  g_table = ProbeTable{};
  uint32_t rates[20] = {}, bits[4] = {};
  ASSERT_TRUE(sink_resolve_device("Example DAC", rates, bits, false));
  EXPECT_EQ(g_probes, 1);
  EXPECT_EQ(rates[0], 96000u);
  EXPECT_EQ(g_table.count, 4);  // the active table came from the file
}

TEST_F(ProbeCacheTest, DeferAndDefaultTouchNoCache) {
  // Preset values show that a deferred resolve leaves the caller's rates as they were.
  uint32_t rates[20] = {96000, 48000};
  ASSERT_TRUE(sink_resolve_device("Example DAC", rates, bits_, true));
  EXPECT_TRUE(g_probe_defer_seen);
  EXPECT_EQ(rates[0], 96000u);
  EXPECT_EQ(text(), "<missing>");

  g_probes = 0;
  // None of these names a particular device, so the call fails before any probe and stores
  // nothing.
  for (const char* name : {"default", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(sink_resolve_device(name, rates_, bits_, false));
    EXPECT_FALSE(g_sink.caps_known);
  }
  EXPECT_EQ(g_probes, 0);
  EXPECT_EQ(text(), "<missing>");
}

TEST_F(ProbeCacheTest, DopCheckLooksForDeepEntriesAtTheRate) {
  auto table = [](std::initializer_list<std::tuple<uint32_t, uint32_t, bool, bool>> entries) {
    ProbeTable t;
    for (auto [rate, bits, packed, padded] : entries) {
      const int i = t.count++;
      t.entry_rate[i] = rate;
      t.entry_bits[i] = bits;
      t.packed_ok[i] = packed;
      t.padded_ok[i] = padded;
    }
    return t;
  };
  struct Case {
    const char* what;
    ProbeTable t;
    int32_t result;
  };
  // The result is -1 for an empty table, 1 if an entry at the rate has at least 24 bits in either
  // form, and 0 otherwise. Entries with neither flag are ignored once some other entry has one,
  // but count when no entry in the table does.
  const Case cases[] = {
      {"empty", ProbeTable{}, -1},
      {"16 bits only", table({{176400, 16, true, true}}), 0},
      {"24 padded only", table({{176400, 24, false, true}}), 1},
      {"32", table({{176400, 32, true, true}}), 1},
      {"another rate", table({{88200, 24, true, true}}), 0},
      {"flagless entry ignored beside flagged ones", table({{176400, 24, false, false}, {44100, 16, true, true}}), 0},
      {"all flagless count", table({{176400, 24, false, false}}), 1},
  };
  for (const Case& k : cases) {
    // The check reads the active table, which SetUp registered by address, so assigning to g_table
    // is enough.
    g_table = k.t;
    EXPECT_EQ(sink_dop_ok_at(176400), k.result) << k.what;
  }
}
