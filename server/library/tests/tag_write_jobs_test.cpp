// Tag write jobs on files on disk: the planned-state checks (before the copy and right
// before the move), owner and mode kept, the temporary copy never left behind, two jobs on
// one path, batches and their message, and a writer killed at random moments.
#include "server/library/tag_write_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "server/library/probe.h"
#include "server/library/scan.h"
#include "server/library/tag_writers.h"

namespace fs = std::filesystem;

namespace library {
namespace {

using fixtures::Bytes;

// A test plans a job with job_for, which records the file's size and modification time, and then
// runs it with apply_tag_write, which refuses a file that no longer matches. Anything done to the
// file between the two calls therefore counts as a change. The files live in the fixture's own
// temporary folder, so other_files can show whatever a job left behind.
class TagWriteJobs : public ::testing::Test {
 protected:
  // The hook is set through a free function and outlives the test body; one left in place would
  // run in a later test with references to variables that are gone.
  void TearDown() override { set_tag_write_hook_for_tests(nullptr); }

  std::string put(const std::string& name, const Bytes& bytes) {
    return dir_.put(name, std::string(bytes.begin(), bytes.end()));
  }
  // A missing file reads as empty bytes, which lets the deleted case compare before and after like
  // the others.
  static Bytes read(const std::string& path) {
    const auto text = platform::read_file(path);
    return text ? Bytes(text->begin(), text->end()) : Bytes{};
  }
  // A job planned for the file as it is now.
  static TagWriteJob job_for(const std::string& path, AudioFormat kind, TagRecord tags = {.title = "New"}) {
    TagWriteJob job;
    job.path = utf8_to_wide(path);
    job.kind = kind;
    job.tags = std::move(tags);
    // The stamp must be taken after the file has its final content, or the job is refused as
    // changed.
    EXPECT_TRUE(platform::file_stamp(path, &job.fileSize, &job.modified));
    return job;
  }
  // Names in the test folder other than the given ones.
  std::vector<std::string> other_files(const std::vector<std::string>& keep) const {
    // Directory order is unspecified, so callers compare the result with an empty list only.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path)) {
      const std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }
  // Reads the tags back through the library's own probe, so a title found here has made the whole
  // trip through writer and reader.
  static Tags probe(const std::string& path, AudioFormat format) {
    AudioProps props;
    Tags tags;
    EXPECT_TRUE(probe_audio_file(utf8_to_wide(path), format, fs::file_size(path), props, tags));
    return tags;
  }

