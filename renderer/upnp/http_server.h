// The renderer's HTTP server: device and service descriptions, icons, SOAP control routes
// and the setup page, on httpPort. Its own thread runs the listen loop; handlers run on
// the low-priority task queue's workers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/http_range.h"
#include "common/http_server.h"
#include "renderer/upnp/soap.h"

struct Config;


// What the routes call into: the services' dispatchers, the OpenHome documents and the
// renderer's shown name. renderer_handlers() gives this build's; tests supply their own.
struct RendererHandlers {
  ActionDispatcher avtransport;
  ActionDispatcher rendering_control;
  ActionDispatcher connection_manager;
  // (settings, service name, action, body)
  std::function<SoapArguments(const Config&, const std::string&, const std::string&,
                              const std::string&)>
      openhome;
  std::function<std::string(const std::string&)> openhome_description;
  // The friendly name as shown now: the base name with the DAC-state suffix.
  std::function<std::string(const std::string&)> display_name;
};
RendererHandlers renderer_handlers();

// Thread body: serves on 0.0.0.0:httpPort until the process ends; returns only when
// binding or listening failed (logged). address is the advertised address (bindIp, or the
// detected LAN address when that is empty).
void run_http_server(Config config, std::string address);

// Sets up a server as run_http_server does (limits, time-outs, routes), without binding;
// bind it with httpserver::bind_http_server. config and handlers must outlive the server.
void configure_http_server(httpserver::HttpServer& server, const Config& config,
                           const std::string& address, const RendererHandlers& handlers);

// The image MIME type by extension ("png", "jpg", "jpeg", "svg"), else
// "application/octet-stream".
std::string image_mime_type(std::string_view extension);

// GET handlers of the route table.
void serve_device_description(const httplib::Request& request, httplib::Response& response,
                              const Config& config, const std::string& address,
                              const RendererHandlers& handlers);
void serve_service_description(const httplib::Request& request, httplib::Response& response,
                               const std::string& service);
void serve_openhome_description(const httplib::Request& request, httplib::Response& response,
                                const std::string& name, const RendererHandlers& handlers);
void serve_image(const httplib::Request& request, httplib::Response& response,
                 const Config& config);
