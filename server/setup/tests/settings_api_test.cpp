// The settings API: the validation table with its error map, what a good save stores, the
// live application (tag views, optional tags, folders) against the restart path, saves at
// the same moment, long forms, and the answer of GET.
#include "server/setup/settings_api.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_layout.h"
#include "server/content/didl.h"
#include "server/library/readers.h"
#include "server/setup/tests/setup_test_support.h"

namespace {

using setuptest::kSetup;
using setuptest::SetupApi;

// The fixture runs the server over a real ini file, so a test can compare the reply, the stored
// file and the live state after a save.
class SettingsApi : public SetupApi {
 protected:
  void SetUp() override {
    SetupApi::SetUp();
    music_ = folder_ + "/Music";
    ASSERT_TRUE(platform::create_folders(music_ + "/Rips"));
    // Shares its first letters with "Music" but is no part of it, which catches a folder check
    // that compares bare prefixes.
    ASSERT_TRUE(platform::create_folders(folder_ + "/MusicX"));
    ASSERT_TRUE(platform::create_folders(folder_ + "/Other"));
    stored_ = contenttest::test_server_config();
    stored_.configPath = folder_ + "/Biblorn.ini";
    stored_.logFile = log_;
    stored_.folders = {music_};
    // The file must exist before the first save, since the tests check that fields missing from a
    // form keep their stored values.
    ASSERT_TRUE(write_server_ini(stored_, stored_.configPath));
    // These switches are process-wide and not part of the config object, so they are aligned with
    // the stored settings before the server starts; a save could otherwise see a change that the
    // form did not make.
    set_tag_views(stored_.tagViews);
    set_local_files(stored_.localFiles);
    set_enabled_optional_tags(stored_.tagsOn);
    start(stored_);
  }
  void TearDown() override {
    // Puts the process-wide switches back to fixed values, so that the next test does not inherit
    // what a save applied.
    set_tag_views(true);
    set_local_files(false);
    set_enabled_optional_tags({"composer"});
    SetupApi::TearDown();
  }
  httplib::Result save(const std::string& form) {
    httplib::Client c = client();
    // Sent as plain text because the HTTP library caps url-encoded bodies at 8 KiB, which a long
    // folder list exceeds.
    return c.Post("/api/settings", kSetup, form, "text/plain; charset=utf-8");
  }
  std::string ini() const { return platform::read_file(stored_.configPath).value_or(""); }
  // Reads into a fresh config, so what the tests compare comes from the file and not from stored_.
  ServerConfig read_back() const {
    ServerConfig c;
    read_server_ini(c, stored_.configPath);
    return c;
  }
  std::string music_;
  ServerConfig stored_;
};

std::string encoded(const std::string& text) {
  std::string out;
  // The unsigned type matters twice: isalnum must not get a negative value, and a byte above 127
  // would be sign-extended and print more than two hex digits.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for one escape and its terminator: a line feed becomes "%0A", three characters plus
      // the zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(SettingsApi, BadFieldsAreAllNamedInByteOrderAndNothingIsStored) {
  // The whole file text is kept, so a single field stored from a refused form would show as a
  // difference.
  const std::string before = ini();
  // In the first row 80 is not 9400, so the reported clash cannot come from comparing the event
  // port with the refused number. In the last row the form's folder list is "rel", so "Rips"
  // counts as outside although the stored music folder holds it. Several bad lines in one field
  // are joined in one message, in form order.
  const struct {
    std::string form;
    std::string errors;
  } rows[] = {
      {"httpPort=80&eventPort=9400",
       R"("eventPort":"must differ from the HTTP port","httpPort":"use a port from 1024 to 65535")"},
      {"eventPort=65536", R"("eventPort":"use a port from 1024 to 65535")"},
      {"bindIp=192.168.1.300", R"("bindIp":"not an IPv4 address")"},
      {"bindIp=10.1", R"("bindIp":"not an IPv4 address")"},
      {"logLevel=3", R"("logLevel":"0, 1 or 2")"},
      {"logLevel=-1", R"("logLevel":"0, 1 or 2")"},
      {"folders=" + encoded("music\n" + folder_ + "/none\n" + music_ + "/../Other\n//srv/share"),
       "\"folders\":\"music (not a local path), " + folder_ + "/none (not found), " + music_ +
           "/../Other (not a local path), //srv/share (not a local path)\""},
      {"tagFolders=" + encoded("artist-album|write|" + folder_ + "/Other\nfile-name|server|" + folder_ +
                               "/MusicX\nartist-album|server|" + music_ + "/none"),
       "\"tagFolders\":\"" + folder_ + "/Other (not inside a music folder), " + folder_ +
           "/MusicX (not inside a music folder), " + music_ + "/none (not found)\""},
      {"friendlyName=" + encoded("Den\x01"), R"("friendlyName":"no control characters")"},
      {"friendlyName=" + encoded("Den\x1b[31m"), R"("friendlyName":"no control characters")"},
      {"friendlyName=" + std::string(65, 'n'), R"("friendlyName":"use at most 64 characters")"},
      {"tagFolders=" + encoded("artist-album|write|" + music_ + "/Rips") + "&bindIp=x&eventPort=9400&httpPort=1&"
       "logLevel=9&folders=rel",
       R"x("bindIp":"not an IPv4 address","eventPort":"must differ from the HTTP port","folders":"rel (not a local path)",)x"
       R"x("httpPort":"use a port from 1024 to 65535","logLevel":"0, 1 or 2","tagFolders":")x" + music_ +
           "/Rips (not inside a music folder)\""},
  };
  for (const auto& row : rows) {
    const auto res = save(row.form);
    ASSERT_TRUE(res) << row.form;
    EXPECT_EQ(res->status, 400) << row.form;
    // The whole body is compared, which fixes the order of the fields by name as well as their
    // texts.
    EXPECT_EQ(res->body, "{\"ok\":false,\"errors\":{" + row.errors + "}}") << row.form;
    EXPECT_EQ(ini(), before) << row.form;
  }
  EXPECT_EQ(restarts(), 0);
}

