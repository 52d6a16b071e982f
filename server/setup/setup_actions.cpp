// Log, rescan, identity, restart and plug-in routes of the setup API.
#include "server/setup/setup_actions.h"

#include "common/log.h"
#include "common/settings_file.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/host/server_version.h"
#include "server/content/browse_stats.h"
#include "server/library/album_report.h"
#include "server/library/readers.h"
#include "server/plugins/plugins.h"
#include "server/setup/setup_common.h"

namespace {

// Handles the setup page's actions: showing and emptying the log, rescans, the album report, a new
// device identity, restarts and the plug-in list. The log and the report go out as uncached plain
// text through send_text, the rest as JSON through reply_json. The handlers that change something
// log which address asked for it. The two that restart the server set their reply first and
// schedule the restart last, since the reply tells the page where to find the server again.
constexpr const char* kTextType = "text/plain; charset=utf-8";

void info(const std::string& text) {
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "setup", text);
}

void send_text(httplib::Response& response, const std::string& text) {
  response.status = 200;
  response.set_header("Cache-Control", "no-store");
  response.set_content(text, kTextType);
}

}  // namespace

// Returns at most the last limit bytes. With 100 bytes and a limit of 30 it reads from offset 70,
// then drops everything up to and including the first LF, as the cut may fall inside a line or a
// UTF-8 character; a piece without LF is kept whole. A file that cannot be opened gives an empty
// text.
std::string read_log_tail(const std::string& path, size_t limit) {
  uint32_t error = 0;
  const platform::FileHandle file = platform::file_open_read(path, false, &error);
  if (file == platform::kInvalidFile) return {};
  uint64_t size = 0;
  std::string text;
  if (platform::file_size(file, &size, &error)) {
    const uint64_t start = size > limit ? size - limit : 0;
    text.resize(static_cast<size_t>(size - start));
    size_t done = 0;
    while (done < text.size()) {
      const long long got =
          platform::file_read_at(file, start + done, text.data() + done, text.size() - done, &error);
      // The file can shrink between file_size and the read, for instance when the log is cleared.
      // Stopping at 0 or an error and cutting text to done keeps the zero bytes of the first
      // resize out of the result.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    text.resize(done);
    if (start > 0 && !text.empty()) {
      const size_t lf = text.find('\n');
      if (lf != std::string::npos) text.erase(0, lf + 1);
    }
  }
  platform::file_close(file);
  return text;
}

void server_serve_log(const ServerConfig& config, httplib::Response& response) {
  // Comes before the read, so that whatever it writes to the log is already in the tail.
  flush_client_stats();
  const std::string path = effective_log_path(config);
  if (!platform::path_exists(path)) {
    send_text(response, "There is no log file (" + path + ").");
    return;
  }
  send_text(response, read_log_tail(path, kLogTailLimit));
}

void server_clear_log(const ServerConfig& config, const httplib::Request& request,
                      httplib::Response& response) {
  const std::string peer = request.remote_addr + " (" + request.get_header_value("User-Agent") + ")";
  if (!is_setup_request(request)) {
    if (logging_on()) {
      log_line(LOG_WARN, "setup",
               "clear log refused: not from the setup page (no X-Setup header) - " + peer);
    }
    reply_json(response, R"({"ok":false,"error":"Refused: not from the setup page."})", 403);
    return;
  }
  const std::string product = kServerProductVersion;
  // With a configured log file the emptying goes through clear_log_file; otherwise the file at
  // effective_log_path is truncated directly. In both cases the success message is logged after
  // the clearing, so it is not wiped with the old text.
  if (!config.logFile.empty()) {
    if (clear_log_file()) {
      info(product + " - log cleared from the setup page by " + peer);
      reply_json(response, R"({"ok":true})", 200);
    } else {
      if (logging_on()) {
        log_line(LOG_ERROR, "setup",
                 "clear log failed: the log file could not be emptied (error " +
                     std::to_string(platform::last_system_error()) + ") - " + peer);
      }
      reply_json(response, R"({"ok":false,"error":"Could not clear the log file."})", 200);
    }
    return;
  }
  const std::string path = effective_log_path(config);
  uint32_t error = 0;
  if (!platform::truncate_existing_file(path, &error)) {
    if (logging_on()) {
      log_line(LOG_WARN, "setup",
               "clear log failed: " + path + " could not be emptied (error " +
                   std::to_string(error) + ") - " + peer);
    }
    reply_json(response, "{\"ok\":false,\"error\":" + quoted_json("Could not clear " + path + ".") + "}",
               200);
    return;
  }
  info(product + " - log file " + path + " cleared from the setup page by " + peer);
  reply_json(response, R"({"ok":true})", 200);
}

void server_rescan(const httplib::Request& request, httplib::Response& response) {
  const bool full = field_text(request, "full") == "1";
  info(std::string(full ? "full rescan" : "rescan") + " requested from " + request.remote_addr);
  // Uses the folders the running library has now, not those in the ini.
  library::request_rescan(current_library_folders(), full);
  reply_json(response, R"({"ok":true})", 200);
}

void server_serve_album_report(httplib::Response& response) {
  send_text(response, library::album_report());
}

void server_new_identity(const ServerConfig& config, const httplib::Request& request,
                         httplib::Response& response) {
  const std::string udn = new_device_uuid();
  // Only the ini gets the new udn. config still holds the old one, which the log line below
  // prints, and the restart brings the new one into use. If the write fails, the identity stays
  // and there is no restart.
  const bool written =
      update_server_ini(config.configPath, [&udn](ServerConfig& stored) { stored.udn = udn; });
  if (!written) {
    reply_json(response,
               "{\"ok\":false,\"error\":" + quoted_json("could not write " + config.configPath) + "}", 500);
    return;
  }
  info("new device identity " + udn + " (was " + config.udn + "), requested from " + request.remote_addr);
  reply_json(response,
             "{\"ok\":true,\"udn\":" + quoted_json(udn) + ",\"restartUrl\":" +
                 quoted_json(server_setup_page_url(request, config.httpPort)) + "}",
             200);
  server_schedule_restart();
}

void server_restart(const ServerConfig& config, const httplib::Request& request,
                    httplib::Response& response) {
  info("restart requested from " + request.remote_addr);
  reply_json(response,
             "{\"ok\":true,\"restartUrl\":" +
                 quoted_json(server_setup_page_url(request, config.httpPort)) + "}",
             200);
  server_schedule_restart();
}

void server_serve_plugins(httplib::Response& response) {
  reply_json(response, "{\"plugins\":" + plugins::plugin_list_json() + "}", 200);
}
