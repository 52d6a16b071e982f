// Plug-in routes, reverse proxy and plug-in API (see routes.h).
#include "server/plugins/routes.h"

#include "common/http_range.h"
#include "common/log.h"
#include "common/xml.h"
#include "server/plugins/plugin_log.h"
#include "server/plugins/plugins.h"

namespace plugins {

namespace {

// Both in seconds. A silent plug-in can hold an HTTP worker for 5 s while connecting and then 120
// s for each wait for data.
constexpr time_t kConnectTimeoutSec = 5;
constexpr time_t kReadTimeoutSec = 120;

// A header value that may go out as it is: no control characters but tab.
bool valid_field_value(const std::string& value) {
  for (const char ch : value) {
    // Where char is signed, the bytes of UTF-8 text from 0x80 up are negative and would count as
    // control characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    // Carriage return and line feed fall under this test, so a plug-in's value cannot add header
    // lines to the server's answer.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The closing slash makes relative links work: from /plugins/tool/ a link to app.js leads to
// /plugins/tool/app.js, without the slash to /plugins/app.js. The id is not looked up here; an
// unknown one gets its 404 from the proxy after the redirect.
void plugin_page_redirect(const httplib::Request& req, httplib::Response& res) {
  res.status = 302;
  res.set_header("Location", "/plugins/" + req.matches[1].str() + "/");
}

void proxy_to_plugin(const httplib::Request& req, httplib::Response& res, size_t max_body) {
  const std::string id = req.matches[1].str();
  const PluginRef plugin = find_plugin(id);
  if (!plugin) {
    res.status = 404;
    res.set_content("No such plugin.", "text/plain");
    return;
  }
  if (!plugin->running) {
    res.status = 503;
    // The header and the page's own refresh both say 3 s, so a browser left open asks again until
    // running is set.
    res.set_header("Retry-After", "3");
    res.set_content("<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=3>"
                    "<p style=\"font-family:sans-serif\">" + xml_escape(plugin->name) +
                        " is starting&hellip;</p>",
                    "text/html; charset=utf-8");
    return;
  }
  // running is read first, so port and token are those of the current run.
  const int port = plugin->port;
  const std::string token = current_plugin_token(*plugin);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(kConnectTimeoutSec, 0);
  client.set_read_timeout(kReadTimeoutSec, 0);
  httplib::Request out;
  // httplib also hands HEAD requests to Get handlers; they go to the plug-in as GET.
  out.method = req.method == "POST" ? "POST" : "GET";
  out.path = plugin_path_of_target(req.target, id);
  out.set_header("X-Plugin-Token", token);
  // Only these headers of the caller are copied, with Content-Type for a POST. Cookies, Range and
  // any X-Plugin-Token the caller sent stay behind.
  for (const char* name : {"X-Setup", "Accept", "Accept-Language"})
    if (req.has_header(name)) out.set_header(name, req.get_header_value(name));
  if (req.body.size() > max_body) {
    res.status = 413;
    res.set_content("The request is too large for " + plugin->name + ".", "text/plain");
    return;
  }
  if (out.method == "POST") {
    out.body = req.body;
    const std::string type = req.get_header_value("Content-Type");
    out.set_header("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  // The answer is held whole: it is read only up to the cap.
  std::string body;
  bool too_big = false;
  // Runs inside client.send. The size is tested before appending: with a cap of 100 and 90 bytes
  // held, a piece of 10 fits and one of 11 is refused. Returning false makes send fail, and
  // too_big lets the 502 text name the real cause.
  out.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (body.size() + len > max_body) {
      too_big = true;
      return false;
    }
    body.append(data, len);
    return true;
  };
  httplib::Response answer;
  httplib::Error err = httplib::Error::Success;
  // Fails only when no complete answer came; a 404 or 500 from the plug-in counts as success and
  // is passed on below.
  if (!client.send(out, answer, err)) {
    res.status = 502;
    const std::string why = too_big ? "its answer is too large" : httplib::to_string(err);
    res.set_content(plugin->name + " did not answer (" + why + ").", "text/plain");
    return;
  }
  res.status = answer.status;
  for (const char* name : {"Cache-Control", "Location", "Content-Disposition"}) {
    if (!answer.has_header(name)) continue;
    std::string value = answer.get_header_value(name);
    // The plug-in knows nothing of its prefix: "/setup" from the plug-in "tool" becomes
    // "/plugins/tool/setup". Relative and absolute addresses stay as they are.
    if (std::string_view(name) == "Location" && !value.empty() && value[0] == '/')
      value = "/plugins/" + id + value;
    if (valid_field_value(value)) res.set_header(name, value);
  }
  const std::string type = answer.get_header_value("Content-Type");
  res.set_content(std::move(body), type.empty() || !valid_field_value(type) ? "application/octet-stream" : type.c_str());
}

// "\"" + text + "\"" with a backslash before every quote and backslash.
std::string folder_json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string plugin_path_of_target(const std::string& target, const std::string& id) {
  const std::string prefix = "/plugins/" + id;
  // Cut by length without comparing, so target must begin with the prefix. For "tool",
  // "/plugins/tool/a?b=1" gives "/a?b=1" and "/plugins/tool" gives "/".
  std::string path = target.size() > prefix.size() ? target.substr(prefix.size()) : "/";
  // A query straight after the id, "/plugins/tool?x=1", leaves "?x=1" and becomes "/?x=1".
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

bool plugin_request_allowed(const httplib::Request& request) {
  // Compared as text, so a caller on the IPv6 loopback "::1" is refused too.
  if (request.remote_addr != "127.0.0.1") return false;
  return is_current_plugin_token(request.get_header_value("X-Plugin-Token"));
}

// The handlers keep copies of the hooks and call them on the server's workers, so the hooks must
// bear concurrent calls and whatever they capture must outlive the server.
void register_plugin_routes(httplib::Server& server, PluginApiHooks hooks) {
  server.Get(R"(/plugins/([a-z0-9_\-]+))", plugin_page_redirect);
  const size_t max_body = hooks.maxBodyBytes;
  // The plug-in's whole answer goes back, never a slice of it: no ranges are passed on.
  const auto proxy = [max_body](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    proxy_to_plugin(req, res, max_body);
  };
  server.Get(R"(/plugins/([a-z0-9_\-]+)/.*)", proxy);
  server.Post(R"(/plugins/([a-z0-9_\-]+)/.*)", proxy);
  server.Get("/pluginapi/folders", [hooks](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    if (!plugin_request_allowed(req)) {
      res.status = 403;
      return;
    }
    std::string body = "{\"folders\":[";
    const std::vector<std::string> folders = hooks.libraryFolders ? hooks.libraryFolders() : std::vector<std::string>{};
    for (size_t i = 0; i < folders.size(); ++i) body += (i ? "," : "") + folder_json(folders[i]);
    res.set_content(body + "]}", "application/json; charset=utf-8");
  });
  // The body is ignored, so it is never read: a caller that sends one loses the connection
  // after the answer.
  server.Post("/pluginapi/rescan", [hooks](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader&) {
    httpserver::serve_whole(req);
    // Unread body bytes would be taken for the next request on a kept-alive connection. This comes
    // before the guard so that a refused caller's connection closes too.
    if (req.get_header_value<uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
    }
    if (!plugin_request_allowed(req)) {
      res.status = 403;
      return;
    }
    log_info("a plugin asked for a library rescan");
    // The folders are fetched anew for each call; false is the hook's full argument.
    if (hooks.requestRescan)
      hooks.requestRescan(hooks.libraryFolders ? hooks.libraryFolders() : std::vector<std::string>{}, false);
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace plugins
