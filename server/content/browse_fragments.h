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
// null when the snapshot keeps too many sets already (the caller writes plainly then). The
// index must never change again.
PreparedObjects* prepared_objects(const library::Index& index, const std::string& base_url);

// Appends what didl_entry(index, entry, base_url, {}) gives for the entry with that id;
// false when there is none or that is empty.
bool append_prepared_entry(PreparedObjects& objects, uint64_t id, std::string& out);
// Appends the entry as didl_entry with the escaped parent id gives it (a track's item under
// that parent).
bool append_prepared_track(PreparedObjects& objects, uint64_t id, std::string_view escaped_parent_id,
                           std::string& out);
// Appends the album at that position of albumOrder as the Albums container lists it.
bool append_prepared_album(PreparedObjects& objects, uint64_t position, std::string& out);
