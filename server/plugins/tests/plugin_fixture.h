// Shared pieces of the plug-in host's tests: the server log captured in a file, and
// plug-in folders made in code (plugin.ini, the test plug-in program, its behaviour file).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "server/host/server_log.h"
#include "server/plugins/plugins.h"

namespace plugintest {

inline const std::string kTestPlugin = std::string(ORVEL_BINARY_DIR) + "/server/test_plugin";

// Every test starts with an empty plug-in table and the log (level 1) in a file.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins::reset_plugin_table();
    log_path_ = dir_.file("server.log");
    ASSERT_TRUE(platform::create_folder(dir_.str("data")));  // the server's data folder exists
    ASSERT_TRUE(platform::reopen_stream_append(stderr, log_path_));
    set_log_level(1, true);
  }
  void TearDown() override {
    plugins::reset_plugin_table();
    platform::reopen_stream_append(stderr, "/dev/null");
  }
  std::string log() const { return platform::read_file(log_path_).value_or(""); }
  // Waits until the log holds text (or ms passed).
  bool log_has(const std::string& text, int ms = 20000) const {
    for (int waited = 0; waited <= ms; waited += 10) {
      if (log().find(text) != std::string::npos) return true;
      platform::sleep_ms(10);
    }
    return false;
  }
  // The log once it holds part n times (or ms passed): a run's output reaches it from a
  // reader of its own, which may still be writing when the runner has moved on.
  std::string log_holding(const std::string& part, size_t n, int ms = 20000) const {
    std::string text;
    for (int waited = 0; waited <= ms; waited += 10) {
      text = log();
      size_t found = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
      if (found >= n) break;
      platform::sleep_ms(10);
    }
    return text;
  }
  // Plugins/<sub>/plugin.ini with these lines; the folder's path.
  std::string plugin_folder(const std::string& sub, const std::string& ini) const {
    dir_.put("Plugins/" + sub + "/plugin.ini", ini);
    // Only the owner may change what the server will run.
    EXPECT_TRUE(platform::set_file_mode(dir_.str("Plugins/" + sub), 0755));
    EXPECT_TRUE(platform::set_file_mode(dir_.file("Plugins/" + sub + "/plugin.ini"), 0644));
    return dir_.str("Plugins/" + sub);
  }
  // A plug-in folder with the test plug-in program as "run" and a behaviour file.
  std::string test_plugin(const std::string& sub, const std::string& id, const std::string& behaviour) const {
    const std::string folder = plugin_folder(sub, "id=" + id + "\nname=Test " + id + "\nversion=1.2\nexe=run\n");
    EXPECT_TRUE(platform::copy_file(kTestPlugin, platform::path_join(folder, "run")));
    EXPECT_TRUE(platform::set_file_mode(platform::path_join(folder, "run"), 0755));
    dir_.put("Plugins/" + sub + "/behaviour", behaviour);
    return folder;
  }
  plugins::PluginHostSettings settings(bool start = false) const {
    return {dir_.str("Plugins"), dir_.str("data"), 9400, start};
  }
  testsupport::TempDir dir_;
  std::string log_path_;
};

}  // namespace plugintest
