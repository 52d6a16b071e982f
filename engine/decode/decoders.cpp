// The decoder registry, in lookup order, and the facts records the decoders fill.
#include "engine/decode/decoders.h"

static const DecoderOps* registry[kDecoderSlots];  // filled once at engine start
static FlacTrackFacts flac_facts;                  // under the decoder lock
static PcmTrackFacts pcm_facts;                    // under the decoder lock

void decoders_register() {
  registry[0] = decoder_flac();
  registry[1] = decoder_pcm();
  // 2 DSD, 3 MP3, 4 Ogg Vorbis; the last two slots stay empty.
  registry[5] = decoder_mp4();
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
