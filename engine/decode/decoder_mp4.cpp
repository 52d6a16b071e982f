// MP4 decoder ('a'): MP4/M4A with ALAC (own decoder) or AAC (FAAD2), and raw ADTS AAC. Reads
// the stream forward only: walks the top-level boxes, parses the index (fetching it with
// ranged reads when it follows the audio), keeps it in the index cache for seeks, and
// hands on one sample per step, trimmed by the encoder delay, edit and padding. Decode
// thread only, except mp4_start (the selecting thread).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/decode/aac.h"
#include "engine/decode/alac.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/mp4_box.h"
#include "engine/decode/mp4_index.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "platform/http_range.h"

namespace {

// Bounds a moov or moof payload, and in read_sample a single sample too, before memory is taken
// for it.
constexpr uint64_t kMaxIndexBox = 64ull * 1024 * 1024;
constexpr int kFragmentSamples = 65536;
// Means "play to the end" for a frame count. Arithmetic on remaining must test for it first, or
// the mark would turn into an ordinary number.
constexpr uint64_t kNoLimit = ~uint64_t{0};
constexpr uint64_t kUnknown = ~uint64_t{0};
constexpr size_t kAdtsBuffer = 16384;

// kBoxes walks boxes until an mdat switches to kSamples or kFragments, and both go back to kBoxes
// when that mdat is used up. kAdts is chosen at the reset and reads raw frames. kDrain empties the
// AAC decoder and ends the run.
enum Mode { kBoxes = 0, kSamples = 1, kFragments = 2, kAdts = 3, kDrain = 4 };

// The run, one per engine; reset at every start (decode thread).
struct Run {
  TrackFormat format;
  std::string url;
  int mode = kBoxes;
  uint64_t position = 0;  // file offset of the next unread byte
  // started decides whether an ending counts as finished or failed; done makes the following steps
  // return that result without touching the input.
  bool started = false, done = false;
  // The index slot is kept by id and looked up again under the index lock, as it may have been
  // dropped in the meantime.
  int32_t index_id = 0;
  uint32_t codec = kMp4CodecNone;
  uint64_t next = 0;  // next sample
  uint64_t mdat_end = kUnknown;
  bool index_known = false;
  Mp4Track own;  // a fragmented file's track
  // Allocated once at full size and reused for each moof; only the first fragment_count entries
  // are valid.
  std::vector<FragmentSample> fragments;
  int fragment_count = 0, fragment_next = 0;
  AlacDecoder* alac = nullptr;
  AacDecoder* aac = nullptr;
  uint32_t output_rate = 0, bits = 0;
  // Both count frames at output_rate: first to_skip frames are dropped, then at most remaining are
  // played.
  uint64_t to_skip = 0, remaining = kNoLimit;
  std::vector<uint8_t> sample;
  std::vector<int32_t> alac_frames;
  uint8_t adts[kAdtsBuffer];
  size_t adts_fill = 0;
  bool input_ended = false, id3_checked = false;
};

Run run;
// Hands a start over to the decode thread: mp4_start fills the pending values and then sets this
// flag, and the next step clears it and copies them.
std::atomic<bool> reset_requested{false};
TrackFormat pending_format;  // set by mp4_start, taken by the reset
std::string pending_url;

int32_t finish() { return run.started ? DEC_FINISHED : DEC_FAILED; }

int32_t stop(const char* reason) {
  ENGINE_LOG(dec_verbosity(), 1, "MP4/AAC: %s", reason);
  run.done = true;
  return finish();
}
int32_t stop_silently() {
  run.done = true;
  return finish();
}
// A read, skip or fetch failed: when decoding is being stopped the thread sees it itself.
int32_t failed_io(const char* reason) {
  if (!dec_decoding()) return DEC_AGAIN;
  return reason ? stop(reason) : stop_silently();
}

// Never shrinks, so v.size() can exceed the data at hand; the size in use is passed along
// separately.
bool grow(std::vector<uint8_t>& v, uint64_t n) {
  try {
    if (v.size() < n) v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// position moves only after a successful skip. It has to match the input exactly, because sample
// offsets are turned into skips by subtracting it.
bool skip_bytes(uint64_t n) {
  if (n == 0) return true;
  if (!dec_skip(n)) return false;
  run.position += n;
  return true;
}

// A frame is two 32-bit samples, hence 2 values per frame in the source offset and 8 bytes per
// frame in the length.
void copy_frames(int32_t* dst, uint32_t first, uint32_t count, void* context, bool) {
  std::memcpy(dst, static_cast<const int32_t*>(context) + 2 * size_t{first}, size_t{count} * 8);
}

// Applies the trim to decoded frames. With to_skip at 2112 and packets of 1024, two packets vanish
// whole, and the third loses 64 frames and plays 960.
bool mp4_output(const int32_t* frames, uint64_t count) {
  const uint64_t drop = std::min(run.to_skip, count);
  run.to_skip -= drop;
  frames += 2 * drop;
  count -= drop;
  // The limit is applied after the front trim, so dropped frames do not use it up. When it reaches
  // 0, read_sample switches to kDrain.
  if (run.remaining != kNoLimit) {
    count = std::min(count, run.remaining);
    run.remaining -= count;
  }
  // A packet trimmed away entirely is still a success, and it does not announce the track.
  if (count == 0) return true;
  if (!run.started) {
    decode_start_track(run.output_rate, run.bits, 0);
    run.started = true;
  }
  // Through the fill path: it writes straight into Buffer2 when no resampler or EQ sits between.
  return dec_emit(static_cast<uint32_t>(count), copy_frames, const_cast<int32_t*>(frames));
}

// What the decoder still holds goes through mp4_output like any packet, so once remaining is 0 it
// is discarded rather than played.
void drain_aac() {
  if (!run.aac || !dec_decoding()) return;
  const int32_t* frames = nullptr;
  const int64_t n = aac_drain(run.aac, &frames);
  if (n > 0) mp4_output(frames, static_cast<uint64_t>(n));
}

// The first decoded AAC frame tells the real output rate (an SBR stream may differ from its
// configuration): the trimming counts, and the kept index's, move to that rate.
void adopt_decoded_rate() {
  // If the configuration said 22050 Hz and the decoder delivers 44100, a skip of 1024 frames
  // becomes 2048. Nothing changes when the rates agree.
  const uint32_t rate = aac_output_rate(run.aac);
  if (rate == run.output_rate || run.output_rate == 0) return;
  auto rescale = [&](uint64_t v) { return v * rate / run.output_rate; };
  run.to_skip = rescale(run.to_skip);
  if (run.remaining != kNoLimit) run.remaining = rescale(run.remaining);
  {
    // This lock is released before dec_lock is taken below, so the two are not held together.
    std::unique_lock lock(mp4_index_lock());
    if (Mp4IndexSlot* slot = mp4_index_find(run.index_id)) {
      slot->skip = rescale(slot->skip);
      slot->length = rescale(slot->length);
      slot->output_rate = rate;
    }
  }
  run.output_rate = rate;
  std::lock_guard<std::mutex> lock(dec_lock());
  mp4_track_facts().rate = rate;
}

// True means carry on. A damaged ALAC frame is skipped, as the next one decodes independently,
// while an AAC error returns false and ends the run. The limit is applied to ALAC only.
bool decode_packet(uint64_t size, uint64_t limit) {
  if (run.codec == kMp4CodecAlac) {
    const int64_t n = alac_decode(run.alac, run.sample.data(), size, run.alac_frames.data());
    if (n < 0) {
      ENGINE_LOG(dec_verbosity(), 1, "ALAC: damaged frame skipped");
      return true;
    }
    return mp4_output(run.alac_frames.data(), std::min<uint64_t>(uint64_t(n), limit));
  }
  const int32_t* frames = nullptr;
  const int64_t n = aac_decode(run.aac, run.sample.data(), size, &frames);
  if (n < 0) return false;
  // Has to run before mp4_output, which spends to_skip and remaining and announces the track with
  // output_rate.
  if (n > 0 && !run.started) adopt_decoded_rate();
  return mp4_output(frames, static_cast<uint64_t>(n));
}

// Creates the decoder for the slot's track, works out the trim of the whole track, then derives
// from it what to drop and play when starting at sample first. False means the track can't be
// played.
bool open_codec(Mp4IndexSlot* slot, uint64_t first) {
  const Mp4Track& t = slot->track;
  run.codec = t.codec;
  if (t.codec == kMp4CodecAlac) {
    AlacConfig config;
    if (!alac_parse_cookie(t.config, t.config_len, &config)) {
      ENGINE_LOG(dec_verbosity(), 1, "ALAC: unusable decoder configuration");
      return false;
    }
    run.alac = alac_new(config);
    if (!run.alac) return false;
    try {
      run.alac_frames.resize(2 * size_t{config.frame_length});
    } catch (const std::bad_alloc&) {
      return false;
    }
    // The rate must be known here, because the trim below is computed in output frames.
    run.output_rate = config.sample_rate ? config.sample_rate : t.media_timescale;
    run.bits = config.bit_depth;
    if (!run.started)
      ENGINE_LOG(dec_verbosity(), 2, "ALAC: %u Hz, %u bits, %u channel(s)", run.output_rate,
                 run.bits, unsigned{config.channels});
  } else {
    AudioSpecificConfig asc;
    if (!parse_audio_specific_config(t.config, t.config_len, &asc)) {
      ENGINE_LOG(dec_verbosity(), 1, "AAC: unusable AudioSpecificConfig");
      return false;
    }
    // A channel configuration of 0 leaves the count open, so the track's own channel count is
    // used.
    const uint32_t channels = asc.channel_config ? asc.channel_config : t.channels;
    const char* reason = nullptr;
    run.aac = aac_new(t.config, t.config_len, asc.frequency, channels, &reason);
    if (!run.aac) {
      ENGINE_LOG(dec_verbosity(), 1, "AAC: %s", reason);
      return false;
    }
    run.output_rate = aac_output_rate(run.aac);
    run.bits = 0;
    if (!run.started)
      ENGINE_LOG(dec_verbosity(), 2, "AAC: object type %u, %u Hz (decoder output %u Hz), %u channel(s)",
                 asc.object_type, asc.frequency, run.output_rate, channels);
  }
  const uint64_t rate = run.output_rate, scale = t.media_timescale;
  uint64_t skip = 0, length = 0;
  {
    std::unique_lock lock(mp4_index_lock());
    slot->output_rate = run.output_rate;
    // Gapless data wins over the edit list and is taken as it stands, without scaling, as frame
    // counts.
    if (t.codec == kMp4CodecAac && t.has_gapless) {
      skip = t.encoder_delay;
      length = t.valid_length;
    } else {
      // Media units become output frames: an edit starting at 1024 in a 22050 timescale is 2048
      // frames at 44100 Hz.
      if (t.has_edit && t.edit_media_time > 0 && scale)
        skip = rate * uint64_t(t.edit_media_time) / scale;
      if (t.has_edit && t.edit_segment_duration && t.movie_timescale) {
        length = t.edit_segment_duration * rate / t.movie_timescale;
        // The edit is in movie ticks (often ms, rounded): when the media after the
        // edit's start lies within one tick of it, the media's own count is exact.
        const uint64_t start = t.edit_media_time > 0 ? uint64_t(t.edit_media_time) : 0;
        if (scale && t.media_duration > start) {
          const uint64_t media = t.media_duration - start;  // media units
          // Both sides are multiplied out to avoid rounding. With timescale 44100, movie ticks of
          // 1/1000 s, 441020 media units and an edit of 10000 ticks, a and b differ by 20000, less
          // than 44100, so the length is 441020 instead of 441000.
          const uint64_t a = media * t.movie_timescale, b = t.edit_segment_duration * scale;
          if ((a > b ? a - b : b - a) < scale) length = media * rate / scale;
        }
      }
    }
    // A length of 0 stands for unknown and leads to kNoLimit below.
    slot->skip = skip;
    slot->length = length;
  }
  // f is where sample first begins, in output frames. g is one extra AAC sample to throw away
  // after a seek: AAC overlaps neighbouring frames, so the first output of a fresh decoder is
  // incomplete.
  const uint64_t f = scale ? mp4_sample_time(t, first) * rate / scale : 0;
  const uint64_t g = t.codec == kMp4CodecAac && first > 0 && scale
                         ? mp4_sample_duration(t, first) * rate / scale
                         : 0;
  // With skip 2112 and 1024-frame samples, starting at sample 1 gives f and g of 1024 and drops
  // 1088 frames, up to the end of the delay. Starting at sample 10 lies past the delay and drops
  // only g.
  run.to_skip = f + g < skip ? skip - f : g;
  // Frames between the delay and the first one played count as already used: with length 100000,
  // skip 2112, f 10240 and g 1024, 9152 are gone and 90848 remain. A start past the end leaves 0.
  if (length)
    run.remaining = f + g > skip ? (f + g - skip < length ? length - (f + g - skip) : 0) : length;
  else
    run.remaining = kNoLimit;
  // A seek lands on its target, inside the sample it reopened at.
  if (run.format.land) {
    // The frames up to the target are dropped as well, and remaining shrinks by the same number so
    // that the track still ends at the same place.
    run.to_skip += run.format.land_at;
    if (run.remaining != kNoLimit) run.remaining -= std::min(run.remaining, run.format.land_at);
  }
  std::lock_guard<std::mutex> lock(dec_lock());
  Mp4TrackFacts& facts = mp4_track_facts();
  facts.valid = 1;
  facts.index_id = slot->id;
  std::snprintf(facts.codec, sizeof facts.codec, "%s", t.codec == kMp4CodecAlac ? "ALAC" : "AAC");
  facts.rate = run.output_rate;
  facts.bits = run.bits;
  // Uses the trimmed length when there is one, else the untrimmed media duration, else 0.
  facts.duration_ms = static_cast<uint32_t>(
      length && rate ? length * 1000 / rate : scale ? t.media_duration * 1000 / scale : 0);
  return true;
}

// Runs on the decode thread in the first step after a start. Frees the last run's decoders and
// tables, takes the pending format, and picks the mode: raw ADTS, boxes from the top, or a seek
// into a kept index.
void reset_run() {
  alac_free(run.alac);
  aac_free(run.aac);
  run.alac = nullptr;
  run.aac = nullptr;
  free_track_tables(run.own);
  run.own = Mp4Track{};
  run.format = pending_format;
  run.url = pending_url;
  // The pointer belongs to the caller of mp4_start; run.url is the copy to use.
  run.format.url = nullptr;
  run.position = 0;
  run.started = run.done = false;
  run.index_id = 0;
  run.codec = kMp4CodecNone;
  run.next = 0;
  run.index_known = false;
  run.fragment_count = run.fragment_next = 0;
  run.output_rate = run.bits = 0;
  run.to_skip = 0;
  run.remaining = kNoLimit;
  run.mdat_end = kUnknown;
  run.adts_fill = 0;
  run.input_ended = run.id3_checked = false;
  if (run.format.adts) {
    run.mode = kAdts;
    return;
  }
  if (run.format.mp4_index_id == 0) {
    run.mode = kBoxes;
    return;
  }
  Mp4IndexSlot* slot = nullptr;
  {
    std::shared_lock lock(mp4_index_lock());
    slot = mp4_index_find(run.format.mp4_index_id);
    if (slot && run.format.mp4_first_sample < slot->track.sample_count) {
      // A seek's stream begins at this sample, not at byte 0, so position has to start at the
      // sample's file offset for later skips to come out right.
      run.position = slot->track.sample_offsets[run.format.mp4_first_sample];
      run.mdat_end = slot->mdat_end ? slot->mdat_end : kUnknown;
      mp4_index_touch(slot);
    } else {
      slot = nullptr;
    }
  }
  if (!slot) {
    ENGINE_LOG(dec_verbosity(), 1, "MP4: the seek's sample table is no longer kept");
    // As started is false, finish() reports this run as failed.
    run.done = true;
    run.mode = kDrain;
    return;
  }
  run.index_id = run.format.mp4_index_id;
  run.next = run.format.mp4_first_sample;
  run.index_known = true;
  // Called only after the shared index lock is released, because open_codec takes the same lock
  // exclusively.
  if (open_codec(slot, run.next)) {
    run.mode = kSamples;
  } else {
    run.mode = kDrain;
    run.done = true;
  }
}

bool http_range(const std::string& url, uint64_t offset, uint64_t length, uint8_t* dst) {
  if (is_file_url(url)) return local_read_range(url.c_str(), offset, length, dst);
  platform::HttpRangeRequest request;
  request.url = url;
  request.offset = offset;
  request.length = length;
  request.verify_tls = net_tls_check();
  request.user_agent = "Halvex";
  // Lets a stop of decoding end a request that is still running.
  request.keep_going = [] { return dec_decoding(); };
  int status = 0;
  const bool ok = platform::http_get_range(request, dst, &status);
  if (!ok && status != 0 && status != 206)
    ENGINE_LOG(dec_verbosity(), 1, "MP4: the server answered %d to a range request for the index", status);
  return ok;
}

// Finds the moov box at or after offset (at most 32 boxes) and reads its payload.
bool fetch_moov(const std::string& url, uint64_t offset, std::vector<uint8_t>* out) {
  for (int boxes = 0; boxes < 32; ++boxes) {
    uint8_t h[16];
    // Sixteen bytes cover a 64-bit size as well; the 8-byte retry is for a short box at the very
    // end, where 16 can't be had.
    if (!http_range(url, offset, 16, h) && !http_range(url, offset, 8, h)) return false;
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3], header = 8;
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
      header = 16;
    }
    // Also catches size 0, a box running to the end of the file, after which no other box can
    // follow.
    if (size < header) return false;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      const uint64_t payload = size - header;
      if (payload > kMaxIndexBox || payload == 0 || !grow(*out, payload + 1)) return false;
      if (!http_range(url, offset + header, payload, out->data())) return false;
      out->resize(payload);
      return true;
    }
    offset += size;
  }
  return false;
}

