// Identifying an untagged album on MusicBrainz: one background job that asks for the
// releases whose disc has the album's CD table of contents (worked out from the file
// lengths) and keeps those with a disc matching the files track by track; failing that, a
// search by title, artist and track count keeps results scored 80 or more. The releases
// found become the album's candidates. Also the reading of a release from a ws/2 answer
// and the matching of its tracks to the album's files.
#pragma once

#include <string>
#include <vector>

#include "common/xml.h"
#include "server/enrich/enrich_store.h"
#include "server/library/library.h"

namespace enrich {

using AlbumFiles = std::vector<const library::Entry*>;

inline constexpr size_t kMaxTocCandidates = 15;
inline constexpr int kMinSearchScore = 80;
inline constexpr int32_t kLengthToleranceMs = 3000;

// Queues a lookup of the album (HTTP worker threads). False, with *message saying why,
// when the key names no album of the library (no record is made), when a lookup or fetch
// of it is already queued or running, or when no worker could be started (the album then
// ends in failed).
bool request_lookup(const std::string& key, std::string* message);
// The job: ends with the album in choose, notfound or failed; with exactly one release
// found it goes on to fetch it (preview or failed).
void run_lookup(const std::string& key);

// The TOC text ("1+<tracks>+<lead-out>+<offsets>") of files that look like a CD rip: WAV,
// FLAC or AIFF at 44100 Hz, 16 bits, 2 channels, on disc 0 or 1, each numbered with its
// position or not numbered (a rip without tags is in file-name order), 1 to 99 of them.
// False when they do not qualify.
bool cd_toc_of_files(const AlbumFiles& files, std::string* toc);
MusicBrainzRelease parse_release(const XmlNode& release);
// The releases of a TOC answer whose matching disc agrees with the files, each once, at
// most 15; none when the body is not XML.
std::vector<ReleaseCandidate> candidates_of_toc_answer(const std::string& body, const AlbumFiles& files);
// The results of a search answer scored 80 or more, with the track counts they announce.
std::vector<ReleaseCandidate> candidates_of_search_answer(const std::string& body);
// Names and join phrases of the credit, joined; empty without an element.
std::string artist_credit_text(const XmlNode* credit);
// The tracks of the first medium that matches the files in count and length, else all.
std::vector<MusicBrainzTrack> matching_medium_tracks(const MusicBrainzRelease& release, const AlbumFiles& files);
// Equally many, and each pair within 3000 ms, both lengths above 0.
bool lengths_agree(const std::vector<MusicBrainzTrack>& tracks, const AlbumFiles& files);

}  // namespace enrich