  testsupport::TempDir dir_;
};

TEST_F(TagWriteJobs, EachKindWritesItsFileAndLeavesNoTemporary) {
  struct Case {
    AudioFormat kind;
    const char* name;
    Bytes bytes;
  } cases[] = {
      {kFormatWav, "a.wav", fixtures::make_wav({.frames = 100})},
      {kFormatAiff, "a.aiff", fixtures::make_aiff({.frames = 100})},
      {kFormatFlac, "a.flac", fixtures::make_flac({.frames = 1000})},
  };
  for (const Case& c : cases) {
    const std::string path = put(c.name, c.bytes);
    std::string error;
    ASSERT_TRUE(apply_tag_write(job_for(path, c.kind), &error)) << c.name << ": " << error;
    EXPECT_EQ(probe(path, c.kind).title, "New") << c.name;
  }
  // Checked once after all three jobs, so a temporary left by any of them would be listed.
  EXPECT_EQ(other_files({"a.wav", "a.aiff", "a.flac"}), std::vector<std::string>{});
  // The AIFF got a big-endian "ID3 " chunk as its last chunk.
  const Bytes aiff = read(dir_.file("a.aiff"));
  EXPECT_NE(fixtures::find_chunk(aiff, "ID3 "), std::string::npos);
}

TEST_F(TagWriteJobs, OwnerAndModeAreKept) {
  for (const auto& [kind, name, bytes] :
       {std::tuple{kFormatWav, "m.wav", fixtures::make_wav({.frames = 10})},
        std::tuple{kFormatFlac, "m.flac", fixtures::make_flac({.frames = 1000})}}) {
    const std::string path = put(name, bytes);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    uint32_t uid = 0, gid = 0;
    ASSERT_TRUE(platform::file_owner(path, &uid, &gid));
    // Giving a file to another owner normally needs privileges. Without them the call fails and
    // the test expects the original owner instead, so it is useful either way.
    const bool can_chown = platform::set_file_owner(path, 4321, 4322);
    std::string error;
    ASSERT_TRUE(apply_tag_write(job_for(path, kind), &error)) << name << ": " << error;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << name;
    uint32_t after_uid = 0, after_gid = 0;
    ASSERT_TRUE(platform::file_owner(path, &after_uid, &after_gid));
    EXPECT_EQ(after_uid, can_chown ? 4321u : uid) << name;
    EXPECT_EQ(after_gid, can_chown ? 4322u : gid) << name;
  }
}

TEST_F(TagWriteJobs, AFileNotAsPlannedIsLeftAlone) {
  const Bytes wav = fixtures::make_wav({.frames = 10});
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    const char* error;
  } cases[] = {
      {"touched, same size",
       [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1)); },
       "the file changed since the preview"},
      {"rewritten with another size",
       [](const std::string& p) { ASSERT_TRUE(platform::write_file_replace(p, "RIFF", platform::ReplaceMode::kReplaceOnly)); },
       "the file changed since the preview"},
      {"deleted", [](const std::string& p) { platform::delete_file(p); }, "file not found"},
  };
  for (const Case& c : cases) {
    const std::string path = put("x.wav", wav);
    const TagWriteJob job = job_for(path, kFormatWav);
    // The change falls between planning and running, which is what the first check has to notice.
    c.change(path);
    // Read after the change, not before it: the job must leave the changed file as it finds it,
    // and must not bring back a deleted one.
    const Bytes before = read(path);
    std::string error;
    EXPECT_FALSE(apply_tag_write(job, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(read(path), before) << c.what;
    EXPECT_EQ(other_files({"x.wav"}), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(TagWriteJobs, AChangeWhileTheCopyIsMadeStopsTheMove) {
  // The second check: the file changes after the copy was made, just before the move.
  const std::string path = put("x.flac", fixtures::make_flac({.frames = 1000}));
  const TagWriteJob job = job_for(path, kFormatFlac);
  const Bytes changed = fixtures::make_flac({.frames = 1200});
  // The hook receives the path of the finished copy just before the move. By then the first check
  // has passed, so only a second look at the file can stop the job from overwriting the new
  // content.
  set_tag_write_hook_for_tests([&](const std::string& temp) {
    EXPECT_TRUE(platform::path_exists(temp));
    EXPECT_TRUE(platform::write_file_replace(path, std::string(changed.begin(), changed.end()),
                                             platform::ReplaceMode::kReplaceOnly));
  });
  std::string error;
  EXPECT_FALSE(apply_tag_write(job, &error));
  EXPECT_EQ(error, "the file changed since the preview");
  // The other writer's bytes have to survive; the finished copy is thrown away instead.
  EXPECT_EQ(read(path), changed);
  EXPECT_EQ(other_files({"x.flac"}), std::vector<std::string>{});
}

TEST_F(TagWriteJobs, ALeftOverTemporaryIsReplaced) {
  const std::string path = put("x.wav", fixtures::make_wav({.frames = 10}));
  // The planted file has the name the job itself uses for its copy, the path plus kTagTempSuffix,
  // so the job has to get past it rather than fail because it exists.
  dir_.put("x.wav" + std::string(kTagTempSuffix), "left by an earlier run");
  std::string error;
  ASSERT_TRUE(apply_tag_write(job_for(path, kFormatWav), &error)) << error;
  EXPECT_EQ(probe(path, kFormatWav).title, "New");
  EXPECT_EQ(other_files({"x.wav"}), std::vector<std::string>{});
}

TEST_F(TagWriteJobs, ALinkIsWrittenThrough) {
  const std::string target = put("real.wav", fixtures::make_wav({.frames = 10}));
  const std::string link = dir_.file("link.wav");
  fs::create_symlink(target, link);
  std::string error;
  ASSERT_TRUE(apply_tag_write(job_for(link, kFormatWav), &error)) << error;
  // Moving the copy onto the link's own path would turn the link into a plain file and leave
  // real.wav without the tag; these two checks catch both.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(probe(target, kFormatWav).title, "New");
}

TEST_F(TagWriteJobs, TwoJobsOnOnePathRunOneAfterTheOther) {
  // The larger file makes each copy take longer, which gives the two threads more chance to
  // overlap.
  const Bytes wav = fixtures::make_wav({.frames = 200000});
  for (int round = 0; round < 10; ++round) {
    const std::string path = put("c.wav", wav);
    // Both threads run the same job with the same stamp. Whichever moves its copy into place first
    // changes the file, so the stamp no longer fits for the other, however the two interleave.
    const TagWriteJob job = job_for(path, kFormatWav);
    std::atomic<int> ok{0};
    std::string errors[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        if (apply_tag_write(job, &errors[i])) ++ok;
      });
    }
    // Both threads must have ended before the error strings are read, since each thread writes its
    // own without a lock.
    for (std::thread& t : writers) t.join();
    // One wrote; the other found the file no longer as planned.
    EXPECT_EQ(ok.load(), 1) << round;
    // The winner's error stays empty, so joining the two strings gives the loser's message
    // whichever thread lost.
    EXPECT_EQ(errors[0] + errors[1], "the file changed since the preview") << round;
    const Bytes out = read(path);
    // The first 8 bytes are "RIFF" and the file's size, which grows with the tag. Everything from
    // byte 8 to the old end must be unchanged, with the tag added behind it.
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + wav.size()), Bytes(wav.begin() + 8, wav.end())) << round;
    EXPECT_EQ(probe(path, kFormatWav).title, "New") << round;
    EXPECT_EQ(other_files({"c.wav"}), std::vector<std::string>{}) << round;
  }
}

