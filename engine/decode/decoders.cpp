// The decoder registry, in lookup order, and the facts records the decoders fill.
#include "engine/decode/decoders.h"

static const DecoderOps* registry[kDecoderSlots];  // filled once at engine start
static FlacTrackFacts flac_facts;                  // under the decoder lock
static PcmTrackFacts pcm_facts;                    // under the decoder lock
static DsdTrackFacts dsd_facts;                    // under the decoder lock
static Mp3TrackFacts mp3_facts;                    // under the decoder lock

void decoders_register() {
  registry[0] = decoder_flac();
  registry[1] = decoder_pcm();
  registry[2] = decoder_dsd();
  registry[3] = decoder_mp3();
  registry[4] = decoder_vorbis();
  registry[5] = decoder_mp4();
  // the last two slots stay empty
}

const DecoderOps* decoders_find(char letter) {
  for (const DecoderOps* ops : registry)
    if (ops && ops->letter == letter) return ops;
  return nullptr;
}

bool dec_registered(char letter) { return decoders_find(letter) != nullptr; }

void dec_stop_nothing() {}

FlacTrackFacts& flac_track_facts() { return flac_facts; }
PcmTrackFacts& pcm_track_facts() { return pcm_facts; }
DsdTrackFacts& dsd_track_facts() { return dsd_facts; }
Mp3TrackFacts& mp3_track_facts() { return mp3_facts; }