TEST_F(SettingsApi, GoodFieldsAreStoredAsTheRulesSay) {
  // The form mixes good lines with blanks, repeats and unknown words, to show what is cleaned up
  // quietly and not refused with a 400.
  const auto res = save(
      "folders=" + encoded("  " + music_ + "/  \n\n" + music_ + "/\n/\n" + folder_ + "/Other") +
      "&tagFolders=" +
      encoded("artist-album|write|" + music_ + "/Rips\nArtist-Album|write|" + folder_ +
              "/Other\nartist-album-year|server|" + music_ + "/Rips\nfile-name|x|" + folder_ + "/Other\nnoseparator") +
      "&tagsOn=" + encoded(" composer ,conductor,bogus,composer") + "&logToFile=1&logLevel=abc&bindIp=+&localFiles=1&"
      "tagViews=yes&pinCores=1&friendlyName=" + encoded("  Den  "));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const ServerConfig c = read_back();
  // Spaces around a line are trimmed, the empty line and the repeated folder are dropped, and the
  // trailing slash stays as typed.
  EXPECT_EQ(c.folders, (std::vector<std::string>{music_ + "/", "/", folder_ + "/Other"}));
  // Two of the five lines remain. "Rips" keeps its first line, "Other" ends up with the file-name
  // layout, and the line without separators is skipped.
  ASSERT_EQ(c.tagFolders.size(), 2u);
  EXPECT_EQ(c.tagFolders[0].folder, music_ + "/Rips");
  EXPECT_EQ(c.tagFolders[0].layout, "artist-album");
  EXPECT_TRUE(c.tagFolders[0].write);
  EXPECT_EQ(c.tagFolders[1].folder, folder_ + "/Other");
  EXPECT_EQ(c.tagFolders[1].layout, "file-name");
  // The mode "x" is neither write nor server and is stored as not writing, so an unknown word does
  // not lead to changed music files.
  EXPECT_FALSE(c.tagFolders[1].write);
  // Trimmed, without the unknown "bogus" and with the second "composer" removed.
  EXPECT_EQ(c.tagsOn, (std::vector<std::string>{"composer", "conductor"}));
  EXPECT_EQ(c.logFile, log_);  // logToFile 1 keeps the path it had
  // Text that is no number becomes level 0, unlike 3 or -1, which are refused.
  EXPECT_EQ(c.logLevel, 0);
  // A "+" in a form stands for a space, which is trimmed away and leaves no address.
  EXPECT_EQ(c.bindIp, "");
  EXPECT_TRUE(c.localFiles);
  // "yes" does not count as on, whereas the "1" sent for localFiles does.
  EXPECT_FALSE(c.tagViews);
  // Depends on the test machine: the form asks for pinning, but it is stored only where the
  // processor meets the minimum.
  EXPECT_EQ(c.pinCores, cpu_info().meets_minimum);
  EXPECT_EQ(c.friendlyName, "Den");
  // The form does not carry the device identity, so a save must leave it alone.
  EXPECT_EQ(c.udn, stored_.udn);

  // A field that is present but empty clears its setting, while a field left out keeps it.
  ASSERT_TRUE(save("logToFile=0&tagsOn=&friendlyName="));
  const ServerConfig off = read_back();
  EXPECT_EQ(off.logFile, "");
  EXPECT_TRUE(off.tagsOn.empty());
  EXPECT_EQ(off.friendlyName, "");
  ASSERT_TRUE(save("logToFile=1"));
  // The save before removed the old path, so switching the log on again has nothing to keep and
  // takes the default.
  EXPECT_EQ(read_back().logFile, default_server_log_path());
}

