// Ogg Vorbis decoder ('o'): libvorbisfile over a read callback only, so the library sees
// a forward-only stream (after a seek the controller reopens the stream). Float output
// becomes engine frames; mono plays on both channels, beyond two channels the first two
// play. Decode thread only.
#include <vorbis/vorbisfile.h>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"

static constexpr int kBlockFrames = 4096;

// Decode thread only (reset by vorbis_start).
static OggVorbis_File file;
static bool opened, started, failed;
static int32_t frames[kBlockFrames * 2];

static size_t vorbis_read_cb(void* buffer, size_t size, size_t count, void*) {
  if (size == 0) return 0;
  bool at_end = false;
  return static_cast<size_t>(dec_read_some(buffer, uint64_t{size} * count, &at_end) / size);
}

static void vorbis_close() {
  if (opened) ov_clear(&file);
  opened = false;
}

static int32_t vorbis_decode() {
  if (failed) return DEC_FAILED;
  if (!opened) {
    const ov_callbacks callbacks{vorbis_read_cb, nullptr, nullptr, nullptr};
    // libvorbisfile reads nothing from a null source: any non-null value will do.
    const int result = ov_open_callbacks(&file, &file, nullptr, 0, callbacks);
    if (result < 0) {
      if (!dec_decoding()) return DEC_AGAIN;
      ENGINE_LOG(dec_verbosity(), 1, "Ogg Vorbis: not a Vorbis stream (%d)", result);
      failed = true;
      return DEC_FAILED;
    }
    opened = true;
  }
  float** pcm = nullptr;
  int section = 0;
  const long got = ov_read_float(&file, &pcm, kBlockFrames, &section);
  if (got < 0) {
    ENGINE_LOG(dec_verbosity(), 2, "Ogg Vorbis: gap in the data (%ld)", got);
    return DEC_AGAIN;
  }
  if (got == 0) {
    if (!dec_decoding()) return DEC_AGAIN;
    return started ? DEC_FINISHED : DEC_FAILED;
  }
  const vorbis_info* info = ov_info(&file, -1);
  const int channels = info ? info->channels : 2;
  if (!started) {
    const long rate = info ? info->rate : 44100;
    ENGINE_LOG(dec_verbosity(), 2, "Ogg Vorbis: %ld Hz, %d channels", rate, channels);
    decode_start_track(static_cast<uint32_t>(rate), 0, 0);
    started = true;
  }
  const float* left = pcm[0];
  const float* right = channels >= 2 ? pcm[1] : pcm[0];
  for (long i = 0; i < got; ++i) {
    frames[2 * i] = dec_float_sample(left[i]);
    frames[2 * i + 1] = dec_float_sample(right[i]);
  }
  dec_write(frames, static_cast<uint32_t>(got));
  return DEC_AGAIN;
}

static void vorbis_start(const TrackFormat*, const DecoderOps*) {
  vorbis_close();
  started = failed = false;
}

static void vorbis_stop() { vorbis_close(); }

static const DecoderOps kVorbisOps = {.letter = 'o',
                                      .name = "Ogg Vorbis",
                                      .start = vorbis_start,
                                      .stop = vorbis_stop,
                                      .step = vorbis_decode};

const DecoderOps* decoder_vorbis() {
  ENGINE_LOG(dec_verbosity(), 2, "Ogg Vorbis decoder: libvorbisfile");
  return &kVorbisOps;
}
