// ContentDirectory Search.
#include "server/content/search.h"

#include <optional>
#include <set>
#include <utility>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "common/text_unicode.h"
#include "common/xml.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/object_ids.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace {

using library::Index;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whether the lower-case word stands at `at`, in any letter case.
bool word_at(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

size_t skip_blanks(std::string_view s, size_t at) {
  while (at < s.size() && is_blank(s[at])) ++at;
  return at;
}

// The next double quote at or after a position. The positions asked for only grow, so the
// answer found last is kept while it still lies ahead and no stretch is read twice.
class QuoteFinder {
 public:
  explicit QuoteFinder(std::string_view s) : s_(s) {}
  size_t next(size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = s_.find('"', from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view s_;
  size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

// A quoted value at `at` (the opening quote): the value and the position after the
// closing quote; none without a closing quote, or when the value is empty and may not be.
std::optional<std::pair<std::string_view, size_t>> quoted(std::string_view s, size_t at, QuoteFinder& quotes,
                                                          bool may_be_empty) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  const size_t close = quotes.next(at + 1);
  if (close == std::string_view::npos || (!may_be_empty && close == at + 1)) return std::nullopt;
  return std::make_pair(s.substr(at + 1, close - at - 1), close + 1);
}

std::optional<std::pair<std::string_view, size_t>> class_at(std::string_view s, size_t at, QuoteFinder& quotes) {
  if (!word_at(s, at, "upnp:class")) return std::nullopt;
  size_t p = skip_blanks(s, at + 10);
  if (word_at(s, p, "derivedfrom")) p += 11;
  else if (p < s.size() && s[p] == '=') p += 1;
  else return std::nullopt;
  return quoted(s, skip_blanks(s, p), quotes, false);
}

constexpr std::string_view kTermProperties[] = {"dc:title",   "dc:creator", "upnp:artist",
                                                "upnp:album", "upnp:genre", "upnp:author"};

std::optional<std::pair<std::string_view, size_t>> term_at(std::string_view s, size_t at, QuoteFinder& quotes) {
  for (const std::string_view name : kTermProperties) {
    if (!word_at(s, at, name)) continue;
    size_t p = at + name.size();
    if (p >= s.size() || !is_blank(s[p])) return std::nullopt;
    p = skip_blanks(s, p);
    if (!word_at(s, p, "contains")) return std::nullopt;
    p += 8;
    if (p >= s.size() || !is_blank(s[p])) return std::nullopt;
    return quoted(s, skip_blanks(s, p), quotes, true);
  }
  return std::nullopt;
}

bool class_starts_with(const std::string& text, std::string_view name) { return text.starts_with(name); }

// The objects of the matches inside the window.
void page_track_items(BrowsePage& page, const Index& index, const std::vector<uint64_t>& ids,
                      const SoapRequestContext& context) {
  page_results(page, ids.size(), [&](uint64_t i) {
    const library::Entry* e = index.entry_by_id(ids[i]);
    return e ? didl_entry(index, *e, context.baseUrl, {}) : std::string();
  });
}

std::vector<uint64_t> all_track_ids(const Index& index) {
  std::vector<uint64_t> ids;
  for (const uint64_t album_id : index.albumOrder) {
    const auto a = index.albums.find(album_id);
    if (a != index.albums.end()) ids.insert(ids.end(), a->second.trackIds.begin(), a->second.trackIds.end());
  }
  return ids;
}

bool track_matches(const library::Entry& e, const std::vector<std::u16string>& terms) {
  const std::string title = track_display_title(e);
  std::vector<const std::string*> texts{&title, &e.tags.album};
  for (const auto* list : {&e.tags.artists, &e.tags.albumArtists, &e.tags.genres, &e.tags.composers}) {
    for (const std::string& v : *list) texts.push_back(&v);
  }
  return contains_any_term(texts, terms);
}

SoapAnswer browse_instead(const Index& index, const std::string& object_id, const BrowsePage& page,
                          const SoapRequestContext& context) {
  const SoapArguments browse{{"ObjectID", object_id},
                             {"BrowseFlag", "BrowseDirectChildren"},
                             {"StartingIndex", std::to_string(page.startingIndex)},
                             {"RequestedCount", std::to_string(page.requestedCount)}};
  return cds_browse(index, browse, context);
}

}  // namespace

SearchCriteria read_search_criteria(std::string_view s) {
  SearchCriteria out;
  {
    QuoteFinder quotes(s);
    for (size_t i = 0; i < s.size(); ++i) {
      if (const auto m = class_at(s, i, quotes)) {
        out.classText = std::string(m->first);
        break;
      }
    }
  }
  QuoteFinder quotes(s);
  for (size_t i = 0; i < s.size();) {
    if (const auto m = term_at(s, i, quotes)) {
      out.terms.emplace_back(m->first);
      i = m->second;
    } else {
      ++i;
    }
  }
  return out;
}

std::u16string to_lower_wide(std::string_view utf8) { return lower_wide(utf8_to_wide(utf8)); }

bool contains_any_term(const std::vector<const std::string*>& texts, const std::vector<std::u16string>& terms) {
  for (const std::string* text : texts) {
    const std::u16string lower = to_lower_wide(*text);
    for (const std::u16string& term : terms) {
      if (term.size() <= lower.size() && lower.find(term) != std::u16string::npos) return true;
    }
  }
  return false;
}

std::string track_display_title(const library::Entry& entry) {
  return (entry.tags.title.empty() ? entry.name : entry.tags.title) + entry.titleSuffix;
}

SoapAnswer cds_search(const Index& index, const SoapArguments& in, const SoapRequestContext& context) {
  begin_cds_request(is_local_host(context.client));
  std::string container = soap_text_argument(in, "ContainerID");
  if (container.empty()) container = "0";
  const std::string criteria = soap_text_argument(in, "SearchCriteria");
  BrowsePage page;
  page.startingIndex = soap_int_argument(in, "StartingIndex");
  page.requestedCount = soap_int_argument(in, "RequestedCount");
  if (criteria.size() > kMaxSearchCriteria) throw SoapFault("invalid SearchCriteria (too long)", 708);

  const SearchCriteria read = read_search_criteria(criteria);
  std::vector<std::u16string> terms;
  std::set<std::u16string> seen;
  for (const std::string& raw : read.terms) {
    std::u16string term = to_lower_wide(xml_unescape(raw));
    if (term.empty() || !seen.insert(term).second) continue;
    if (terms.size() == kMaxSearchTerms) throw SoapFault("invalid SearchCriteria (too many terms)", 708);
    terms.push_back(std::move(term));
  }
  const std::string& cls = read.classText;
  const bool debug = logging_on() && log_debug_on();
  const std::string window = std::to_string(page.startingIndex) + "+" + std::to_string(page.requestedCount);
  const std::string brackets =
      " sort=[" + soap_text_argument(in, "SortCriteria") + "] filter=[" + soap_text_argument(in, "Filter") + "]";
  if (debug) {
    log_line(LOG_DEBUG, "cds",
             "Search request: container=" + container + " criteria=[" + criteria + "] " + window + brackets +
                 " (from " + context.client + ")");
  }
  const bool items = cls.empty() || class_starts_with(cls, "object.item");
  page.result = kDidlHeader;
  std::string mode;
  if (terms.empty()) {
    if (class_starts_with(cls, "object.container.album")) return browse_instead(index, "A", page, context);
    if (class_starts_with(cls, "object.container.person")) return browse_instead(index, "R", page, context);
    if (class_starts_with(cls, "object.container.genre")) return browse_instead(index, "G", page, context);
    if (class_starts_with(cls, "object.container.storageFolder")) return browse_instead(index, "F", page, context);
    if (class_starts_with(cls, "object.container.playlistContainer")) {
      mode = "playlists (none)";
    } else if (items && container == "0") {
      mode = "all tracks";
      page_track_items(page, index, all_track_ids(index), context);
    } else {
      if (debug) log_line(LOG_DEBUG, "cds", "Search " + container + " [" + criteria + "] -> answered as Browse");
      return browse_instead(index, container, page, context);
    }
  } else {
    mode = "text";
    if (class_starts_with(cls, "object.container.album")) {
      std::vector<uint64_t> matches;
      for (const uint64_t id : index.albumOrder) {
        const auto a = index.albums.find(id);
        if (a != index.albums.end() && contains_any_term({&a->second.title, &a->second.artist}, terms)) {
          matches.push_back(id);
        }
      }
      page_results(page, matches.size(), [&](uint64_t i) {
        const library::Album& a = index.albums.at(matches[i]);
        return didl_album(index, "A:" + hex_id(matches[i]), "A", a, a.trackIds.size(),
                          a.trackIds.empty() ? 0 : a.trackIds[0], context.baseUrl);
      });
    } else if (class_starts_with(cls, "object.container.person")) {
      const ViewRow& row = *view_row_of('R');
      const library::View& artists = index.views[library::kViewArtists];
      std::vector<uint64_t> matches;
      for (const uint64_t id : artists.order) {
        const auto v = artists.values.find(id);
        if (v != artists.values.end() && contains_any_term({&v->second.name}, terms)) matches.push_back(id);
      }
      page_results(page, matches.size(),
                   [&](uint64_t i) { return didl_view_value(row, matches[i], artists.values.at(matches[i])); });
    } else if (items) {
      std::vector<uint64_t> matches;
      for (const uint64_t id : all_track_ids(index)) {
        const library::Entry* e = index.entry_by_id(id);
        if (e != nullptr && track_matches(*e, terms)) matches.push_back(id);
      }
      page_track_items(page, index, matches, context);
    }
  }
  page.result += kDidlFooter;
  if (debug) {
    log_line(LOG_DEBUG, "cds",
             "Search " + container + " [" + criteria + "] (" + mode + ") " + window + brackets + " -> " +
                 std::to_string(page.numberReturned) + " of " + std::to_string(page.totalMatches) + " (from " +
                 context.client + ")" + address_summary());
  }
  log_didl_items(page.result);
  return {{"Result", std::move(page.result)},
          {"NumberReturned", std::to_string(page.numberReturned)},
          {"TotalMatches", std::to_string(page.totalMatches)},
          {"UpdateID", std::to_string(library::system_update_id())}};
}
