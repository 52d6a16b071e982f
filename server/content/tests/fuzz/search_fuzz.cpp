// Search from any bytes over a small library made in memory: the first line is the
// ContainerID, the rest the SearchCriteria. The parser either reads the criteria into a
// tree whose conditions are within the limits or refuses them with 708; an answer stays
// within its totals and is DIDL-Lite between its frame; the only faults are 701 and 710
// for the container and 708 for criteria refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/soap_fault.h"
#include "common/testing/fuzz_seeds.h"
#include "server/content/didl.h"
#include "server/content/search.h"
#include "server/content/tests/browse_fixture.h"

namespace {

const library::Index& fuzz_library() {
  static const library::Index index = [] {
    contenttest::LibraryBuilder b;
    b.root("/m");
    b.track("/m/Kind/1.flac", contenttest::tags({.title = "So What", .album = "Kind", .artists = {"Miles"},
                                                 .genres = {"Jazz"}, .track = 1}));
    b.track("/m/Kind/2.flac", contenttest::tags({.title = "Blüe", .album = "Kind", .artists = {"Bill"}}));
    b.track("/m/Sym/1.flac", contenttest::tags({.album = "Sym", .composers = {"Brahms"}}));
    return contenttest::finish(b);
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  const std::string container(text.substr(0, lf));
  const std::string criteria(lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1));
  try {
    const SearchExpr e = parse_search_criteria(criteria);
    if (e.kind == SearchExpr::kCondition && e.property.empty()) __builtin_trap();
    if ((e.kind == SearchExpr::kAnd || e.kind == SearchExpr::kOr) && e.children.size() < 2) __builtin_trap();
  } catch (const SoapFault& f) {
    if (f.code != 708) __builtin_trap();
  }
  try {
    const SoapAnswer a = cds_search(fuzz_library(),
                                    {{"ContainerID", container}, {"SearchCriteria", criteria},
                                     {"StartingIndex", "0"}, {"RequestedCount", "0"}},
                                    {"http://127.0.0.1:9400", "10.0.0.9"});
    if (a[0].second.rfind(kDidlHeader, 0) != 0) __builtin_trap();
    if (std::stoull(a[1].second) > std::stoull(a[2].second)) __builtin_trap();
  } catch (const SoapFault& f) {
    if (f.code != 701 && f.code != 710 && f.code != 708) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_logging(false);
  fixtures::write_fuzz_seeds({"0\n*", "A\n*", "0\nupnp:class derivedfrom \"object.container.album\"",
                              "0\nupnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"so\"",
                              "0\nupnp:class = \"object.container.person.musicArtist\" and dc:creator contains \"b\"",
                              "F\ndc:title contains \"&#x42;lüe\" or upnp:artist contains \"\"",
                              "0\n(upnp:class = \"object.container.album.musicAlbum\" or upnp:genre != \"Jazz\") and "
                              "dc:date >= \"1999\" and upnp:originalTrackNumber < \"2\"",
                              "A\ndc:title doesNotContain \"\\\"x\\\\\" and upnp:album exists true and @refID exists false"});
  return 0;
}
