// Album names and keys (see album_names.h).
#include "server/library/album_names.h"

#include <regex>

#include "common/text_unicode.h"
#include "server/library/library.h"
#include "server/library/tag_names.h"

namespace library {

namespace {

// Reads disc markers out of folder names and album tags, and makes the keys, ids and order that
// album building groups and sorts by. A name goes through a cheap scan first, then the pattern
// with the marker in front, then the one with the marker at the end; the first match gives both
// the number and the remaining name. The patterns are built once, on first use, and nothing else
// here keeps state between calls.
const std::regex& leading_disc_pattern() {
  static const std::regex r(
      R"(^\s*(?:cd|disc|disk)\s*[-_.#]?\s*(\d{1,2})(?:\s*(?:of|/)\s*\d{1,2})?(?![\d\w])(.*)$)",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return r;
}
// A separator or an opening bracket must stand before the word, so "Abcd 2" is not read as disc 2
// of "Ab".
const std::regex& trailing_disc_pattern() {
  static const std::regex r(
      R"(^(.*?)(?:[\s\-_,:]+|[\s\-_,:]*[\(\[]\s*)(?:cd|disc|disk)\s*[-_.#]?\s*(\d{1,2})(?:\s*(?:of|/)\s*\d{1,2})?\s*[\)\]]?\s*$)",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return r;
}

}  // namespace

std::u16string lower_key(std::string_view text) { return lower_wide(utf8_to_wide(text)); }

uint64_t key_id(std::u16string_view key) { return nonzero_id(fnv1a_64(key, library_id_seed)); }

int natural_then_units(std::u16string_view a, std::u16string_view b) {
  const int c = natural_compare(a, b);
  return c != 0 ? c : a.compare(b);
}

std::string trim_separators(std::string_view text) {
  return trim_chars(text, " \t-_,.:;()[]{}");
}

std::vector<std::string> split_path_components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end so that the last component is stored by the same branch as the
  // others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string year_of_date(std::string_view date) {
  if (date.size() < 4) return {};
  for (size_t i = 0; i < 4; ++i) {
    if (date[i] < '0' || date[i] > '9') return {};
  }
  return std::string(date.substr(0, 4));
}

// Whether the name holds what either disc pattern needs: "cd", "disc" or "disk" in any
// case, and a digit. Most folder names do not, and a pattern match costs far more.
static bool may_name_a_disc(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  bool word = false;
  bool digit = false;
  for (size_t i = 0; i < name.size(); ++i) {
    digit = digit || (name[i] >= '0' && name[i] <= '9');
    if (word || i + 1 >= name.size()) continue;
    const char a = lower(name[i]);
    const char b = lower(name[i + 1]);
    if (a == 'c' && b == 'd') word = true;
    if (a == 'd' && b == 'i' && i + 3 < name.size() && lower(name[i + 2]) == 's') {
      const char d = lower(name[i + 3]);
      // This cannot turn a found word back to false: once word is set, the check above skips the
      // letter tests.
      word = d == 'c' || d == 'k';
    }
  }
  return word && digit;
}

uint32_t disc_number_of_folder(std::string_view name, std::string* rest) {
  std::cmatch m;
  uint32_t disc = 0;
  std::string left;
  // The scan only rules names out: "Discovery 1" passes it, fails both patterns and is kept whole.
  if (!may_name_a_disc(name)) {
    left = std::string(name);
  } else if (match_whole(leading_disc_pattern(), name, &m)) {
    disc = static_cast<uint32_t>(std::stoul(m[1].str()));
    left = trim_separators(m[2].str());
  } else if (match_whole(trailing_disc_pattern(), name, &m)) {
    disc = static_cast<uint32_t>(std::stoul(m[2].str()));
    // The groups are the other way round here: "Album (Disc 2)" has "Album" in group 1 and "2" in
    // group 2.
    left = trim_separators(m[1].str());
  } else {
    left = std::string(name);
  }
  if (rest) *rest = std::move(left);
  return disc;
}

}  // namespace library
