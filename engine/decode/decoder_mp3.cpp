// MP3 decoder ('m'): libmpg123 in feed mode with float output, fed forward only from the
// decode input. An ID3v2 tag at the very start is skipped here without buffering it; the
// encoder delay and padding that a LAME/Xing header gives are trimmed by libmpg123's
// gapless mode, so an album cut into tracks plays back exactly the source's frames. Mono
// plays on both channels. The first open records that trim and libmpg123's frame index;
// a seek reopens at a frame a few before the target (their bit reservoir primes the
// decoder), decodes without gapless mode, drops what precedes the target and trims the
// end as the first open would. Decode thread only.
#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"

static constexpr uint32_t kInputBytes = 16384;
static constexpr uint32_t kOutFloats = 16384;  // one decode call's output, interleaved

// Decode thread only; the handle lives across streams and is reopened at each start.
static mpg123_handle* handle = nullptr;
static bool id3_done, started, at_end, failed;
static int channels;
static bool reopened;           // a seek's stream: no Info frame, trim from the format
static uint64_t stream_start;   // bytes skipped before the first fed byte (an ID3v2 tag)
static uint64_t trim_end;       // frames held back and dropped at the end
static uint64_t held;           // frames of out_frames' tail held back
static uint64_t frames_out, published_at;
static constexpr uint32_t kMaxTrim = 4096;
static int32_t hold_buf[2 * kMaxTrim];
static uint8_t input[kInputBytes];
static float out_floats[kOutFloats];
static int32_t out_frames[kOutFloats * 2];  // mono doubles

// Skips an ID3v2 tag at the start of the stream and feeds whatever else was read.
// False when the input ended or decoding stopped inside the header.
static bool skip_id3v2() {
  uint8_t head[10];
  uint64_t got = 0;
  while (got < sizeof head) {
    bool end = false;
    const uint64_t n = dec_read_some(head + got, sizeof head - got, &end);
    if (n == 0) {
      if (!end) return false;
      at_end = true;
      break;
    }
    got += n;
  }
  if (got == sizeof head && std::memcmp(head, "ID3", 3) == 0 &&
      ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0) {
    uint64_t size = uint64_t{head[6]} << 21 | uint64_t{head[7]} << 14 | uint64_t{head[8]} << 7 | head[9];
    if (head[5] & 0x10) size += 10;  // footer
    ENGINE_LOG(dec_verbosity(), 2, "MP3: skipping a %llu-byte ID3v2 tag",
               static_cast<unsigned long long>(size + 10));
    stream_start = size + 10;
    if (!dec_skip(size)) {
      at_end = true;  // a tag running past the end: nothing left to decode
      return dec_decoding();
    }
    return true;
  }
  if (got > 0) mpg123_feed(handle, head, got);
  return true;
}

static void convert(const float* src, size_t samples) {
  if (channels == 1) {
    for (size_t i = 0; i < samples; ++i) out_frames[2 * i] = out_frames[2 * i + 1] = dec_float_sample(src[i]);
  } else {
    for (size_t i = 0; i < samples; ++i) out_frames[i] = dec_float_sample(src[i]);
  }
}

// Takes the output format and announces the track; false when it cannot be played.
static bool announce() {
  long rate = 0;
  int enc = 0;
  mpg123_getformat(handle, &rate, &channels, &enc);
  if (enc != MPG123_ENC_FLOAT_32 || channels < 1 || channels > 2 || rate <= 0) {
    ENGINE_LOG(dec_verbosity(), 1, "MP3: unexpected output format (%d channels)", channels);
    failed = true;
    return false;
  }
  mpg123_frameinfo2 info{};
  mpg123_info2(handle, &info);
  ENGINE_LOG(dec_verbosity(), 2, "MP3: %ld Hz, %d channel(s), %d kbit/s", rate, channels,
             info.bitrate);
  decode_start_track(static_cast<uint32_t>(rate), 0, 0);
  started = true;
  return true;
}

// The first open's facts for seeking: the gapless trim and the frame index so far.
static void publish_facts(bool at_the_end) {
  if (reopened) return;
  long rate = 0;
  int ch = 0, enc = 0;
  mpg123_getformat(handle, &rate, &ch, &enc);
  long delay = -1, padding = -1;
  double unused = 0;
  mpg123_getstate(handle, MPG123_ENC_DELAY, &delay, &unused);
  mpg123_getstate(handle, MPG123_ENC_PADDING, &padding, &unused);
  off_t* offsets = nullptr;
  off_t step = 0;
  size_t fill = 0;
  if (mpg123_index(handle, &offsets, &step, &fill) != MPG123_OK) fill = 0;
  const off_t length = mpg123_length(handle);
  std::lock_guard<std::mutex> lock(dec_lock());
  Mp3TrackFacts& f = mp3_track_facts();
  f.seen = 1;
  f.rate = static_cast<uint32_t>(rate);
  f.spf = static_cast<uint32_t>(std::max(mpg123_spf(handle), 0));
  f.gapless = delay >= 0 && padding >= 0;
  f.delay = f.gapless ? static_cast<uint32_t>(delay) : 0;
  f.padding = f.gapless ? static_cast<uint32_t>(padding) : 0;
  f.total_samples = at_the_end ? frames_out : length > 0 ? static_cast<uint64_t>(length) : 0;
  const size_t stride = fill <= kMp3MaxIndex ? 1 : (fill + kMp3MaxIndex - 1) / kMp3MaxIndex;
  f.index_step = static_cast<uint64_t>(std::max<off_t>(step, 1)) * stride;
  f.index_count = 0;
  for (size_t i = 0; i < fill && f.index_count < kMp3MaxIndex; i += stride)
    f.offsets[f.index_count++] = stream_start + static_cast<uint64_t>(offsets[i]);
}