int32_t start_samples_of_mdat(uint64_t mdat_end) {
  Mp4IndexSlot* slot;
  {
    std::shared_lock lock(mp4_index_lock());
    slot = mp4_index_find(run.index_id);
  }
  if (!slot) return stop("lost the sample table");
  run.mdat_end = mdat_end;
  // The codec is opened at the first mdat only; a later one carries on with the same decoder and
  // trim state.
  if (!run.alac && !run.aac && !open_codec(slot, 0)) return stop_silently();
  std::shared_lock lock(mp4_index_lock());
  // The input can't go back, so samples that lie before the current position are passed over.
  while (run.next < slot->track.sample_count && slot->track.sample_offsets[run.next] < run.position)
    ++run.next;
  run.mode = kSamples;
  return DEC_AGAIN;
}

// Called with position at the first payload byte. A fragmented file goes on to its moof samples, a
// file with a known index to its table, and otherwise the index is fetched from behind this mdat
// first.
int32_t on_mdat(bool size_known, uint64_t payload) {
  const uint64_t mdat_end = size_known ? run.position + payload : kUnknown;
  if (run.own.fragmented) {
    if (!run.alac && !run.aac) {
      // open_codec works on an index slot, so a copy without the sample tables is stored for it;
      // run.own stays here for parse_moof.
      Mp4Track copy = run.own;
      copy.sample_sizes.clear();
      copy.sample_offsets.clear();
      copy.stts.clear();
      run.index_id = mp4_index_put(&copy, 0);
      Mp4IndexSlot* slot;
      {
        std::shared_lock lock(mp4_index_lock());
        slot = mp4_index_find(run.index_id);
      }
      if (!slot || !open_codec(slot, 0)) return stop_silently();
    }
    run.mdat_end = mdat_end;
    run.mode = kFragments;
    return DEC_AGAIN;
  }
  if (!run.index_known) {
    if (!size_known || run.url.empty())
      return stop("the file's index is after its audio and can't be fetched");
    ENGINE_LOG(dec_verbosity(), 2, "MP4: index after the audio - fetching it from byte %llu",
               static_cast<unsigned long long>(mdat_end));
    std::vector<uint8_t> moov;
    // The ranged read is separate from the decode input, which stays at the start of the audio and
    // needs no reopening.
    if (!fetch_moov(run.url, mdat_end, &moov)) return failed_io("could not fetch the file's index");
    Mp4Track track;
    const char* reason = nullptr;
    if (!parse_moov(moov.data(), moov.size(), &track, &reason)) {
      ENGINE_LOG(dec_verbosity(), 1, "MP4: %s", reason ? reason : "unreadable index");
      return stop_silently();
    }
    if (track.fragmented) return stop("unsupported layout");
    run.index_known = true;
    run.index_id = mp4_index_put(&track, mdat_end);
  } else if (size_known) {
    std::unique_lock lock(mp4_index_lock());
    Mp4IndexSlot* slot = mp4_index_find(run.index_id);
    // An index that came before the audio was stored with 0 here; the first mdat of known size
    // fills it in, and later ones leave it alone.
    if (slot && slot->mdat_end == 0) slot->mdat_end = mdat_end;
  }
  return start_samples_of_mdat(mdat_end);
}

