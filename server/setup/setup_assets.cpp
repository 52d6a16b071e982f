// Static replies of the setup frame.
#include "server/setup/setup_assets.h"

namespace {

// Gives an empty view for a name the embedded table lacks, so callers never handle a null file.
std::string_view asset(std::string_view name) {
  const EmbeddedFile* file = find_embedded_file(server_setup_assets, name);
  return file == nullptr ? std::string_view() : file->bytes();
}

// The length is passed explicitly because JPEG and PNG data can hold zero bytes, at which a C
// string would end.
void send_asset(httplib::Response& response, std::string_view name, const char* type) {
  const std::string_view bytes = asset(name);
  response.status = 200;
  response.set_content(bytes.data(), bytes.size(), type);
}

}  // namespace

const std::array<ServerIcon, 4>& server_icon_table() {
  // Built once at the first call; server_register_setup_routes indexes entries 0 to 3, so the
  // array size and those rows must change together.
  static const std::array<ServerIcon, 4> table = {{
      {"/images/Orvel-icon-335.png", 335},
      {"/images/Orvel-icon-240.png", 240},
      {"/images/Orvel-icon-120.png", 120},
      {"/images/Orvel-icon-48.png", 48},
  }};
  return table;
}

std::string_view server_setup_page() { return asset("setup.html"); }

void server_serve_setup_page(const httplib::Request&, httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  send_asset(response, "setup.html", "text/html; charset=utf-8");
}

void server_serve_untagged_page(const httplib::Request&, httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  send_asset(response, "untagged.html", "text/html; charset=utf-8");
}

void serve_logo(const httplib::Request&, httplib::Response& response) {
  send_asset(response, "LogoOrvel.jpg", "image/jpeg");
}

void serve_icon(const httplib::Request& request, httplib::Response& response) {
  const std::string_view path = request.path;
  // "/images/Orvel-icon-48.png" has its last slash at index 7, so the embedded name looked up is
  // "Orvel-icon-48.png".
  send_asset(response, path.substr(path.rfind('/') + 1), "image/png");
}
