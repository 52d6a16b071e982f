// ContentDirectory action dispatch and Browse.
#include "server/content/content_directory.h"

#include <regex>

#include "common/log.h"
#include "common/net.h"
#include "server/content/browse_fragments.h"
#include "server/content/browse_stats.h"
#include "server/content/didl.h"
#include "server/content/search.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/library/tag_views.h"

namespace {

using library::Index;

// Answers an id of the Albums or tag-view tree; false when the id names none of them.
struct Browser {
  const Index& index;
  const SoapRequestContext& context;
  BrowsePage& page;
  bool metadata;
  PreparedObjects* prepared;  // null: every object written anew

  // For metadata answers, which describe a single object: both counts become 1 whatever the window
  // asked for.
  void one(std::string text) {
    page.result += text;
    page.numberReturned = page.totalMatches = 1;
  }

  std::string album(const std::string& id, const std::string& parent, uint64_t album_id,
                    const library::Album& a, const std::vector<uint64_t>& tracks) {
    // The child count is that of the tracks passed in, so an album listed under a view value
    // counts only its matching tracks. The first track's id goes along, or 0 when there is none.
    return didl_album(index, id, parent, a, tracks.size(), tracks.empty() ? 0 : tracks[0],
                      context.baseUrl);
  }

  void album_children(const std::string& id, const std::vector<uint64_t>& tracks) {
    if (prepared != nullptr) {
      // The prepared path wants the parent id already escaped, so it is escaped once for the page;
      // the plain path below hands over the raw id.
      const std::string parent = xml_escape(id);
      page_appended(page, tracks.size(), [&](uint64_t i, std::string& out) {
        return append_prepared_track(*prepared, tracks[i], parent, out);
      });
      return;
    }
    page_results(page, tracks.size(), [&](uint64_t i) {
      const library::Entry* e = index.entry_by_id(tracks[i]);
      return e ? didl_entry(index, *e, context.baseUrl, id) : std::string();
    });
  }

  // Ids take three forms: a row letter alone, letter:value, and letter:value:album. Each false
  // return comes before anything is written to the page, so the caller can still try the id as a
  // folder or raise a fault.
  bool view_object(const std::string& id) {
    if (id.empty()) return false;
    const ViewRow* row = view_row_of(id[0]);
    if (row == nullptr) return false;
    const std::vector<std::string_view> parts = object_id_parts(id);
    // The row was found by the first character alone; this turns away ids whose first part merely
    // begins with a row letter.
    if (parts[0].size() != 1) return false;
    const std::string letter(1, row->letter);
    if (parts.size() == 1) return view_container(*row, letter);
    const std::optional<uint64_t> second = parse_hex_id(parts[1]);
    if (!second) return false;
    // A negative view marks the Albums row, whose second part is an album id and which has no
    // third level.
    if (row->view < 0) {
      if (parts.size() != 2) return false;
      const auto it = index.albums.find(*second);
      if (it == index.albums.end()) return false;
      // The id is rebuilt from the parsed number, so the answer carries the spelling hex_id gives
      // and not the client's.
      const std::string object = "A:" + hex_id(*second);
      if (metadata) one(album(object, "A", *second, it->second, it->second.trackIds));
      else album_children(object, it->second.trackIds);
      return true;
    }
    const library::View& view = index.views[static_cast<size_t>(row->view)];
    const auto value = view.values.find(*second);
    // The value must exist in this view, and nothing lies deeper than an album, so a fourth part
    // names no object.
    if (value == view.values.end() || parts.size() > 3) return false;
    const std::string value_object = letter + ":" + hex_id(*second);
    if (parts.size() == 2) {
      if (metadata) {
        one(didl_view_value(*row, *second, value->second));
        return true;
      }
      const std::vector<uint64_t>& albums = value->second.albumIds;
      // The tracks are filtered inside the callback, so that work is done only for albums the
      // window reaches. TotalMatches is still the full number of albums under the value.
      page_results(page, albums.size(), [&](uint64_t i) {
        const auto a = index.albums.find(albums[i]);
        if (a == index.albums.end()) return std::string();
        const auto tracks = album_tracks_with_value(index, a->second, row->view, *second);
        return album(value_object + ":" + hex_id(albums[i]), value_object, albums[i], a->second, tracks);
      });
      return true;
    }
    const std::optional<uint64_t> third = parse_hex_id(parts[2]);
    if (!third) return false;
    const auto a = index.albums.find(*third);
    if (a == index.albums.end()) return false;
    const auto tracks = album_tracks_with_value(index, a->second, row->view, *second);
    // An album that exists but has no track with this value is not an object under it, so its id
    // is refused here even though the same album can be reached under Albums.
    if (tracks.empty()) return false;
    const std::string object = value_object + ":" + hex_id(*third);
    if (metadata) one(album(object, value_object, *third, a->second, tracks));
    else album_children(object, tracks);
    return true;
  }