TEST(SettingsFolders, InsideAMusicFolder) {
  // "/m/MusicX" starts with "/m/Music" but is outside, so a match must end at a slash or at the
  // end of the path. Trailing slashes do not count, letter case does, and "/" contains every
  // absolute path.
  const struct {
    const char* folder;
    const char* music;
    bool inside;
  } rows[] = {
      {"/m/Music/Rips", "/m/Music", true}, {"/m/Music", "/m/Music/", true},
      {"/m/MusicX", "/m/Music", false},    {"/m/Music/Rips/", "/m/Music//", true},
      {"/m", "/m/Music", false},           {"/anything", "/", true},
      {"/m/music/Rips", "/m/Music", false},
  };
  for (const auto& row : rows) EXPECT_EQ(folder_inside(row.folder, row.music), row.inside) << row.folder;
}

TEST_F(SettingsApi, TagViewsAndOptionalTagsApplyAtOnceAndAnnounceTheChange) {
  // The checks below are relative to this value, because the update id need not start at a known
  // number.
  const uint32_t start_id = library::system_update_id();
  auto res = save("tagViews=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":false})");
  EXPECT_FALSE(tag_views_enabled());
  // The id may rise after the reply has been sent, so the test polls for up to 200 times 10 ms,
  // two seconds, and then requires a step of exactly one.
  for (int i = 0; i < 200 && library::system_update_id() == start_id; ++i) platform::sleep_ms(10);
  EXPECT_EQ(library::system_update_id(), start_id + 1);
  res = save("tagsOn=conductor%2Ccomposer");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":false})");
  // Sent as conductor, composer and reported the other way round: the order of the form does not
  // survive.
  EXPECT_EQ(enabled_optional_tags(), (std::vector<std::string>{"composer", "conductor"}));
  for (int i = 0; i < 200 && library::system_update_id() == start_id + 1; ++i) platform::sleep_ms(10);
  EXPECT_EQ(library::system_update_id(), start_id + 2);
  EXPECT_NE(log_text().find("[INFO] [setup] top level: Folders only\n"), std::string::npos);
  EXPECT_NE(log_text().find("[INFO] [setup] optional tags sent: composer, conductor - control points are "
                            "told the library changed (re-sync JPLAY to pick it up)\n"),
            std::string::npos);
  // The same again changes nothing.
  res = save("tagsOn=composer%2Cconductor&tagViews=0");
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":false})");
  // A change that must not happen cannot be polled for; the pause gives a late announcement time
  // to show before the id is compared.
  platform::sleep_ms(50);
  EXPECT_EQ(library::system_update_id(), start_id + 2);
  EXPECT_EQ(restarts(), 0);
}

