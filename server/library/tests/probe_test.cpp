// Stream properties of every container, computed from each fixture's own parameters.
#include "server/library/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "server/library/tests/track_files.h"

namespace library {
namespace {

using fixtures::Bytes;
using librarytest::probe_bytes;

// What a probe must leave behind. Rows that fail still state all fields, because a failing probe
// may have filled some: an AIFF with a bad rate keeps its 16 bits and 2 channels. A codec left out
// of the braces is empty.
struct Expect {
  bool ok;
  uint32_t rate;
  uint16_t bits;
  uint16_t channels;
  double duration;
  uint32_t bitrate;  // bytes per second
  std::string codec;
};

// The expectation is a function of the file size because the FLAC and MP4 rows derive their byte
// rate from the size of the complete file.
struct Row {
  const char* name;
  AudioFormat format;
  Bytes bytes;
  // The expectation, given the file size.
  std::function<Expect(uint64_t size)> expect;
};

// A fixed expectation.
std::function<Expect(uint64_t)> is(Expect e) {
  // Holds a copy of the expectation and ignores the size, for formats whose byte rate does not
  // depend on it.
  return [e](uint64_t) { return e; };
}

// Moves the "fmt " chunk of a WAV behind its "data" chunk.
Bytes fmt_after_data(const Bytes& wav) {
  const size_t fmt = fixtures::find_chunk(wav, "fmt ");
  const size_t data = fixtures::find_chunk(wav, "data");
  // The first 12 bytes are "RIFF", the size and "WAVE". They stay valid, since the chunks below
  // only change places and the length remains the same.
  Bytes out(wav.begin(), wav.begin() + 12);
  out.insert(out.end(), wav.begin() + data, wav.end());
  // The bytes between the two chunk starts go last. This relies on "fmt " standing before "data"
  // in the input; the other way round the range would be reversed.
  out.insert(out.end(), wav.begin() + fmt, wav.begin() + data);
  return out;
}

// An AIFF of the layout whose COMM rate is replaced by these ten bytes.
Bytes aiff_with_rate(const std::array<uint8_t, 10>& rate) {
  Bytes b = fixtures::make_aiff({.rate = 44100, .frames = 100});
  const size_t comm = fixtures::find_chunk(b, "COMM");
  // The rate follows 8 bytes of chunk header, 2 of channel count, 4 of frame count and 2 of sample
  // size, which makes 16.
  std::copy(rate.begin(), rate.end(), b.begin() + comm + 16);
  return b;
}

Bytes flac_16_44() { return fixtures::make_flac({.frames = 10000}); }

Bytes set_flac_total_samples_zero(Bytes b) {
  // STREAMINFO starts at byte 8, and its 36-bit sample count begins in the low half of byte 21.
  // The high half belongs to the sample width and has to be kept.
  b[21] &= 0xF0;
  b[22] = b[23] = b[24] = b[25] = 0;
  return b;
}

// A file of n top-level "free" boxes before an MP4.
Bytes boxes_before(int n, const Bytes& mp4) {
  Bytes out;
  // Each box takes 16 bytes, 8 of header and 8 of payload, so what these rows test is the number
  // of boxes and not their size.
  for (int i = 0; i < n; ++i) out = fixtures::concat(out, fixtures::mp4_box("free", Bytes(8, 0)));
  return fixtures::concat(out, mp4);
}

// 64 times 44100 Hz, one bit per sample. Two channels make 2822400 * 2 / 8 = 705600 bytes per
// second.
constexpr uint32_t kDsd64 = 2822400;

// Covers each container with good, damaged and extreme files. Where a byte rate can be computed
// from the format it is written as a plain number; otherwise the row computes it from the bytes of
// audio or of the file, cut to an integer as the library must do.
std::vector<Row> rows() {
  using fixtures::Mp3Header;
  const Bytes id3 = fixtures::make_id3v2(3, {{"TIT2", fixtures::id3_text(0, "t")}}, {.padding = 300});
  const Bytes v1 = fixtures::make_id3v1({.title = "v1"});
  // Without a VBR header, the duration comes from the audio bytes: 40 * 417 * 8 / 128000 = 1.0425
  // s. With one, it comes from the frame count in the header, 1152 samples each (576 for MPEG-2
  // and 2.5), even when that disagrees with the 40 frames present, and the byte rate divides the
  // real bytes by this duration.
  const fixtures::Mp3Layout cbr{.frames = 40};
  // 144 * 128000 / 44100 is 417.96, cut to whole bytes.
  const uint32_t cbrLen = fixtures::mp3_frame_length(cbr);  // 417 bytes at 128 kbps
  // In the first rows, 24 bits in 4-byte containers count as 96000 * 3 * 2 = 576000 bytes per
  // second, so the valid bits matter and not the container. Cutting 3 bytes from 1000 frames of 4
  // bytes leaves 3997, which holds 999 complete frames.
  std::vector<Row> r = {
      {"WAV 16/44.1", kFormatWav, fixtures::make_wav({.frames = 1000}),
       is({true, 44100, 16, 2, 1000 / 44100.0, 176400})},
      {"WAV 24/96 EXTENSIBLE in 32-bit containers", kFormatWav,
       fixtures::make_wav({.rate = 96000, .bits = 24, .frames = 960, .container = 4, .extensible = true}),
       is({true, 96000, 24, 2, 0.01, 576000})},
      {"WAV plain 32-bit", kFormatWav, fixtures::make_wav({.rate = 48000, .bits = 32, .frames = 480}),
       is({true, 48000, 32, 2, 0.01, 384000})},
      {"WAV mono 8-bit", kFormatWav, fixtures::make_wav({.rate = 8000, .bits = 8, .channels = 1, .frames = 800}),
       is({true, 8000, 8, 1, 0.1, 8000})},
      {"WAV data before fmt yields false", kFormatWav,
       fmt_after_data(fixtures::make_wav({.frames = 100})), is({false, 0, 0, 0, 0, 0})},
      {"WAV data claiming more than the file: the bytes present, partial frame dropped", kFormatWav,
       fixtures::cut(fixtures::make_wav({.frames = 1000}), 3), is({true, 44100, 16, 2, 999 / 44100.0, 176400})},
      {"plain RIFF keeps a data size of 0xFFFFFFFF, clamped to the file end", kFormatWav,
       fixtures::set_chunk_size(fixtures::make_wav({.frames = 1000}), "data", 0xFFFFFFFFu),
       is({true, 44100, 16, 2, 1000 / 44100.0, 176400})},
      {"WAV without fmt yields false", kFormatWav, Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
       is({false, 0, 0, 0, 0, 0})},
      {"RIFF of another form type", kFormatWav, fixtures::make_aiff({}), is({false, 0, 0, 0, 0, 0})},
      {"RF64 takes the data size from ds64", kFormatWav, fixtures::make_rf64({.rate = 48000, .bits = 24, .frames = 4800}),
       is({true, 48000, 24, 2, 0.1, 288000})},
      {"BW64", kFormatWav, fixtures::make_rf64({.rate = 192000, .bits = 24, .frames = 1920}, true),
       is({true, 192000, 24, 2, 0.01, 1152000})},
      {"FLAC 16/44.1", kFormatFlac, flac_16_44(),
       [](uint64_t size) { return Expect{true, 44100, 16, 2, 10000 / 44100.0, uint32_t(size / (10000 / 44100.0))}; }},
      {"FLAC 24/96 mono", kFormatFlac, fixtures::make_flac({.rate = 96000, .bits = 24, .channels = 1, .frames = 9600}),
       [](uint64_t size) { return Expect{true, 96000, 24, 1, 0.1, uint32_t(size / 0.1)}; }},
      {"FLAC behind an ID3v2 tag", kFormatFlac, fixtures::concat(id3, flac_16_44()),
       [](uint64_t size) { return Expect{true, 44100, 16, 2, 10000 / 44100.0, uint32_t(size / (10000 / 44100.0))}; }},
      {"FLAC behind an ID3v2.4 tag with a footer", kFormatFlac,
       fixtures::concat(fixtures::make_id3v2(4, {{"TIT2", fixtures::id3_text(3, "t")}}, {.footer = true}), flac_16_44()),
       [](uint64_t size) { return Expect{true, 44100, 16, 2, 10000 / 44100.0, uint32_t(size / (10000 / 44100.0))}; }},
      {"FLAC whose first block is not STREAMINFO", kFormatFlac, fixtures::flip_byte(flac_16_44(), 4, 0x04),
       is({false, 0, 0, 0, 0, 0})},
      {"FLAC with 0 total samples: bitrate from the format", kFormatFlac,
       set_flac_total_samples_zero(flac_16_44()), is({true, 44100, 16, 2, 0, 176400})},
      {"FLAC of one sample at 655350 Hz: a byte rate above 32 bits gives 0", kFormatFlac,
       [] {
         // Clears the count first, so that the single byte set below is the complete value.
         Bytes b = set_flac_total_samples_zero(flac_16_44());
         b[25] = 1;                              // one sample
         // The 20 bits of the rate fill bytes 18 and 19 and the high half of byte 20.
         b[18] = 0x9F; b[19] = 0xFF;             // 20-bit rate 0x9FFF6 = 655350
         // The low half of byte 20 holds the channel count and the top bit of the sample width, so
         // it is carried over.
         b[20] = static_cast<uint8_t>(0x60 | (b[20] & 0x0F));
         // One sample lasts 1/655350 s, so the byte rate is the file size times 655350. That
         // passes 2^32 for any file above 6553 bytes.
         return b;
       }(),
       is({true, 655350, 16, 2, 1 / 655350.0, 0})},
      {"AIFF 16/44.1 (rate 400E AC44 0000 0000 0000)", kFormatAiff,
       aiff_with_rate({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), is({true, 44100, 16, 2, 100 / 44100.0, 176400})},
      {"AIFF 24/96", kFormatAiff, fixtures::make_aiff({.rate = 96000, .bits = 24, .frames = 9600}),
       is({true, 96000, 24, 2, 0.1, 576000})},
      {"AIFC sowt", kFormatAiff, fixtures::make_aiff({.rate = 48000, .frames = 4800}, "sowt"),
       is({true, 48000, 16, 2, 0.1, 192000})},
      {"AIFF rate 44099.6 rounds to 44100", kFormatAiff, aiff_with_rate(fixtures::aiff_rate(44099.6)),
       is({true, 44100, 16, 2, 100 / 44100.0, 176400})},
      {"AIFF infinite rate yields false", kFormatAiff,
       aiff_with_rate({0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), is({false, 0, 16, 2, 0, 0})},
      {"AIFF NaN rate yields false", kFormatAiff,
       aiff_with_rate({0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}), is({false, 0, 16, 2, 0, 0})},
      {"AIFF negative rate yields false", kFormatAiff,
       aiff_with_rate({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), is({false, 0, 16, 2, 0, 0})},
      {"AIFF rate 2^40 yields false", kFormatAiff,
       aiff_with_rate({0x40, 0x27, 0x80, 0, 0, 0, 0, 0, 0, 0}), is({false, 0, 16, 2, 0, 0})},
      {"AIFF rate 0.25 yields false", kFormatAiff,
       aiff_with_rate({0x3F, 0xFD, 0x80, 0, 0, 0, 0, 0, 0, 0}), is({false, 0, 16, 2, 0, 0})},
      {"AIFF rate 4e9 with 64 channels: bitrate too large gives 0", kFormatAiff,
       [] {
         // 4e9 still fits into 32 bits, so the probe succeeds and keeps the rate.
         Bytes b = aiff_with_rate(fixtures::aiff_rate(4e9));
         // Skips the 8-byte chunk header and the high byte of the big-endian channel count. The
         // byte rate would be 4e9 * 64 * 2 = 5.12e11, too large for its field, and so becomes 0.
         b[fixtures::find_chunk(b, "COMM") + 8 + 1] = 64;
         return b;
       }(),
       is({true, 4000000000u, 16, 64, 100 / 4e9, 0})},
      {"AIFF without COMM yields false", kFormatAiff, Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'F'},
       is({false, 0, 0, 0, 0, 0})},
      {"DSF DSD64 stereo", kFormatDsf, fixtures::make_dsf({.rate = kDsd64, .channels = 2, .samples = 28224}),
       is({true, kDsd64, 1, 2, 0.01, 705600})},
      {"DSF DSD128 5 channels", kFormatDsf, fixtures::make_dsf({.rate = 2 * kDsd64, .channels = 5, .samples = 56448}),
       is({true, 2 * kDsd64, 1, 5, 0.01, 3528000})},
      {"DSF with rate 0 yields false, keeps bits and channels", kFormatDsf,
       fixtures::make_dsf({.rate = 0, .channels = 2}), is({false, 0, 1, 2, 0, 0})},
      {"DSF cut inside its header", kFormatDsf, [] {
         Bytes b = fixtures::make_dsf({});
         // The DSD chunk takes 28 bytes and the fmt chunk 52, so 79 is one short of a full header.
         // Nothing is filled in then, unlike the row with rate 0, which keeps bits and channels.
         b.resize(79);
         return b;
       }(),
       is({false, 0, 0, 0, 0, 0})},
      {"DFF DSD64 stereo", kFormatDff, fixtures::make_dff({.rate = kDsd64, .channels = 2, .samples = 28224}),
       is({true, kDsd64, 1, 2, 0.01, 705600})},
      {"DFF DST takes its duration from FRTE", kFormatDff,
       fixtures::make_dff({.rate = kDsd64, .channels = 2}, {.dst = true, .dst_frames = 150, .dst_rate = 75}),
       is({true, kDsd64, 1, 2, 2.0, 705600})},
      {"DFF DST without FRTE: duration 0", kFormatDff,
       fixtures::make_dff({.rate = kDsd64, .channels = 6}, {.dst = true, .frte = false}),
       is({true, kDsd64, 1, 6, 0, 2116800})},
      {"DFF without PROP keeps bits 1 and yields false", kFormatDff,
       Bytes{'F', 'R', 'M', '8', 0, 0, 0, 0, 0, 0, 0, 4, 'D', 'S', 'D', ' '}, is({false, 0, 1, 0, 0, 0})},
      {"MP3 CBR without a VBR header", kFormatMp3, fixtures::make_mp3(cbr),
       is({true, 44100, 0, 2, 40.0 * cbrLen * 8 / 128000, 16000})},
      {"MP3 behind ID3v2 and before ID3v1: neither counts as audio", kFormatMp3,
       fixtures::make_mp3(cbr, id3, v1), is({true, 44100, 0, 2, 40.0 * cbrLen * 8 / 128000, 16000})},
      {"MP3 Xing takes the frame count", kFormatMp3,
       fixtures::make_mp3({.frames = 40, .header = Mp3Header::kXing, .header_frames = 1000}),
       is({true, 44100, 0, 2, 1000 * 1152 / 44100.0, uint32_t(40.0 * cbrLen / (1000 * 1152 / 44100.0))})},
      {"MP3 Info", kFormatMp3, fixtures::make_mp3({.frames = 40, .header = Mp3Header::kInfo, .header_frames = 40}),
       is({true, 44100, 0, 2, 40 * 1152 / 44100.0, uint32_t(40.0 * cbrLen / (40 * 1152 / 44100.0))})},
      {"MP3 VBRI", kFormatMp3, fixtures::make_mp3({.frames = 40, .header = Mp3Header::kVbri, .header_frames = 500}),
       is({true, 44100, 0, 2, 500 * 1152 / 44100.0, uint32_t(40.0 * cbrLen / (500 * 1152 / 44100.0))})},
      {"MP3 MPEG-1 mono Xing", kFormatMp3,
       fixtures::make_mp3({.kbps = 64, .rate = 48000, .mono = true, .frames = 10, .header = Mp3Header::kXing, .header_frames = 100}),
       is({true, 48000, 0, 1, 100 * 1152 / 48000.0, uint32_t(10.0 * 192 / (100 * 1152 / 48000.0))})},
      {"MP3 MPEG-2 mono Xing", kFormatMp3,
       fixtures::make_mp3({.version = 2, .kbps = 32, .rate = 22050, .mono = true, .frames = 10, .header = Mp3Header::kXing, .header_frames = 100}),
       is({true, 22050, 0, 1, 100 * 576 / 22050.0, uint32_t(10.0 * 104 / (100 * 576 / 22050.0))})},
      {"MP3 MPEG-2.5 stereo Info", kFormatMp3,
       fixtures::make_mp3({.version = 25, .kbps = 8, .rate = 8000, .frames = 10, .header = Mp3Header::kInfo, .header_frames = 10}),
       is({true, 8000, 0, 2, 10 * 576 / 8000.0, uint32_t(10.0 * 72 / (10 * 576 / 8000.0))})},
      {"MP3 whose first frame lies past 64 KiB after the tag", kFormatMp3,
       fixtures::concat(fixtures::concat(id3, Bytes(65536, 0)), fixtures::make_mp3(cbr)), is({false, 0, 0, 0, 0, 0})},
      {"MP3 without frames", kFormatMp3, fixtures::concat(id3, Bytes(5000, 0x55)), is({false, 0, 0, 0, 0, 0})},
      {"MP4 ALAC 24/96 from its configuration box", kFormatMp4,
       fixtures::make_mp4({.rate = 96000, .bits = 24, .timescale = 96000, .length = 960000}),
       [](uint64_t size) { return Expect{true, 96000, 24, 2, 10.0, uint32_t(size / 10.0), "ALAC"}; }},
      {"MP4 AAC", kFormatMp4, fixtures::make_mp4({.alac = false, .timescale = 44100, .length = 441000}),
       [](uint64_t size) { return Expect{true, 44100, 0, 2, 10.0, uint32_t(size / 10.0), "AAC"}; }},
      {"MP4 with moov first and a version-1 mdhd", kFormatMp4,
       fixtures::make_mp4({.timescale = 1000, .length = 5000, .mdhd_v1 = true, .moov_first = true}),
       [](uint64_t size) { return Expect{true, 44100, 16, 2, 5.0, uint32_t(size / 5.0), "ALAC"}; }},
      {"MP4 of one tick at a timescale of 10^9: a byte rate above 32 bits gives 0", kFormatMp4,
       fixtures::make_mp4({.timescale = 1000000000, .length = 1}), is({true, 44100, 16, 2, 1e-9, 0, "ALAC"})},
      {"MP4 with a duration of 0: bitrate 0", kFormatMp4, fixtures::make_mp4({.length = 0}),
       is({true, 44100, 16, 2, 0, 0, "ALAC"})},
      {"MP4 moov within the first 64 boxes", kFormatMp4, boxes_before(61, fixtures::make_mp4({})),
       [](uint64_t size) { return Expect{true, 44100, 16, 2, 10.0, uint32_t(size / 10.0), "ALAC"}; }},
      {"MP4 moov not among the first 64 boxes", kFormatMp4, boxes_before(64, fixtures::make_mp4({})),
       is({false, 0, 0, 0, 0, 0})},
      {"MP4 moov payload above 64 MiB", kFormatMp4,
       [] {
         Bytes b;
         // A box size includes its own 8 bytes, so this claims a payload of 64 MiB and one byte.
         fixtures::append_be(b, (64u << 20) + 9, 4);
         fixtures::append_text(b, "moov");
         // The file itself stays at 4096 bytes; the large size exists only in the header.
         b.resize(4096, 0);
         return b;
       }(),
       is({false, 0, 0, 0, 0, 0})},
      {"MP4 with an empty moov", kFormatMp4, fixtures::mp4_box("moov", {}), is({false, 0, 0, 0, 0, 0})},
      {"code 0 is not probed", kFormatNone, fixtures::make_wav({}), is({false, 0, 0, 0, 0, 0})},
  };
  return r;
}

// Writes each row to a file, probes it and compares field by field. The checks go on after a wrong
// result, so one run shows all the fields that differ.
TEST(ProbeAudioFile, PropertiesOfEveryContainer) {
  testsupport::TempDir dir;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto got = probe_bytes(dir, row.bytes, row.format);
    // The size is that of the complete file, tags included, which is what the byte rate of a
    // tagged FLAC rests on.
    const Expect e = row.expect(row.bytes.size());
    EXPECT_EQ(got.ok, e.ok);
    EXPECT_EQ(got.props.sampleRate, e.rate);
    EXPECT_EQ(got.props.bitsPerSample, e.bits);
    EXPECT_EQ(got.props.channels, e.channels);
    // The allowance grows with the value to absorb rounding: a track of 10 s may be off by 1.1e-8
    // s.
    EXPECT_NEAR(got.props.duration, e.duration, 1e-9 * (1 + e.duration));
    // Compared exactly, so the library has to cut fractions off just as the casts in rows() do,
    // not round them.
    EXPECT_EQ(got.props.bitrate, e.bitrate);
    EXPECT_EQ(got.props.codec, e.codec);
  }
}

TEST(ProbeAudioFile, AiffRateEncoding) {
  // The fixture builder's 80-bit encoding of 44100 is the one every AIFF writer uses.
  const auto r = fixtures::aiff_rate(44100);
  // The exponent 0x400E less the bias 0x3FFF is 15, which gives the top mantissa bit the weight
  // 2^15. The leading 16 bits, 0xAC44, then read directly as 44100.
  EXPECT_EQ((std::array<uint8_t, 10>{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), r);
}

TEST(ProbeAudioFile, MissingFileYieldsFalseWithoutTags) {
  AudioProps props;
  Tags tags;
  // The size of 1000 is made up, so a size passed in does not stand for a file that can be opened.
  EXPECT_FALSE(probe_audio_file(u"/nonexistent/track.flac", kFormatFlac, 1000, props, tags));
  EXPECT_EQ(tags, Tags{});
}

// Tags are read apart from the stream properties: a header that fails must not cost the title.
TEST(ProbeAudioFile, FailedHeaderStillReadsTags) {
  testsupport::TempDir dir;
  const Bytes tag = fixtures::make_id3v2(3, {{"TIT2", fixtures::id3_text(0, "Kept")}});
  // A rate of 0 makes the DSF header fail, while the tag stored with the file stays readable.
  const auto dsf = probe_bytes(dir, fixtures::make_dsf({.rate = 0}, tag), kFormatDsf);
  EXPECT_FALSE(dsf.ok);
  EXPECT_EQ(dsf.tags.title, "Kept");
  // The "id3 " chunk is appended behind the misplaced "fmt ", so the reader has to get past the
  // chunks that made the probe fail to find the title.
  const auto wav = probe_bytes(
      dir, fixtures::append_chunk(fmt_after_data(fixtures::make_wav({})), "id3 ", tag), kFormatWav);
  EXPECT_FALSE(wav.ok);
  EXPECT_EQ(wav.tags.title, "Kept");
  // With kFormatNone not even the tag is read, although this file is a complete MP3 with one.
  const auto none = probe_bytes(dir, fixtures::make_mp3({}, tag), kFormatNone);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.tags, Tags{});
}

// Values in range are cut toward zero, and those that do not fit become 0. This is the rule behind
// the rows above that expect a byte rate of 0.
TEST(CheckedU32, RefusesWhatDoesNotFit) {
  // Both sides of the limit are exact as doubles: 4294967295 is kept and 4294967296 gives 0.
  // Negative values, infinities and NaN are listed because converting them to an unsigned integer
  // directly is undefined or meaningless.
  const struct {
    double in;
    uint32_t out;
  } rows[] = {{0.0, 0},          {1.9, 1},          {4294967295.0, 4294967295u}, {4294967296.0, 0},
              {-1.0, 0},         {1e300, 0},        {HUGE_VAL, 0},               {-HUGE_VAL, 0},
              {std::nan(""), 0}, {-0.5, 0}};
  for (const auto& r : rows) EXPECT_EQ(checked_u32(r.in), r.out) << r.in;
  // The suffix and the braces pick the integer overload, which has the same limit: 2^32 is refused
  // and the largest 32-bit value passes.
  EXPECT_EQ(checked_u32(uint64_t{0x100000000}), 0u);
  EXPECT_EQ(checked_u32(uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace library
