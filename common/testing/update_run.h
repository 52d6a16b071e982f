// A program of the suite run as its service would run it, for whole-program update tests:
// a temporary data folder, a test update site in the test LAN that offers the suite's
// update (renderer 0.7.0, media server 0.5.0), the service's environment with a notify
// socket of the test's, and a shutdown when the run goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testing/update_site.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace testupdate {

class ServiceRun {
 public:
  ServiceRun() { site_.offer("0.7.0", "0.5.0"); }
  ~ServiceRun() {
    if (started_) {
      EXPECT_EQ(platform::console_send(process_.pid, platform::kConsoleShutdown), 0);
      if (platform::process_wait(process_, 20000) != platform::kProcessOk) {
        platform::process_terminate_group(process_, 5000);
      }
      platform::process_close(process_);
    }
    if (listener_ >= 0) platform::notify_listener_close(listener_);
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  std::string data() const { return dir_.str(); }
  const UpdateSite& site() const { return site_; }

  // Writes the program's ini (a path below the data folder) and starts it.
  ::testing::AssertionResult start(const std::string& program, const std::string& ini,
                                   const std::string& text) {
    dir_.put(ini, text);
    listener_ = platform::notify_listener_open(data() + "/notify");
    if (listener_ < 0) return ::testing::AssertionFailure() << "no notify socket";
    platform::SpawnOptions run;
    run.program = program;
    run.env = service_program_env(site_, data(), data() + "/notify");
    if (platform::process_spawn(run, &process_) != platform::kProcessOk) {
      return ::testing::AssertionFailure() << "could not start " << program;
    }
    started_ = true;
    return ::testing::AssertionSuccess();
  }

  // Once an install was asked for: the (fake) updater ran from the update folder with the
  // downloaded installer and its checks, the installer is kept whole, and updating.json
  // says which program handed over.
  ::testing::AssertionResult updater_ran(const std::string& by) const {
    if (!testlan::wait_for_text(data() + "/record.txt", "cwd ", 10000)) {
      return ::testing::AssertionFailure() << "the updater did not run";
    }
    const std::string record = platform::read_file(data() + "/record.txt").value_or("");
    const std::string updates = data() + "/Orvel Audio/Updates";
    const std::string arguments = "arg " + updates + "/run/fennick\narg --installer\narg " + updates +
                                  "/setup-2026.11.exe\narg --sha256\narg " + site_.installer_sha256() +
                                  "\narg --size\narg 20000\narg --suite\narg 2026.11\ncwd ";
    if (record.find(arguments) == std::string::npos) {
      return ::testing::AssertionFailure() << "the updater's record:\n" << record;
    }
    if (platform::read_file(updates + "/setup-2026.11.exe").value_or("") != site_.installer()) {
      return ::testing::AssertionFailure() << "the installer was not kept whole";
    }
    const std::string updating = platform::read_file(data() + "/Orvel Audio/updating.json").value_or("");
    if (updating.find("\"by\":\"" + by + "\"") == std::string::npos) {
      return ::testing::AssertionFailure() << "updating.json: " << updating;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  testsupport::TempDir dir_;
  UpdateSite site_;
  int listener_ = -1;
  platform::Process process_;
  bool started_ = false;
};

}  // namespace testupdate
