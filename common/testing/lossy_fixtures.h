// Lossy-codec fixtures for the tests: Ogg Vorbis made in code through libvorbisenc, an Ogg
// stream that carries Opus headers, and MP3 made by the lame encoder at run time (the tests
// that need it skip when lame is not installed).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/testing/audio_fixtures.h"
#include "common/testing/tools.h"

namespace fixtures {

// A tone per channel (different frequencies), full scale `level`, as 16-bit samples.
std::vector<int32_t> tone_samples(uint32_t rate, uint32_t channels, uint32_t frames,
                                  double level = 0.5);

// Ogg Vorbis of 16-bit interleaved samples (quality 0.6).
Bytes make_vorbis(uint32_t rate, uint32_t channels, const std::vector<int32_t>& samples);
// An Ogg stream whose first packet is an Opus identification header ("OpusHead").
Bytes make_ogg_opus();

// The lame encoder run over a WAV of these samples (extra arguments before the files);
// none when lame is missing or fails. `dir` is a writable folder.
std::optional<Bytes> lame_encode(const std::string& dir, const PcmLayout& layout,
                                 const std::vector<int32_t>& samples,
                                 const std::vector<std::string>& args);

}  // namespace fixtures
