// The reading of a release from a ws/2 answer and the matching of its tracks to an
// album's files: what both the lookup and the fetch of a chosen release need.
#pragma once

#include <string>
#include <vector>

#include "common/xml.h"
#include "server/enrich/enrich_store.h"
#include "server/library/library.h"

namespace enrich {

using AlbumFiles = std::vector<const library::Entry*>;

inline constexpr int32_t kLengthToleranceMs = 3000;

MusicBrainzRelease parse_release(const XmlNode& release);
// Names and join phrases of the credit, joined; empty without an element.
std::string artist_credit_text(const XmlNode* credit);
// The tracks of the first medium that matches the files in count and length, else all.
std::vector<MusicBrainzTrack> matching_medium_tracks(const MusicBrainzRelease& release, const AlbumFiles& files);
// Equally many, and each pair within 3000 ms, both lengths above 0.
bool lengths_agree(const std::vector<MusicBrainzTrack>& tracks, const AlbumFiles& files);

}  // namespace enrich
