// Browse from any bytes over a small library made in memory: the first line is the
// ObjectID, the second the BrowseFlag, then StartingIndex and RequestedCount. Every id
// either names an object or gives fault 701 or 710; the arguments give 402; an answer
// stays within its window and is DIDL-Lite between its frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/soap_fault.h"
#include "common/testing/fuzz_seeds.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/tests/browse_fixture.h"

namespace {

// Cuts the input into four lines, browses with them, and traps when the answer or the fault code
// breaks a rule. LLVMFuzzerInitialize takes its seed ids from the same index that the inputs are
// browsed in, so mutation starts from ids that resolve. The index is a function-local static: it
// is built on the first call and then shared by every input, and being const it carries nothing
// from one input to the next.
const library::Index& fuzz_library() {
  static const library::Index index = [] {
    contenttest::LibraryBuilder b;
    b.root("/m");
    b.track("/m/Kind/1.flac", contenttest::tags({.title = "So What", .album = "Kind", .date = "1959",
                                                 .artists = {"Miles"}, .genres = {"Jazz"}, .track = 1}));
    b.track("/m/Kind/2.flac", contenttest::tags({.title = "Blue", .album = "Kind", .artists = {"Bill"}}));
    b.track("/m/Sym/1.flac", contenttest::tags({.album = "Sym", .composers = {"Brahms"},
                                                .conductors = {"Karajan"}}));
    return contenttest::finish(b);
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(4);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Lines the input does not have stay empty strings, and whatever follows the fourth line is
  // ignored.
  for (size_t i = 0; i < 4 && !text.empty(); ++i) {
    const size_t lf = text.find('\n');
    lines[i] = std::string(text.substr(0, lf));
    // Without the npos check, lf + 1 would wrap to 0 and the last line would be read again into
    // the remaining slots.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  const SoapArguments in = {{"ObjectID", lines[0]}, {"BrowseFlag", lines[1]},
                            {"StartingIndex", lines[2]}, {"RequestedCount", lines[3]}};
  try {
    const SoapAnswer a = cds_browse(fuzz_library(), in, {"http://127.0.0.1:9400", "10.0.0.9"});
    const std::string& result = a[0].second;
    if (result.rfind(kDidlHeader, 0) != 0) __builtin_trap();
    // A count that is not a number makes stoull throw a standard exception, which the SoapFault
    // handler below does not catch, so it ends the run as a crash.
    const uint64_t returned = std::stoull(a[1].second);
    const uint64_t total = std::stoull(a[2].second);
    if (returned > total && !(returned == 1 && total == 1)) __builtin_trap();
    const uint32_t count = soap_int_argument(in, "RequestedCount");
    // A RequestedCount of 0 asks for all the children, so it sets no upper bound to check.
    if (lines[1] == "BrowseDirectChildren" && count != 0 && returned > count) __builtin_trap();
  } catch (const SoapFault& f) {
    if (f.code != 402 && f.code != 701 && f.code != 710) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_logging(false);
  const library::Index& index = fuzz_library();
  std::vector<std::string> seeds = {"0\nBrowseDirectChildren\n0\n0", "F\nBrowseMetadata\n\n",
                                    "A\nBrowseDirectChildren\n1\n1", "R\nBrowseDirectChildren\n-1\n5"};
  for (const uint64_t album : index.albumOrder) {
    seeds.push_back("A:" + hex_id(album) + "\nBrowseDirectChildren\n0\n2");
  }
  for (const uint64_t value : index.views[0].order) {
    seeds.push_back("R:" + hex_id(value) + "\nBrowseDirectChildren\n0\n0");
    // The three-part id, value then album, is built only from pairs the view really holds, so
    // these seeds reach the album below its artist.
    for (const uint64_t album : index.views[0].values.at(value).albumIds) {
      seeds.push_back("R:" + hex_id(value) + ":" + hex_id(album) + "\nBrowseMetadata\n0\n0");
    }
  }
  for (const auto& [id, entry] : index.entries) seeds.push_back("F" + hex_id(id) + "\nBrowseDirectChildren\n0\n0");
  fixtures::write_fuzz_seeds(seeds);
  return 0;
}
