// Release lookup by disc TOC and by search (see release_lookup.h).
#include "server/enrich/release_lookup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "server/enrich/choose_release.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/untagged.h"
#include "server/host/server_log.h"

namespace enrich {

namespace {

// Finds MusicBrainz releases for an untagged album and stores them as its candidates.
// request_lookup marks the album queued and hands run_lookup to the background worker. That job
// asks by disc layout if the files allow it, then by name if nothing was found, and replaces the
// album's earlier candidates with the result. enrich_mutex is held just for the short updates of
// the record and not during a request.
constexpr const char* kCategory = "enrich";
constexpr size_t kMaxTocTracks = 99;

ReleaseCandidate candidate_of(const MusicBrainzRelease& r, const char* how, int32_t trackCount) {
  ReleaseCandidate c;
  c.id = r.id;
  c.title = r.title;
  c.artist = r.artist;
  // This is the release's own date in full; r.year may instead come from the release group's first
  // release.
  c.year = r.date;
  c.country = r.country;
  c.label = r.label;
  c.how = how;
  c.trackCount = trackCount;
  c.barcode = r.barcode;
  return c;
}

// The track count a search result announces.
int32_t search_track_count(const XmlNode& release) {
  const XmlNode* media = release.child("medium-list");
  if (!media) return 0;
  int64_t sum = 0;
  for (const XmlNode* medium : media->children("medium")) {
    if (const XmlNode* list = medium->child("track-list")) sum += whole_number(list->attribute("count"));
  }
  // The discs' own counts come first, so discs of 10 and 12 tracks give 22; the list's total
  // serves when they add up to 0.
  if (sum == 0) sum = whole_number(media->child_text("track-count"));
  return static_cast<int32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<ReleaseCandidate> candidates_of_toc_answer(const std::string& body, const AlbumFiles& files) {
  std::vector<ReleaseCandidate> found;
  const std::unique_ptr<XmlNode> root = parse_xml(body);
  if (!root) return found;
  std::vector<const XmlNode*> releases;
  root->descendants("release", releases);
  for (const XmlNode* node : releases) {
    if (found.size() >= kMaxTocCandidates) break;
    const MusicBrainzRelease r = parse_release(*node);
    // matching_medium_tracks returns the whole release when no disc fits, so its result must still
    // be checked here.
    if (!lengths_agree(matching_medium_tracks(r, files), files)) continue;
    const bool taken = std::any_of(found.begin(), found.end(), [&](const ReleaseCandidate& c) { return c.id == r.id; });
    if (!taken) found.push_back(candidate_of(r, "CD track layout", static_cast<int32_t>(files.size())));
  }
  return found;
}

std::vector<ReleaseCandidate> candidates_of_search_answer(const std::string& body) {
  std::vector<ReleaseCandidate> found;
  const std::unique_ptr<XmlNode> root = parse_xml(body);
  if (!root) return found;
  std::vector<const XmlNode*> releases;
  root->descendants("release", releases);
  for (const XmlNode* node : releases) {
    // A result without a readable score counts as 0 and is dropped.
    if (whole_number(node->attribute("score")) < kMinSearchScore) continue;
    found.push_back(candidate_of(parse_release(*node), "name", search_track_count(*node)));
  }
  return found;
}

bool cd_toc_of_files(const AlbumFiles& files, std::string* toc) {
  if (files.empty() || files.size() > kMaxTocTracks) return false;
  std::string offsets;
  // Offsets count CD sectors, 75 to the second, and the first track starts after a 2 s lead-in, at
  // 150. Two tracks of 200 s and 180 s start at 150 and 15150 and end at 28650, giving
  // "1+2+28650+150+15150".
  int64_t offset = 150;
  for (size_t i = 0; i < files.size(); ++i) {
    const library::Entry& f = *files[i];
    const bool cd = (f.format == library::kFormatWav || f.format == library::kFormatFlac ||
                     f.format == library::kFormatAiff) &&
                    f.props.sampleRate == 44100 && f.props.bitsPerSample == 16 && f.props.channels == 2 &&
                    f.props.duration > 0 && f.tags.disc <= 1 && f.tags.track == i + 1;
    if (!cd) return false;
    offsets += "+" + std::to_string(offset);
    offset += static_cast<int64_t>(std::llround(f.props.duration * 75.0));
  }
  *toc = "1+" + std::to_string(files.size()) + "+" + std::to_string(offset) + offsets;
  return true;
}

bool request_lookup(const std::string& key, std::string* message) {
  {
    KeyedAlbum album;
    std::shared_ptr<const library::Index> snapshot;
    // Checked first because enrich_albums[key] below creates a record for whatever key it is
    // given.
    if (!find_untagged_album(key, &album, &snapshot)) {
      *message = "the album is no longer in the library";
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    EnrichAlbum& a = enrich_albums[key];
    if (a.state == kAlbumQueued || a.state == kAlbumBusy) {
      *message = "already being looked up";
      return false;
    }
    // Set in the same lock hold as the test above, so two requests cannot both pass it, and before
    // the job is queued, so it cannot overwrite a state the job sets.
    a.state = kAlbumQueued;
    a.message = "waiting for its turn";
  }
  if (logging_on() && log_info_on()) log_line(LOG_INFO, kCategory, "lookup asked for " + key);
  // enrich_mutex must be free by now: set_album_state takes it on failure, and it is not
  // recursive. The job keeps its own copy of key.
  if (!enqueue_background_job([key] { run_lookup(key); })) {
    *message = "the background worker could not be started";
    set_album_state(key, kAlbumFailed, *message);
    return false;
  }
  *message = "queued";
  return true;
}

void run_lookup(const std::string& key) {
  KeyedAlbum album;
  std::shared_ptr<const library::Index> snapshot;  // keeps the album's entries alive for the job
  // Looked up again because the library may have changed while the job waited.
  if (!find_untagged_album(key, &album, &snapshot)) {
    set_album_state(key, kAlbumFailed, "the album is no longer in the library");
    return;
  }
  set_album_state(key, kAlbumBusy, "asking MusicBrainz");
  const AlbumFiles& files = album.tracks;
  std::vector<ReleaseCandidate> found;
  std::string toc;
  if (cd_toc_of_files(files, &toc)) {
    const WebReply reply = musicbrainz_get(toc_lookup_url(toc));
    // No answer at all ends the lookup, while an HTTP error such as 404 leaves found empty and
    // falls through to the search.
    if (reply.status == 0) {
      set_album_state(key, kAlbumFailed, reply.error);
      return;
    }
    if (reply.status >= 200 && reply.status <= 299) found = candidates_of_toc_answer(reply.body, files);
  }
  if (found.empty()) {
    std::string query = "release:" + quote_search_term(album.album->title);
    if (!album.album->artist.empty()) query += " AND artist:" + quote_search_term(album.album->artist);
    query += " AND tracks:" + std::to_string(files.size());
    const WebReply reply = musicbrainz_get(release_search_url(query));
    if (reply.status < 200 || reply.status > 299) {
      set_album_state(key, kAlbumFailed,
                      !reply.error.empty() ? reply.error : "MusicBrainz answered " + std::to_string(reply.status));
      return;
    }
    found = candidates_of_search_answer(reply.body);
  }
  // Both values are taken before found is moved into the record.
  const size_t count = found.size();
  const std::string only = count == 1 ? found[0].id : std::string();
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    EnrichAlbum& a = enrich_albums[key];
    a.candidates = std::move(found);
    // The old plan and choice belonged to the replaced candidates; the dismissed flags stay.
    a.planned.clear();
    a.chosen.clear();
    if (count == 0) {
      a.state = kAlbumNotFound;
      a.message = "nothing found on MusicBrainz";
    } else {
      a.state = kAlbumChoose;
      a.message = std::to_string(count) + " release(s) found - choose one";
    }
    // Saved under the same lock, so candidates and state reach the file together; set_album_state
    // would lock the mutex a second time.
    save_enrich_store();
  }
  if (logging_on() && log_info_on()) {
    log_line(LOG_INFO, kCategory,
             "lookup " + album.album->folderPath + ": " + std::to_string(count) + " release(s)");
  }
  if (count == 1) fetch_release(key, only);  // nothing to choose between: straight to the preview
}

}  // namespace enrich
