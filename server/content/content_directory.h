// The media server's ContentDirectory:1 actions over the current library snapshot.
// Any number of worker threads at once; no lock is held while an answer is built (only
// for the moment it takes to find the snapshot's kept texts), and only the objects inside
// the requested window are written, from texts kept with the snapshot where it has them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/content/cds_page.h"
#include "server/content/object_ids.h"
#include "server/content/soap.h"
#include "server/library/library.h"

// Browse, Search, GetSystemUpdateID, GetSearchCapabilities, GetSortCapabilities; fault 401 for an
// action it does not know.
SoapAnswer content_directory_action(const std::string& action, const SoapArguments& in,
                                    const SoapRequestContext& context);

// Browse over the given snapshot: Result, NumberReturned, TotalMatches, UpdateID. With
// `prepared` the objects' texts are kept with the snapshot for later pages, so the index
// must never change again (a published one).
SoapAnswer cds_browse(const library::Index& index, const SoapArguments& in,
                      const SoapRequestContext& context, bool prepared = false);

// Entry ids listed under Folders: the library folders, or the one folder's children.
const std::vector<uint64_t>& top_folder_ids(const library::Index& index);
// The view rows offered at the root (albums and views 0-4 always; the classical views
// when their tag is enabled and they hold a value).
std::vector<const ViewRow*> enabled_tag_views(const library::Index& index);
