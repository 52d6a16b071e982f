// What the whole-renderer tests share: the program and the test-LAN script, and a fixture
// whose data folder in /tmp stands in for ProgramData, with Halvex/Halvex.ini holding the
// log, small buffers, ports 18300 and 18301, no core pinning and the test's own lines. The
// folder goes at the end. Without a network namespace (needs root) every test skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/tests/testlan.h"

namespace halvexrun {

inline const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
inline const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

class HalvexRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every run gets a namespace of its own, also when this test program runs in one.
    unsetenv("ORVEL_IN_TESTLAN");
    if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
    char tmpl[] = "/tmp/halvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    ASSERT_TRUE(platform::create_folders(data_ + "/Halvex"));
    log_ = data_ + "/Halvex/Halvex.log";
    const std::string ini = "logFile=" + log_ +
                            "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18300\neventPort=18301\n"
                            "pinCores=0\n" +
                            ini_extra();
    ASSERT_TRUE(platform::write_file_replace(data_ + "/Halvex/Halvex.ini", ini, platform::ReplaceMode::kReplaceOnly));
    setenv("ProgramData", data_.c_str(), 1);
    setenv("ORVEL_NO_REALTIME", "1", 1);
  }
  void TearDown() override {
    if (data_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }
  // Further lines of the ini file, after the shared ones.
  virtual std::string ini_extra() const { return ""; }
  // A file of the data folder; "<none>" when it cannot be read.
  std::string file(const std::string& name) const {
    return platform::read_file(data_ + "/" + name).value_or("<none>");
  }
  std::string data_, log_;
};

}  // namespace halvexrun
