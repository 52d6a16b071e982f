// HTTP server thread, its route table and the description and image handlers.
#include "renderer/upnp/http_server.h"

#include <httplib.h>

#include <string>

#include "common/log.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "platform/fs.h"
#include "renderer/playback/avtransport.h"
#include "common/config/config.h"
#include "renderer/playback/connection_manager.h"
#include "renderer/upnp/descriptions.h"
#include "renderer/host/dac_watch.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/rendering_control.h"
#include "renderer/setup/setup_routes.h"

namespace {

constexpr const char* kXmlType = "text/xml; charset=\"utf-8\"";

// Callers build the text before the check for logging is made, so keep costly strings out of the
// argument.
void log_info(const std::string& text) {
  if (logging_on()) log_line(LOG_INFO, "http-server", text);
}

}  // namespace

// The routes reach the action handlers only through this struct, so configure_http_server can be
// given a different set without being changed.
RendererHandlers renderer_handlers() {
  RendererHandlers h;
  h.avtransport = handle_avtransport_action;
  h.rendering_control = handle_rendering_control_action;
  h.connection_manager = handle_connection_manager_action;
  h.openhome = handle_openhome_action;
  h.openhome_description = openhome_service_description;
  h.display_name = renderer_display_name;
  return h;
}

// Expects the extension without its dot and in lower case; "PNG" would fall through to the general
// binary type.
std::string image_mime_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Built anew for each request, so the display name is asked for every time. The list of services
// follows config.openHome, as do the OpenHome routes; the two must agree, or control points would
// be told of services that have no route.
void serve_device_description(const httplib::Request& request, httplib::Response& response,
                              const Config& config, const std::string& address,
                              const RendererHandlers& handlers) {
  log_info("device description requested by " + request.remote_addr);
  const std::string body = renderer_description_xml(
      config, address, config.udn, handlers.display_name(config.friendlyName), "MediaRenderer",
      kModelName, kModelDescription, renderer_described_services(config.openHome));
  response.set_content(body, kXmlType);
}

// Any name but the first two gets the ConnectionManager description. That fits the three names
// configure_http_server registers; a fourth would need its own branch here.
void serve_service_description(const httplib::Request& request, httplib::Response& response,
                               const std::string& service) {
  log_info(service + " service description requested by " + request.remote_addr);
  std::string body;
  if (service == "AVTransport") body = avtransport_description();
  else if (service == "RenderingControl") body = rendering_control_description();
  else body = connection_manager_description();
  response.set_content(body, kXmlType);
}

// The name comes from openhome_service_names by way of the route, not from the request.
void serve_openhome_description(const httplib::Request& request, httplib::Response& response,
                                const std::string& name, const RendererHandlers& handlers) {
  log_info("OpenHome " + name + " service description requested by " + request.remote_addr);
  response.set_content(handlers.openhome_description(name), kXmlType);
}

// The file name of an image path: what follows the last "/renderer/images/" when it is
// made of letters, digits, "_", "." and "-" and ends in .png, .jpg, .jpeg or .svg (the
// search /renderer/images/([\w.\-]+\.(?:png|jpg|jpeg|svg))$, matched by hand).
static std::string image_file_of(const std::string& path) {
  static const std::string prefix = "/renderer/images/";
  // The last occurrence counts, and a slash is not among the characters accepted below, so the
  // result is a bare file name and never a path into a subdirectory.
  const size_t at = path.rfind(prefix);
  if (at == std::string::npos) return {};
  const std::string file = path.substr(at + prefix.size());
  for (const char c : file) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!word) return {};
  }
  for (const char* ext : {".png", ".jpg", ".jpeg", ".svg"}) {
    const size_t n = std::char_traits<char>::length(ext);
    // The size must exceed the extension's, so ".png" alone is refused while "a.png" passes. The
    // comparison is exact: "a.PNG" is refused.
    if (file.size() > n && file.compare(file.size() - n, n, ext) == 0) return file;
  }
  return {};
}

void serve_image(const httplib::Request& request, httplib::Response& response,
                 const Config& config) {
  const std::string file = image_file_of(request.path);
  // The test for ".." covers the whole request path and is stricter than image_file_of: "a..png"
  // consists of accepted characters and ends in .png, yet gets 404 here.
  if (file.empty() || request.path.find("..") != std::string::npos) {
    response.status = 404;
    return;
  }
  const std::string path = config.imagesDir + "/" + file;
  const std::optional<std::string> bytes = platform::read_file(path);
  if (!bytes) {
    if (logging_on()) log_line(LOG_WARN, "http-server", "image not found: " + path);
    response.status = 404;
    return;
  }
  // Ranges can only be judged against the real size, so this waits until the file has been read,
  // and a refusal returns before any content is set.
  if (!httpserver::ranges_within(request, bytes->size())) {
    httpserver::refuse_range(response, bytes->size());
    return;
  }
  // image_file_of lets through only names that end in a known extension, so rfind finds a dot.
  const std::string extension = ascii_lower(file.substr(file.rfind('.') + 1));
  // The status is left to the library: 200, or 206 for a range.
  response.set_content(*bytes, image_mime_type(extension));
}

