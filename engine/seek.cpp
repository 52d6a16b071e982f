// Seek reopen planning (see seek.h).
#include "engine/seek.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"

namespace {

using u128 = unsigned __int128;

void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int refuse(int verbosity, char letter, const char* why) {
  ENGINE_LOG_AS("engine_local_seek", verbosity, 1, "seek: not supported for this track (format '%c'%s)",
                letter ? letter : '?', why);
  return -1;
}

// A FLAC reopen starts at the seek point before the target when it is this close, so that
// it lands on the target sample; farther, at a byte interpolated this far before it.
constexpr uint64_t kFlacLeadSeconds = 12;
constexpr uint64_t kFlacGuessMarginSeconds = 2;
// A DSD-to-PCM converter needs this many bytes of history before its output is the
// full decode's.
constexpr uint64_t kDsdHistoryBytes = 16;

int plan_flac(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan) {
  const FlacTrackFacts& f = slot.flacFacts;
  const uint64_t s = uint64_t{target} * f.rate / 1000;
  if (f.total_samples != 0 && s >= f.total_samples) return -3;
  uint64_t low_sample = 0, low_offset = 0;
  bool have_upper = false;
  uint64_t high_sample = 0, high_offset = 0;
  for (uint32_t i = 0; i < f.point_count && i < kFlacMaxSeekPoints; ++i) {
    const FlacSeekPoint& p = f.points[i];
    if (p.sample <= s) {
      low_sample = p.sample;
      low_offset = p.offset;
    } else {
      have_upper = true;
      high_sample = p.sample;
      high_offset = p.offset;
      break;
    }
  }
  if (!have_upper && f.total_samples != 0) {
    const uint64_t audio = slot.totalLength > f.metadata_bytes ? slot.totalLength - f.metadata_bytes : 0;
    if (audio != 0) {
      have_upper = true;
      high_sample = f.total_samples;
      high_offset = audio;
    }
  }
  const bool can_guess = have_upper && high_sample > low_sample && high_offset >= low_offset;
  if (!can_guess && f.point_count == 0) {
    ENGINE_LOG_AS("engine_local_seek", verbosity, 1,
                  "seek: FLAC file has no seek table and its size is unknown");
    return -1;
  }
  // The decoder drops what precedes the target, so the stream must begin at a frame at or
  // before it: a seek point does; an interpolated byte does when the guess is not too
  // far off.
  uint64_t offset = low_offset;
  const uint64_t margin = kFlacGuessMarginSeconds * f.rate;
  if (can_guess && s - low_sample > kFlacLeadSeconds * f.rate) {
    const uint64_t guess = s - margin;
    offset = low_offset + static_cast<uint64_t>(u128{high_offset - low_offset} * (guess - low_sample) /
                                                (high_sample - low_sample));
  }
  plan->target = target;
  plan->start = f.metadata_bytes + offset;
  plan->end = 0;
  plan->header_len = build_flac_header(f, plan->header);
  plan->forced = {};
  plan->forced.letter = 'f';
  plan->forced.format.land = 1;
  plan->forced.format.land_at = s;
  return 0;
}

int plan_pcm(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan) {
  const PcmTrackFacts& f = slot.pcmFacts;
  const uint32_t r = f.rate, b = f.bytes_per_sample, c = f.channels;
  if (r == 0 || b < 1 || b > 4 || c < 1 || c > 8) {
    ENGINE_LOG_AS("engine_local_seek", verbosity, 1,
                  "seek: PCM format %u Hz / %u bytes / %u channels can't be reopened", r, b, c);
    return -1;
  }
  const uint64_t frame = uint64_t{target} * r / 1000;
  const uint64_t offset = frame * c * b;
  if (f.data_size != 0 && offset >= f.data_size) return -3;
  plan->start = f.data_offset + offset;
  plan->end = f.data_size != 0 ? f.data_offset + f.data_size - 1 : 0;
  plan->target = static_cast<uint32_t>(frame * 1000 / r);
  plan->header_len = 0;
  plan->forced = {};
  plan->forced.letter = 'p';
  plan->forced.format.bytes_per_sample = static_cast<int32_t>(b);
  plan->forced.format.rate = static_cast<int32_t>(r);
  plan->forced.format.channels = static_cast<int32_t>(c);
  plan->forced.format.big_endian = f.big_endian;
  plan->forced.format.is_float = f.is_float;  // float samples stay floats when reopened
  return 0;
}

int plan_dsd(const TrackSlot& slot, uint32_t target, SeekPlan* plan) {
  const DsdTrackFacts& f = slot.dsdFacts;
  const uint64_t c = f.channels;
  const uint64_t wanted = uint64_t{target} * (f.dsd_rate / 8) / 1000;
  const uint64_t per_channel = f.dsdiff ? f.channel_bytes / c : f.channel_bytes;
  if (wanted >= per_channel) return -3;
  // Start at a whole block (DSDIFF: 4 bytes) at least the converter's history before
  // the target; the decoder drops the lead-in.
  const uint64_t unit = f.dsdiff ? 4 : f.block_size;
  uint64_t e = wanted - wanted % unit;
  while (e > 0 && wanted - e < kDsdHistoryBytes) e -= std::min(e, unit);
  const uint64_t remaining = f.dsdiff ? f.channel_bytes - e * c : per_channel - e;
  const uint64_t sound = f.dsdiff ? f.channel_bytes : f.data_size;
  plan->start = f.data_offset + e * c;
  plan->end = sound != 0 ? f.data_offset + sound - 1 : 0;
  plan->target = target;
  plan->header_len = build_dsd_header(f, remaining, plan->header);
  plan->forced = {};
  plan->forced.letter = 'd';
  plan->forced.format.land = 1;
  plan->forced.format.land_at = wanted - e;
  return 0;
}

int plan_mp4(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan) {
  const Mp4TrackFacts& f = slot.mp4Facts;
  if (f.duration_ms != 0 && target >= f.duration_ms) return -3;
  uint64_t start = 0, end = 0, start_ms = 0, lead = 0;
  uint32_t first = 0;
  if (!mp4_seek_lookup(f.index_id, target, &start, &end, &first, &start_ms, &lead)) {
    ENGINE_LOG_AS("engine_local_seek", verbosity, 1, "seek: the MP4 sample table is no longer kept");
    return -1;
  }
  plan->start = start;
  plan->end = end;
  plan->target = target;
  plan->header_len = 0;
  plan->forced = {};
  plan->forced.letter = 'a';
  plan->forced.sub_letter = 'm';
  plan->forced.format.mp4_index_id = f.index_id;
  plan->forced.format.mp4_first_sample = first;
  plan->forced.format.land = 1;
  plan->forced.format.land_at = lead;
  return 0;
}

// An MP3 reopen starts this many frames before the one holding the target: their bit
// reservoir and overlap prime the decoder, whose output from there equals a full decode.
constexpr uint64_t kMp3PrimingFrames = 10;
// Farther than this past the frames the first open indexed, the start is guessed by length.
constexpr uint64_t kMp3LeadSeconds = 120;
// libmpg123's own decoder delay, which its gapless trim adds to the encoder's.
constexpr uint64_t kMp3DecoderDelay = 529;

// MP3 from the frame index of the first open: lands on the target sample and trims the
// padding. False when the index does not reach near enough to the target.
bool plan_mp3(const TrackSlot& slot, uint32_t target, SeekPlan* plan) {
  const Mp3TrackFacts& f = slot.mp3Facts;
  if (!slot.mp3FactsSaved || f.rate == 0 || f.spf == 0 || f.index_count == 0 || f.index_step == 0) return false;
  const uint64_t t = uint64_t{target} * f.rate / 1000;
  const uint64_t front = f.gapless ? f.delay + kMp3DecoderDelay : 0;
  const uint64_t raw = t + front;  // the target in the untrimmed decode
  const uint64_t frame = raw / f.spf;
  const uint64_t wanted = frame > kMp3PrimingFrames ? frame - kMp3PrimingFrames : 0;
  const uint64_t i = std::min<uint64_t>(wanted / f.index_step, f.index_count - 1);
  const uint64_t first = i * f.index_step;
  if (frame - first > kMp3LeadSeconds * f.rate / f.spf) return false;
  plan->start = f.offsets[i];
  plan->end = 0;
  plan->target = target;
  plan->header_len = 0;
  plan->forced = {};
  plan->forced.letter = 'm';
  plan->forced.format.land = 1;
  plan->forced.format.land_at = raw - first * f.spf;
  plan->forced.format.trim_end = f.gapless && f.padding > kMp3DecoderDelay ? f.padding - kMp3DecoderDelay : 0;
  return true;
}

int plan_by_length(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan) {
  if (slot.totalLength == 0 || slot.durationHint == 0)
    return refuse(verbosity, slot.decoderLetter, slot.decoderLetter == 'm' ? ", size or duration unknown" : "");
  if (target >= slot.durationHint) return -3;
  plan->start = static_cast<uint64_t>(u128{target} * slot.totalLength / slot.durationHint);
  plan->end = 0;
  plan->target = target;
  plan->header_len = 0;
  plan->forced = {};
  plan->forced.letter = slot.decoderLetter;
  if (slot.decoderLetter == 'a') {
    plan->forced.sub_letter = 'a';
    plan->forced.format.adts = 1;
  }
  const Mp3TrackFacts& f = slot.mp3Facts;
  if (slot.decoderLetter == 'm' && slot.mp3FactsSaved && f.rate != 0 && f.spf != 0) {
    // Start the priming frames early and drop them, and trim the padding as the first
    // open did; where the guess lands stays a guess.
    const uint64_t lead = kMp3PrimingFrames * f.spf;
    const uint64_t back = static_cast<uint64_t>(u128{lead} * 1000 * slot.totalLength / (uint64_t{f.rate} * slot.durationHint));
    plan->start = plan->start > back ? plan->start - back : 0;
    plan->forced.format.land = 1;
    plan->forced.format.land_at = lead;
    plan->forced.format.trim_end = f.gapless && f.padding > kMp3DecoderDelay ? f.padding - kMp3DecoderDelay : 0;
  }
  return 0;
}

}  // namespace

