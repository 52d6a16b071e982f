// Choosing a release for an untagged album and applying it. Choosing a MusicBrainz release
// queues its fetch; choosing a tagged copy of the album plans at once. Either way the album
// gets a preview: the tags planned for each of its files. "use" keeps the planned tags as
// filled-in tags (files untouched) and asks for a rescan; "write" also writes them into
// the album's untagged WAV files on a tag-writing thread of its own, when the release's
// tracks agree with the files. Actions run on HTTP workers, the fetch on the background
// worker; every action refuses an album that is queued or busy.
#pragma once

#include <string>

#include "server/enrich/enrich_store.h"

namespace enrich {

enum ApplyMode : int { kApplyUse = 0, kApplyWrite = 1 };

// choice: a release id among the album's candidates, or "lib:" + a tagged copy's key.
bool choose_release(const std::string& key, const std::string& choice, std::string* message);
// The job: fetches the release and plans the preview, or fails the album.
void fetch_release(const std::string& key, const std::string& releaseId);
bool apply_release(const std::string& key, int mode, std::string* message);
bool discard_preview(const std::string& key, std::string* message);

// Appends ,"<name>":{"cur":..,"guess":..,"new":..} (no comma after an opening brace).
void preview_field_json(std::string& json, const char* name, const std::string& current, bool guess,
                        const std::string& planned);

// The record planned for a file from the i-th matched track of a release.
TagRecord planned_from_release(const MusicBrainzRelease& release, const MusicBrainzTrack& track);
// The record planned from a tagged copy's file.
TagRecord planned_from_copy(const library::Tags& copy);

}  // namespace enrich
