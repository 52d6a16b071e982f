// FLAC decoder ('f'): native and Ogg FLAC through libFLAC's stream decoder, fed forward
// only from the decode input (no seek callbacks: after a seek the controller reopens the
// stream at a frame). Records STREAMINFO, the metadata length and a thinned seek table in
// the FLAC facts, and recognises DoP carried in 24-bit stereo. Decode thread only.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"

// Decode thread only; the stream decoder lives across streams and is reset at each start.
static FLAC__StreamDecoder* decoder = nullptr;
// initialized means libFLAC's init has succeeded and a finish is owed before the next one; started
// means the track has been announced; failed makes each step return DEC_FAILED until the next
// start.
static bool ogg, initialized, started, failed;
static bool land;        // a seek reopen: drop the samples before land_at
static uint64_t land_at;
static uint64_t metadata_bytes;
static uint32_t error_count;
static FLAC__StreamDecoderErrorStatus first_error;

static constexpr uint32_t kMaxBlock = 65536;

// The pointers are libFLAC's own buffers and last only for the write callback, so the struct lives
// on write_cb's stack and must not be kept.
struct FlacBlock {
  const FLAC__int32* left;
  const FLAC__int32* right;
  uint32_t shift;
};

// error_cb logs the first error itself, so 5 errors give "4 after the first" here. It runs at the
// end of a stream and again at the next start, which covers a stream that was left early.
static void flac_report_errors() {
  if (error_count > 1)
    ENGINE_LOG(dec_verbosity(), 2, "FLAC: %u decoder error(s) in this stream after the first (%s)",
               error_count - 1, FLAC__StreamDecoderErrorStatusString[first_error]);
  error_count = 0;
}

static FLAC__StreamDecoderReadStatus flac_read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                  size_t* bytes, void*) {
  bool at_end = false;
  // *bytes comes in as the buffer's capacity and goes out as the count read. A short read is fine:
  // libFLAC calls again when it needs more.
  const uint64_t got = dec_read_some(buffer, *bytes, &at_end);
  *bytes = static_cast<size_t>(got);
  if (got > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  return at_end ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_ABORT;  // decoding is being stopped
}

// Interleaves both channels, left-justified in 32 bits: a 16-bit 0x1234 with shift 16 becomes
// 0x12340000. The shift is done unsigned so that negative samples keep their bit pattern. The
// offset first lets a block be taken in several parts.
static void flac_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool) {
  const auto* b = static_cast<const FlacBlock*>(context);
  for (uint32_t i = 0; i < count; ++i) {
    dst[2 * i] = static_cast<int32_t>(static_cast<uint32_t>(b->left[first + i]) << b->shift);
    dst[2 * i + 1] = static_cast<int32_t>(static_cast<uint32_t>(b->right[first + i]) << b->shift);
  }
}

