// GET /api/folders: the setup page's folder picker browses the server's own disks. With
// no path it lists the drives (the mount points of local, removable and optical volumes);
// with a path it lists the visible sub-folders of that folder in natural order (hidden
// entries, links to folders and files are never shown). Only absolute paths without "."
// or ".." parts can be browsed. Any thread; no state.
#pragma once

#include <string>

#include <httplib.h>

// {"path":"","parent":null,"drives":[...]}.
std::string drives_json();
// {"path":..,"parent":..,"dirs":[...]} for the folder; false when it cannot be listed.
bool subfolders_json(const std::string& path, std::string* out);
// The handler (guarded by the route table).
void server_browse_folders(const httplib::Request& request, httplib::Response& response);