  // The child count given as metadata and the total given for the children come from the same
  // list, so a client that compares the two finds them equal. Every path answers, hence the
  // constant true.
  bool view_container(const ViewRow& row, const std::string& letter) {
    if (row.view < 0) {
      if (metadata) {
        one(didl_storage_folder("A", "0", "Albums", index.albumOrder.size(), {}, true));
        return true;
      }
      if (prepared != nullptr) {
        page_appended(page, index.albumOrder.size(),
                      [&](uint64_t i, std::string& out) { return append_prepared_album(*prepared, i, out); });
        return true;
      }
      page_results(page, index.albumOrder.size(), [&](uint64_t i) {
        // albumOrder holds ids in listing order and albums holds the data; an id without data
        // gives an empty piece, which the page skips.
        const uint64_t id = index.albumOrder[i];
        const auto a = index.albums.find(id);
        if (a == index.albums.end()) return std::string();
        return album("A:" + hex_id(id), "A", id, a->second, a->second.trackIds);
      });
      return true;
    }
    const library::View& view = index.views[static_cast<size_t>(row.view)];
    if (metadata) {
      one(didl_storage_folder(letter, "0", row.title, view.order.size(), {}, true));
      return true;
    }
    page_results(page, view.order.size(), [&](uint64_t i) {
      const auto value = view.values.find(view.order[i]);
      return value == view.values.end() ? std::string()
                                        : didl_view_value(row, view.order[i], value->second);
    });
    return true;
  }

  // Serves both the Folders container and a real folder. The entries are written with an empty
  // parent argument, unlike album tracks, which are given the id of the album they are listed
  // under.
  void folder_children(const std::vector<uint64_t>& ids) {
    if (prepared != nullptr) {
      page_appended(page, ids.size(),
                    [&](uint64_t i, std::string& out) { return append_prepared_entry(*prepared, ids[i], out); });
      return;
    }
    page_results(page, ids.size(), [&](uint64_t i) {
      const library::Entry* e = index.entry_by_id(ids[i]);
      return e ? didl_entry(index, *e, context.baseUrl, {}) : std::string();
    });
  }
};

uint64_t view_child_count(const Index& index, const ViewRow& row) {
  return row.view < 0 ? index.albumOrder.size() : index.views[static_cast<size_t>(row.view)].order.size();
}

std::string top_level_container(const Index& index, const std::vector<const ViewRow*>& rows, uint64_t i) {
  // Position 0 is Folders and the views follow, shifted by one: position 1 is rows[0], position 3
  // is rows[2].
  if (i == 0) return didl_storage_folder("F", "0", "Folders", top_folder_ids(index).size(), {}, true);
  const ViewRow& row = *rows[i - 1];
  return didl_storage_folder(std::string(1, row.letter), "0", row.title, view_child_count(index, row), {}, true);
}

}  // namespace

const std::vector<uint64_t>& top_folder_ids(const Index& index) {
  // A lone library folder is skipped over, so its children appear directly under Folders. If its
  // entry can't be found, the list with its id is returned instead. Either way the reference
  // points into the index and is good only as long as the index lives.
  if (index.rootFolderIds.size() == 1) {
    if (const library::Entry* only = index.entry_by_id(index.rootFolderIds[0])) return only->childIds;
  }
  return index.rootFolderIds;
}

std::vector<const ViewRow*> enabled_tag_views(const Index& index) {
  std::vector<const ViewRow*> rows;
  for (const ViewRow& row : kViewTable) {
    // A row without a gating tag is offered even when empty. For a gated row the view number is
    // used as an index, so such a row must not have a negative view; the order of the tests keeps
    // the Albums row away from that lookup.
    if (row.gating_tag == nullptr ||
        (optional_tag_enabled(row.gating_tag) && !index.views[static_cast<size_t>(row.view)].order.empty())) {
      rows.push_back(&row);
    }
  }
  return rows;
}

