// File-name parsing and the name helpers of folder tagging.
#include "server/library/tag_names.h"

namespace library {

namespace {

// Takes track, disc, title, artist, album and year out of file and folder names.
// parse_track_file_name splits a name at " - ", drops trailing format notes and looks for a number
// between the parts, then at the start of the whole. The other helpers strip or read brackets and
// years. Matching goes through match_whole, which needs the whole text to fit, and the patterns
// are shared, constant objects.
constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
constexpr auto kPlain = std::regex::ECMAScript | std::regex::optimize;

// Compiled on first use and kept for the life of the process.
const std::regex& format_note_pattern() {
  // Matches one single note, such as "flac", "16 bit" or "24-96"; several in a row are left to
  // quality_run_pattern.
  static const std::regex r(
      R"(^(\d{2,6}[-_ ]?(wav|flac|aiff?|alac|dsd|dsf|dff|mp3|m4a|aac)|dsd ?\d{2,3}|dsd|wav|flac|aiff?|alac|dsf|dff|mp3|m4a|aac|mqa|sacd|cd|\d{2} ?-? ?bits?|\d{2}[-_/ ]\d{2,3}([.,]\d)?( ?k(hz)?)?|hi-?res( audio)?|\d{2,3}(\.\d)? ?khz)$)",
      kIcase);
  return r;
}
const std::regex& trailing_bracket_pattern() {
  // The inner text may hold no brackets, so only the last pair is taken: "Song (Live) [FLAC]"
  // gives "Song (Live)" and "FLAC".
  static const std::regex r(R"(^(.*?)[ ]*[\(\[]([^\(\)\[\]]*)[\)\]]$)", kPlain);
  return r;
}
const std::regex& quality_run_pattern() {
  // Accepts several notes in one bracket, such as "24-96 flac".
  static const std::regex r(
      R"(^((hd ?tracks|hi-?res|\d{2}[-_/ ]?\d{2,3}|\d{2} ?bits?|\d{2,3} ?khz|flac|wav|dsd\d*|sacd|remaster(ed)?)[ ,+]*)+$)",
      kIcase);
  return r;
}
const std::regex& disc_track_part_pattern() {
  static const std::regex r(R"(^(\d{1,2})-(\d{1,3})$)", kPlain);
  return r;
}
const std::regex& disc_track_title_pattern() {
  // The track needs two digits here: "1-05 Song" is disc 1 track 5, while "1-5 Song" falls to
  // track_title_pattern as track 1 with title "5 Song".
  static const std::regex r(R"(^(\d{1,2})-(\d{2,3})[ ._-]+(.+)$)", kPlain);
  return r;
}
const std::regex& track_title_pattern() {
  // At most three digits followed by a separator, so "1984 Song" is not read as a track number.
  static const std::regex r(R"(^(\d{1,3})(?:[ ._)-]+)(.+)$)", kPlain);
  return r;
}
const std::regex& bracketed_year_pattern() {
  static const std::regex r(R"(^(.*?)[ ._-]*[\(\[]((?:19|20)\d{2})[\)\]](.*)$)", kPlain);
  return r;
}
const std::regex& leading_year_pattern() {
  // Something must follow the year, so an album named just "1999" keeps its name.
  static const std::regex r(R"(^((?:19|20)\d{2})[ ._]*-?[ ._]*(.+)$)", kPlain);
  return r;
}
const std::regex& trailing_year_pattern() {
  // The dash is required: "Album - 1999" is split, "Summer 1999" is not.
  static const std::regex r(R"(^(.+?)[ ._]*-[ ._]*((?:19|20)\d{2})$)", kPlain);
  return r;
}

constexpr std::string_view kBlankTab = " \t";
constexpr std::string_view kNameTrim = " \t._-";

std::string group(const std::cmatch& m, size_t i) { return m[i].str(); }

// Expects digits only. The callers pass at most three, so the value cannot overflow.
uint32_t decimal_value(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint32_t>(c - '0');
  return v;
}

bool is_short_number(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_year(std::string_view text) {
  return text.size() == 4 && (text.substr(0, 2) == "19" || text.substr(0, 2) == "20") &&
         is_short_number(text.substr(2));
}

}  // namespace

bool match_whole(const std::regex& pattern, std::string_view text, std::cmatch* groups) {
  // Longer text counts as no match, which bounds the backtracking of std::regex. The groups point
  // into text, so it must outlive them; group() makes copies.
  if (text.size() > kMaxPatternText) return false;
  std::cmatch scratch;
  return std::regex_match(text.data(), text.data() + text.size(), groups ? *groups : scratch,
                          pattern);
}

std::string trim_chars(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split_dash_parts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Only a dash with a space on both sides separates, so "Lo-Fi" stays whole. The result has at
    // least one part, even for empty text.
    const size_t at = text.find(" - ", start);
    if (at == std::string_view::npos) break;
    parts.push_back(trim_chars(text.substr(start, at - start), kBlankTab));
    start = at + 3;
  }
  parts.push_back(trim_chars(text.substr(start), kBlankTab));
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  // Takes parts from "from" up to but not including "to", which puts a title that itself contained
  // " - " back together.
  for (size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty()) out += " - ";
    out += parts[i];
  }
  return out;
}

