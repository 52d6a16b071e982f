// The untagged-albums document (see untagged_json.h).
#include "server/enrich/untagged_json.h"

#include <map>

#include "common/text_unicode.h"
#include "server/enrich/choose_release.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/store_text.h"
#include "server/enrich/suggestions.h"
#include "server/enrich/untagged.h"
#include "server/library/albums.h"
#include "server/library/readers.h"

namespace enrich {

namespace {

// Builds one JSON document by appending to a single string, from the outer object down to each
// track's field preview. The entry function takes a snapshot, picks the untagged albums and asks
// the disk for their images, then reads the shared records under enrich_mutex and passes each
// album to album_json, which calls file_json for its tracks. The member and flag helpers put a
// comma first, so an object has to be opened by hand with its first member before they are used.
struct FolderImages {
  bool cover = false;
  bool folderImage = false;
};

std::string joined(const std::vector<std::string>& list) { return join_list(list, "; "); }
// Zero stands for no number, so it becomes an empty text and not "0".
std::string number(uint32_t n) { return n ? std::to_string(n) : std::string(); }

// Only the text is quoted; name goes in as it is and must be a plain literal. With "kind" and
// "cover" this appends ,"kind":"cover".
void member(std::string& json, const char* name, const std::string& text) {
  json += std::string(",\"") + name + "\":" + json_quote(text);
}
void flag(std::string& json, const char* name, bool on) {
  json += std::string(",\"") + name + "\":" + (on ? "true" : "false");
}

void suggestion_json(std::string& json, const LocalSuggestion& s) {
  json += "{\"id\":" + json_quote(s.id);
  // The kind is derived from the genre: a suggestion that has one is a genre suggestion, one
  // without is a cover suggestion.
  member(json, "kind", s.genre.empty() ? "cover" : "genre");
  member(json, "album", s.album);
  member(json, "folder", s.folder);
  json += ",\"targets\":[";
  for (size_t i = 0; i < s.targets.size(); ++i) json += (i ? "," : "") + json_quote(s.targets[i]);
  json += "]";
  member(json, "genre", s.genre);
  member(json, "from", s.from);
  member(json, "coverNow", s.coverNow);
  member(json, "genreNow", s.genreNow);
  json += "}";
}

void file_json(std::string& json, const library::Entry& t, const EnrichAlbum& a) {
  std::u16string lowered = t.path;
  // Planned records are looked up by the lower-cased path. The lower-casing works on a copy,
  // because the folder shown below keeps the case of t.path.
  const auto planned = a.planned.find(lower_case_wide(lowered));
  // A track without a planned record gets an empty one, so its preview is still written, with
  // empty new values.
  const TagRecord p = planned == a.planned.end() ? TagRecord{} : planned->second;
  const std::string path = wide_to_utf8(t.path);
  const size_t slash = path.rfind('/');
  // The first reason that applies wins: a FLAC track with tags in an album whose lengths disagree
  // reports only the lengths. The write flag below is true when no reason applied.
  const char* why = !a.lengthsAgree                    ? "track lengths differ"
                    : t.format != library::kFormatWav ? "not WAV"
                    : !has_no_own_tags(t)              ? "the file has tags"
                                                       : "";
  // "music/a/01.wav" gives "music/a"; a path without a slash is given whole.
  json += "{\"folder\":" + json_quote(slash == std::string::npos ? path : path.substr(0, slash));
  member(json, "file", t.name + "." + t.extension);
  flag(json, "write", *why == 0);
  member(json, "why", why);
  json += ",\"fields\":{";
  const library::Tags& c = t.tags;
  // A set bit means the server filled the value in, so the preview marks it as a guess and not as
  // the file's own tag.
  const auto guess = [&](uint16_t bit) { return (t.filledMask & bit) != 0; };
  preview_field_json(json, "Title", c.title, guess(library::kFilledTitle), p.title);
  preview_field_json(json, "Album", c.album, guess(library::kFilledAlbum), p.album);
  preview_field_json(json, "Artist", joined(c.artists), guess(library::kFilledArtists), joined(p.artists));
  preview_field_json(json, "Album Artist", joined(c.albumArtists), guess(library::kFilledAlbumArtists),
                     joined(p.albumArtists));
  preview_field_json(json, "Track", number(c.track), guess(library::kFilledTrack), number(p.track));
  preview_field_json(json, "Disc", number(c.disc), guess(library::kFilledDisc), number(p.disc));
  preview_field_json(json, "Year", c.date, guess(library::kFilledDate), p.date);
  // Genre alone falls back to the current value when the plan has none; the other fields pass an
  // empty new value.
  preview_field_json(json, "Genre", joined(c.genres), guess(library::kFilledGenres),
                     joined(p.genres.empty() ? c.genres : p.genres));
  preview_field_json(json, "Composer", joined(c.composers), guess(library::kFilledComposers), joined(p.composers));
  json += "}}";
}

void album_json(std::string& json, const KeyedAlbum& k, const FolderImages& images, const EnrichAlbum& a,
                const std::vector<const KeyedAlbum*>& copies) {
  json += "{\"key\":" + json_quote(k.key);
  member(json, "folder", k.album->folderPath);
  flag(json, "hasCover", images.cover);
  flag(json, "hasFolderImg", images.folderImage);
  member(json, "title", k.album->title);
  member(json, "artist", k.album->artist);
  json += ",\"tracks\":" + std::to_string(k.tracks.size());
  // front() needs at least one track. list_keyed_albums leaves out albums without existing tracks,
  // which covers the copies below as well.
  member(json, "format", library::format_label(*k.tracks.front()));
  member(json, "status", album_state_name(a.state));
  member(json, "note", a.message);
  member(json, "chosen", a.chosen);
  flag(json, "lengthsOk", a.lengthsAgree);
  json += ",\"copies\":[";
  for (size_t i = 0; i < copies.size(); ++i) {
    const KeyedAlbum& c = *copies[i];
    // The "lib:" prefix sets a copy from the library apart from the releases below, whose ids are
    // written bare.
    json += std::string(i ? "," : "") + "{\"id\":" + json_quote("lib:" + c.key);
    member(json, "folder", c.album->folderPath);
    member(json, "title", c.album->title);
    member(json, "artist", c.album->artist);
    member(json, "format", library::format_label(*c.tracks.front()));
    json += "}";
  }
  json += "],\"cands\":[";
  for (size_t i = 0; i < a.candidates.size(); ++i) {
    const ReleaseCandidate& c = a.candidates[i];
    json += std::string(i ? "," : "") + "{\"id\":" + json_quote(c.id);
    member(json, "title", c.title);
    member(json, "artist", c.artist);
    member(json, "year", c.year);
    member(json, "country", c.country);
    member(json, "label", c.label);
    json += ",\"tracks\":" + std::to_string(c.trackCount);
    member(json, "how", c.how);
    member(json, "barcode", c.barcode);
    json += "}";
  }
  json += "],\"files\":[";
  // The list stays empty until the album has a planned record. From then on every track is listed,
  // also one that has no record itself.
  if (!a.planned.empty()) {
    for (size_t i = 0; i < k.tracks.size(); ++i) {
      if (i) json += ",";
      file_json(json, *k.tracks[i], a);
    }
  }
  json += "]}";
}

}  // namespace

std::string untagged_albums_json() {
  // Held until the function returns, because the album and track pointers in the list live only as
  // long as the snapshot.
  const std::shared_ptr<const library::Index> snapshot = library::library_snapshot();
  const std::vector<KeyedAlbum> albums = list_keyed_albums(*snapshot);
  // The disk is asked before the lock: a slow folder must not hold up the other actions.
  std::vector<const KeyedAlbum*> untagged;
  std::map<const KeyedAlbum*, FolderImages> images;
  for (const KeyedAlbum& k : albums) {
    if (!is_untagged_album(k)) continue;
    // These pointers lead into albums and also serve as keys of images, so that vector must not
    // change after this.
    untagged.push_back(&k);
    FolderImages& f = images[&k];
    f.cover = folder_image_exists(k, "Cover.jpg");
    for (const char* name : {"folder.jpg", "folder.png", "folder.jpeg"}) {
      // Once one of the names is found, the disk is not asked for the rest.
      if (!f.folderImage) f.folderImage = folder_image_exists(k, name);
    }
  }
  std::string json = "{\"local\":[";
  std::lock_guard<std::mutex> lock(enrich_mutex);
  const std::vector<LocalSuggestion> suggestions = local_suggestions(*snapshot, albums);
  for (size_t i = 0; i < suggestions.size(); ++i) {
    if (i) json += ",";
    suggestion_json(json, suggestions[i]);
  }
  json += "],\"albums\":[";
  for (size_t i = 0; i < untagged.size(); ++i) {
    // An album without a record yet is written from a default EnrichAlbum.
    const auto found = enrich_albums.find(untagged[i]->key);
    const EnrichAlbum none;
    if (i) json += ",";
    // Copies are sought in the full list, since a tagged copy is by definition not among the
    // untagged albums.
    album_json(json, *untagged[i], images[untagged[i]], found == enrich_albums.end() ? none : found->second,
               tagged_copies(*untagged[i], albums));
  }
  size_t waiting = 0;
  bool running = false;
  background_queue_state(&waiting, &running);
  json += "],\"queue\":" + std::to_string(waiting) + ",\"busy\":" + (running ? "true" : "false") + "}";
  return json;
}

}  // namespace enrich
