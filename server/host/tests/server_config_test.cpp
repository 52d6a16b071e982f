// Biblorn.ini: the reader's key rules, the writer's template and its refusals, and the
// first-run and second-run loads in a data folder of the test's own.
#include "server/host/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/settings_file.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"

namespace {

// The data folder is worked out once per process: every test shares this one.
struct DataFolder : ::testing::Environment {
  testsupport::TempDir dir;
  void SetUp() override {
    // The first call of data_folder() fixes the answer for the process, so the variable has to be
    // set here, before the first test runs.
    setenv("ProgramData", dir.str().c_str(), 1);
    use_server_program_names();
  }
};
// The initialiser runs before main, while gtest still accepts new environments. gtest takes
// ownership of the object and keeps it, with its folder, until after the last test; it must not be
// deleted here.
DataFolder* g_data = static_cast<DataFolder*>(::testing::AddGlobalTestEnvironment(new DataFolder));

std::string ini_path() { return data_folder() + "/Biblorn.ini"; }

// Runs load_server_config with a made-up command line and hands back what it printed to stderr.
// args is taken by value, so the c_str() pointers in argv stay valid for the whole call. The
// capture is ended even when err is null, because gtest allows only one stderr capture at a time.
ServerConfig load(std::vector<std::string> args, std::string* err = nullptr) {
  std::vector<const char*> argv{"Biblorn"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStderr();
  ServerConfig c = load_server_config(static_cast<int>(argv.size()), argv.data());
  const std::string e = ::testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return c;
}

// The key=value lines of a file, comments and blank lines left out.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(pos, lf - pos);
    // A line without '=' would come back whole, since substr takes npos as "to the end".
    if (!line.empty() && line[0] != '#' && line[0] != '[') keys.push_back(line.substr(0, line.find('=')));
    pos = lf + 1;
  }
  return keys;
}

// A settings save killed half-way leaves Biblorn.ini.tmp.<pid>.<n>: the next start removes
// those of processes that no longer run.
TEST(ServerIni, StartRemovesTheLeftoversOfKilledSaves) {
  const std::string dead = ini_path() + ".tmp." + std::to_string(testsupport::ended_pid()) + ".4";
  const std::string live = ini_path() + ".tmp.1.0";  // init runs
  ASSERT_TRUE(platform::write_new_file(dead, "x"));
  ASSERT_TRUE(platform::write_new_file(live, "x"));
  load({});
  EXPECT_FALSE(platform::path_exists(dead));
  EXPECT_TRUE(platform::path_exists(live));
  // The load keeps this file, so the test removes it: later tests share the data folder.
  platform::delete_file(live);
}