// Reads a whole moov or moof payload into buf; 0 on success or the step's result.
int32_t read_index_box(uint64_t payload, const char* too_large, std::vector<uint8_t>* buf) {
  if (payload > kMaxIndexBox) return stop(too_large);
  // At least one byte is asked for, so an empty payload still gives the parser a valid pointer.
  if (!grow(*buf, std::max<uint64_t>(payload, 1))) return stop("out of memory");
  if (payload && !dec_read_exact(buf->data(), payload)) return failed_io(nullptr);
  run.position += payload;
  return 0;
}

int32_t step_box() {
  uint8_t h[16];
  bool at_end = false;
  // No bytes at a box boundary is a normal end of file; a partial header is completed below, and
  // an end inside it is an error.
  const uint64_t got = dec_read_some(h, 8, &at_end);
  if (got == 0) {
    if (!at_end) return DEC_AGAIN;  // being stopped
    drain_aac();
    return run.started ? DEC_FINISHED : stop("no audio found in the file");
  }
  if (got < 8 && !dec_read_exact(h + got, 8 - got)) return failed_io("the file ends inside a box header");
  // Kept for parse_moof, since sample offsets in a fragment can be counted from the start of its
  // moof box.
  const uint64_t box_start = run.position;
  run.position += 8;
  uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
  bool known = true;
  uint64_t payload = 0;
  // Size 1 means a 64-bit size follows, and it includes the 16 header bytes: 24 leaves a payload
  // of 8.
  if (size == 1) {
    if (!dec_read_exact(h + 8, 8)) return failed_io("the file ends inside a box header");
    run.position += 8;
    size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    if (size >= 1 && size <= 7) return stop("damaged box");
    payload = size < 16 ? 0 : size - 16;
  } else if (size == 0) {
    // Size 0 runs to the end of the file: an mdat then plays until the input ends, and any other
    // type ends the run.
    known = false;
  } else if (size < 8) {
    return stop("damaged box");
  } else {
    payload = size - 8;
  }
  const char* type = reinterpret_cast<const char*>(h + 4);
  if (std::memcmp(type, "mdat", 4) == 0) return on_mdat(known, payload);
  if (std::memcmp(type, "moov", 4) == 0 && known) {
    // The index was already fetched by ranged reads, so its box is only stepped over when the
    // stream gets to it.
    if (run.index_known) return skip_bytes(payload) ? DEC_AGAIN : failed_io(nullptr);
    std::vector<uint8_t> buf;
    if (const int32_t r = read_index_box(payload, "index box too large", &buf)) return r;
    Mp4Track track;
    const char* reason = nullptr;
    if (!parse_moov(buf.data(), payload, &track, &reason)) {
      ENGINE_LOG(dec_verbosity(), 1, "MP4: %s", reason ? reason : "unreadable index");
      return stop_silently();
    }
    run.index_known = true;
    if (track.fragmented) {
      free_track_tables(run.own);
      run.own = std::move(track);
      ENGINE_LOG(dec_verbosity(), 2, "MP4: fragmented file");
    } else {
      run.index_id = mp4_index_put(&track, 0);
    }
    return DEC_AGAIN;
  }
  // A moof can be read only with the track data of an earlier fragmented moov; without it the box
  // is skipped like an unknown one.
  if (std::memcmp(type, "moof", 4) == 0 && known && run.index_known && run.own.fragmented) {
    std::vector<uint8_t> buf;
    if (const int32_t r = read_index_box(payload, "fragment header too large", &buf)) return r;
    try {
      if (run.fragments.empty()) run.fragments.resize(kFragmentSamples);
    } catch (const std::bad_alloc&) {
      return stop("out of memory");
    }
    run.fragment_count = parse_moof(buf.data(), payload, box_start, run.own, run.fragments.data(), kFragmentSamples);
    run.fragment_next = 0;
    if (run.fragment_count == kMoofTableFull) return stop("a fragment holds more samples than can be kept");
    if (run.fragment_count < 0) return stop("unreadable fragment");
    return DEC_AGAIN;
  }
  if (!known) {
    drain_aac();
    return run.started ? DEC_FINISHED : stop("no audio found in the file");
  }
  return skip_bytes(payload) ? DEC_AGAIN : failed_io(nullptr);
}

