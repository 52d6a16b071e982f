// Log view and log clearing.
#include "renderer/setup/log_view.h"

#include <httplib.h>

#include <cstdio>
#include <vector>

#include "common/config/config.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"

namespace {

// Answers the setup page's requests to show and to empty the log. Both handlers log who is asking
// before they do anything else. The view sends only the tail of the file, cut to begin at a whole
// line where it can. The clearing checks the request and then goes one of two ways: a log file
// named in the settings is emptied by the log writer, the default one through its path.
constexpr size_t kReadPiece = 65536;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kWrittenBy = " (Orvel Dravik Network Renderer 0.6.7)";
constexpr const char* kNotCleared = R"({"ok":false,"message":"Could not clear the log file."})";

void log_setup(int level, const std::string& text) { log_line(level, "setup", text); }

std::string who(const httplib::Request& request) {
  return request.remote_addr + " (User-Agent: " + request.get_header_value("User-Agent") + ")";
}

}  // namespace

std::string log_file_path(const Config& config) {
  return config.logFile.empty() ? default_log_path() : config.logFile;
}

// Returns an empty text when the file can't be opened, and what was read so far when a read fails
// midway.
std::string read_log_tail(const std::string& path, size_t limit) {
  uint32_t error = 0;
  const platform::FileHandle file = platform::file_open_read(path, false, &error);
  if (file == platform::kInvalidFile) return {};
  uint64_t size = 0;
  uint64_t start = 0;
  // With 2500 bytes and a limit of 1000 the reading starts at 1500. If the size can't be had,
  // start stays 0 and the whole file is read.
  if (platform::file_size(file, &size, &error) && size > limit) start = size - limit;
  std::string text;
  if (platform::file_seek(file, start, &error)) {
    std::vector<char> piece(kReadPiece);
    for (;;) {
      const long long n = platform::file_read(file, piece.data(), piece.size(), &error);
      // Zero is the end of the file and a negative value an error; both end the loop. It runs to
      // the end rather than for limit bytes, so lines added meanwhile are included.
      if (n <= 0) break;
      text.append(piece.data(), static_cast<size_t>(n));
    }
  }
  platform::file_close(file);
  // A start inside the file mostly falls in the middle of a line, so everything up to the first
  // line feed is dropped. Without any line feed the text stays as it is.
  if (start > 0) {
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

void get_log(const Config& config, const httplib::Request& request,
             httplib::Response& response) {
  if (logging_on()) log_setup(LOG_INFO, "Show log request received from " + who(request));
  response.set_header("Cache-Control", "no-store");
  const std::string path = log_file_path(config);
  // Tested separately because read_log_tail gives the same empty text for a missing file and an
  // empty one.
  if (!platform::path_exists(path)) {
    response.set_content("There is no log file (" + path + ").", kTextType);
    return;
  }
  std::fflush(stderr);  // the log writer's stream: its last lines belong in the view
  response.set_content(read_log_tail(path, kLogTailBytes), kTextType);
}

void clear_log_request(const Config& config, const httplib::Request& request,
                       httplib::Response& response) {
  const std::string& caller = request.remote_addr;
  if (logging_on()) log_setup(LOG_INFO, "Clear log request received from " + who(request));
  // This handler checks the request itself, before either way of clearing.
  if (!setup_request_allowed(request)) {
    if (logging_on()) {
      log_setup(LOG_WARN, "log clear refused (not from the setup page) from " + caller);
    }
    send_json(response, R"({"ok":false,"message":"Refused: not from the setup page"})", 403);
    return;
  }
  if (!config.logFile.empty()) {
    // The log writer has the file open: it empties it under its own mutex.
    if (!clear_log()) {
      if (logging_on()) {
        log_setup(LOG_WARN, "log clear requested by " + caller +
                                " failed: the log file could not be emptied");
      }
      // A failed clearing is also sent with status 200, so the page has to look at "ok" to notice
      // it.
      send_json(response, kNotCleared, 200);
      return;
    }
    if (logging_on()) {
      // Written after the emptying, so the record of who cleared the log isn't wiped along with
      // the rest.
      log_setup(LOG_INFO, "log cleared from the setup page by " + caller + kWrittenBy);
    }
    send_json(response, R"({"ok":true})", 200);
    return;
  }
  const std::string path = default_log_path();
  uint32_t error = 0;
  if (!platform::truncate_existing_file(path, &error)) {
    if (logging_on()) {
      log_setup(LOG_WARN, "log clear requested by " + caller + " failed: " + path +
                              " could not be emptied (error " + std::to_string(error) + ")");
    }
    send_json(response, kNotCleared, 200);
    return;
  }
  if (logging_on()) {
    log_setup(LOG_INFO, "log file " + path + " cleared from the setup page by " + caller +
                            kWrittenBy);
  }
  send_json(response, R"({"ok":true})", 200);
}