static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                               const FLAC__int32* const buffer[], void*) {
  const uint32_t blocksize = frame->header.blocksize;
  const uint32_t channels = frame->header.channels;
  const uint32_t bits = frame->header.bits_per_sample;
  const uint32_t rate = frame->header.sample_rate;
  if (blocksize > kMaxBlock) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const uint32_t shift = bits >= 32 ? 0 : 32 - bits;
  // The track is announced from the first decoded frame rather than from STREAMINFO, because the
  // DoP check needs real samples and the format must be settled before the first dec_emit.
  if (!started) {
    bool dop = false;
    // A DoP marker is the top byte of a 24-bit sample, so narrower or non-stereo streams are not
    // examined. Up to 64 frames with one byte per channel fill the 128 markers exactly.
    if (channels == 2 && bits > 23) {
      const uint32_t count = std::min<uint32_t>(blocksize, 64);
      uint8_t markers[128];
      for (uint32_t i = 0; i < count; ++i) {
        // Left-justifying first puts the marker in the top byte at either depth: the 24-bit
        // 0x05ABCD becomes 0x05ABCD00, which gives 0x05.
        markers[2 * i] = static_cast<uint8_t>((static_cast<uint32_t>(buffer[0][i]) << shift) >> 24);
        markers[2 * i + 1] =
            static_cast<uint8_t>((static_cast<uint32_t>(buffer[1][i]) << shift) >> 24);
      }
      dop = dop_markers_found(rate, markers, count);
    }
    if (dop) {
      ENGINE_LOG(dec_verbosity(), 2, "FLAC stream carries DoP markers: played as DoP");
      decode_start_track(rate, 0, 1);
    } else {
      decode_start_track(rate, bits, 0);
    }
    started = true;
    // The reopened stream starts at a frame at or before the target: drop up to it.
    if (land && frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
      // With a frame starting at sample 4096 and land_at at 5000, the first 904 samples are
      // dropped. This must be set up before the dec_emit below hands on the frame.
      const uint64_t first = frame->header.number.sample_number;
      if (first <= land_at)
        dec_drop_leading(land_at - first);
      else
        ENGINE_LOG(dec_verbosity(), 2, "FLAC: the reopened stream starts %llu samples after the target",
                   static_cast<unsigned long long>(first - land_at));
    }
  }
  // Mono plays on both sides, and of more than two channels the first two are used.
  FlacBlock block{buffer[0], channels >= 2 ? buffer[1] : buffer[0], shift};
  // An abort here surfaces in flac_decode as the ABORTED state, where dec_decoding tells a stop
  // from a real failure.
  if (!dec_emit(blocksize, flac_fill, &block)) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Keeps an evenly thinned table when there are too many points. The stride is rounded up so the
// result fits: if the limit were 100, 250 real points would give stride 3 and 84 stored points.
static void store_seek_table(FlacTrackFacts& facts, const FLAC__StreamMetadata_SeekTable& table) {
  uint32_t real = 0;
  for (uint32_t i = 0; i < table.num_points; ++i)
    if (table.points[i].sample_number != FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER) ++real;
  const uint32_t stride = real <= kFlacMaxSeekPoints ? 1 : (real + kFlacMaxSeekPoints - 1) / kFlacMaxSeekPoints;
  uint32_t k = 0, stored = 0;
  for (uint32_t i = 0; i < table.num_points && stored < kFlacMaxSeekPoints; ++i) {
    const FLAC__StreamMetadata_SeekPoint& p = table.points[i];
    if (p.sample_number == FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER) continue;
    // k counts real points only, so placeholders in the table do not disturb the spacing.
    if (k++ % stride != 0) continue;
    // FLAC counts stream_offset from the first audio frame, not from the start of the file;
    // facts.metadata_bytes supplies the distance between the two.
    facts.points[stored++] = {p.sample_number, p.stream_offset};
  }
  facts.point_count = stored;
}

static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void*) {
  // Each block is its length plus a 4-byte header. The sum is right only if this callback sees the
  // blocks of every type, hence the respond_all call in flac_decode.
  metadata_bytes += uint64_t{block->length} + 4;
  FlacTrackFacts& facts = flac_track_facts();
  std::lock_guard<std::mutex> lock(dec_lock());
  facts.metadata_bytes = metadata_bytes;
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    const FLAC__StreamMetadata_StreamInfo& si = block->data.stream_info;
    facts.seen = 1;
    facts.rate = si.sample_rate;
    facts.channels = si.channels;
    facts.bits = si.bits_per_sample;
    // A zero in this or in the frame sizes means unknown in STREAMINFO and is passed on as it is.
    facts.total_samples = si.total_samples;
    facts.min_blocksize = si.min_blocksize;
    facts.max_blocksize = si.max_blocksize;
    facts.min_framesize = si.min_framesize;
    facts.max_framesize = si.max_framesize;
    std::memcpy(facts.md5, si.md5sum, sizeof facts.md5);
    ENGINE_LOG(dec_verbosity(), 2, "FLAC: %u Hz, %u bits, %u channels, %llu samples",
               si.sample_rate, si.bits_per_sample, si.channels,
               static_cast<unsigned long long>(si.total_samples));
  } else if (block->type == FLAC__METADATA_TYPE_SEEKTABLE) {
    store_seek_table(facts, block->data.seek_table);
    ENGINE_LOG(dec_verbosity(), 2, "FLAC: seek table, %u points", facts.point_count);
  }
}

