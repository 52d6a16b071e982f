// Running one test inside a test-LAN network namespace of its own (scripts/testlan.sh):
// lo up, lan0 with 10.77.0.2/24, multicast on, a default route via 10.77.0.1. Nothing
// sent there leaves this machine, and tests that bind shared ports (SSDP's 1900) or
// change addresses never meet each other.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace testlan {

// Polls the file until it holds the text or ms have passed.
inline bool wait_for_text(const std::string& path, const std::string& text, uint32_t ms) {
  const uint64_t end = platform::monotonic_ms() + ms;
  while (platform::monotonic_ms() < end) {
    if (platform::read_file(path).value_or("").find(text) != std::string::npos) return true;
    platform::sleep_ms(20);
  }
  return false;
}

// Runs the program with stdout and stderr passed through; its exit code, or -1.
inline int run_program(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdout_fd = 1;
  options.stderr_fd = 2;
  platform::Process child;
  if (platform::process_spawn(options, &child) != platform::kProcessOk) return -1;
  if (platform::process_wait(child, 240000) != platform::kProcessOk) {
    platform::process_terminate(child);
    platform::process_wait(child, 5000);
    return -1;
  }
  const int code = child.exit_code;
  platform::process_close(child);
  return code;
}

inline std::string current_test_name() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True in the process that runs this one test inside its own test LAN.
inline bool in_test_lan() {
  return platform::get_env("ORVEL_IN_TESTLAN").has_value() &&
         GTEST_FLAG_GET(filter) == current_test_name();
}

// True when a namespace of its own can be made here (root), also when this process already
// runs in one: whole-program runs each get a fresh one.
inline bool can_make_namespace() {
  unsetenv("ORVEL_IN_TESTLAN");
  return run_program("/bin/bash", {std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh", "/bin/true"}) == 0;
}

// Runs this one test again in a fresh namespace. Returns its exit code, or -2 when no
// namespace can be made here.
inline int rerun_in_test_lan() {
  const std::string script = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";
  unsetenv("ORVEL_IN_TESTLAN");  // a namespace of its own, not the one we may be in
  if (run_program("/bin/bash", {script, "/bin/true"}) != 0) return -2;
  return run_program("/bin/bash",
                     {script, platform::exe_path(), "--gtest_filter=" + current_test_name()});
}

}  // namespace testlan

// Makes the rest of the test body run only inside a test LAN of its own: outside it, the
// test runs again in a fresh namespace and passes or fails with that run (or is skipped).
#define RUN_INSIDE_TEST_LAN()                                                        \
  do {                                                                               \
    if (!testlan::in_test_lan()) {                                                   \
      const int code = testlan::rerun_in_test_lan();                                 \
      if (code == -2) {                                                              \
        GTEST_SKIP() << "no network namespace can be made here "                     \
                        "(needs root or user namespaces)";                           \
      }                                                                              \
      EXPECT_EQ(code, 0) << "the test failed inside the test LAN (output above)";    \
      return;                                                                        \
    }                                                                                \
  } while (0)
