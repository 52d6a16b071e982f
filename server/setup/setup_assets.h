// The setup page, the logo and the device icons, built into the program
// (setup/assets/, embedded at build time), and their GET handlers.
#pragma once

#include <array>
#include <string_view>

#include <httplib.h>

#include "common/embedded_file.h"

// Every file of setup/assets/ (the pages, the logo, the icons).
extern const EmbeddedFile server_setup_assets[];

struct ServerIcon {
  const char* path;  // the URL path, "/images/Orvel-icon-<side>.png"
  int side;          // pixels; a square 8-bit RGBA PNG
};
// The four device icons, largest first; the device description lists the same files.
const std::array<ServerIcon, 4>& server_icon_table();

// The setup page's HTML (UTF-8).
std::string_view server_setup_page();

// GET / and /setup: the page, "text/html; charset=utf-8", no caching.
void server_serve_setup_page(const httplib::Request& request, httplib::Response& response);
// The logo as image/jpeg and an icon (by the request path) as image/png.
// GET /untagged: the untagged-albums page, no-store.
void server_serve_untagged_page(const httplib::Request& request, httplib::Response& response);
void serve_logo(const httplib::Request& request, httplib::Response& response);
void serve_icon(const httplib::Request& request, httplib::Response& response);