int32_t read_sample(uint64_t offset, uint64_t size, uint64_t limit) {
  // Offsets must rise through the file. Gaps, such as another track's data, are skipped to reach
  // the sample.
  if (offset < run.position) return stop("samples out of order in the file");
  if (offset > run.position && !skip_bytes(offset - run.position)) return failed_io(nullptr);
  // A sample larger than an index box is no audio frame: a damaged table, not a buffer to grow.
  if (size == 0 || size > kMaxIndexBox || !grow(run.sample, size)) return stop("bad sample size");
  // On a truncated file the AAC decoder is drained first, and whatever has played makes this a
  // normal finish.
  if (!dec_read_exact(run.sample.data(), size)) {
    if (!dec_decoding()) return DEC_AGAIN;
    drain_aac();
    if (run.started) return stop_silently();
    return stop("the file ends early");
  }
  run.position += size;
  if (!decode_packet(size, limit)) return dec_decoding() ? stop("decoder error") : DEC_AGAIN;
  if (run.remaining == 0) run.mode = kDrain;
  return DEC_AGAIN;
}

// Copies the sample's offset, size and limit under the index lock and releases it before reading,
// so the lock isn't held while waiting for input.
int32_t step_samples() {
  uint64_t offset, size, limit = kNoLimit;
  {
    std::shared_lock lock(mp4_index_lock());
    Mp4IndexSlot* slot = mp4_index_find(run.index_id);
    if (!slot || run.index_id == 0) {
      lock.unlock();
      return stop("lost the sample table");
    }
    const Mp4Track& t = slot->track;
    if (run.next >= t.sample_count) {
      lock.unlock();
      drain_aac();
      run.done = true;
      return DEC_FINISHED;
    }
    offset = t.sample_offsets[run.next];
    size = t.sample_sizes[run.next];
    // The duration caps a padded last ALAC packet: at equal rates, 4096 decoded frames with a
    // duration of 1000 play 1000.
    if (t.stts_count && t.media_timescale)
      limit = mp4_sample_duration(t, run.next) * run.output_rate / t.media_timescale;
  }
  // The sample belongs to a later mdat. next is not advanced, so the same sample is tried again
  // once step_box has found that mdat.
  if (run.mdat_end != kUnknown && offset >= run.mdat_end) {
    if (run.mdat_end > run.position && !skip_bytes(run.mdat_end - run.position)) return failed_io(nullptr);
    run.mode = kBoxes;
    return DEC_AGAIN;
  }
  ++run.next;
  return read_sample(offset, size, limit);
}