TEST_F(TagWriteJobs, ABatchCountsAndNamesItsFailures) {
  const Bytes tag = build_id3v2_tag({.title = "Own"});
  const std::string good = put("good.wav", fixtures::make_wav({.frames = 10}));
  const std::string tagged = put("tagged.wav", fixtures::append_chunk(fixtures::make_wav({.frames = 10}), "id3 ", tag));
  const Bytes before = read(tagged);
  // The file that must fail comes first, which shows that a failure does not stop the jobs after
  // it.
  TagWriteBatch batch{"album key", {job_for(tagged, kFormatWav), job_for(good, kFormatWav)}};
  // The message gives the file's name without its folder, followed by the reason.
  EXPECT_EQ(write_tag_batch(batch), "tags written into 1 of 2 file(s); tagged.wav: already has an ID3 chunk");
  EXPECT_EQ(read(tagged), before);

  EXPECT_EQ(write_tag_batch({"empty", {}}), "tags written into 0 of 0 file(s)");
  std::string key, message;
  // Even a batch without jobs reports back, passing on the key it was given together with the
  // message.
  run_tag_writes({"empty", {}}, [&](const std::string& k, const std::string& m) {
    key = k;
    message = m;
  });
  reset_library_for_tests();  // the batch asked for a scan
  EXPECT_EQ(key, "empty");
  EXPECT_EQ(message, "tags written into 0 of 0 file(s)");
}

bool have_tool(const char* name) {
  // The shell's lookup ends with status 0 only if it finds the name; its output is discarded to
  // keep the test log readable.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A writer killed at random moments: the file is always the old one or the new one,
// whole and playable.
TEST_F(TagWriteJobs, AKilledWriterLeavesTheOldOrTheNewFile) {
  const bool flac_tool = have_tool("flac"), sox_tool = have_tool("sox");
  if (!flac_tool || !sox_tool) GTEST_SKIP() << "flac or sox not installed";
  struct Kind {
    AudioFormat format;
    const char* name;
    Bytes bytes;
    const char* check;  // a command that plays the file through
  } kinds[] = {
      {kFormatFlac, "k.flac", fixtures::make_flac({.frames = 400000}), "flac -t -s '%s' 2>/dev/null"},
      {kFormatWav, "k.wav", fixtures::make_wav({.frames = 400000}), "sox -q '%s' -n 2>/dev/null"},
  };
  constexpr int kRounds = 200;
  for (const Kind& k : kinds) {
    // The result of a write that runs to its end.
    const std::string path = put(k.name, k.bytes);
    std::string error;
    // This undisturbed run supplies the reference bytes. Its tags must equal those that
    // tag_write_once writes, or every child that finishes would be taken for a damaged file.
    ASSERT_TRUE(apply_tag_write(job_for(path, k.format, {.title = "Killed or not", .album = "Album",
                                                          .artists = {"Artist"}, .track = 1}),
                                &error))
        << error;
    const Bytes tagged = read(path);
    int olds = 0, news = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts again from the untagged file; otherwise a child would meet the result of
      // an earlier round.
      put(k.name, k.bytes);
      platform::SpawnOptions options;
      // The writer runs as a separate process, so it can be killed at any point without taking the
      // test down with it.
      options.program = ORVEL_BINARY_DIR "/server/tag_write_once";
      options.args = {path, std::to_string(k.format)};
      platform::Process child;
      ASSERT_EQ(platform::process_spawn(options, &child), platform::kProcessOk);
      // The wait is 0 to 24 ms, so kills can land before, during or after the write.
      platform::sleep_ms(platform::system_random_u32() % 25);
      platform::process_terminate(child);
      // The file may be read only once the child is gone; until then it could still be replaced
      // between the reading and the playing.
      ASSERT_EQ(platform::process_wait(child, 30000), platform::kProcessOk);
      const Bytes now = read(path);
      // The old bytes mean the kill came before the move. Anything else has to equal the complete
      // tagged file, so a partly written one fails at once.
      if (now == k.bytes) {
        ++olds;
      } else {
        ASSERT_EQ(now, tagged) << k.name << " round " << round << ": neither the old nor the new file";
        ++news;
      }
      char command[1024];
      // The check text serves as the format and takes the path at its single %s, inside quotes so
      // that spaces in the path do no harm.
      std::snprintf(command, sizeof command, k.check, path.c_str());
      ASSERT_EQ(std::system(command), 0) << k.name << " round " << round << ": not playable";
    }
    // The next job after the kills leaves the folder clean.
    put(k.name, k.bytes);
    // A killed writer cannot remove its own temporary copy. This job uses the same temporary name,
    // so it replaces the leftover and then moves it away.
    ASSERT_TRUE(apply_tag_write(job_for(path, k.format), &error)) << error;
    // The first kind's file is allowed too, because k.flac is still in the folder while the WAV
    // rounds run.
    EXPECT_EQ(other_files({k.name, kinds[0].name}), std::vector<std::string>{}) << k.name;
    // How the rounds divide depends on the machine's speed, so the counts are printed and not
    // checked.
    std::printf("%s: %d rounds left the old file, %d the new one\n", k.name, olds, news);
  }
}

}  // namespace
}  // namespace library
