// Tag field rules and the key table (see tags.h).
#include "server/library/tags.h"

#include <algorithm>

#include "common/settings_file.h"
#include "common/text_unicode.h"

namespace library {

namespace {

// Turns raw tag text into the fields of one Tags. A reader can hand text straight to set_if_empty
// and add_unique_value, or hand key and value to set_tag_by_key, which finds the row in kKeys and
// applies its rule through a member pointer. Filled single fields are not overwritten, so the
// order of calls decides which value wins, and fill_missing_tags can add a second source
// afterwards. The only state is the caller's Tags, plus the haveFront flag that record_picture
// needs from one picture to the next.
const char* const kId3v1Genres[80] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance",
    "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap",
    "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock",
};

// How a value meets a field that may already be filled: kSet keeps the first text, kAdd collects
// distinct values, kNumber treats 0 as not yet set.
enum class Rule { kSet, kAdd, kNumber };

// Just one of the three member pointers is set, the one that belongs to the rule. set_tag_by_key
// uses it without a null check, so build rows with set, add or number.
struct KeyRow {
  const char* key;
  Rule rule;
  std::string Tags::*text;
  std::vector<std::string> Tags::*list;
  uint32_t Tags::*number;
};

constexpr KeyRow set(const char* key, std::string Tags::*field) {
  return {key, Rule::kSet, field, nullptr, nullptr};
}
constexpr KeyRow add(const char* key, std::vector<std::string> Tags::*field) {
  return {key, Rule::kAdd, nullptr, field, nullptr};
}
constexpr KeyRow number(const char* key, uint32_t Tags::*field) {
  return {key, Rule::kNumber, nullptr, nullptr, field};
}

// Keys must be written in upper case, since the lookup raises only the incoming key. Where several
// keys share a field, the order of calls counts, not the order of rows: YEAR 1999 followed by DATE
// 2001 leaves 1999.
const KeyRow kKeys[] = {
    set("TITLE", &Tags::title),
    set("ALBUM", &Tags::album),
    add("ARTIST", &Tags::artists),
    add("ALBUMARTIST", &Tags::albumArtists),
    add("ALBUM ARTIST", &Tags::albumArtists),
    add("ALBUM_ARTIST", &Tags::albumArtists),
    add("GENRE", &Tags::genres),
    add("COMPOSER", &Tags::composers),
    set("DATE", &Tags::date),
    set("YEAR", &Tags::date),
    set("ORIGINALDATE", &Tags::date),
    number("TRACKNUMBER", &Tags::track),
    number("TRACK", &Tags::track),
    number("DISCNUMBER", &Tags::disc),
    number("DISC", &Tags::disc),
    add("CONDUCTOR", &Tags::conductors),
    add("ORCHESTRA", &Tags::orchestras),
    add("SOLOISTS", &Tags::soloists),
    add("SOLOIST", &Tags::soloists),
    add("ENSEMBLE", &Tags::ensembles),
    add("CHOIR", &Tags::choirs),
    add("PRODUCER", &Tags::producers),
    add("ENGINEER", &Tags::engineers),
    add("INVOLVEDPEOPLE", &Tags::involvedPeople),
    add("INVOLVED PEOPLE", &Tags::involvedPeople),
    add("INSTRUMENT", &Tags::instruments),
    set("WORK", &Tags::work),
    set("WORK--NAME", &Tags::work),
    set("WORKNAME", &Tags::work),
    set("MOVEMENT", &Tags::movement),
    set("MOVEMENTNUMBER", &Tags::movement),
    set("MOVEMENTNAME", &Tags::movementName),
    set("MOVEMENT NAME", &Tags::movementName),
    set("DISCSUBTITLE", &Tags::discSubtitle),
    set("SETSUBTITLE", &Tags::discSubtitle),
    set("STYLE", &Tags::style),
    set("PERIOD", &Tags::period),
    set("LABEL", &Tags::label),
    set("ORGANIZATION", &Tags::label),
    set("PUBLISHER", &Tags::publisher),
    set("RECORDINGDATE", &Tags::recordingDate),
    set("RECORDINGLOCATION", &Tags::recordingLocation),
    set("LOCATION", &Tags::recordingLocation),
};

// Must not be less than the longest key in kKeys, or set_tag_by_key would turn that key away
// before the search.
constexpr size_t kLongestKey = 17;  // "RECORDINGLOCATION"

// Where the digits that start at `from` end (`from` when there are none).
size_t digits_end(std::string_view t, size_t from) {
  while (from < t.size() && t[from] >= '0' && t[from] <= '9') ++from;
  return from;
}

// Expects digits only. Leading zeros go first, so "017" becomes 17, "Rock", and "000" becomes 0,
// "Blues"; a number past the list, such as 85, gives the fallback.
std::string genre_or(std::string_view digits, std::string fallback) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 2) return fallback;  // 100 and up: never a list entry
  // At most two digits are left here, so n cannot pass 99.
  uint32_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<uint32_t>(c - '0');
  const char* name = id3v1_genre(n);
  return name ? std::string(name) : fallback;
}

// Works from the end only; a NUL inside the text stays.
void strip_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

}  // namespace

void set_if_empty(std::string& field, std::string_view value) {
  // A value that trims to nothing leaves the field empty, so a later value can still fill it.
  if (field.empty()) field = trim(utf8_repaired(value));
}

