// MusicBrainz ws/2 answers from any bytes: the TOC answer's candidates against a CD-like
// album of three files, the search answer's candidates, and every release of the document
// read and matched. Candidates stay within their caps; nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/fuzz_seeds.h"
#include "server/enrich/release_lookup.h"
#include "server/enrich/release_match.h"
#include "server/enrich/tests/fake_musicbrainz.h"

namespace {

// Runs each input through both answer readers and then, if it parses as XML, through the release
// parser and the matching for every release element at any depth. The album used for matching is
// built on first use and shared by all runs. Its files are pointers into the static entries, so
// the entries are built first and must never be changed or resized afterwards.
const enrich::AlbumFiles& fuzz_files() {
  static const std::vector<library::Entry> entries = [] {
    std::vector<library::Entry> e(3);
    for (size_t i = 0; i < e.size(); ++i) {
      e[i].format = library::kFormatWav;
      // Lengths of 60, 61 and 62 seconds, the same as the first medium of the seed release, so
      // that the fuzzer starts from an input whose tracks fit the album.
      e[i].props = {.sampleRate = 44100, .bitsPerSample = 16, .channels = 2, .duration = 60.0 + i};
      e[i].tags.track = static_cast<uint32_t>(i + 1);
    }
    return e;
  }();
  static const enrich::AlbumFiles files = [] {
    enrich::AlbumFiles f;
    for (const library::Entry& e : entries) f.push_back(&e);
    return f;
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The media are listed with position 2 before position 1, so the seeds also hold a release whose
  // document order is not its disc order.
  mbtest::Release r{.id = mbtest::mbid(1), .credits = {{"Name", "Artist", " & "}, {"", "Other", ""}},
                    .date = "2001-02-03", .label = "L", .firstReleaseDate = "1999",
                    .media = {{"2", {{"a", 60000, {"Bach"}}, {"b", 61000}, {"c", 62000}}}, {"1", {{"d", 1}}}},
                    .score = 90};
  fixtures::write_fuzz_seeds({mbtest::discid_answer({r, r}), mbtest::search_answer({r}), mbtest::release_xml(r)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const enrich::AlbumFiles& files = fuzz_files();
  if (enrich::candidates_of_toc_answer(body, files).size() > enrich::kMaxTocCandidates) __builtin_trap();
  for (const enrich::ReleaseCandidate& c : enrich::candidates_of_search_answer(body)) {
    if (c.trackCount < 0) __builtin_trap();
  }
  const std::unique_ptr<XmlNode> root = parse_xml(body);
  if (!root) return 0;
  // These point into the tree that root owns and are valid only as long as root is.
  std::vector<const XmlNode*> releases;
  root->descendants("release", releases);
  for (const XmlNode* node : releases) {
    const enrich::MusicBrainzRelease r = enrich::parse_release(*node);
    const std::vector<enrich::MusicBrainzTrack> m = enrich::matching_medium_tracks(r, files);
    if (m.size() > r.tracks.size()) __builtin_trap();
    // The result does not matter here, only that the comparison copes with whatever was matched,
    // an empty list included.
    enrich::lengths_agree(m, files);
  }
  return 0;
}