// Reporting an error does not end decoding, since libFLAC looks for the next frame by itself; a
// damaged stream can therefore call this many times, and only the first call logs.
static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
  if (error_count++ == 0) {
    first_error = status;
    ENGINE_LOG(dec_verbosity(), 2, "FLAC: %s", FLAC__StreamDecoderErrorStatusString[status]);
  }
}

// One step: initialises libFLAC if this stream has not done so, lets it process one metadata block
// or audio frame through the callbacks, then turns the decoder's state into a step result.
static int32_t flac_decode() {
  if (failed) return DEC_FAILED;
  if (!initialized) {
    // Must come before init, and again for each stream, because FLAC__stream_decoder_finish puts
    // the settings back to their defaults.
    FLAC__stream_decoder_set_metadata_respond_all(decoder);
    metadata_bytes = 4;  // "fLaC"
    const FLAC__StreamDecoderInitStatus status =
        ogg ? FLAC__stream_decoder_init_ogg_stream(decoder, flac_read_cb, nullptr, nullptr, nullptr,
                                                   nullptr, write_cb, metadata_cb, error_cb, nullptr)
            : FLAC__stream_decoder_init_stream(decoder, flac_read_cb, nullptr, nullptr, nullptr,
                                               nullptr, write_cb, metadata_cb, error_cb, nullptr);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      ENGINE_LOG(dec_verbosity(), 1, "FLAC: could not start the decoder: %s",
                 FLAC__StreamDecoderInitStatusString[status]);
      failed = true;
      return DEC_FAILED;
    }
    initialized = true;
  }
  if (!FLAC__stream_decoder_process_single(decoder) && !dec_decoding()) return DEC_AGAIN;
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
  switch (state) {
    case FLAC__STREAM_DECODER_END_OF_STREAM:
      flac_report_errors();
      return started ? DEC_FINISHED : DEC_FAILED;  // no audio frame at all: unplayable
    case FLAC__STREAM_DECODER_ABORTED:
      return dec_decoding() ? DEC_FAILED : DEC_AGAIN;  // a stop aborts it too
    case FLAC__STREAM_DECODER_OGG_ERROR:
    case FLAC__STREAM_DECODER_SEEK_ERROR:
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
    case FLAC__STREAM_DECODER_UNINITIALIZED:
      ENGINE_LOG(dec_verbosity(), 1, "FLAC: decoder stopped: %s",
                 FLAC__StreamDecoderStateString[state]);
      return DEC_FAILED;
    default:
      return DEC_AGAIN;
  }
}

// Only prepares the state; libFLAC is initialised in the first flac_decode. A decoder still open
// from the last stream is finished first, since init refuses one that is already initialised.
static void flac_start(const TrackFormat* format, const DecoderOps*) {
  flac_report_errors();
  if (!decoder)
    decoder = FLAC__stream_decoder_new();
  else if (initialized)
    FLAC__stream_decoder_finish(decoder);
  ogg = format->ogg != 0;
  land = format->land != 0;
  land_at = format->land_at;
  initialized = started = false;
  // A failed allocation is not reported here: the next step returns DEC_FAILED.
  failed = decoder == nullptr;
  flac_track_facts() = FlacTrackFacts{};  // the caller holds the decoder lock
  flac_track_facts().ogg = ogg;
}

static void flac_stop() {
  if (!decoder) return;
  if (initialized) FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  decoder = nullptr;
  initialized = false;
}

static const DecoderOps kFlacOps = {
    .letter = 'f', .name = "FLAC", .start = flac_start, .stop = flac_stop, .step = flac_decode};

const DecoderOps* decoder_flac() {
  ENGINE_LOG(dec_verbosity(), 2, "FLAC decoder: libFLAC (native and Ogg FLAC)");
  return &kFlacOps;
}
