// The untagged-albums routes (see untagged_api.h).
#include "server/setup/untagged_api.h"

#include <string>
#include <vector>

#include "common/log.h"
#include "common/net.h"
#include "server/enrich/choose_release.h"
#include "server/enrich/covers.h"
#include "server/enrich/release_lookup.h"
#include "server/enrich/suggestions.h"
#include "server/enrich/untagged_json.h"
#include "server/host/server_log.h"
#include "server/setup/setup_common.h"

namespace {

// Picture files are read only for a page opened on this PC itself (through loopback or
// one of its own addresses).
bool caller_on_this_pc(const httplib::Request& request) {
  return is_local_peer(request.remote_addr, request.local_addr);
}

// "a\r\n\nb" gives "a" and "b". Order and duplicates are kept, and spaces are not trimmed.
std::vector<std::string> id_lines(const std::string& text) {
  std::vector<std::string> ids;
  size_t start = 0;
  // With <= an empty text or a trailing newline costs one more pass over an empty line, which is
  // dropped. A last line without a newline sets end to the size, so start passes it and the loop
  // ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) ids.push_back(std::move(line));
    start = end + 1;
  }
  return ids;
}

}  // namespace

void server_serve_untagged(httplib::Response& response) { reply_json(response, enrich::untagged_albums_json(), 200); }

void server_serve_untagged_image(const httplib::Request& request, httplib::Response& response) {
  enrich::CoverImage image;
  std::string error;
  // The caller's place is handed down instead of being refused here, because it limits picture
  // files only, not pictures from a web address.
  if (!enrich::album_cover_image(request.get_param_value("album"), field_text(request, "src"),
                                 caller_on_this_pc(request), &image, &error)) {
    // Every failure is a 404 with its reason as text: a gone album, a refused caller or a missing
    // file.
    response.status = 404;
    response.set_content(error, "text/plain; charset=utf-8");
    return;
  }
  response.status = 200;
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Image-Size", std::to_string(image.width) + "x" + std::to_string(image.height));
  response.set_content(image.jpeg, "image/jpeg");
}

void server_untagged_action(const httplib::Request& request, httplib::Response& response) {
  // Empty when the request did not come through a pattern with a capture; then no branch below
  // runs and the reply is "ok":false with an empty message.
  const std::string action = request.matches.size() > 1 ? std::string(request.matches[1]) : std::string();
  const std::string album = field_text(request, "album");
  std::string message;
  bool ok = false;
  // These words have to match kUntaggedActionPattern: one added only there would be routed here
  // and fail without a message.
  if (action == "lookup") {
    ok = enrich::request_lookup(album, &message);
  } else if (action == "choose") {
    ok = enrich::choose_release(album, field_text(request, "release"), &message);
  } else if (action == "use" || action == "write") {
    ok = enrich::apply_release(album, action == "use" ? enrich::kApplyUse : enrich::kApplyWrite, &message);
  } else if (action == "discard") {
    ok = enrich::discard_preview(album, &message);
  } else if (action == "apply") {
    // This and reject work on the ids field; the album is not used.
    ok = enrich::apply_local_suggestions(id_lines(field_text(request, "ids")), &message);
  } else if (action == "reject") {
    ok = enrich::dismiss_suggestions(id_lines(field_text(request, "ids")), &message);
  } else if (action == "savecover") {
    ok = enrich::save_fetched_cover(album, field_text(request, "src"), caller_on_this_pc(request), &message);
  }
  if (logging_on() && log_info_on()) {
    log_line(LOG_INFO, "setup",
             "untagged albums: " + (action == "savecover" ? std::string("save cover") : action) + " from " +
                 request.remote_addr + ": " + message);
  }
  // The message can contain paths and quotes, so it is escaped. The status stays 200 on failure,
  // and the page has to read "ok".
  reply_json(response, std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":" + quoted_json(message) + "}",
             200);
}