int32_t step_fragments() {
  if (run.fragment_next < run.fragment_count) {
    const FragmentSample& s = run.fragments[run.fragment_next++];
    uint64_t limit = kNoLimit;
    if (s.duration && run.own.media_timescale)
      limit = uint64_t{s.duration} * run.output_rate / run.own.media_timescale;
    return read_sample(s.offset, s.size, limit);
  }
  // Skips what is left of the mdat so that the next read starts at a box header. With an unknown
  // end, reading simply goes on from here.
  if (run.mdat_end != kUnknown && run.mdat_end > run.position && !skip_bytes(run.mdat_end - run.position))
    return failed_io(nullptr);
  run.mode = kBoxes;
  return DEC_AGAIN;
}

int32_t step_adts() {
  // An ADTS frame length has 13 bits, at most 8191 bytes, so filling to 8192 guarantees a whole
  // frame once the buffer starts at a header, unless the input ends.
  while (!run.input_ended && run.adts_fill < kAdtsBuffer && run.adts_fill < 8192) {
    bool at_end = false;
    const uint64_t got = dec_read_some(run.adts + run.adts_fill, kAdtsBuffer - run.adts_fill, &at_end);
    if (got == 0) {
      if (!at_end) return DEC_AGAIN;
      run.input_ended = true;
      break;
    }
    run.adts_fill += got;
  }
  if (!run.id3_checked && (run.adts_fill >= 10 || run.input_ended)) {
    run.id3_checked = true;
    if (run.adts_fill >= 10 && std::memcmp(run.adts, "ID3", 3) == 0) {
      // The size has 7 bits per byte and leaves out the 10-byte header: bytes 0, 0, 2, 1 are 257,
      // so 267 in all. Flag 0x10 adds a 10-byte footer.
      uint64_t tag = 10 + (uint64_t(run.adts[6] & 0x7F) << 21 | uint64_t(run.adts[7] & 0x7F) << 14 |
                           uint64_t(run.adts[8] & 0x7F) << 7 | (run.adts[9] & 0x7F));
      if (run.adts[5] & 0x10) tag += 10;
      if (tag <= run.adts_fill) {
        std::memmove(run.adts, run.adts + tag, run.adts_fill - tag);
        run.adts_fill -= tag;
      } else {
        // The tag is longer than the buffer: everything held is part of it, and the rest is
        // skipped in the input.
        const uint64_t rest = tag - run.adts_fill;
        run.adts_fill = 0;
        if (!dec_skip(rest)) return failed_io(nullptr);
      }
      return DEC_AGAIN;
    }
  }
  size_t at = 0;
  while (at + 7 <= run.adts_fill && !adts_sync(run.adts + at)) ++at;
  // Without a sync the last 6 bytes are kept, as a 7-byte header may straddle the next read: of
  // 8192 bytes, 8186 are dropped.
  if (at + 7 > run.adts_fill) at = run.adts_fill > 6 ? run.adts_fill - 6 : 0;
  if (at) {
    std::memmove(run.adts, run.adts + at, run.adts_fill - at);
    run.adts_fill -= at;
  }
  if (run.adts_fill >= 7) {
    const AdtsHeader h = adts_header(run.adts);
    if (h.frame_length <= run.adts_fill) {
      // ADTS has no separate configuration, so the decoder is set up from the first frame header,
      // as a two-byte AudioSpecificConfig. A channel configuration of 0 is opened as stereo.
      if (!run.aac) {
        uint8_t asc[2];
        adts_config(h, asc);
        const uint32_t rate = aac_frequency(h.freq_index);
        const char* reason = nullptr;
        run.aac = aac_new(asc, 2, rate, h.channel_config ? h.channel_config : 2, &reason);
        if (!run.aac) {
          ENGINE_LOG(dec_verbosity(), 1, "AAC: %s", reason);
          return stop_silently();
        }
        run.codec = kMp4CodecAac;
        run.output_rate = aac_output_rate(run.aac);
        run.bits = 0;
        ENGINE_LOG(dec_verbosity(), 2, "AAC (ADTS): profile %u, %u Hz (decoder output %u Hz), %u channel(s)",
                   h.profile, rate, run.output_rate, h.channel_config);
        std::lock_guard<std::mutex> lock(dec_lock());
        std::snprintf(mp4_track_facts().codec, sizeof mp4_track_facts().codec, "AAC");
      }
      // The decoder gets the raw AAC data without the ADTS header. The frame then leaves the
      // buffer before decoding, so the next step begins at the following frame.
      const uint64_t payload = h.frame_length - h.header_length;
      if (!grow(run.sample, payload)) return stop("out of memory");
      std::memcpy(run.sample.data(), run.adts + h.header_length, payload);
      std::memmove(run.adts, run.adts + h.frame_length, run.adts_fill - h.frame_length);
      run.adts_fill -= h.frame_length;
      if (!decode_packet(payload, kNoLimit)) return dec_decoding() ? stop("decoder error") : DEC_AGAIN;
      return DEC_AGAIN;
    }
    // An incomplete frame waits for more input; once the input has ended it is dropped and the run
    // finishes below.
    if (!run.input_ended) return DEC_AGAIN;
  } else if (!run.input_ended) {
    return DEC_AGAIN;
  }
  drain_aac();
  if (run.started) {
    run.done = true;
    return DEC_FINISHED;
  }
  return stop("no AAC frames found");
}