void add_unique_value(std::vector<std::string>& list, std::string_view value) {
  // Repaired and trimmed before the search, because the list holds values in that form: "X " after
  // "X" is a duplicate.
  std::string v = trim(utf8_repaired(value));
  if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(std::move(v));
}

uint32_t parse_leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint32_t n = 0;
  // The limit is tested before a digit is taken, so 99999 can still grow by one digit. The result
  // is at most 999999 and fits uint32_t.
  for (; i < text.size() && n < 100000 && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10 + static_cast<uint32_t>(text[i] - '0');
  return n;
}

// Fields are named one by one, so a field added to Tags is merged only once it is listed here.
// Values are copied as stored, with no new trimming.
void fill_missing_tags(Tags& t, const Tags& s) {
  for (std::string Tags::*f :
       {&Tags::title, &Tags::album, &Tags::date, &Tags::work, &Tags::movement,
        &Tags::movementName, &Tags::discSubtitle, &Tags::style, &Tags::period, &Tags::label,
        &Tags::publisher, &Tags::recordingDate, &Tags::recordingLocation})
    if ((t.*f).empty()) t.*f = s.*f;
  for (std::vector<std::string> Tags::*f :
       {&Tags::artists, &Tags::albumArtists, &Tags::genres, &Tags::composers, &Tags::conductors,
        &Tags::orchestras, &Tags::soloists, &Tags::ensembles, &Tags::choirs, &Tags::producers,
        &Tags::engineers, &Tags::involvedPeople, &Tags::instruments})
    if ((t.*f).empty()) t.*f = s.*f;
  if (t.track == 0) t.track = s.track;
  if (t.disc == 0) t.disc = s.disc;
  // Length 0 means no picture. Offset and type describe the same bytes as the length, so mixing
  // them from two sources would point at the wrong data.
  if (t.pictureLength == 0) {
    t.pictureOffset = s.pictureOffset;
    t.pictureLength = s.pictureLength;
    t.pictureType = s.pictureType;
  }
}

void set_tag_by_key(Tags& tags, std::string_view key, std::string_view value) {
  // Also protects the fixed buffer below from overflowing.
  if (key.size() > kLongestKey) return;
  char upper[kLongestKey];
  for (size_t i = 0; i < key.size(); ++i)
    upper[i] = (key[i] >= 'a' && key[i] <= 'z') ? static_cast<char>(key[i] - 32) : key[i];
  // The buffer has no terminating NUL, so the length has to come from the key.
  const std::string_view k(upper, key.size());
  for (const KeyRow& row : kKeys) {
    if (k != row.key) continue;
    switch (row.rule) {
      case Rule::kSet:
        set_if_empty(tags.*row.text, value);
        break;
      case Rule::kAdd:
        add_unique_value(tags.*row.list, value);
        break;
      case Rule::kNumber:
        // A value without leading digits parses to 0 and leaves the field open: TRACK "A1"
        // followed by TRACKNUMBER "5" gives 5.
        if (tags.*row.number == 0) tags.*row.number = parse_leading_number(value);
        break;
    }
    return;
  }
}

void record_picture(platform::FileHandle file, Tags& tags, bool& haveFront, bool isFront,
                    uint64_t offset, uint64_t length) {
  // The upper bound keeps the cast to uint32_t below from cutting the length; the lower one puts
  // the four signature bytes inside the picture.
  if (haveFront || length < 8 || length > 0xFFFFFFFFu || (tags.pictureLength != 0 && !isFront))
    return;
  uint8_t magic[4];
  if (!platform::file_read_exact_at(file, offset, magic, 4)) return;
  const char* type;
  if (magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
    type = "jpg";
  else if (magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G')
    type = "png";
  else
    return;
  tags.pictureOffset = offset;
  tags.pictureLength = static_cast<uint32_t>(length);
  tags.pictureType = type;
  // Set only once the picture is accepted, so a front cover of another format does not block a
  // later one. haveFront is false at this point, so a back cover cannot clear it.
  haveFront = isFront;
}

const char* id3v1_genre(uint32_t n) { return n < 80 ? kId3v1Genres[n] : nullptr; }

std::string resolve_id3_genre(std::string_view value) {
  std::string t = trim(value);
  if (t == "RX") return "Remix";
  if (t == "CR") return "Cover";
  const std::string_view v(t);
  if (!v.empty() && v[0] == '(') {
    const size_t end = digits_end(v, 1);
    // No digits after the bracket, or no closing bracket right behind them: "(Live)" and "(17"
    // come back unchanged.
    if (end == 1 || end >= v.size() || v[end] != ')') return t;
    std::string rest = trim(v.substr(end + 1));
    if (!rest.empty()) return rest;
    return genre_or(v.substr(1, end - 1), t);
  }
  const size_t end = digits_end(v, 0);
  // Only a text made wholly of digits is a reference; "80s" stays as it is.
  if (end == 0 || end != v.size()) return t;
  return genre_or(v.substr(0, end), t);
}

void remove_trailing_nuls(Tags& tags) {
  strip_nuls(tags.title);
  strip_nuls(tags.album);
  strip_nuls(tags.date);
  // The loop goes over pointers so that the caller's strings are edited in place, not copies.
  for (auto* list : {&tags.artists, &tags.albumArtists, &tags.genres, &tags.composers})
    for (std::string& s : *list) strip_nuls(s);
}

}  // namespace library
