// updating.json and update-result.json: staleness with and without a process holding the
// updater mutex, the size limits, the status object's exact text and the atomic write.
#include "update/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"

namespace {

// Points ProgramData at a temporary folder for the length of each test, so the marker and result
// files of a real installation are not touched. Tests use the same path functions as the code
// under test and need no paths of their own.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::create_folders(updates_folder())); }
  // Sets the file's last-write time to seconds ago.
  void age(const std::string& path, int seconds) {
    // Staleness is judged by the file's write time, so moving that back replaces a wait of two
    // minutes.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::seconds(seconds));
  }
  // Must be declared before data_, whose initializer uses it. Destruction runs in reverse, so the
  // variable is restored before the folder goes.
  testsupport::TempDir dir_;
  testsupport::EnvScope data_{"ProgramData", dir_.str()};
};

TEST(StateFolders, FollowProgramData) {
  // Compares path strings, so /srv/data need not exist.
  testsupport::EnvScope data("ProgramData", "/srv/data");
  EXPECT_EQ(suite_data_folder(), "/srv/data/Orvel Audio");
  EXPECT_EQ(updates_folder(), "/srv/data/Orvel Audio/Updates");
  EXPECT_EQ(updating_marker_path(), "/srv/data/Orvel Audio/updating.json");
  // Unset (a service's environment): the system's place, as root.
  if (platform::current_user_id() != 0) return;
  // Hides the outer value until the end of the test. The prefix set below moves the system's place
  // under a temporary root, so the expected path is that root's var/lib.
  testsupport::EnvScope unset("ProgramData", std::nullopt);
  testsupport::TempDir root;
  testsupport::EnvScope prefix("ORVEL_ROOT_PREFIX", root.str());
  EXPECT_EQ(suite_data_folder(), root.str("var/lib") + "/Orvel Audio");
}

TEST_F(StateFiles, MarkerRoundTripAndStaleness) {
  UpdateManifest m;
  m.suite = "2026.12";
  ASSERT_TRUE(write_updating_marker("renderer", m));
  UpdatingMarker got = read_updating_marker();
  EXPECT_TRUE(got.present);
  EXPECT_EQ(got.suite, "2026.12");
  EXPECT_EQ(got.by, "renderer");
  // The time of writing varies, so just the length of the text is compared with a sample of the
  // same form.
  EXPECT_EQ(got.when.size(), std::string("2026-11-26 09:05 UTC").size());

  // 100 seconds is still fresh and 121 is stale, which puts the limit between them.
  age(updating_marker_path(), 100);
  EXPECT_TRUE(read_updating_marker().present);
  age(updating_marker_path(), 121);
  {
    // While an updater (another process) holds its mutex the marker counts however old.
    platform::SpawnOptions o;
    // The helper takes the mutex name, creates the "ready" file once it holds the mutex and keeps
    // it until "release" appears.
    o.program = std::string(ORVEL_BINARY_DIR) + "/platform/mutex_holder";
    o.args = {"Global\\OrvelAudioUpdater", "hold", dir_.file("ready"), dir_.file("release")};
    platform::Process holder;
    ASSERT_EQ(platform::process_spawn(o, &holder), platform::kProcessOk);
    // Waits up to 500 * 10 ms = 5 s for the helper. Reading the marker earlier could find the
    // mutex free, and the marker would then be removed as stale.
    for (int i = 0; i < 500 && !platform::path_exists(dir_.file("ready")); ++i) platform::sleep_ms(10);
    ASSERT_TRUE(platform::path_exists(dir_.file("ready")));
    EXPECT_TRUE(read_updating_marker().present);
    // Lets the helper finish and waits for its exit, so the mutex is free before the next read.
    dir_.put("release", "");
    EXPECT_EQ(platform::process_wait(holder, 5000), platform::kProcessOk);
    platform::process_close(holder);
  }
  // Nothing has rewritten the marker since it was aged to 121 seconds, so the freed mutex alone
  // changes the answer. This read also deletes the file, which the next line checks.
  EXPECT_FALSE(read_updating_marker().present);
  EXPECT_FALSE(platform::path_exists(updating_marker_path()));  // the stale marker is gone
}

