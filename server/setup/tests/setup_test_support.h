// Helpers of the setup API tests: the media server's HTTP server on a free loopback port
// with the whole route table, a log file of its own taking the process's log lines, and
// a restart that only counts.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"
#include "server/library/scan.h"
#include "server/setup/setup_routes.h"

namespace setuptest {

class SetupApi : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "setup_api_" + std::to_string(platform::system_random_u32());
    ASSERT_TRUE(platform::create_folders(folder_));
    log_ = folder_ + "/Biblorn.log";
    ASSERT_TRUE(platform::reopen_stream_append(stderr, log_));
    set_logging(true);
    set_log_level(1, true);
    library::reset_library_for_tests();
    // The restart runs on a thread of its own that may outlive the test: it counts into
    // this test's counter, held by the hook.
    restarts_ = std::make_shared<std::atomic<int>>(0);
    set_restart_for_tests([counter = restarts_] { ++*counter; });
  }
  void TearDown() override {
    server_.reset();
    set_restart_for_tests({});
    library::reset_library_for_tests();
    platform::reopen_stream_append(stderr, "/dev/null");
  }
  // Starts the server with the config (its logFile and configPath in the test folder
  // unless set).
  void start(ServerConfig config = contenttest::test_server_config()) {
    if (config.logFile.empty()) config.logFile = log_;
    if (config.configPath == "/tmp/Biblorn.ini") config.configPath = folder_ + "/Biblorn.ini";
    server_ = std::make_unique<contenttest::MediaTestServer>(config);
  }
  httplib::Client client() const { return server_->client(); }
  std::string log_text() const { return platform::read_file(log_).value_or(""); }

  std::string folder_;
  std::string log_;
  std::unique_ptr<contenttest::MediaTestServer> server_;
  int restarts() const { return restarts_->load(); }

  std::shared_ptr<std::atomic<int>> restarts_;
};

inline const httplib::Headers kSetup = {{"X-Setup", "1"}};

}  // namespace setuptest
