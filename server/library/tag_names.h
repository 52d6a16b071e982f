// What folder and file names say about a track: the file-name parser behind folder tagging
// and `--name-test`, and the name helpers it is built from. Texts are UTF-8; every separator
// and pattern character is ASCII, so byte-wise work gives the same cuts as on UTF-16.
// Pure functions over patterns compiled once per process; any thread.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace library {

// What a file name alone says; empty texts and 0 numbers when it says nothing.
struct FileNameTags {
  std::string artist;
  std::string album;
  std::string title;
  uint32_t track = 0;
  uint32_t disc = 0;
};

// Splits a file name (without extension) into artist, album, disc, track and title.
FileNameTags parse_track_file_name(std::string_view name);

// Cuts at every " - ", each part trimmed of blanks and tabs; at least one (maybe empty) part.
std::vector<std::string> split_dash_parts(std::string_view text);
// parts[from, to) joined with " - ", the separator put only after non-empty text.
std::string join_parts(const std::vector<std::string>& parts, size_t from, size_t to);
// "_" to blanks when the text has no blank, then trimmed of " \t._-".
std::string clean_title_part(std::string_view text);
// Removes leading and trailing characters of the set.
std::string trim_chars(std::string_view text, std::string_view set);
// True for a format note such as FLAC, 24-96, DSD64, 96kHz, Hi-Res (brackets allowed around).
bool is_format_text(std::string_view text);
// Removes up to four trailing bracketed quality notes: "Kind of Blue (24-96)" -> "Kind of Blue".
// A bracket holding only a year stays: "Album (1999)" keeps its year.
std::string strip_quality_brackets(std::string_view text);
// Takes a year out of "1999 - Album", "Album - 1999" or "Album (1999) Live"; returns the rest
// and sets *year. Text without such a year comes back unchanged and *year is not touched.
std::string split_year(std::string_view text, std::string* year);
// The year of a name that ends in a bracketed year, "Album (1999)"; empty otherwise.
std::string trailing_bracket_year(std::string_view text);
// "various artists" or "various", any letter case.
bool is_various_artists(std::string_view text);

// Longest text that the name patterns look at; longer texts match none of them. The
// standard library's matcher recurses once per character and would exhaust the stack on a
// long tag value.
inline constexpr size_t kMaxPatternText = 512;

// Whole-text match of a compiled pattern, refusing texts longer than kMaxPatternText.
bool match_whole(const std::regex& pattern, std::string_view text, std::cmatch* groups);

}  // namespace library