TEST_F(SettingsApi, NewFoldersArePublishedAndRescanned) {
  const auto res = save("folders=" + encoded(music_ + "\n" + folder_ + "/Other"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":true})");
  // The rescan route and the plug-in API read this list, so it must hold the new folders by the
  // time the save is answered.
  EXPECT_EQ(current_library_folders(), (std::vector<std::string>{music_, folder_ + "/Other"}));
  const library::LibraryStatus s = library::library_status();
  EXPECT_TRUE(s.scanning);
  // Added folders need just an ordinary pass, not a full one.
  EXPECT_FALSE(s.full);
}

TEST_F(SettingsApi, ASettingOnlyARestartAppliesAnswersTheNewAddressAndRestarts) {
  auto res = save("friendlyName=Den&httpPort=9500");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The host is the address the request arrived on, since no bindIp is set, while the port is
  // already the new one.
  EXPECT_EQ(res->body, R"({"ok":true,"restartUrl":"http://127.0.0.1:9500/setup"})");
  // The restart runs on a detached thread and may start after the reply, so the counter is waited
  // for.
  for (int i = 0; i < 200 && restarts() == 0; ++i) platform::sleep_ms(10);
  EXPECT_EQ(restarts(), 1);
  // Until the restart, GET shows the stored settings and the running name and identity.
  httplib::Client c = client();
  res = c.Get("/api/settings");
  ASSERT_TRUE(res);
  // The running name and the stored friendlyName differ here on purpose: the old process still
  // announces itself under the name it started with.
  EXPECT_NE(res->body.find(R"("name":"Test Library","friendlyName":"Den",)"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find(R"("httpPort":9500,)"), std::string::npos);
  res = save("bindIp=10.77.0.9&friendlyName=Den&httpPort=9500");
  // A bindIp in the form replaces the arrival address, because the restarted server will listen
  // there.
  EXPECT_EQ(res->body, R"({"ok":true,"restartUrl":"http://10.77.0.9:9500/setup"})");
}

TEST_F(SettingsApi, TheSettingsAnswerHasEveryMemberInOrder) {
  httplib::Client c = client();
  const auto res = c.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  const char* keys[] = {"version", "name", "friendlyName", "defaultName", "httpPort", "eventPort", "bindIp",
                        "folders", "localFiles", "tagViews", "tagsOn", "pinCores", "cpu", "tagFolders",
                        "optionalTags", "logFile", "defaultLog", "logToFile", "logLevel", "udn",
                        "configPath", "service"};
  size_t at = 0;
  for (const char* key : keys) {
    // Each search starts where the last key was found, so a member out of order fails. The quotes
    // and the colon keep "name" from matching inside "friendlyName".
    const size_t found = res->body.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << res->body;
    at = found;
  }
  // The version is written out here, so this text has to follow when the program's version
  // changes.
  EXPECT_EQ(res->body.rfind(R"({"version":"0.4.4","name":"Test Library",)", 0), 0u) << res->body;
  EXPECT_NE(res->body.find("\"folders\":[" + quoted_json(music_) + "]"), std::string::npos);
  EXPECT_NE(res->body.find(R"("optionalTags":[{"key":"composer","label":"Composer","help":)"), std::string::npos);
  EXPECT_NE(res->body.find(R"(,"minCores":4,)"), std::string::npos);
}

// Many folders: a form far above the HTTP library's 8 KiB limit for url-encoded bodies.
TEST_F(SettingsApi, AFormOfManyFoldersIsStoredWhole) {
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    // Sixty filler letters in each of 150 paths make at least 9000 characters, which is above 8192
    // before the rest of each path is counted.
    const std::string f = music_ + "/Rips/" + std::string(60, 'a') + std::to_string(i);
    ASSERT_TRUE(platform::create_folders(f));
    lines += f + "\n";
    expected.push_back(f);
  }
  const std::string form = "folders=" + encoded(lines);
  // Guards the test itself: with shorter paths it would still pass but no longer cross the limit.
  ASSERT_GT(form.size(), 8192u);
  const auto res = save(form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"rescan":true})");
  // Comparing whole lists also shows that no folder was cut off, lost or moved.
  EXPECT_EQ(read_back().folders, expected);
}

TEST_F(SettingsApi, TwentySavesAtOnceLeaveOneOfThemWhole) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<int> statuses(20, 0);
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop goes on changing it; statuses can be taken
    // by reference because the threads are joined before it is read.
    threads.emplace_back([this, i, &statuses] {
      const std::string n = std::to_string(i);
      // Every field follows from i, so a mix of two saves is visible: Name7 belongs with event
      // port 9417, "conductor" and log level 1.
      const auto res = save("friendlyName=Name" + n + "&eventPort=" + std::to_string(9410 + i) +
                            "&tagsOn=" + (i % 2 ? "conductor" : "soloists") + "&logLevel=" + std::to_string(i % 3));
      statuses[i] = res ? res->status : -1;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[i], 200) << i;
  const ServerConfig c = read_back();
  // Stops the test here if the name is not one of those sent, since stoi would throw on text
  // without a number.
  ASSERT_EQ(c.friendlyName.rfind("Name", 0), 0u) << ini();
  const int i = std::stoi(c.friendlyName.substr(4));
  EXPECT_EQ(c.eventPort, 9410 + i);
  EXPECT_EQ(c.tagsOn, (std::vector<std::string>{i % 2 ? "conductor" : "soloists"}));
  EXPECT_EQ(c.logLevel, i % 3);
  // No form sent the identity or the folders, so each save must have carried them over from the
  // stored file.
  EXPECT_EQ(c.udn, stored_.udn);
  EXPECT_EQ(c.folders, stored_.folders);
}

}  // namespace