std::string clean_title_part(std::string_view text) {
  std::string out(text);
  // Underscores stand for spaces only when the name has no real space: "My_Song" becomes "My
  // Song", but "A_B side" keeps its underscore.
  if (out.find(' ') == std::string::npos) {
    for (char& c : out) {
      if (c == '_') c = ' ';
    }
  }
  return trim_chars(out, kNameTrim);
}

bool is_format_text(std::string_view text) {
  return match_whole(format_note_pattern(), trim_chars(text, " \t[]()"), nullptr);
}

std::string trailing_bracket_year(std::string_view text) {
  std::cmatch m;
  if (!match_whole(trailing_bracket_pattern(), text, &m)) return {};
  const std::string inside = group(m, 2);
  return is_year(inside) ? inside : std::string();
}

std::string strip_quality_brackets(std::string_view text) {
  std::string name(text);
  // Peels one bracket per turn, at most four: "Album (Live) [24-96] [FLAC]" loses the last two and
  // stops at "Live".
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::cmatch m;
    if (!match_whole(trailing_bracket_pattern(), name, &m)) break;
    const std::string inside = group(m, 2);
    // A year alone is part of the title, not a quality note.
    if (is_year(inside)) break;
    // The year test above has to come first, because quality_run_pattern would also accept the
    // four digits of "1999".
    if (!is_format_text(inside) && !match_whole(quality_run_pattern(), inside, nullptr)) break;
    name = trim_chars(group(m, 1), kNameTrim);
  }
  return name;
}

std::string split_year(std::string_view text, std::string* year) {
  std::cmatch m;
  if (match_whole(bracketed_year_pattern(), text, &m)) {
    *year = group(m, 2);
    // Joins what stood around the bracket: "Album (1999) Deluxe" becomes "Album Deluxe" with year
    // 1999.
    return trim_chars(group(m, 1) + group(m, 3), kNameTrim);
  }
  if (match_whole(leading_year_pattern(), text, &m)) {
    *year = group(m, 1);
    return trim_chars(group(m, 2), kNameTrim);
  }
  if (match_whole(trailing_year_pattern(), text, &m)) {
    *year = group(m, 2);
    return trim_chars(group(m, 1), kNameTrim);
  }
  // No form matched: the text comes back untrimmed and *year is left as it was.
  return std::string(text);
}

bool is_various_artists(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "various artists" || lower == "various";
}

FileNameTags parse_track_file_name(std::string_view name) {
  FileNameTags out;
  // The loop below keeps at least one part, so a file named only "flac" still gets a title.
  std::vector<std::string> parts = split_dash_parts(name);
  while (parts.size() >= 2 && is_format_text(parts.back())) parts.pop_back();

  // The first number before the last part splits artist and album from the title.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::cmatch m;
    if (is_short_number(parts[i])) {
      out.track = decimal_value(parts[i]);
    } else if (match_whole(disc_track_part_pattern(), parts[i], &m)) {
      out.disc = decimal_value(group(m, 1));
      out.track = decimal_value(group(m, 2));
    } else {
      continue;
    }
    // For "Artist - Album - 03 - Song - Live" the number is part 2, so the title is "Song - Live",
    // the artist part 0 and the album what lies between. "03 - Song" sets neither artist nor
    // album.
    out.title = clean_title_part(join_parts(parts, i + 1, parts.size()));
    if (i >= 1) out.artist = parts[0];
    if (i >= 2) out.album = join_parts(parts, 1, i);
    return out;
  }

  const std::string whole = join_parts(parts, 0, parts.size());
  std::cmatch m;
  // Tried before the plain track form, which would also match "1-05 Song" and give track 1 with
  // title "05 Song".
  if (match_whole(disc_track_title_pattern(), whole, &m)) {
    out.disc = decimal_value(group(m, 1));
    out.track = decimal_value(group(m, 2));
    out.title = clean_title_part(group(m, 3));
  } else if (match_whole(track_title_pattern(), whole, &m)) {
    out.track = decimal_value(group(m, 1));
    out.title = clean_title_part(group(m, 2));
  } else {
    // Without a number nothing tells artist from title, so "Artist - Song" becomes the title as a
    // whole.
    out.title = clean_title_part(whole);
  }
  return out;
}

}  // namespace library
