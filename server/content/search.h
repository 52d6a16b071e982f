// ContentDirectory Search. Not the UPnP search grammar: the criteria give only their first
// upnp:class condition and their "contains" conditions. Without text terms a search is a
// Browse of a fixed container, all tracks, or nothing; with terms they are matched, case
// insensitively and each as an alternative, against albums, artists or tracks. Any number
// of worker threads at once, each over its own snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/content/soap.h"
#include "server/library/library.h"

// Criteria longer than this are refused (fault 708) before they are read.
inline constexpr size_t kMaxSearchCriteria = 65536;
// The most distinct terms one search may hold (more: fault 708).
inline constexpr size_t kMaxSearchTerms = 64;

// What the criteria say: the quoted class of the first
//   upnp:class (derivedfrom|=) "..."
// and the text of every
//   (dc:title|dc:creator|upnp:artist|upnp:album|upnp:genre|upnp:author) contains "..."
// left to right, without overlapping, the names in any letter case, blanks as shown
// (none or more around the class operator, at least one around "contains"). One pass over
// the text; the quoted values are taken raw.
struct SearchCriteria {
  std::string classText;
  std::vector<std::string> terms;
};
SearchCriteria read_search_criteria(std::string_view criteria);

// The text in UTF-16, lower-cased.
std::u16string to_lower_wide(std::string_view utf8);
// True when one text, lower-cased, holds one of the (lower-cased) terms.
bool contains_any_term(const std::vector<const std::string*>& texts, const std::vector<std::u16string>& terms);
// The title tag, or the file name without extension, then the title suffix.
std::string track_display_title(const library::Entry& entry);

// The Search action: Result, NumberReturned, TotalMatches, UpdateID.
SoapAnswer cds_search(const library::Index& index, const SoapArguments& in, const SoapRequestContext& context);
