// plugin.ini as the plug-in host reads it, the checks of a plug-in folder (ids, exe,
// ownership and write rights) and discovery of the Plugins folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "server/plugins/plugins.h"
#include "server/plugins/tests/plugin_fixture.h"

namespace {

using plugintest::PluginTest;

// Follows the folder path in the warning, not the id, because the id itself may be what is wrong.
constexpr const char* kNeeds = ": plugin.ini needs a valid id and an exe in the same folder";

// Lines that start with # or ; and section headings are skipped, keys match only in lower case, a
// later id replaces an earlier one, and the value starts after the first "=". A byte order mark is
// dropped before the second line as well as the first; that literal is split before "exe" because
// C++ would read the "e" as one more hex digit of \xBF.
TEST(PluginIni, LinesKeysAndValues) {
  const struct {
    const char* text;
    // Filled by position: id, name, version, button, description, exe. Reordering the members of
    // PluginIni would shift the expected values.
    plugins::PluginIni want;
  } rows[] = {
      {"id=abc\nexe=run\n", {"abc", "", "", "", "", "run"}},
      {"  name = My Tool  \r\nid=x\n", {"x", "My Tool", "", "", "", ""}},
      {"#id=x\n;exe=y\nid=real\n", {"real", "", "", "", "", ""}},
      {"[Plugin]\nid=after\nversion=2.0\n", {"after", "", "2.0", "", "", ""}},
      {"\xEF\xBB\xBFid=bom\n\xEF\xBB\xBF" "exe=b\n", {"bom", "", "", "", "", "b"}},
      {"id=a\nid=b\n", {"b", "", "", "", "", ""}},
      {"ID=a\nExe=b\nno equals sign\n", {"", "", "", "", "", ""}},
      {"description=a=b=c\nbutton=Open", {"", "", "", "Open", "a=b=c", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const plugins::PluginIni got = plugins::parse_plugin_ini(row.text);
    EXPECT_EQ(got.id, row.want.id);
    EXPECT_EQ(got.name, row.want.name);
    EXPECT_EQ(got.version, row.want.version);
    EXPECT_EQ(got.button, row.want.button);
    EXPECT_EQ(got.description, row.want.description);
    EXPECT_EQ(got.exe, row.want.exe);
  }
}

// An id has 1 to 40 bytes out of a-z, 0-9, "-" and "_". The limit is tried from both sides, and
// the last letter of "caf\xC3\xA9" is two UTF-8 bytes, neither of them in the set.
TEST(PluginIni, Ids) {
  EXPECT_TRUE(plugins::valid_plugin_id("music-tools_2"));
  EXPECT_TRUE(plugins::valid_plugin_id(std::string(40, 'a')));
  EXPECT_FALSE(plugins::valid_plugin_id(std::string(41, 'a')));
  EXPECT_FALSE(plugins::valid_plugin_id("Music"));
  EXPECT_FALSE(plugins::valid_plugin_id("caf\xC3\xA9"));
  EXPECT_FALSE(plugins::valid_plugin_id(""));
  EXPECT_FALSE(plugins::valid_plugin_id("a b"));
}

// Each row rewrites plugin.ini in the same folder with a runnable "run" beside it, so a refused
// row fails on its ini text alone.
TEST_F(PluginTest, RecordsAndRefusals) {
  const struct {
    const char* what;
    std::string ini;
    bool accepted;
    std::string warning;  // after the folder path or "ignoring plugin <id>: "
  } rows[] = {
      {"defaults", "id=tool\nexe=run\n", true, ""},
      {"upper-case id", "id=Music\nexe=run\n", false, kNeeds},
      {"41 characters", "id=" + std::string(41, 'a') + "\nexe=run\n", false, kNeeds},
      {"backslash in exe", "id=tool\nexe=bin\\tool.exe\n", false, kNeeds},
      {"drive colon", "id=tool\nexe=C:tool.exe\n", false, kNeeds},
      {"slash in exe", "id=tool\nexe=../run\n", false, kNeeds},
      {"no exe", "id=tool\n", false, kNeeds},
      {"missing program", "id=tool\nexe=gone\n", false, "/gone not found"},
      {"the folder above as the program", "id=tool\nexe=..\n", false, "/.. is not an executable file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = plugin_folder("p", row.ini);
    dir_.put("Plugins/p/run", "#!/bin/sh\n");
    ASSERT_TRUE(platform::set_file_mode(folder + "/run", 0755));
    // Emptied, not deleted: stderr stays open on this file in append mode, so the next warning
    // lands at its start and each row sees only its own log.
    platform::truncate_existing_file(log_path_);
    const plugins::PluginRef p = plugins::read_plugin_ini(folder, dir_.str("data"));
    EXPECT_EQ(p != nullptr, row.accepted);
    if (row.accepted) {
      EXPECT_EQ(p->id, "tool");
      // The ini gives only id and exe. The name falls back to the id, and the button to the name,
      // as "Named" shows further down.
      EXPECT_EQ(p->name, "tool");
      EXPECT_EQ(p->button, "tool");
      EXPECT_EQ(p->state, "starting");
      EXPECT_EQ(p->exePath, folder + "/run");
      // The data folder is named after the id, not after the plug-in's folder: Plugins/p with
      // id=tool gets data/Plugins/tool.
      EXPECT_EQ(p->dataFolder, dir_.str("data") + "/Plugins/tool");
      // Port and token belong to one run and are new at each start, so reading the folder leaves
      // them 0 and empty.
      EXPECT_EQ(p->port, 0);
      EXPECT_TRUE(p->token.empty());
      EXPECT_EQ(log(), "");
    } else {
      // In some rows the folder path comes next, in others "plugin tool: ", so the common part
      // ends here.
      EXPECT_NE(log().find("[WARN] [plugins] ignoring "), std::string::npos) << log();
      EXPECT_NE(log().find(row.warning + "\n"), std::string::npos) << log();
    }
  }
  EXPECT_EQ(plugins::read_plugin_ini(dir_.str("Plugins/none"), dir_.str("data")), nullptr);

  plugin_folder("q", "id=q\nname=Named\nexe=run\n");
  dir_.put("Plugins/q/run", "#!/bin/sh\n");
  platform::set_file_mode(dir_.file("Plugins/q/run"), 0755);
  const plugins::PluginRef named = plugins::read_plugin_ini(dir_.str("Plugins/q"), dir_.str("data"));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->button, "Named");
}

// The program runs with the server's rights: a folder, plugin.ini or program that
// someone else could change is refused, and the program must be a runnable plain file.
TEST_F(PluginTest, UntrustedOrUnrunnableProgramsAreRefused) {
  const std::string folder = plugin_folder("p", "id=tool\nexe=run\n");
  const std::string run = folder + "/run";
  const std::string ini = folder + "/plugin.ini";
  dir_.put("Plugins/p/run", "#!/bin/sh\n");
  // One path gets the mode while the other two keep accepted ones. 0757 adds write for others,
  // 0664 and 0775 write for the group, and 0644 takes the execute right from the program.
  const struct {
    const char* what;
    std::string path;
    unsigned mode;
    std::string warning;
  } rows[] = {
      {"folder writable by others", folder, 0757, folder + " is writable by group or others"},
      {"plugin.ini writable by the group", ini, 0664, ini + " is writable by group or others"},
      {"program writable by the group", run, 0775, run + " is writable by group or others"},
      {"program not executable", run, 0644, run + " is not an executable file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(platform::set_file_mode(folder, 0755));
    ASSERT_TRUE(platform::set_file_mode(ini, 0644));
    ASSERT_TRUE(platform::set_file_mode(run, 0755));
    // Shows that the three modes just set are accepted, so the refusal below can only come from
    // the one mode changed after it.
    ASSERT_NE(plugins::read_plugin_ini(folder, dir_.str("data")), nullptr);
    ASSERT_TRUE(platform::set_file_mode(row.path, row.mode));
    platform::truncate_existing_file(log_path_);
    EXPECT_EQ(plugins::read_plugin_ini(folder, dir_.str("data")), nullptr);
    EXPECT_NE(log().find("[WARN] [plugins] ignoring plugin tool: " + row.warning + "\n"), std::string::npos)
        << log();
  }
  platform::set_file_mode(run, 0755);

  // A folder named as the program.
  platform::delete_file(run);
  // Folders normally carry execute bits too, so looking at those alone would let this one pass.
  ASSERT_TRUE(platform::create_folder(run));
  EXPECT_EQ(plugins::read_plugin_ini(folder, dir_.str("data")), nullptr);
  EXPECT_NE(log().find("ignoring plugin tool: " + run + " is not an executable file\n"), std::string::npos);

  // Owned by another user (root can hand the file over; others cannot test this).
  if (platform::current_user_id() == 0) {
    // "run" is still a folder here, yet the expected warning is about plugin.ini, so the owner of
    // plugin.ini has to be checked before the program.
    ASSERT_TRUE(platform::set_file_owner(ini, 65534, 65534));
    EXPECT_EQ(plugins::read_plugin_ini(folder, dir_.str("data")), nullptr);
    EXPECT_NE(log().find("ignoring plugin tool: " + ini +
                         " is owned by neither root nor the user the server runs as\n"),
              std::string::npos)
        << log();
  }
}

TEST_F(PluginTest, DiscoveryInNameOrderFirstIdWins) {
  // b-second is created before a-first, so taking the folders in order of creation would let the
  // wrong one win the id.
  for (const char* sub : {"b-second", "a-first", ".cache", "c-none"}) {
    if (std::string(sub) == "c-none") {
      dir_.put(std::string("Plugins/") + sub + "/readme.txt", "not a plug-in");
      continue;
    }
    plugin_folder(sub, std::string("id=") + (sub[0] == '.' ? "hidden" : "same") + "\nname=" + sub +
                           "\nversion=1\nexe=run\n");
    dir_.put(std::string("Plugins/") + sub + "/run", "#!/bin/sh\n");
    platform::set_file_mode(dir_.file(std::string("Plugins/") + sub + "/run"), 0755);
  }
  dir_.put("Plugins/loose.ini", "id=loose\nexe=run\n");
  plugins::discover_plugins(settings());
  const std::vector<plugins::PluginListEntry> list = plugins::plugin_list_snapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a-first");
  EXPECT_EQ(list[0].state, "starting");
  EXPECT_EQ(log().find("[INFO] [plugins] found a-first 1 (same)\n") != std::string::npos, true) << log();
  EXPECT_NE(log().find("[WARN] [plugins] ignoring a second plugin with id same\n"), std::string::npos);
  // The id is part of the found line, so its absence shows that the folder with the leading dot
  // was not taken up.
  EXPECT_EQ(log().find("hidden"), std::string::npos);
  EXPECT_EQ(plugins::plugin_list_json(),
            "[{\"id\":\"same\",\"name\":\"a-first\",\"version\":\"1\",\"button\":\"a-first\","
            "\"description\":\"\",\"state\":\"starting\"}]");
}

// The two cases log differently: a missing folder gives an info line, an existing empty one gives
// nothing. SetUp makes only the data folder, so Plugins is missing at the first call.
TEST_F(PluginTest, EmptyOrMissingPluginsFolder) {
  plugins::discover_plugins(settings());
  EXPECT_NE(log().find("[INFO] [plugins] no plugins installed\n"), std::string::npos);
  platform::truncate_existing_file(log_path_);
  ASSERT_TRUE(platform::create_folder(dir_.str("Plugins")));
  plugins::discover_plugins(settings());
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(plugins::plugin_list_snapshot().empty());
}

// The ini holds a real tab, quotes and a single backslash, which JSON writes as \t, \" and \\. The
// button is taken from the name and needs the same escaping.
TEST_F(PluginTest, ListJsonEscapesEveryText) {
  plugin_folder("p", "id=p\nname=A \"quoted\" \\ name\ndescription=tab\there\nexe=run\n");
  dir_.put("Plugins/p/run", "#!/bin/sh\n");
  platform::set_file_mode(dir_.file("Plugins/p/run"), 0755);
  plugins::discover_plugins(settings());
  EXPECT_EQ(plugins::plugin_list_json(),
            "[{\"id\":\"p\",\"name\":\"A \\\"quoted\\\" \\\\ name\",\"version\":\"\",\"button\":"
            "\"A \\\"quoted\\\" \\\\ name\",\"description\":\"tab\\there\",\"state\":\"starting\"}]");
}

}  // namespace
