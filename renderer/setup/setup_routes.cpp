// Setup routes: the page address now; the page and its API register here as they land.
#include "renderer/setup/setup_routes.h"

#include <httplib.h>

#include "common/net.h"
#include "common/config/config.h"

std::string setup_page_url(const Config& config, const std::string& address) {
  return "http://" + dns_host_name(address) + ":" +
         std::to_string(static_cast<int32_t>(config.httpPort)) + "/renderer/setup";
}

void register_setup_routes(httplib::Server&, const Config&, const std::string&) {}
