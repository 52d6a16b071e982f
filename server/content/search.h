// ContentDirectory Search: the ContentDirectory:1 search grammar read into a small
// expression tree, evaluated over the objects below ContainerID with a search index kept
// with each library snapshot (folded texts per field, each distinct text once with the
// objects that carry it), so that a query costs what its matching texts cost, not a walk
// over every track. Any number of worker threads at once, each over its own snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/content/soap.h"
#include "server/library/library.h"

// Criteria longer than this are refused (fault 708) before they are read.
inline constexpr size_t kMaxSearchCriteria = 65536;
// The most distinct conditions one search may hold (more: fault 708).
inline constexpr size_t kMaxSearchTerms = 64;
// The deepest nesting of parentheses read (deeper: fault 708).
inline constexpr size_t kMaxSearchDepth = 64;

enum class SearchOp : uint8_t {
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kContains,
  kDoesNotContain,
  kDerivedFrom,
  kExists,
};

// One node of the criteria: "*", a condition, or "and"/"or" over two or more nodes.
struct SearchExpr {
  enum Kind : uint8_t { kAll, kCondition, kAnd, kOr };
  Kind kind = kAll;
  std::vector<SearchExpr> children;  // kAnd, kOr
  std::string property;              // lower case, as written: "dc:title", "upnp:class", ...
  SearchOp op = SearchOp::kEqual;
  std::string value;  // the quoted value, its \" and \\ unescaped; "true"/"false" for exists
};

// searchCrit of ContentDirectory:1: "*", or conditions
//   property op "value"   (= != < <= > >= contains doesNotContain derivedfrom)
//   property exists true|false
// joined by "and" (binding tighter) and "or", grouped by parentheses. Keywords and
// property names in any letter case; blanks optional where nothing is ambiguous. An empty
// criteria is "*". Raises SoapFault 708 for text that is not such criteria, more than
// kMaxSearchTerms distinct conditions or nesting deeper than kMaxSearchDepth.
SearchExpr parse_search_criteria(std::string_view criteria);

// The fields a condition can name, and the text a value is compared by.
enum SearchField : uint8_t {
  kFieldTitle,        // dc:title
  kFieldCreator,      // dc:creator
  kFieldArtist,       // upnp:artist
  kFieldAlbum,        // upnp:album
  kFieldGenre,        // upnp:genre
  kFieldAuthor,       // upnp:author
  kFieldDate,         // dc:date
  kFieldTrackNumber,  // upnp:originalTrackNumber
  kSearchFieldCount,
  kFieldClass = kSearchFieldCount,  // upnp:class
  kFieldNone,                       // a property no object has
};
// The field of a lower-case property name.
SearchField search_field_of(std::string_view property);
// A text as conditions compare it: lower-cased through UTF-16 ("ÉTÉ" is "été").
std::string fold_search_text(std::string_view text);
// Whether one object's folded values of a field (its class for kFieldClass) meet the
// condition; the condition's value is folded here.
bool condition_holds(const SearchExpr& condition, const std::vector<std::string>& folded_values);

// The title tag, or the file name without extension, then the title suffix.
std::string track_display_title(const library::Entry& entry);

// The Search action: Result, NumberReturned, TotalMatches, UpdateID.
SoapAnswer cds_search(const library::Index& index, const SoapArguments& in, const SoapRequestContext& context);