uint32_t build_flac_header(const FlacTrackFacts& f, uint8_t* out) {
  std::memcpy(out, "fLaC", 4);
  out[4] = 0x80;  // the last block: STREAMINFO
  put_be(out + 5, 34, 3);
  uint8_t* si = out + 8;
  put_be(si, f.min_blocksize, 2);
  put_be(si + 2, f.max_blocksize, 2);
  put_be(si + 4, f.min_framesize, 3);
  put_be(si + 7, f.max_framesize, 3);
  // rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36)
  const uint64_t packed = (uint64_t{f.rate} & 0xFFFFF) << 44 | (uint64_t{f.channels - 1} & 7) << 41 |
                          (uint64_t{f.bits - 1} & 31) << 36 | (f.total_samples & 0xFFFFFFFFFull);
  put_be(si + 10, packed, 8);
  std::memset(si + 18, 0, 16);  // MD5 unknown
  return 42;
}

uint32_t build_dsd_header(const DsdTrackFacts& f, uint64_t remaining, uint8_t* out) {
  const uint64_t c = f.channels;
  if (!f.dsdiff) {
    std::memset(out, 0, 92);
    std::memcpy(out, "DSD ", 4);
    put_le(out + 4, 28, 8);
    put_le(out + 12, remaining * c + 92, 8);
    std::memcpy(out + 28, "fmt ", 4);
    put_le(out + 32, 52, 8);
    put_le(out + 40, 1, 4);
    put_le(out + 48, c == 1 ? 1 : 2, 4);
    put_le(out + 52, c, 4);
    put_le(out + 56, f.dsd_rate, 4);
    put_le(out + 60, f.lsb_first ? 1 : 8, 4);
    put_le(out + 64, remaining * 8, 8);
    put_le(out + 72, f.block_size, 4);
    std::memcpy(out + 80, "data", 4);
    put_le(out + 84, remaining * c + 12, 8);
    return 92;
  }
  std::memcpy(out, "FRM8", 4);
  put_be(out + 4, remaining + 4 * c + 62, 8);
  std::memcpy(out + 12, "DSD PROPSND FS  ", 16);
  put_be(out + 20, 4 * c + 34, 8);
  std::memcpy(out + 28, "SND FS  ", 8);
  put_be(out + 36, 4, 8);
  put_be(out + 44, f.dsd_rate, 4);
  std::memcpy(out + 48, "CHNL", 4);
  put_be(out + 52, 4 * c + 2, 8);
  put_be(out + 60, c, 2);
  uint8_t* id = out + 62;
  for (uint64_t i = 0; i < c; ++i, id += 4) {
    if (c == 2) {
      std::memcpy(id, i == 0 ? "SLFT" : "SRGT", 4);
    } else {
      const unsigned n = static_cast<unsigned>(i + 1);
      id[0] = 'C';
      id[1] = static_cast<uint8_t>('0' + n / 100 % 10);
      id[2] = static_cast<uint8_t>('0' + n / 10 % 10);
      id[3] = static_cast<uint8_t>('0' + n % 10);
    }
  }
  std::memcpy(id, "DSD ", 4);
  put_be(id + 4, remaining, 8);
  return static_cast<uint32_t>(74 + 4 * c);
}

