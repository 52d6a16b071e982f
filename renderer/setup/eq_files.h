// EQ filter files on the renderer PC's own drives, for the setup page that is mostly used
// from a phone: a folder picker listing drives, folders and .txt files, the reading of one
// filter file and the writing of an exported EQ as a new file. Paths are absolute paths of
// this PC; none reaches through a symbolic link, a parent step or anything but a regular
// file. Any thread; no state.
#pragma once

#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}

inline constexpr size_t kEqFileMaxBytes = 262144;

// The absolute local path of the text ("/" separated, no trailing "/" but at the root), or
// nothing for a relative path, a parent step, a NUL, or a path through a symbolic link.
std::optional<std::string> to_local_path(const std::string& text);

// {"path":"","parent":null,"drives":[{"path","name","label","kind"},...]}.
std::string drives_json();
// {"path","parent","dirs":[...],"files":[...]}, names in natural order; nothing when the
// path is not a folder that can be listed.
std::optional<std::string> list_eq_folder(const std::string& path);
// The file's bytes, or the reason in *reason.
std::optional<std::string> read_eq_file(const std::string& path, std::string* reason);
// Writes content as a new file "Orvel-Dravik-EQ[-Left|-Right][ (n)].txt" in the folder;
// the file's name, or the reason in *reason.
std::optional<std::string> write_eq_file(const std::string& folder, const std::string& channel,
                                         const std::string& content, std::string* reason);

// GET /renderer/api/eq/files, GET and POST /renderer/api/eq/file (guards: the route table's).
void get_eq_files(const httplib::Request& request, httplib::Response& response);
void get_eq_file(const httplib::Request& request, httplib::Response& response);
void post_eq_file(const httplib::Request& request, httplib::Response& response);
