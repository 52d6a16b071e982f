// Update actions in front of the update client: the arguments each action hands over, the
// replies and log lines, and the neutral client of a renderer without an update source.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/config/ini_file.h"
#include "platform/fs.h"
#include "renderer/setup/tests/setup_test_support.h"
#include "renderer/setup/update_actions.h"

namespace {

using setuptest::LogToFile;
using setuptest::SetupServer;
using setuptest::temp_path;

// An update client that records its calls and answers as scripted.
struct Recorder {
  std::vector<std::string> calls;
  bool ok = true;
  std::string message = "scripted";
};
Recorder* recorder = nullptr;

UpdateClientCalls recording_client() {
  UpdateClientCalls c;
  c.status_json = [] { return std::string(R"({"orvel":{},"busy":false})"); };
  c.request_check = [](std::string* m) {
    recorder->calls.push_back("check");
    *m = recorder->message;
    return recorder->ok;
  };
  c.install_now = [](std::string* m, bool force) {
    recorder->calls.push_back(std::string("install force=") + (force ? "1" : "0"));
    *m = recorder->message;
    return recorder->ok;
  };
  c.hide_until_next_check = [] { recorder->calls.push_back("hide"); };
  c.set_mode = [](const std::string& mode, std::string* m) {
    recorder->calls.push_back("mode '" + mode + "'");
    *m = recorder->message;
    return recorder->ok;
  };
  c.installing_update_name = [] { return std::string(); };
  return c;
}

class UpdateActions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = temp_path("data");
    ASSERT_TRUE(platform::create_folders(data));
    setenv("ProgramData", data.c_str(), 1);  // the suite's update state files live there
    ini_ = temp_path("Halvex.ini");
    recorder = &recorder_;
  }
  void TearDown() override {
    set_update_client_calls(neutral_update_client(ini_));
    recorder = nullptr;
  }
  static httplib::Result post(SetupServer& server, const std::string& action,
                              const std::string& form) {
    return server.client().Post("/renderer/api/update/" + action, {{"X-Setup", "1"}}, form,
                                "application/x-www-form-urlencoded");
  }
  std::string ini_;
  Recorder recorder_;
};

TEST_F(UpdateActions, EachActionHandsOverItsArgumentsAndAnswersItsOutcome) {
  SetupServer server;
  set_update_client_calls(recording_client());
  struct Case {
    const char* action;
    const char* form;
    bool ok;
    const char* message;
    const char* call;
    const char* reply;
  };
  const Case cases[] = {
      {"refresh", "", true, "checking", "check", R"({"ok":true,"message":"checking"})"},
      {"refresh", "", false, "busy - try again in a moment", "check",
       R"({"ok":false,"message":"busy - try again in a moment"})"},
      {"install", "", false, "music is playing - installing stops it", "install force=0",
       R"({"ok":false,"message":"music is playing - installing stops it"})"},
      {"install", "force=1", true, "installing 2026.12 - the renderer and the media server stop "
       "and start again", "install force=1",
       R"({"ok":true,"message":"installing 2026.12 - the renderer and the media server stop and start again"})"},
      {"install", "force=true", false, "no update available", "install force=0",
       R"({"ok":false,"message":"no update available"})"},
      {"install", "force=1&force=0", false, "x", "install force=1", R"({"ok":false,"message":"x"})"},
      {"later", "", false, "ignored", "hide",
       R"({"ok":true,"message":"hidden until the next check"})"},
      {"mode", "mode=All", false, "unknown setting", "mode 'All'",
       R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "mode=+all", false, "unknown setting", "mode ' all'",
       R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "", false, "unknown setting", "mode ''",
       R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "mode=all", true, "saved - the update installs after 10 minutes of Stop",
       "mode 'all'",
       R"({"ok":true,"message":"saved - the update installs after 10 minutes of Stop"})"},
      {"refresh", "", false, "update not started: \"quoted\"\n", "check",
       R"({"ok":false,"message":"update not started: \"quoted\"\n"})"},
  };
  for (const Case& c : cases) {
    recorder_ = Recorder{{}, c.ok, c.message};
    const auto res = post(server, c.action, c.form);
    ASSERT_TRUE(res) << c.action;
    EXPECT_EQ(res->status, 200) << c.action;
    EXPECT_EQ(res->body, c.reply) << c.action << " " << c.form;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{c.call}) << c.action << " " << c.form;
  }
  const auto status = server.client().Get("/renderer/api/update");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"orvel":{},"busy":false})");
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
}

TEST_F(UpdateActions, ActionsAreLoggedRefusalsAreNot) {
  LogToFile log;
  SetupServer server;
  set_update_client_calls(recording_client());
  ASSERT_TRUE(post(server, "later", ""));
  EXPECT_TRUE(log.contains(
      "[INFO] [setup] updates: later from 127.0.0.1: hidden until the next check"));
  const auto refused = server.client().Post("/renderer/api/update/refresh", "",
                                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(recorder_.calls == std::vector<std::string>{"hide"});
  EXPECT_EQ(log.text().find("updates: refresh"), std::string::npos);
}

TEST_F(UpdateActions, TheNeutralClientOffersNothingAndSavesTheMode) {
  ASSERT_TRUE(platform::write_file_replace(ini_, "friendlyName=Den\r\nupdateMode=ask\r\n",
                                           platform::ReplaceMode::kReplaceOnly));
  Config config;
  config.iniPath = ini_;
  SetupServer server(config);
  set_update_client_calls(neutral_update_client(ini_));
  struct Case {
    const char* action;
    const char* form;
    const char* reply;
  };
  const Case cases[] = {
      {"install", "force=1", R"({"ok":false,"message":"no update available"})"},
      {"later", "", R"({"ok":true,"message":"hidden until the next check"})"},
      {"mode", "mode=All", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "mode=all", R"({"ok":true,"message":"saved"})"},
  };
  for (const Case& c : cases) {
    const auto res = post(server, c.action, c.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.reply) << c.action << " " << c.form;
  }
  const Config saved = reload_config(ini_);
  EXPECT_EQ(saved.updateMode, "all");
  EXPECT_EQ(saved.friendlyName, "Den");  // the rest of the file stays

  const auto status = server.client().Get("/renderer/api/update");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body,
            "{\"orvel\":{\"product\":\"renderer\",\"version\":\"0.6.7\",\"release_date\":"
            "\"2026-11-26\",\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\","
            "\"notes\":\"\",\"notes_url\":\"\",\"changed\":[]}},\"updateMode\":\"all\","
            "\"busy\":false,\"message\":\"\",\"autoPending\":false,\"playing\":false,"
            "\"service\":false}");
}

TEST_F(UpdateActions, AModeThatCannotBeWrittenIsReported) {
  const std::string missing_folder = temp_path("no/such/folder") + "/Halvex.ini";
  SetupServer server;
  set_update_client_calls(neutral_update_client(missing_folder));
  const auto res = post(server, "mode", "mode=ask");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":false,\"message\":\"could not write " + missing_folder + "\"}");
}

}  // namespace
