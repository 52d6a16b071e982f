// Helpers of the UPnP device-layer tests: running a program, checking XML with xmllint,
// and running a test again inside the test LAN's network namespace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"

namespace upnptest {

using testlan::run_program;

// True when `xmllint --noout` accepts the document.
inline bool xmllint_accepts(const std::string& xml, const std::string& name) {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/upnp-" + name + ".xml";
  if (!platform::write_file_replace(path, xml, platform::ReplaceMode::kReplaceOnly)) return false;
  const int code = run_program("/usr/bin/xmllint", {"--noout", path});
  platform::delete_file(path);
  return code == 0;
}

}  // namespace upnptest

#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/config/config.h"
#include "platform/thread_priority.h"
#include "renderer/upnp/http_server.h"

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
    port_ = httpserver::bind_http_server(server_, "127.0.0.1", 0);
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
  httpserver::HttpServer server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace upnptest
