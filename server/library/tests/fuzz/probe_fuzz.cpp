// Track files from any bytes: the first byte picks the format code (1 to 7), the rest is
// the file. The probe and the tag readers must end every walk, store only valid UTF-8 and
// report a rate with every success; the in-memory INFO and Vorbis comment parsers get the
// same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/fuzz_folder.h"
#include "common/testing/fuzz_seeds.h"
#include "common/testing/media_fixtures.h"
#include "common/text.h"
#include "common/text_unicode.h"
#include "server/library/audio_tags.h"
#include "server/library/probe.h"

namespace {

void check_text(const std::string& s) {
  if (!is_valid_utf8(s)) __builtin_trap();
}

void check_tags(const library::Tags& t) {
  for (const std::string* s :
       {&t.title, &t.album, &t.date, &t.work, &t.movement, &t.movementName, &t.discSubtitle, &t.style,
        &t.period, &t.label, &t.publisher, &t.recordingDate, &t.recordingLocation})
    check_text(*s);
  for (const auto* list : {&t.artists, &t.albumArtists, &t.genres, &t.composers, &t.conductors,
                           &t.orchestras, &t.soloists, &t.ensembles, &t.choirs, &t.producers,
                           &t.engineers, &t.involvedPeople, &t.instruments})
    for (const std::string& s : *list) check_text(s);
  if (t.pictureLength != 0 && t.pictureType != "jpg" && t.pictureType != "png") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  if (size == 0) return 0;
  const auto format = static_cast<library::AudioFormat>(data[0] % 7 + 1);
  const std::string path = folder.write("track", data + 1, size - 1);
  library::AudioProps props;
  library::Tags tags;
  const bool ok = library::probe_audio_file(utf8_to_wide(path), format, size - 1, props, tags);
  if (ok && props.sampleRate == 0) __builtin_trap();
  if (!std::isfinite(props.duration) || props.duration < 0) __builtin_trap();
  check_tags(tags);

  library::Tags memory;
  library::read_riff_info(data + 1, size - 1, memory);
  library::read_vorbis_comments(data + 1, size - 1, memory);
  check_tags(memory);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::string> seeds;
  for (const fixtures::SampleTrack& s : fixtures::sample_tracks()) {
    const uint8_t code = static_cast<uint8_t>(library::audio_format_of_extension(s.extension) - 1);
    seeds.push_back(std::string(1, static_cast<char>(code)) + std::string(s.bytes.begin(), s.bytes.end()));
  }
  fixtures::write_fuzz_seeds(seeds);
  return 0;
}
