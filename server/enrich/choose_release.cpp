// Choose, fetch, use, write and discard (see choose_release.h).
#include "server/enrich/choose_release.h"

#include <system_error>
#include <thread>

#include "common/log.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/release_match.h"
#include "server/enrich/store_text.h"
#include "server/enrich/untagged.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/library/tag_write_jobs.h"

namespace enrich {

namespace {

// Turns a chosen release, or a tagged copy of the same album, into planned tags for each file, and
// later into tags in use. A release choice is queued and fetched by fetch_release on the
// background worker, while a "lib:" choice is planned at once; both end in the preview state,
// which apply_release requires. The album records and filled-in tags are shared between threads,
// so they are touched only under enrich_mutex. The album state acts as the gate: while it is
// queued or busy, choosing and discarding are refused. Library lookups and the web request run
// without the mutex held.
constexpr const char* kCategory = "enrich";
constexpr const char* kBusy = "busy - wait for the current step";
constexpr const char* kGone = "the album is no longer in the library";

bool info_on() { return logging_on() && log_info_on(); }

// Lower-cased so that one file has one key however its path is spelled. Planned and filled-in tags
// are both looked up by this key, so each reader and writer must build it the same way.
PathKey path_key(const library::Entry& e) {
  std::u16string p = e.path;
  return lower_case_wide(p);
}

// Reads a shared record, so the caller must hold enrich_mutex.
bool queued_or_busy(const EnrichAlbum& a) { return a.state == kAlbumQueued || a.state == kAlbumBusy; }

// Takes enrich_mutex through set_album_state, so it must be called after any lock on it is
// released; std::mutex can't be locked twice by one thread.
void fail_and_save(const std::string& key, const std::string& message) { set_album_state(key, kAlbumFailed, message); }

}  // namespace

// Genres are left empty here; apply_release fills them from older filled-in tags or from the file.
TagRecord planned_from_release(const MusicBrainzRelease& r, const MusicBrainzTrack& t) {
  TagRecord p;
  p.title = t.title;
  p.album = r.title;
  p.date = r.year;
  // An empty artist leaves the list empty instead of holding one blank name.
  if (!t.artist.empty()) p.artists = {t.artist};
  if (!r.artist.empty()) p.albumArtists = {r.artist};
  p.composers = t.composers;
  p.track = t.position > 0 ? static_cast<uint32_t>(t.position) : 0;
  // The disc number is kept only for releases of several media: medium 2 of 3 gives 2, while
  // medium 1 of 1 gives 0.
  p.disc = r.mediumCount < 2 || t.medium <= 0 ? 0 : static_cast<uint32_t>(t.medium);
  return p;
}

TagRecord planned_from_copy(const library::Tags& copy) {
  TagRecord p = library::tag_record_of(copy);
  // The empty test comes first because front() needs an element. A placeholder in first place
  // drops the whole list, which lets apply_release look for genres elsewhere.
  if (p.genres.empty() || is_placeholder_genre(p.genres.front())) p.genres.clear();
  return p;
}

bool choose_release(const std::string& key, const std::string& choice, std::string* message) {
  if (choice.compare(0, 4, "lib:") != 0) {
    {
      // This lock ends with its block, before the job is queued: the failure path below calls
      // fail_and_save, which locks the same mutex.
      std::lock_guard<std::mutex> lock(enrich_mutex);
      EnrichAlbum& a = enrich_albums[key];
      if (queued_or_busy(a)) {
        *message = kBusy;
        return false;
      }
      bool found = false;
      // Only an id that is already among the album's candidates gets through, so an album without
      // candidates refuses every release id.
      for (const ReleaseCandidate& c : a.candidates) found = found || c.id == choice;
      if (!found) {
        *message = "not one of the releases found";
        return false;
      }
      // Set under the same lock as the check above, so of two simultaneous requests only one can
      // queue a fetch.
      a.state = kAlbumQueued;
      a.message = "waiting for its turn";
    }
    // If the job can't be queued, the album is moved on to failed; left as queued, it would refuse
    // further actions.
    if (!enqueue_background_job([key, choice] { fetch_release(key, choice); })) {
      *message = "the background worker could not be started";
      fail_and_save(key, *message);
      return false;
    }
    *message = "queued";
    return true;
  }
  // Held until the function returns, because the albums listed from this index are read right to
  // the end.
  const std::shared_ptr<const library::Index> snapshot = library::library_snapshot();
  const std::vector<KeyedAlbum> albums = list_keyed_albums(*snapshot);
  const KeyedAlbum* album = nullptr;
  for (const KeyedAlbum& k : albums) {
    if (k.key == key) album = &k;
  }
  if (!album) {
    *message = kGone;
    return false;
  }
  const KeyedAlbum* copy = nullptr;
  // The copies are worked out afresh, so a choice made on an older page is refused if that copy no
  // longer matches.
  for (const KeyedAlbum* c : tagged_copies(*album, albums)) {
    if ("lib:" + c->key == choice) copy = c;
  }
  if (!copy) {
    *message = "that copy no longer matches";
    return false;
  }
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EnrichAlbum& a = enrich_albums[key];
  // Checked only now because the search above ran without the lock, and a fetch may have been
  // queued meanwhile.
  if (queued_or_busy(a)) {
    *message = kBusy;
    return false;
  }
  a.planned.clear();
  // Files are paired by position up to the shorter list: with 10 files and a copy of 9, the tenth
  // gets no plan and apply_release skips it.
  for (size_t i = 0; i < album->tracks.size() && i < copy->tracks.size(); ++i) {
    a.planned[path_key(*album->tracks[i])] = planned_from_copy(copy->tracks[i]->tags);
  }
  a.chosen = choice;
  // apply_release writes into files only when this is set, so a plan from a copy may be written as
  // well as used.
  a.lengthsAgree = true;
  a.state = kAlbumPreview;
  a.message = "from the tagged copy in " + copy->album->folderPath;
  save_enrich_store();
  if (info_on()) {
    log_line(LOG_INFO, kCategory,
             "preview from the tagged copy " + copy->album->folderPath + " for " + album->album->folderPath);
  }
  *message = a.message;
  return true;
}

// Each return leaves the album failed or in preview, never busy, since a busy album refuses to be
// chosen for or discarded. The album is looked up again because the library may have changed while
// the job waited.
void fetch_release(const std::string& key, const std::string& id) {
  KeyedAlbum album;
  std::shared_ptr<const library::Index> snapshot;
  if (!find_untagged_album(key, &album, &snapshot)) {
    fail_and_save(key, kGone);
    return;
  }
  set_album_state(key, kAlbumBusy, "fetching the chosen release");
  const std::string url = release_fetch_url(id);
  if (url.empty()) {  // only an MBID goes into the address
    fail_and_save(key, "not a MusicBrainz release id");
    return;
  }
  const WebReply reply = musicbrainz_get(url);
  // Only 2xx answers count. The transport's own error text is preferred; without one, a status of
  // 503 reads "MusicBrainz answered 503".
  if (reply.status < 200 || reply.status > 299) {
    fail_and_save(key, !reply.error.empty() ? reply.error : "MusicBrainz answered " + std::to_string(reply.status));
    return;
  }
  const std::unique_ptr<XmlNode> root = parse_xml(reply.body);
  // Unparsable text and XML without a release element both end as a null node, and so share one
  // failure.
  const XmlNode* node = root ? root->child("release") : nullptr;
  if (!node) {
    fail_and_save(key, "MusicBrainz's answer could not be read");
    return;
  }
  const MusicBrainzRelease release = parse_release(*node);
  const std::vector<MusicBrainzTrack> tracks = matching_medium_tracks(release, album.tracks);
  const bool agree = lengths_agree(tracks, album.tracks);
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EnrichAlbum& a = enrich_albums[key];
  a.chosen = id;
  a.lengthsAgree = agree;
  // Cleared first so that no file keeps a plan from an earlier choice.
  a.planned.clear();
  for (size_t i = 0; i < album.tracks.size() && i < tracks.size(); ++i) {
    a.planned[path_key(*album.tracks[i])] = planned_from_release(release, tracks[i]);
  }
  a.state = kAlbumPreview;
  a.message = agree ? "the release's tracks agree with the files"
                    : "the release's track count or lengths differ from the files - check before using";
  save_enrich_store();
}

// Any mode other than kApplyWrite counts as plain use. The plan is consumed by success, so a
// second call is refused until a new preview exists.
bool apply_release(const std::string& key, int mode, std::string* message) {
  KeyedAlbum album;
  std::shared_ptr<const library::Index> snapshot;
  if (!find_untagged_album(key, &album, &snapshot)) {
    *message = kGone;
    return false;
  }
  library::TagWriteBatch batch;
  batch.albumKey = key;
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    EnrichAlbum& a = enrich_albums[key];
    if (a.state != kAlbumPreview || a.planned.empty()) {
      *message = "nothing to use - look it up and choose a release first";
      return false;
    }
    for (const library::Entry* file : album.tracks) {
      const PathKey path = path_key(*file);
      const auto planned = a.planned.find(path);
      // Files without a plan keep whatever tags they have now.
      if (planned == a.planned.end()) continue;
      TagRecord record = planned->second;
      if (record.genres.empty()) {
        const auto filled = filled_in_tags.find(path);
        // Order of preference for genres: the plan, then earlier filled-in tags, then the file's
        // own. This must be read before the assignment below replaces the earlier record.
        record.genres = filled != filled_in_tags.end() && !filled->second.genres.empty() ? filled->second.genres
                                                                                         : file->tags.genres;
      }
      filled_in_tags[path] = record;
      // Filled-in tags are stored for every planned file, but a write job needs all four
      // conditions. A file that has tags of its own is never queued.
      if (mode == kApplyWrite && a.lengthsAgree && file->format == library::kFormatWav && has_no_own_tags(*file)) {
        batch.jobs.push_back({file->path, file->fileSize, file->modified, library::kFormatWav, record});
      }
    }
    const std::string count = std::to_string(batch.jobs.size());
    a.state = mode == kApplyWrite ? kAlbumWritten : kAlbumUsed;
    a.message = mode == kApplyWrite ? "writing " + count + " file(s)" : "in use for browsing (files unchanged)";
    a.planned.clear();
    // Raised under the lock together with the new tags, so that a reader of the generation can
    // tell they changed.
    ++filled_in_gen;
    save_enrich_store();
  }
  if (info_on()) {
    log_line(LOG_INFO, kCategory,
             (mode == kApplyWrite ? "write into files: " : "use for browsing: ") + album.album->folderPath);
  }
  if (mode != kApplyWrite) {
    library::request_incremental_scan();
    *message = "in use for browsing - control points are told the library changed";
    return true;
  }
  // Counted before the batch is moved into the thread, after which it must not be read here.
  const size_t jobs = batch.jobs.size();
  try {
    // The lambda is mutable so that it can move the batch onward. The thread is detached, so it
    // owns all it uses and reports progress by album key through set_album_state.
    std::thread([batch = std::move(batch)]() mutable {
      library::run_tag_writes(std::move(batch), [](const std::string& albumKey, const std::string& text) {
        set_album_state(albumKey, kAlbumWritten, text);
      });
    }).detach();
  } catch (const std::system_error&) {
    // The filled-in tags are stored; only the files stay as they were.
    *message = "the tag writer could not be started";
    // Replaces the written state that was set before the thread was tried.
    set_album_state(key, kAlbumFailed, *message);
    library::request_incremental_scan();
    return false;
  }
  *message = "writing tags into " + std::to_string(jobs) + " file(s)";
  return true;
}

// Filled-in tags already in use stay. The candidates go too, so a release can be chosen again only
// after a new lookup, while a tagged copy still can.
bool discard_preview(const std::string& key, std::string* message) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EnrichAlbum& a = enrich_albums[key];
  if (queued_or_busy(a)) {
    *message = kBusy;
    return false;
  }
  a.planned.clear();
  a.candidates.clear();
  a.chosen.clear();
  a.state = kAlbumDiscarded;
  a.message = "discarded - nothing changed";
  save_enrich_store();
  *message = "discarded";
  return true;
}

void preview_field_json(std::string& json, const char* name, const std::string& current, bool guess,
                        const std::string& planned) {
  // The empty test keeps back() off an empty string. After "{" no comma is added; after a finished
  // field one is.
  if (json.empty() || json.back() != '{') json += ',';
  // The name is inserted as it stands, so it must need no JSON escaping; the two values go through
  // json_quote, which also supplies their quotes.
  json += std::string("\"") + name + "\":{\"cur\":" + json_quote(current) + ",\"guess\":" +
          (guess ? "true" : "false") + ",\"new\":" + json_quote(planned) + "}";
}

}  // namespace enrich