// Writes frames, holding back the last trim_end of them until more come; at the end what
// is held is the encoder's padding.
static bool write_held(uint32_t frames) {
  if (trim_end == 0) return dec_write(out_frames, frames);
  const uint64_t total = held + frames;
  const uint64_t keep = std::min<uint64_t>(trim_end, total);
  const uint64_t release = total - keep;
  // Released frames come from the held ones first, then from the new ones.
  const uint64_t from_held = std::min(release, held);
  if (from_held && !dec_write(hold_buf, static_cast<uint32_t>(from_held))) return false;
  const uint64_t from_new = release - from_held;
  if (from_new && !dec_write(out_frames, static_cast<uint32_t>(from_new))) return false;
  // The new hold: what is left of the old one, then the new frames' tail.
  const uint64_t old_left = held - from_held;
  std::memmove(hold_buf, hold_buf + 2 * from_held, size_t{old_left} * 8);
  std::memcpy(hold_buf + 2 * old_left, out_frames + 2 * from_new, size_t(frames - from_new) * 8);
  held = keep;
  return true;
}

static int32_t mp3_decode() {
  if (failed) return DEC_FAILED;
  if (!id3_done) {
    if (!skip_id3v2()) return dec_decoding() ? DEC_FAILED : DEC_AGAIN;
    id3_done = true;
  }
  size_t done = 0;
  const int status = mpg123_read(handle, out_floats, sizeof out_floats, &done);
  // A reopened handle may not report the format again when it did not change: the track
  // is announced at the first output either way.
  if ((status == MPG123_NEW_FORMAT || done > 0) && !started && !announce()) return DEC_FAILED;
  if (status == MPG123_NEW_FORMAT) return DEC_AGAIN;
  if (done > 0) {
    const size_t samples = done / sizeof(float);
    convert(out_floats, samples);
    const uint32_t frames = static_cast<uint32_t>(channels == 1 ? samples : samples / 2);
    if (!write_held(frames)) return DEC_AGAIN;
    // The facts are there from the first frame on, for a seek while this stream plays.
    if (frames_out == 0 || frames_out + frames - published_at >= 16384) {
      publish_facts(false);
      published_at = frames_out + frames;
    }
    frames_out += frames;
  }
  switch (status) {
    case MPG123_OK:
    case MPG123_DONE:
      if (status == MPG123_DONE) {
        if (started) publish_facts(true);
        return started ? DEC_FINISHED : DEC_FAILED;
      }
      return DEC_AGAIN;
    case MPG123_NEED_MORE: {
      if (at_end) {
        if (started) publish_facts(true);
        if (started) return DEC_FINISHED;
        ENGINE_LOG(dec_verbosity(), 1, "MP3: no audio frame in the stream");
        return DEC_FAILED;
      }
      bool end = false;
      const uint64_t n = dec_read_some(input, sizeof input, &end);
      if (n > 0) {
        mpg123_feed(handle, input, n);
      } else if (end) {
        at_end = true;
      }
      return DEC_AGAIN;
    }
    default:
      ENGINE_LOG(dec_verbosity(), 1, "MP3: decoding stopped: %s", mpg123_strerror(handle));
      return started ? DEC_FINISHED : DEC_FAILED;
  }
}

static void mp3_start(const TrackFormat* format, const DecoderOps*) {
  reopened = format->land != 0;
  if (!handle) {
    handle = mpg123_new(nullptr, nullptr);
    if (handle) {
      mpg123_param(handle, MPG123_RESYNC_LIMIT, -1, 0);  // junk between frames is skipped
      mpg123_format_none(handle);
      const long* rates = nullptr;
      size_t count = 0;
      mpg123_rates(&rates, &count);
      for (size_t i = 0; i < count; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
  } else {
    mpg123_close(handle);
  }
  // A reopened stream starts at an audio frame: its trim comes from the first open.
  if (handle) mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET | (reopened ? 0 : MPG123_GAPLESS), 0);
  failed = handle == nullptr || mpg123_open_feed(handle) != MPG123_OK;
  if (failed) ENGINE_LOG(dec_verbosity(), 1, "MP3: could not start the decoder");
  id3_done = started = at_end = false;
  channels = 2;
  stream_start = 0;
  frames_out = published_at = held = 0;
  trim_end = reopened ? std::min<uint64_t>(format->trim_end, kMaxTrim) : 0;
  if (reopened) dec_drop_leading(format->land_at);
  mp3_track_facts() = Mp3TrackFacts{};  // the caller holds the decoder lock
}

static void mp3_stop() {
  if (!handle) return;
  mpg123_close(handle);
  mpg123_delete(handle);
  handle = nullptr;
}

static const DecoderOps kMp3Ops = {
    .letter = 'm', .name = "MP3", .start = mp3_start, .stop = mp3_stop, .step = mp3_decode};

const DecoderOps* decoder_mp3() {
  ENGINE_LOG(dec_verbosity(), 2, "MP3 decoder: libmpg123");
  return &kMp3Ops;
}
