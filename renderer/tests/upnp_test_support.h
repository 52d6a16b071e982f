// Helpers of the UPnP device-layer tests: running a program, checking XML with xmllint,
// and running a test again inside the test LAN's network namespace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace upnptest {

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

// True when `xmllint --noout` accepts the document.
inline bool xmllint_accepts(const std::string& xml, const std::string& name) {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/upnp-" + name + ".xml";
  if (!platform::write_file_replace(path, xml, platform::ReplaceMode::kReplaceOnly)) return false;
  const int code = run_program("/usr/bin/xmllint", {"--noout", path});
  platform::delete_file(path);
  return code == 0;
}

inline std::string current_test_name() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True in a process that runs this one test inside the test LAN. The SSDP side keeps
// process-wide state, so each such test gets a process of its own.
inline bool in_test_lan() {
  return platform::get_env("ORVEL_IN_TESTLAN").has_value() &&
         GTEST_FLAG_GET(filter) == current_test_name();
}

// Runs this one test again in a process of its own under scripts/testlan.sh (which reuses
// the namespace it already runs in). Returns the exit code, or -2 when no namespace can
// be made here.
inline int rerun_in_test_lan() {
  const std::string script = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";
  if (run_program("/bin/bash", {script, "/bin/true"}) != 0) return -2;
  return run_program("/bin/bash",
                     {script, platform::exe_path(), "--gtest_filter=" + current_test_name()});
}

}  // namespace upnptest

// Makes the rest of the test body run only inside the test LAN: outside it, the test runs
// again in a fresh namespace and passes or fails with that run (or is skipped).
#define RUN_INSIDE_TEST_LAN()                                                        \
  do {                                                                               \
    if (!upnptest::in_test_lan()) {                                                  \
      const int code = upnptest::rerun_in_test_lan();                                \
      if (code == -2) GTEST_SKIP() << "no network namespace can be made here "       \
                                      "(needs root or user namespaces)";             \
      EXPECT_EQ(code, 0) << "the test failed inside the test LAN (output above)";    \
      return;                                                                        \
    }                                                                                \
  } while (0)

#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "renderer/config.h"
#include "platform/thread_priority.h"
#include "renderer/http_server.h"

namespace upnptest {

// A renderer HTTP server on 127.0.0.1 and a free port, set up as run_http_server sets it
// up, plus routes "/test/nice" (the worker's nice value) and "/test/peer" (the caller's port). Stopped on destruction.
class TestServer {
 public:
  TestServer(Config config, RendererHandlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)) {
    configure_http_server(server_, config_, "127.0.0.1", handlers_);
    server_.Get("/test/nice", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::to_string(platform::current_thread_nice()), "text/plain");
    });
    server_.Get("/test/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    config_.httpPort = static_cast<uint32_t>(port_);  // read through the routes' pointer
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    c.set_tcp_nodelay(true);
    return c;
  }
  int port() const { return port_; }
  const Config& config() const { return config_; }

 private:
  Config config_;
  RendererHandlers handlers_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace upnptest