int seek_plan(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan) {
  const char letter = slot.decoderLetter;
  if (letter == 'f' && slot.flacFactsSaved && slot.flacFacts.rate != 0 && slot.flacFacts.channels != 0) {
    if (slot.flacFacts.ogg) return refuse(verbosity, 'o', ", Ogg FLAC");
    return plan_flac(slot, target, verbosity, plan);
  }
  if (letter == 'p' && slot.pcmFactsSaved) return plan_pcm(slot, target, verbosity, plan);
  const DsdTrackFacts& d = slot.dsdFacts;
  if (letter == 'd' && slot.dsdFactsSaved && d.dsd_rate != 0 && d.channels >= 1 && d.channels <= 8 &&
      (d.dsdiff || d.block_size != 0))
    return plan_dsd(slot, target, plan);
  if (letter == 'a' && slot.mp4FactsSaved) return plan_mp4(slot, target, verbosity, plan);
  if (letter == 'm' && slot.mp3FactsSaved) {
    const Mp3TrackFacts& f = slot.mp3Facts;
    if (f.total_samples != 0 && f.rate != 0 && uint64_t{target} * f.rate / 1000 >= f.total_samples) return -3;
    if (plan_mp3(slot, target, plan)) return 0;
  }
  if (letter == 'm' || letter == 'a') return plan_by_length(slot, target, verbosity, plan);
  return refuse(verbosity, letter, "");
}
