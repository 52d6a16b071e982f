// The window of one ContentDirectory answer, and the log lines of what it wrote: shared by
// Browse and Search.
#include "server/content/cds_page.h"

#include <regex>

#include "common/log.h"
#include "common/xml.h"
#include "server/content/didl.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/library/tag_views.h"

using library::Index;

// Fills one answer's window piece by piece and derives the log text that describes the answer. The
// string form wraps each piece in an appending callback, so a single loop decides where a window
// starts and ends and what counts as returned. The address summary reads and resets counters of
// the calling thread, so it must run on the thread that built the answer.
void page_results(BrowsePage& page, uint64_t total, const std::function<std::string(uint64_t)>& piece) {
  page_appended(page, total, [&](uint64_t i, std::string& out) {
    const std::string text = piece(i);
    out += text;
    return !text.empty();
  });
}

void page_appended(BrowsePage& page, uint64_t total, const std::function<bool(uint64_t, std::string&)>& append) {
  page.totalMatches = total;
  for (uint64_t i = page.startingIndex; i < total; ++i) {
    // Counts written pieces, not positions: from index 10 with a count of 5, an empty piece 12
    // gives 10, 11, 13, 14 and 15. A start at or past the total writes nothing, yet the total is
    // still reported.
    if (page.requestedCount != 0 && page.numberReturned >= page.requestedCount) break;
    if (append(i, page.result)) ++page.numberReturned;
  }
}

void log_didl_items(const std::string& result) {
  if (!logging_on() || !log_debug_on()) return;
  // Compiled once, on first use. The title must directly follow the opening tag, and an artist or
  // creator is seen only right after the title or class.
  static const std::regex item(
      "<(container|item) id=\"([^\"]*)\"[^>]*><dc:title>([^<]*)</dc:title>(?:<upnp:class>[^<]*"
      "</upnp:class>)?(?:<upnp:artist>([^<]*)</upnp:artist>|<dc:creator>([^<]*)</dc:creator>)?");
  int written = 0;
  for (auto it = std::sregex_iterator(result.begin(), result.end(), item);
       it != std::sregex_iterator() && written < 200; ++it, ++written) {
    const std::smatch& m = *it;
    std::string line = "  ";
    line += m[1] == "item" ? "track " : "folder ";
    line += m[2].str() + "  " + xml_unescape(m[3].str());
    const std::string who = m[4].matched ? m[4].str() : m[5].matched ? m[5].str() : std::string();
    if (m[4].matched || m[5].matched) line += "  | " + xml_unescape(who);
    log_line(LOG_DEBUG, "cds", line);
  }
}

std::vector<uint64_t> album_tracks_with_value(const Index& index, const library::Album& album,
                                              int32_t view, uint64_t value_id) {
  if (view < 0) return album.trackIds;
  std::vector<uint64_t> out;
  for (const uint64_t id : album.trackIds) {
    const library::Entry* e = index.entry_by_id(id);
    if (e == nullptr) continue;
    for (const std::string& v : library::view_values(*e, view)) {
      if (library::name_id(v) == value_id) {
        out.push_back(id);
        // A track may hold several values with the same id; stopping at the first lists it once,
        // and album order is kept.
        break;
      }
    }
  }
  return out;
}

std::string address_summary() {
  CdsThreadState& s = cds_thread_state();
  std::string out = " addresses=";
  if (s.http_addresses == 0 && s.file_addresses == 0) {
    out += "none";
  } else {
    if (s.http_addresses != 0) out += std::to_string(s.http_addresses) + " http://";
    if (s.http_addresses != 0 && s.file_addresses != 0) out += ", ";
    if (s.file_addresses != 0) out += std::to_string(s.file_addresses) + " file:///";
  }
  s.http_addresses = s.file_addresses = 0;
  return out;
}
