// The DIDL-Lite of a library snapshot's objects as Browse pages list them, each made on its
// first use and kept with the snapshot, so that a page is mostly a join of ready texts. A
// snapshot never changes, so a text stays right for its life; what else it depends on (the
// base URL, file or stream addresses, the enabled optional tags) selects one of a few sets.
// Any thread; the texts are made without a lock and the first one made is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/library/library.h"

class PreparedObjects;

// The set of this request's way of writing (begin_cds_request has run on this thread), or
// null when the snapshot keeps too many sets already (the caller writes plainly then).
// Setting browse_fragments_enabled(false) gives null always (the plain writer, for tests).
PreparedObjects* prepared_objects(const library::Index& index, const std::string& base_url);
void set_browse_fragments_enabled(bool on);

// Appends what didl_entry(index, entry, base_url, {}) gives for an entry of the snapshot;
// false when that is empty.
bool append_prepared_entry(PreparedObjects& objects, const library::Entry& entry, std::string& out);
// Appends the track's item under the escaped parent id, as didl_entry with that parent.
bool append_prepared_track(PreparedObjects& objects, const library::Entry& track,
                           std::string_view escaped_parent_id, std::string& out);
// Appends the album at that position of albumOrder as the Albums container lists it.
bool append_prepared_album(PreparedObjects& objects, uint64_t position, std::string& out);