SoapAnswer cds_browse(const Index& index, const SoapArguments& in, const SoapRequestContext& context,
                      bool prepared) {
  // Must come before prepared_objects and any writing of objects, because the choice of kept texts
  // depends on the state this call sets up for the thread.
  begin_cds_request(is_local_host(context.client));
  const std::string object_id = soap_text_argument(in, "ObjectID");
  const std::string flag = soap_text_argument(in, "BrowseFlag");
  BrowsePage page;
  page.startingIndex = soap_int_argument(in, "StartingIndex");
  page.requestedCount = soap_int_argument(in, "RequestedCount");
  if (flag != "BrowseMetadata" && flag != "BrowseDirectChildren") throw SoapFault("invalid BrowseFlag", 402);
  const bool metadata = flag == "BrowseMetadata";
  // Pieces are appended straight behind the header, and the footer closes the document once the
  // window is done, so an empty page is still a complete document.
  page.result = kDidlHeader;
  Browser browser{index, context, page, metadata,
                  prepared ? prepared_objects(index, context.baseUrl) : nullptr};

  if (object_id == "0") {
    const std::vector<const ViewRow*> rows =
        tag_views_enabled() ? enabled_tag_views(index) : std::vector<const ViewRow*>{};
    // Folders is always there, so with four view rows the root has 5 children, and with tag views
    // off it has 1.
    const uint64_t n = 1 + rows.size();
    if (metadata) browser.one(didl_storage_folder("0", "-1", "root", n, {}, true));
    else page_results(page, n, [&](uint64_t i) { return top_level_container(index, rows, i); });
  } else if (!browser.view_object(object_id)) {
    if (object_id == "F") {
      const std::vector<uint64_t>& top = top_folder_ids(index);
      if (metadata) browser.one(didl_storage_folder("F", "0", "Folders", top.size(), {}, true));
      else browser.folder_children(top);
    } else {
      const std::optional<uint64_t> id =
          object_id.size() == 17 && object_id[0] == 'F' ? parse_hex_id(std::string_view(object_id).substr(1))
                                                         : std::nullopt;
      const library::Entry* entry = id ? index.entry_by_id(*id) : nullptr;
      if (entry == nullptr) throw SoapFault("no such object: " + object_id, 701);
      // Metadata is answered for folders and tracks alike; only asking for the children of a track
      // is a fault.
      if (metadata) browser.one(didl_entry(index, *entry, context.baseUrl, {}));
      else if (!entry->isFolder) throw SoapFault("not a container: " + object_id, 710);
      else browser.folder_children(entry->childIds);
    }
  }
  page.result += kDidlFooter;

  // A metadata request is logged at INFO, a page of children only at DEBUG.
  if (logging_on() && ((metadata && log_info_on()) || log_debug_on())) {
    log_line(metadata ? LOG_INFO : LOG_DEBUG, "cds",
             "Browse " + object_id + " " + flag + " " + std::to_string(page.startingIndex) + "+" +
                 std::to_string(page.requestedCount) + " sort=[" + soap_text_argument(in, "SortCriteria") +
                 "] filter=[" + soap_text_argument(in, "Filter") + "] -> " +
                 std::to_string(page.numberReturned) + " of " + std::to_string(page.totalMatches) +
                 " (from " + context.client + ")" + address_summary());
  }
  // Has to read the text before the answer below moves it out of the page.
  log_didl_items(page.result);
  return {{"Result", std::move(page.result)},
          {"NumberReturned", std::to_string(page.numberReturned)},
          {"TotalMatches", std::to_string(page.totalMatches)},
          {"UpdateID", std::to_string(library::system_update_id())}};
}

SoapAnswer content_directory_action(const std::string& action, const SoapArguments& in,
                                    const SoapRequestContext& context) {
  if (action == "Browse" || action == "Search") {
    // Counted before the arguments are looked at, so a request that ends in a fault counts too.
    count_client_request(context.client, action == "Browse" ? kBrowseRequest : kSearchRequest);
    // Held until the answer is built, so all lookups of one request see the same library even if a
    // newer one is published meanwhile.
    const auto snapshot = library::library_snapshot();
    // Keeping prepared texts is allowed here because a published snapshot no longer changes.
    return action == "Browse" ? cds_browse(*snapshot, in, context, true) : cds_search(*snapshot, in, context);
  }
  if (action == "GetSystemUpdateID") return {{"Id", std::to_string(library::system_update_id())}};
  if (action == "GetSearchCapabilities") {
    return {{"SearchCaps", "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author"}};
  }
  // Empty means that no sorting is offered; Browse only logs the SortCriteria it is sent.
  if (action == "GetSortCapabilities") return {{"SortCaps", ""}};
  throw SoapFault("Invalid Action", 401);
}