// Only records the request and leaves run alone, since the decode thread may still be using it.
void mp4_start(const TrackFormat* format, const DecoderOps*) {
  pending_format = *format;
  pending_url = format->url ? std::string(format->url).substr(0, 2047) : std::string();
  // A seek keeps the facts of the first open, because it continues the same track.
  if (format->mp4_index_id == 0) mp4_track_facts() = Mp4TrackFacts{};  // the caller holds the decoder lock
  reset_requested.exchange(true);
}

int32_t mp4_step() {
  // Several starts before one step collapse into a single reset with the latest format.
  if (reset_requested.exchange(false)) reset_run();
  if (run.done) return finish();
  switch (run.mode) {
    case kBoxes: return step_box();
    case kSamples: return step_samples();
    case kFragments: return step_fragments();
    case kAdts: return step_adts();
    default:
      drain_aac();
      run.done = true;
      return finish();
  }
}

// Stopping releases nothing: the decoders stay allocated until the next reset_run frees them.
const DecoderOps kMp4Ops = {.letter = 'a', .name = "MP4", .start = mp4_start, .stop = dec_stop_nothing, .step = mp4_step};

}  // namespace

const DecoderOps* decoder_mp4() {
  ENGINE_LOG(dec_verbosity(), 2, "MP4 / M4A (ALAC: own decoder; AAC: FAAD2) and ADTS AAC");
  return &kMp4Ops;
}
