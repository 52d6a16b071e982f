// Helpers of the setup API tests: a renderer HTTP server with the setup routes, a reader
// of one event stream on a thread of its own, and the log pointed at a file.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "renderer/playback/avtransport.h"
#include "renderer/setup/status_stream.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace setuptest {

inline std::string temp_path(const std::string& name) {
  static int counter = 0;
  return testsupport::fresh_temp_path("setup_" + std::to_string(platform::current_process_id()) +
                                      "_" + std::to_string(counter++) + "_" + name);
}

// The renderer's routes with AVTransport behind them; streams still open are ended before
// the server stops, so that no worker stays parked.
class SetupServer {
 public:
  explicit SetupServer(Config config = Config{}) : server_(std::move(config), handlers()) {}
  ~SetupServer() { end_status_streams(); }
  httplib::Client client() const { return server_.client(); }
  int port() const { return server_.port(); }

 private:
  static RendererHandlers handlers() {
    RendererHandlers h;
    h.avtransport = handle_avtransport_action;
    return h;
  }
  upnptest::TestServer server_;
};

// GET /renderer/api/events on its own connection; collects what arrives until the response
// ends (the server ended it, or the reader was stopped).
class StreamReader {
 public:
  explicit StreamReader(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this] {
      client_.Get("/renderer/api/events", [this](const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return !stop_;
      });
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  size_t messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked();
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // True once at least n whole messages have arrived, within ms.
  bool wait_for_messages(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return count_locked() >= n; });
  }
  bool wait_for_end(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
  }

 private:
  size_t count_locked() const {
    size_t n = 0;
    for (size_t at = 0; (at = text_.find("\n\n", at)) != std::string::npos; at += 2) ++n;
    return n;
  }

  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Points the log writer at a fresh file and turns logging on; back to "NUL" at the end.
class LogToFile {
 public:
  LogToFile() : path_(temp_path("log")) {
    platform::delete_file(path_);
    platform::reopen_stream_append(stderr, path_);
    set_logging(true);
  }
  ~LogToFile() {
    platform::reopen_stream_append(stderr, "NUL");
    platform::delete_file(path_);
  }
  const std::string& path() const { return path_; }
  std::string text() const {
    std::fflush(stderr);
    return platform::read_file(path_).value_or("");
  }
  bool contains(const std::string& part) const {
    return text().find(part) != std::string::npos;
  }

 private:
  std::string path_;
};

}  // namespace setuptest
