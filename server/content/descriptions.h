// The media server's UPnP documents: the MediaServer:1 device description and the SCPDs of
// ContentDirectory:1 and ConnectionManager:1, built anew on every request; the three GET
// handlers that serve them. No state; any worker thread.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
struct ServerConfig;

// The device description as reached at local_address (the event URLs name it; the
// presentation URL names the PC's DNS host name, or the address when there is none).
std::string device_description_xml(const ServerConfig& config, const std::string& local_address);
std::string content_directory_scpd();
std::string connection_manager_scpd();

void serve_description_xml(const ServerConfig& config, const httplib::Request& request,
                           httplib::Response& response);
void serve_content_directory_xml(const httplib::Request& request, httplib::Response& response);
void serve_connection_manager_xml(const httplib::Request& request, httplib::Response& response);
