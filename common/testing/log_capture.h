// Standard error (the log) goes to a file of its own while the object lives, with logging
// on; back to the null device afterwards. For the tests of both programs' log lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/process.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    path_ = ::testing::TempDir() + "log_capture_" + std::to_string(platform::current_process_id()) + "_" +
            std::to_string(counter++) + ".log";
    platform::delete_file(path_);
    platform::reopen_stream_append(stderr, path_);
    set_logging(true);
  }
  ~LogCapture() {
    platform::reopen_stream_append(stderr, "NUL");
    platform::delete_file(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::fflush(stderr);
    return platform::read_file(path_).value_or("");
  }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

}  // namespace testsupport