TEST_F(StateFiles, OversizedOrNonObjectMarkersAreAbsentButKept) {
  // 16385 is one byte more than 16 KiB, and "[1]" is valid JSON but not an object. Both files are
  // fresh, and unlike a stale marker they stay on disk.
  for (const std::string& text : {std::string(16385, ' '), std::string("[1]")}) {
    ASSERT_TRUE(write_file_atomic(updating_marker_path(), text));
    EXPECT_FALSE(read_updating_marker().present);
    EXPECT_TRUE(platform::path_exists(updating_marker_path()));
  }
}

TEST_F(StateFiles, ResultFileAndStatusObject) {
  UpdateClientIdentity id;
  id.product = "renderer";
  id.version = "0.6.7";
  id.release_date = "2026-11-26";
  UpdateOffer none;
  // Has to run before a result file is written: with none present the object carries no
  // "last_update" key.
  EXPECT_EQ(update_status_object(id, none),
            "{\"product\":\"renderer\",\"version\":\"0.6.7\",\"release_date\":\"2026-11-26\",\"update\":{"
            "\"available\":false,\"version\":\"\",\"date\":\"\",\"notes\":\"\",\"notes_url\":\"\",\"changed\":[]}}");

  // Fields left out of the file take their defaults, false and the empty string, and the result
  // still counts as present.
  ASSERT_TRUE(write_file_atomic(update_result_path(), "{\"ok\":true}"));
  UpdateResult r = read_update_result();
  EXPECT_TRUE(r.present);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.rolled_back);
  EXPECT_EQ(r.message, "");

  UpdateOffer offer;
  offer.available = true;
  offer.version = "0.6.8";
  offer.notes = "line\n\"two\"";
  offer.changed = {"a", "b"};
  ASSERT_TRUE(write_file_atomic(update_result_path(),
                                "{\"ok\":false,\"rolled_back\":true,\"suite\":\"s\",\"message\":\"m\",\"when\":\"w\"}"));
  // The result is not passed in; the function reads the file just written and appends it as
  // "last_update". The line feed and quotes in the notes must come out escaped.
  EXPECT_EQ(update_status_object(id, offer),
            "{\"product\":\"renderer\",\"version\":\"0.6.7\",\"release_date\":\"2026-11-26\",\"update\":{"
            "\"available\":true,\"version\":\"0.6.8\",\"date\":\"\",\"notes\":\"line\\n\\\"two\\\"\","
            "\"notes_url\":\"\",\"changed\":[\"a\",\"b\"]},\"last_update\":{\"ok\":false,\"rolled_back\":true,"
            "\"suite\":\"s\",\"message\":\"m\",\"when\":\"w\"}}");

  // The opening text has 10 characters and the closing brace 1, so 65536 - 11 spaces bring the
  // file to exactly 64 KiB.
  const std::string at_limit = "{\"ok\":true" + std::string(65536 - 11, ' ') + "}";
  ASSERT_EQ(at_limit.size(), 65536u);
  ASSERT_TRUE(write_file_atomic(update_result_path(), at_limit));
  EXPECT_TRUE(read_update_result().present);
  // A trailing space is still valid JSON, so the one extra byte is what makes the result absent.
  ASSERT_TRUE(write_file_atomic(update_result_path(), at_limit + " "));
  EXPECT_FALSE(read_update_result().present);
}

TEST_F(StateFiles, AtomicWriteLeavesNoTemporaryFile) {
  const std::string target = dir_.file("x.json");
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(platform::read_file(target).value_or("missing"), "");
  // The parent folder does not exist, so the write must report failure and not create it.
  EXPECT_FALSE(write_file_atomic(dir_.file("no/such/x.json"), "{}"));
  size_t entries = 0;
  // Skips the folder that SetUp made. What remains must be x.json alone; a temporary file left
  // beside it would raise the count to 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path)) entries += e.path().filename() != "Orvel Audio";
  EXPECT_EQ(entries, 1u);
}

}  // namespace
