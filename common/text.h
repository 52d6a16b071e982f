// Bounded text formatting and "file:" address conversion, shared by the engine, the
// renderer host, the media server and the updater. No state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// printf-style formatting into buffer[0..count). Shorter than count: stored with a
// terminator, returns its length. Exactly count: stored without terminator, returns count.
// Longer: the first count characters, no terminator, returns -1.
int format_text(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when the text begins with "file:" in any letter case.
bool is_file_url(std::string_view text);

// "file:" address to a POSIX path: "file:///a%20b" -> "/a b", "file://localhost/x" -> "/x".
// nullopt for another scheme, a host other than localhost, a relative path, a NUL byte
// (raw or escaped), or a result that is not valid UTF-8. Stops at "?" or "#".
std::optional<std::string> file_url_to_path(std::string_view url);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
