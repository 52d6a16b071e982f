// Release reading and track matching (see release_match.h).
#include "server/enrich/release_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/enrich/musicbrainz.h"

namespace enrich {

namespace {

// Reads MusicBrainz release XML into plain structures and compares track lengths with an album's
// files. parse_release flattens the discs into one track list in disc order, and
// matching_medium_tracks picks from it the disc that fits the files. lengths_agree then tells
// whether the picked tracks really fit. Tracks and files are paired by index, so both lists must
// be in playing order.
int32_t whole_number32(const std::string& text) {
  const int64_t v = whole_number(text);
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

bool within_tolerance(int32_t lengthMs, double seconds) {
  // MusicBrainz gives milliseconds and the file seconds: 201000 against 200.5 s is 500 ms apart.
  // An unknown length, 0 on either side, does not match.
  return lengthMs > 0 && seconds > 0 && std::fabs(lengthMs - seconds * 1000.0) <= kLengthToleranceMs;
}

void add_unique(std::vector<std::string>& list, const std::string& name) {
  if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The composers of a recording: artists of its works' composer relations.
void add_composers(const XmlNode& recording, std::vector<std::string>& composers) {
  for (const XmlNode* works : recording.children("relation-list")) {
    // Composers sit two steps away: the recording's relations lead to works, and a work's
    // relations lead to artists. Other roles, such as lyricist, are skipped.
    if (works->attribute("target-type") != "work") continue;
    for (const XmlNode* relation : works->children("relation")) {
      const XmlNode* work = relation->child("work");
      if (!work) continue;
      for (const XmlNode* artists : work->children("relation-list")) {
        if (artists->attribute("target-type") != "artist") continue;
        for (const XmlNode* r : artists->children("relation")) {
          if (r->attribute("type") != "composer") continue;
          if (const XmlNode* artist = r->child("artist")) add_unique(composers, artist->child_text("name"));
        }
      }
    }
  }
}

}  // namespace

std::string artist_credit_text(const XmlNode* credit) {
  if (!credit) return {};
  std::string text;
  // The name as credited wins over the artist's own name. Join phrases carry their own spacing, so
  // "A" with " & " followed by "B" gives "A & B".
  for (const XmlNode* nc : credit->children("name-credit")) {
    std::string name = nc->child_text("name");
    if (name.empty()) {
      if (const XmlNode* artist = nc->child("artist")) name = artist->child_text("name");
    }
    text += name + nc->attribute("joinphrase");
  }
  return text;
}

MusicBrainzRelease parse_release(const XmlNode& node) {
  MusicBrainzRelease r;
  r.id = node.attribute("id");
  r.title = node.child_text("title");
  r.artist = artist_credit_text(node.child("artist-credit"));
  r.country = node.child_text("country");
  if (const XmlNode* labels = node.child("label-info-list")) {
    // Just the first label is kept.
    if (const XmlNode* info = labels->child("label-info")) {
      if (const XmlNode* label = info->child("label")) r.label = label->child_text("name");
    }
  }
  r.date = node.child_text("date");
  r.barcode = node.child_text("barcode");
  std::string year = r.date;
  if (const XmlNode* group = node.child("release-group")) {
    const std::string first = group->child_text("first-release-date");
    // The group's first release sets the year: a 2011 reissue of a 1973 album gets year 1973,
    // while r.date stays 2011. More than three characters are required so that four can be cut off
    // below.
    if (first.size() > 3) year = first;
  }
  if (year.size() > 3) r.year = year.substr(0, 4);
  std::vector<const XmlNode*> media;
  if (const XmlNode* list = node.child("medium-list")) media = list->children("medium");
  // Sorted before the tracks are flattened, because an album spanning several discs is compared
  // with the whole list by index.
  std::stable_sort(media.begin(), media.end(),
                   [](const XmlNode* a, const XmlNode* b) { return position_less(*a, *b); });
  // Discs without a track list count too, since matching_medium_tracks uses this as the highest
  // disc position to try.
  r.mediumCount = media.size();
  for (const XmlNode* medium : media) {
    const int32_t m = whole_number32(medium->child_text("position"));
    const XmlNode* tracks = medium->child("track-list");
    if (!tracks) continue;
    for (const XmlNode* track : tracks->children("track")) {
      const XmlNode* recording = track->child("recording");
      MusicBrainzTrack t;
      t.title = track->child_text("title");
      if (t.title.empty() && recording) t.title = recording->child_text("title");
      t.artist = artist_credit_text(track->child("artist-credit"));
      if (t.artist.empty() && recording) t.artist = artist_credit_text(recording->child("artist-credit"));
      std::string length = track->child_text("length");
      if (length.empty() && recording) length = recording->child_text("length");
      // A missing length becomes 0, which within_tolerance rejects.
      t.lengthMs = whole_number32(length);
      t.position = whole_number32(track->child_text("position"));
      t.medium = m;
      if (recording) add_composers(*recording, t.composers);
      r.tracks.push_back(std::move(t));
    }
  }
  return r;
}

std::vector<MusicBrainzTrack> matching_medium_tracks(const MusicBrainzRelease& release, const AlbumFiles& files) {
  // The first disc that fits wins. For 12 files and discs of 10 and 12 tracks, disc 1 is passed
  // over by count and disc 2 is compared track by track.
  for (uint64_t m = 1; m <= release.mediumCount; ++m) {
    std::vector<MusicBrainzTrack> disc;
    for (const MusicBrainzTrack& t : release.tracks) {
      // The sign is tested first because a negative position would turn into a huge number in the
      // cast.
      if (t.medium >= 0 && static_cast<uint64_t>(t.medium) == m) disc.push_back(t);
    }
    if (disc.size() != files.size()) continue;
    bool match = true;
    for (size_t i = 0; match && i < disc.size(); ++i) match = within_tolerance(disc[i].lengthMs, files[i]->props.duration);
    if (match) return disc;
  }
  // No single disc fits, but files covering all discs may still match the full list, so the caller
  // checks with lengths_agree.
  return release.tracks;
}

bool lengths_agree(const std::vector<MusicBrainzTrack>& tracks, const AlbumFiles& files) {
  // Equal sizes keep files[i] in range below; two empty lists agree.
  if (tracks.size() != files.size()) return false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!within_tolerance(tracks[i].lengthMs, files[i]->props.duration)) return false;
  }
  return true;
}

}  // namespace enrich