// The routes keep pointers to config and handlers, so both must outlive the server; address is
// copied into the route that needs it. Call this before the server starts to listen, as
// run_http_server does.
void configure_http_server(httpserver::HttpServer& server, const Config& config,
                           const std::string& address, const RendererHandlers& handlers) {
  httpserver::set_server_limits(server, 5);
  // The setup page's event stream parks its worker for as long as the page is open.
  server.set_stream_paths({"/renderer/api/events"});

  const Config* cfg = &config;
  const RendererHandlers* h = &handlers;
  server.Get("/renderer/description.xml",
             [cfg, h, address](const httplib::Request& req, httplib::Response& res) {
               serve_device_description(req, res, *cfg, address, *h);
             });
  for (const char* service : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
    // The loop variable is only a pointer; the std::string makes the concatenation possible and is
    // copied into the lambda, which outlives the loop.
    const std::string name = service;
    server.Get("/renderer/" + name + ".xml",
               [name](const httplib::Request& req, httplib::Response& res) {
                 serve_service_description(req, res, name);
               });
  }
  // The extensions are listed here, in image_file_of and in image_mime_type. A new one must go
  // into all three: without the first two it gets 404, without the last it is served as
  // application/octet-stream.
  server.Get(R"(/renderer/images/[\w.\-]+\.(png|jpg|jpeg|svg))",
             [cfg](const httplib::Request& req, httplib::Response& res) {
               serve_image(req, res, *cfg);
             });
  register_setup_routes(server, config, address);
  // Read once, while the routes are set up. With it off, neither the descriptions nor the control
  // paths of the OpenHome services are registered.
  if (config.openHome) {
    for (const std::string& name : openhome_service_names()) {
      server.Get("/renderer/" + name + ".xml",
                 [name, h](const httplib::Request& req, httplib::Response& res) {
                   serve_openhome_description(req, res, name, *h);
                 });
      server.Post("/renderer/" + name,
                  [name, cfg, h](const httplib::Request& req, httplib::Response& res) {
                    // All OpenHome services share one handler that takes the service name as an
                    // extra argument; this wrapper supplies it, giving the shape
                    // handle_soap_request expects of a dispatcher.
                    const ActionDispatcher bound = [name, h](const Config& c,
                                                             const std::string& action,
                                                             const std::string& body) {
                      return h->openhome(c, name, action, body);
                    };
                    handle_soap_request(req, res, *cfg, name, bound);
                  });
    }
  }
  // The array is local, but its pointers lead into the handlers struct, so they stay valid after
  // this function returns as long as that struct lives.
  const std::pair<const char*, const ActionDispatcher*> control[] = {
      {"AVTransport", &h->avtransport},
      {"RenderingControl", &h->rendering_control},
      {"ConnectionManager", &h->connection_manager},
  };
  for (const auto& [service, bound] : control) {
    const std::string name = service;
    const ActionDispatcher* dispatcher = bound;  // a lambda cannot capture a binding (clang)
    server.Post("/renderer/" + name,
                [name, cfg, dispatcher](const httplib::Request& req, httplib::Response& res) {
                  handle_soap_request(req, res, *cfg, name, *dispatcher);
                });
  }
}

// Takes copies because it runs as a thread of its own, and returns only when the server stops or
// cannot start.
void run_http_server(Config config, std::string address) {
  lower_thread_priority_once();
  // Declared before the server on purpose: locals are destroyed in reverse order, so the server,
  // whose routes point at handlers and config, goes first.
  const RendererHandlers handlers = renderer_handlers();
  httpserver::HttpServer server;
  configure_http_server(server, config, address, handlers);
  const std::string port = std::to_string(static_cast<int32_t>(config.httpPort));
  log_info("HTTP/SOAP server listening on " + address + ":" + port);
  log_info("setup page: " + setup_page_url(config, address));
  // The socket is bound on all interfaces; address plays no part in it and serves for the
  // descriptions, the setup routes and the log.
  const bool bound = httpserver::bind_http_server(server, "0.0.0.0", static_cast<int>(config.httpPort)) > 0;
  // listen_after_bind blocks while requests are served and is not called when the bind failed.
  if (!bound || !server.listen_after_bind()) {
    if (logging_on()) {
      log_line(LOG_ERROR, "http-server",
               "failed to bind HTTP server to port " + port +
                   " (in use by another program? change httpPort in the ini file)");
    }
  }
}
