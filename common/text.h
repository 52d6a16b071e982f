// Bounded text formatting and "file:" address conversion, shared by the engine, the
// renderer host, the media server and the updater. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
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
// nullopt for another scheme, a host other than localhost, a relative path or a NUL byte
// (raw or escaped). Stops at "?" or "#". The path is bytes, as Linux names files: a name
// that is not UTF-8 (an old Latin-1 rip) is a path like any other.
std::optional<std::string> file_url_to_path(std::string_view url);
// The "file:///" address of an absolute POSIX path: "file://" + the path with every byte
// but ASCII letters, digits and "-._~:/" percent-encoded (upper-case hex), a backslash
// (part of a name here, not a separator) as "%5C". A relative path gets a "/" in front.
std::string path_to_file_url(std::string_view path);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// ---- ASCII characters, decimal numbers, UTF-8 sequences and log text ----

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with 'A'..'Z' lower-cased.
std::string ascii_lower(std::string_view text);
// ASCII letters and digits.
constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A word character of a regular expression's "\w": ASCII letters, digits and "_".
constexpr bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// The decimal integer at *pos as strtoll reads it (white space " \t\n\v\f\r", one sign,
// digits), saturated at the int64 range instead of overflowing. Without a digit: false,
// nothing changed; else *pos moves past the digits.
bool read_decimal(std::string_view text, size_t* pos, int64_t* value);
// Decimal digits alone at *pos (no blank, no sign), saturated at UINT64_MAX; false, nothing
// changed, without a digit.
bool read_digits(std::string_view text, size_t* pos, uint64_t* value);
// The number at the start of text as atoi reads it, saturated at the int range; 0 without
// digits.
int leading_decimal(std::string_view text);

// Length (1 to 4) of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not
// one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t i);

// True when the text holds a control character (a byte below 0x20, or 0x7F), TAB too.
bool has_control_character(std::string_view text);
// Every control character but TAB (bytes below 0x20, and 0x7F) becomes "?": what a log
// writer does to a line, so that no text from outside can forge or colour lines.
void replace_control_characters(char* text, size_t size);

// The text as a JSON string with its quotes: a quote and a backslash get a backslash in
// front, bytes below 0x20 become "\u00xx" (lower-case hex), every other byte is copied.
std::string json_quote(std::string_view text);