TEST(ServerIni, KeyRules) {
  struct Case {
    const char* key;
    const char* value;
    std::function<void(const ServerConfig&)> check;
  };
  // Levels are clamped to 0 to 2, ports are not: "none" gives 0 here, and the range check comes
  // later, in load_server_config. Words match in exact case, so "All" falls back to "ask" and
  // "Yes" does not count as on. tagFolder is split at its first two bars, which leaves
  // "/music/Rips|x" whole as the folder; an entry with an empty or absent folder is dropped.
  const Case cases[] = {
      {"logLevel", "7", [](const ServerConfig& c) { EXPECT_EQ(c.logLevel, 2); }},
      {"logLevel", "-3", [](const ServerConfig& c) { EXPECT_EQ(c.logLevel, 0); }},
      {"httpPort", "9500x", [](const ServerConfig& c) { EXPECT_EQ(c.httpPort, 9500); }},
      {"httpPort", "none", [](const ServerConfig& c) { EXPECT_EQ(c.httpPort, 0); }},
      {"updateMode", "All", [](const ServerConfig& c) { EXPECT_EQ(c.updateMode, "ask"); }},
      {"updateMode", "fixes", [](const ServerConfig& c) { EXPECT_EQ(c.updateMode, "fixes"); }},
      {"tagsOn", "", [](const ServerConfig& c) { EXPECT_TRUE(c.tagsOn.empty()); }},
      {"tagsOn", " genre , ,conductor ",
       [](const ServerConfig& c) { EXPECT_EQ(c.tagsOn, (std::vector<std::string>{"genre", "conductor"})); }},
      {"localFiles", "yes", [](const ServerConfig& c) { EXPECT_TRUE(c.localFiles); }},
      {"tagViews", "Yes", [](const ServerConfig& c) { EXPECT_FALSE(c.tagViews); }},
      {"folder", "", [](const ServerConfig& c) { EXPECT_TRUE(c.folders.empty()); }},
      {"tagFolder", "artist-album|write|/music/Rips|x",
       [](const ServerConfig& c) {
         ASSERT_EQ(c.tagFolders.size(), 1u);
         EXPECT_EQ(c.tagFolders[0].layout, "artist-album");
         EXPECT_TRUE(c.tagFolders[0].write);
         EXPECT_EQ(c.tagFolders[0].folder, "/music/Rips|x");
       }},
      {"tagFolder", "file-name|server|/m", [](const ServerConfig& c) { EXPECT_FALSE(c.tagFolders.at(0).write); }},
      {"tagFolder", "artist-album|write|", [](const ServerConfig& c) { EXPECT_TRUE(c.tagFolders.empty()); }},
      {"tagFolder", "artist-album", [](const ServerConfig& c) { EXPECT_TRUE(c.tagFolders.empty()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    // A fresh record for each row, so the key is applied to the defaults and no row sees what an
    // earlier one set.
    ServerConfig c;
    apply_server_ini_key(c, k.key, k.value);
    k.check(c);
  }
  ::testing::internal::CaptureStderr();
  ServerConfig c;
  apply_server_ini_key(c, "colour", "blue");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown setting in ini file: colour\n");
}

TEST(ServerIni, ByteOrderMarkCrLfAndRepeatedKeys) {
  testsupport::TempDir dir;
  // The reader has to drop the UTF-8 mark, the carriage returns, the spaces round key and value,
  // the ; note and the line without '='. A repeated folder adds to the list, while a repeated
  // httpPort overwrites: 1, then 9410, ends as 9410.
  const std::string path = dir.put("Biblorn.ini",
                                   "\xEF\xBB\xBF[UPnP]\r\nfriendlyName = Den \r\n; note\r\n"
                                   "folder=/a\r\nfolder=/b\r\nhttpPort=1\r\nhttpPort=9410\r\nno equals\r\n");
  ServerConfig c;
  ASSERT_TRUE(read_server_ini(c, path));
  EXPECT_EQ(c.friendlyName, "Den");
  EXPECT_EQ(c.folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(c.httpPort, 9410);
  ServerConfig untouched;
  EXPECT_FALSE(read_server_ini(untouched, dir.file("missing.ini")));
}

TEST(ServerIni, WriterKeepsKeyOrderAndReadsBackTheSameRecord) {
  ServerConfig c;
  c.friendlyName = "Den";
  c.udn = "uuid:00000000-0000-4000-8000-000000000000";
  c.folders = {"/music/a", "/music/b"};
  // The record holds folder, layout, write, but the line in the file is layout|write|folder. With
  // the folder last, a bar in the path stays part of it.
  c.tagFolders = {{"/music/rips", "artist-album-year", true}};
  c.tagsOn = {"composer", "conductor"};
  c.logFile = "/var/log/biblorn.log";
  const std::string text = format_server_ini(c);
  // Lists get one line per entry, hence folder twice. Keys this test left at their defaults, such
  // as bindIp and pinCores, are written as well.
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"friendlyName", "udn", "httpPort", "eventPort", "bindIp", "folder",
                                      "folder", "localFiles", "tagViews", "tagFolder", "updateMode",
                                      "pinCores", "tagsOn", "logFile", "logLevel"}));
  EXPECT_NE(text.find("http://<this PC>:9400/setup"), std::string::npos);
  EXPECT_NE(text.find("tagFolder=artist-album-year|write|/music/rips\n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(0, 1), "#");

  testsupport::TempDir dir;
  ASSERT_TRUE(write_server_ini(c, dir.file("Biblorn.ini")));
  ServerConfig back;
  ASSERT_TRUE(read_server_ini(back, dir.file("Biblorn.ini")));
  // Comparing the two texts covers every field the writer puts out, without going through the
  // records field by field.
  EXPECT_EQ(format_server_ini(back), text);
}

TEST(ServerIni, WriterRefusesLineBreaksAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.put("Biblorn.ini", "friendlyName=Old\n");
  // A line break inside a value would start a line of its own: the first string would read back as
  // a logLevel setting. The third needs its length of 5, because a plain literal would end at the
  // zero byte and become just "Den".
  for (const std::string& bad : {std::string("Den\nlogLevel=2"), std::string("Den\rx"), std::string("Den\0x", 5)}) {
    ServerConfig c;
    c.friendlyName = bad;
    EXPECT_FALSE(write_server_ini(c, path));
    ServerConfig f;
    f.folders = {bad};
    EXPECT_FALSE(write_server_ini(f, path));
  }
  EXPECT_EQ(platform::read_file(path).value_or(""), "friendlyName=Old\n");
  // A folder that cannot take the file: false, and nothing left behind.
  ServerConfig c;
  EXPECT_FALSE(write_server_ini(c, dir.file("no/such/Biblorn.ini")));
  // The count stays at the one file put there at the start: neither the refused writes nor the
  // failed one may leave a temporary file or create the folder "no".
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(ServerIni, ReadModifyWritesDoNotInterleave) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Biblorn.ini");
  // Each thread makes 40 updates, and the very first finds no file yet. Two updates that read the
  // same old text would lose an entry, so the read and the write must be one exclusive step to
  // reach 2 * 40 = 80 folders.
  auto add = [&](int who) {
    for (int i = 0; i < 40; ++i)
      EXPECT_TRUE(update_server_ini(path, [&](ServerConfig& c) {
        c.folders.push_back("/f" + std::to_string(who) + "-" + std::to_string(i));
      }));
  };
  std::thread a(add, 1), b(add, 2);
  a.join();
  b.join();
  ServerConfig c;
  ASSERT_TRUE(read_server_ini(c, path));
  EXPECT_EQ(c.folders.size(), 80u);
}

TEST(ServerConfigLoad, FirstRunStoresIdentitySecondRunKeepsIt) {
  // Other tests load from the same path, so the file is removed to make this a first run.
  platform::delete_file(ini_path());
  std::string err;
  const ServerConfig first = load({"--bogus"}, &err);
  EXPECT_EQ(err, "Ignoring command-line argument --bogus - all settings are made on the setup page.\n");
  EXPECT_EQ(first.udn.rfind("uuid:", 0), 0u);
  // 5 characters of "uuid:" and 36 of the UUID with its four hyphens.
  EXPECT_EQ(first.udn.size(), 41u);
  EXPECT_EQ(first.configPath, ini_path());
  EXPECT_EQ(first.friendlyName, default_server_name());
  // The data folder is not the executable's: a first run logs by default.
  EXPECT_EQ(first.logFile, default_server_log_path());
  const std::string stored = platform::read_file(ini_path()).value_or("");
  EXPECT_NE(stored.find("udn=" + first.udn + "\n"), std::string::npos);
  EXPECT_NE(stored.find("friendlyName=\n"), std::string::npos);  // the default name follows the host

  const ServerConfig second = load({});
  EXPECT_EQ(second.udn, first.udn);
  EXPECT_EQ(platform::read_file(ini_path()).value_or(""), stored);
}

TEST(ServerConfigLoad, ModesPortsAndPids) {
  platform::delete_file(ini_path());
  const ServerConfig install = load({"--install-service"});
  EXPECT_TRUE(install.installService);
  EXPECT_FALSE(platform::path_exists(ini_path()));  // a mode writes nothing
  EXPECT_EQ(load({"--restart-service-after", "4321"}).restartAfterPid, 4321u);
  // Digits are read up to the first other character. An option that comes last, without its value,
  // gives 0.
  EXPECT_EQ(load({"--wait-pid", "12x"}).waitPid, 12u);
  EXPECT_EQ(load({"--wait-pid"}).waitPid, 0u);

  // 70000 has to reach the range check unchanged: cut to 16 bits it would be 4464 and pass as a
  // port.
  ASSERT_TRUE(platform::write_file_replace(ini_path(), "udn=uuid:x\nhttpPort=70000\neventPort=-1\n",
                                           platform::ReplaceMode::kReplaceOnly));
  std::string err;
  const ServerConfig c = load({}, &err);
  EXPECT_EQ(c.httpPort, 9400);
  EXPECT_EQ(c.eventPort, 9401);
  EXPECT_NE(err.find("httpPort=70000 is not a port (1 to 65535) - using 9400.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("eventPort=-1 is not a port (1 to 65535) - using 9401.\n"), std::string::npos) << err;
}

TEST(ServerConfig, RestartSettings) {
  ServerConfig a, b;
  // Folders, tag views and the update mode do not count as host settings, so the two records still
  // compare equal. The log level does count.
  b.folders = {"/x"};
  b.tagViews = false;
  b.updateMode = "all";
  EXPECT_TRUE(same_server_host_settings(a, b));
  b.logLevel = 2;
  EXPECT_FALSE(same_server_host_settings(a, b));
}

}  // namespace
