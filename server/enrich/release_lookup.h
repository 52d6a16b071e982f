// Identifying an untagged album on MusicBrainz: one background job that asks for the
// releases whose disc has the album's CD table of contents (worked out from the file
// lengths) and keeps those with a disc matching the files track by track; failing that, a
// search by title, artist and track count keeps results scored 80 or more. The releases
// found become the album's candidates.
#pragma once

#include <string>
#include <vector>

#include "common/xml.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/release_match.h"
#include "server/library/library.h"

namespace enrich {

inline constexpr size_t kMaxTocCandidates = 15;
inline constexpr int kMinSearchScore = 80;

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
// The releases of a TOC answer whose matching disc agrees with the files, each once, at
// most 15; none when the body is not XML.
std::vector<ReleaseCandidate> candidates_of_toc_answer(const std::string& body, const AlbumFiles& files);
// The results of a search answer scored 80 or more, with the track counts they announce.
std::vector<ReleaseCandidate> candidates_of_search_answer(const std::string& body);

}  // namespace enrich
