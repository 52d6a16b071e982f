// The decoders of the engine: the operations record each one exports, the format hint a
// stream starts from, the facts the decoders learn from their headers, and the registry
// the controller looks decoders up in. The registry is filled once at engine start
// (decoders_register) and read without a lock afterwards.
#pragma once

#include <cstdint>

// The format hint handed to a decoder's start; a decoder started without a hint gets all
// zeros.
struct TrackFormat {
  int32_t bytes_per_sample = 0;  // raw PCM container bytes (2 L16, 3 L24); 0 = from the header
  int32_t rate = 0;              // raw PCM rate; 0 = 44100
  int32_t channels = 0;          // raw PCM channels; 0 = 2
  uint8_t big_endian = 0;        // AIFF, L16, L24
  uint8_t is_float = 0;          // raw PCM of IEEE floats (a reopened float WAV)
  uint8_t ogg = 0;               // FLAC in an Ogg container
  uint8_t adts = 0;              // AAC in ADTS framing
  int32_t mp4_index_id = 0;      // MP4 sample table kept from an earlier open (0 = none)
  uint32_t mp4_first_sample = 0; // MP4: first sample after a seek
  // A seek reopen lands on its target: what precedes it in the reopened stream is decoded
  // and dropped. FLAC: the target's sample number; DSD: DSD bytes per channel from the
  // first sound byte; MP4: frames after the first sample's start.
  uint8_t land = 0;
  uint64_t land_at = 0;
  // MP3 reopened at a frame: what the first open's gapless trimming would drop at the end.
  uint64_t trim_end = 0;
  const char* url = nullptr;     // the stream's address as opened (after redirects)
};

// A decoder choice: the letter, a sub-letter ('o' with 'f' for Ogg FLAC, 'm' with 'a' for
// MP4, 'a' with 'a' for ADTS AAC, else 0) and the format part.
struct TrackInfo {
  char letter = 0;
  char sub_letter = 0;
  TrackFormat format;
};

// What step returns; any value other than finished and failed means "call again".
enum DecodeStepResult : int32_t {
  DEC_AGAIN = 2,
  DEC_FINISHED = 3,
  DEC_FAILED = 4,
};

struct DecoderOps {
  alignas(8) char letter;  // decoder code
  const char* name;        // display name
  // Prepares for a new stream; must also work when called again without stop.
  void (*start)(const TrackFormat* format, const DecoderOps* ops);
  // Releases the per-stream resources (dec_stop_nothing when there are none).
  void (*stop)();
  // Decodes a little more: DEC_FINISHED, DEC_FAILED or DEC_AGAIN.
  int32_t (*step)();
};

// The shared no-op stop.
void dec_stop_nothing();

// Each getter writes its banner line (at log level 2) and returns its record.
const DecoderOps* decoder_flac();
const DecoderOps* decoder_pcm();
const DecoderOps* decoder_dsd();
const DecoderOps* decoder_mp3();
const DecoderOps* decoder_vorbis();
const DecoderOps* decoder_mp4();

inline constexpr int kDecoderSlots = 8;

// Fills the registry in lookup order (engine start, before the decode thread runs).
void decoders_register();
// The registered decoder with this letter, or nullptr. No lock: filled once at start.
const DecoderOps* decoders_find(char letter);
// True when one of the slots holds a decoder with this letter.
bool dec_registered(char letter);

// What the FLAC decoder learned from the stream's metadata.
struct FlacSeekPoint {
  uint64_t sample;  // sample number
  uint64_t offset;  // byte offset from the first frame
};
inline constexpr uint32_t kFlacMaxSeekPoints = 1024;
struct FlacTrackFacts {
  uint8_t seen = 0;  // a STREAMINFO block was read
  uint8_t ogg = 0;   // the stream is Ogg FLAC (byte offsets are not frame offsets)
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t total_samples = 0;  // per channel; 0 = not given
  uint32_t min_blocksize = 0, max_blocksize = 0;
  uint32_t min_framesize = 0, max_framesize = 0;
  uint64_t metadata_bytes = 0;  // byte offset of the first audio frame
  uint8_t md5[16] = {};
  uint32_t point_count = 0;
  FlacSeekPoint points[kFlacMaxSeekPoints] = {};
};

// What the PCM decoder learned from a WAV or AIFF header.
struct PcmTrackFacts {
  uint8_t seen = 0;          // a WAV or AIFF header was parsed
  uint64_t data_offset = 0;  // byte offset of the first audio byte
  uint64_t data_size = 0;    // audio bytes declared (0 = read to the end)
  uint32_t rate = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t channels = 0;
  uint8_t big_endian = 0;
  uint8_t is_float = 0;  // IEEE float samples
};

// What the DSD decoder learned from a DSF or DSDIFF header.
struct DsdTrackFacts {
  uint8_t seen = 0;           // a DSF or DSDIFF header was parsed
  uint8_t dsdiff = 0;         // DSDIFF (bytes interleaved), else DSF (blocks)
  uint64_t data_offset = 0;   // byte offset of the first DSD byte
  uint64_t data_size = 0;     // bytes of the data chunk (DSF: without its 12-byte header)
  uint64_t channel_bytes = 0; // DSF: bytes per channel; DSDIFF: the sound data size
  uint32_t dsd_rate = 0;      // bits per second per channel
  uint32_t channels = 0;
  uint32_t block_size = 0;    // DSF bytes per channel per block
  uint8_t lsb_first = 0;      // DSF bits stored least significant first
};

// What the MP3 decoder learned while decoding: the gapless trim from the LAME/Info frame
// and where the audio frames lie, so that a seek can start at a frame and land exactly.
inline constexpr uint32_t kMp3MaxIndex = 1024;
struct Mp3TrackFacts {
  uint8_t seen = 0;           // the first frame was decoded
  uint32_t rate = 0;
  uint32_t spf = 0;           // samples per frame
  uint8_t gapless = 0;        // an Info frame gave the encoder delay and padding
  uint32_t delay = 0, padding = 0;
  uint64_t total_samples = 0; // the decoded length after trimming; 0 = unknown
  uint64_t index_step = 0;    // offsets[i] is where audio frame i x index_step begins
  uint32_t index_count = 0;
  uint64_t offsets[kMp3MaxIndex] = {};  // byte offsets in the stream
};

// The process-wide facts records. The decoders write them on the decode thread while
// holding the decoder lock (dec_lock, decode.h); the controller copies them under it.
FlacTrackFacts& flac_track_facts();
PcmTrackFacts& pcm_track_facts();
DsdTrackFacts& dsd_track_facts();
Mp3TrackFacts& mp3_track_facts();
