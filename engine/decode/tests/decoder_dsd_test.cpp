// DSD decoder and the DSD-to-PCM converter: DSF and DSDIFF converted to PCM at the DSD rate
// / 8 (exactly the converter's output, the zero fill of a DSF's last block never played),
// DoP frames carrying the DSD bytes in time order, the output choice by DoP permission and
// device rates, refusals with their messages, broken files ending the track, exact silence
// from an idle input's first sample, and a stream with no audio announcing no format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/testing/media_fixtures.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/dsd_convert.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/output/output_ring.h"

using namespace fixtures;

namespace {

// Repeatable test bytes that depend on the channel, so swapped or mixed channels show up in a
// comparison.
Bytes dsd_pattern(uint32_t channel, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(pattern_sample(i, channel, 8));
  return b;
}

// What the converter makes of one channel's bytes (MSB first), as engine samples.
std::vector<int32_t> converted(const Bytes& bytes) {
  // The tables must be built before a converter is used, which is why each test that converts
  // calls this first.
  dsd_conv_tables();
  DsdConverter conv = dsd_conv_new();
  std::vector<float> out(bytes.size());
  // One input byte, 8 DSD bits, gives one output sample, so out has the size of bytes. The false
  // says that the bits come MSB first.
  dsd_conv_translate(&conv, static_cast<uint32_t>(bytes.size()), bytes.data(), 1, false, out.data(), 1);
  std::vector<int32_t> s(out.size());
  // Uses the decoder's own float conversion, so rounding matches and the tests can compare for
  // equality.
  for (size_t i = 0; i < out.size(); ++i) s[i] = dec_float_sample(out[i]);
  return s;
}

// Sets what the choice between DoP and PCM depends on. Only the first rate is written, and 0 there
// means that there is no device list.
void set_output(bool dop_allowed, uint32_t first_rate) {
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  g_sink.dop_allowed = dop_allowed;
  g_sink.rates[0] = first_rate;
}

TEST(DsdConverter, SettlesOnSilenceAndFullScale) {
  struct Case {
    uint8_t byte;
    double want;
  };
  // The level follows the share of one bits. 0x69 and 0x96 have four ones out of eight and settle
  // at 0, while all ones and all zeros reach the two ends of the range.
  for (const Case c : {Case{0x69, 0.0}, Case{0xFF, 1.0}, Case{0x00, -1.0}, Case{0x96, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "byte " << int{c.byte});
    dsd_conv_tables();
    DsdConverter conv = dsd_conv_new();
    const Bytes in(64, c.byte);
    float out[64];
    dsd_conv_translate(&conv, 64, in.data(), 1, false, out, 1);
    // The first 16 outputs still mix in what the converter held at its start, so only later ones
    // are compared.
    for (int i = 16; i < 64; ++i) EXPECT_NEAR(out[i], c.want, 0.01) << i;  // once the window is full
  }
  // Bit order: an LSB-first byte is the MSB-first byte reversed.
  DsdConverter a = dsd_conv_new(), b = dsd_conv_new();
  const Bytes msb = dsd_pattern(0, 200);
  Bytes lsb(msb.size());
  for (size_t i = 0; i < msb.size(); ++i) lsb[i] = dsd_bit_reverse(msb[i]);
  float x[200], y[200];
  dsd_conv_translate(&a, 200, msb.data(), 1, false, x, 1);
  dsd_conv_translate(&b, 200, lsb.data(), 1, true, y, 1);
  // Exact equality is right here: once the bytes are reversed, both converters work on the same
  // bits.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(x[i], y[i]);
}

TEST(DsdConverter, IdleInputGivesExactZerosFromTheFirstSample) {
  dsd_conv_tables();
  const Bytes idle(64, 0x69);
  // Leaves the converter at different points of its history before the reset, so the silence
  // cannot depend on where it happened to stand. Position 0 also passes an empty input.
  for (const uint32_t pos : {0u, 5u, 11u, 15u}) {
    SCOPED_TRACE(testing::Message() << "reset at position " << pos);
    DsdConverter conv = dsd_conv_new();
    const Bytes busy = dsd_pattern(0, pos);
    float scratch[16];
    dsd_conv_translate(&conv, pos, busy.data(), 1, false, scratch, 1);
    dsd_conv_reset(&conv);
    float out[64];
    dsd_conv_translate(&conv, 64, idle.data(), 1, false, out, 1);
    // Compared with exactly 0 and from the first sample, unlike the tolerance and the settling
    // time allowed above. A start that is only nearly silent would fail.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  }
  // The same through the decoder: an idle DSF and DSDIFF converted to PCM are all zeros.
  for (const bool dff : {false, true}) {
    SCOPED_TRACE(dff ? "DSDIFF" : "DSF");
    // 72000 DSD samples per channel are 9000 bytes, and so 9000 PCM frames.
    const DsdLayout layout{.samples = 8 * 9000};
    TestRing ring;
    set_output(false, 0);
    const DecodeRun run = run_decoder('d', dff ? make_dff(layout) : make_dsf(layout), {}, {.max_read = 999});
    EXPECT_EQ(run.result, DEC_FINISHED);
    ASSERT_EQ(run.frames.size(), 2u * 9000);
    EXPECT_EQ(std::count(run.frames.begin(), run.frames.end(), 0), 2 * 9000);
  }
}

TEST(DecoderDsd, ConvertsToPcmAtAnEighthOfTheDsdRate) {
  struct Case {
    const char* name;
    bool dff;
    uint32_t channels, rate, block, bits;
    size_t bytes;
  };
  // In the first case 10000 bytes fill two blocks of 4096 and 1808 bytes of a third, so the other
  // 2288 bytes are fill that must not be played. The 1-byte blocks make the channels change at
  // every byte.
  const Case cases[] = {
      {"DSF DSD64 stereo, LSB first, last block part-filled", false, 2, 2822400, 4096, 1, 10000},
      {"DSF MSB first, 1-byte blocks", false, 2, 2822400, 1, 8, 3001},
      {"DSF mono", false, 1, 2822400, 4096, 1, 5000},
      {"DSF 6 channels", false, 6, 5644800, 4096, 1, 9000},
      {"DSDIFF DSD64 stereo", true, 2, 2822400, 0, 0, 70000},
      {"DSDIFF 3 channels", true, 3, 2822400, 0, 0, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DsdLayout layout{.rate = c.rate, .channels = c.channels, .samples = c.bytes * 8};
    for (uint32_t ch = 0; ch < c.channels; ++ch) layout.data.push_back(dsd_pattern(ch, c.bytes));
    // The zeros in the DSDIFF cases only fill the table. They are not copied, so the layout keeps
    // its defaults.
    if (!c.dff) {
      layout.block_size = c.block;
      layout.bits = c.bits;
    }
    const Bytes file = c.dff ? make_dff(layout) : make_dsf(layout);
    TestRing ring;
    set_output(false, 0);
    // 777 does not divide the block sizes, so blocks and headers arrive split over several reads.
    const DecodeRun run = run_decoder('d', file, {}, {.max_read = 777});
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_EQ(run.pend_rate, c.rate / 8);
    EXPECT_EQ(run.pend_dop, 0);
    const std::vector<int32_t> left = converted(layout.data[0]);
    // Mono plays its one channel on both sides. With more than two channels, the first two are
    // played and the others must be skipped without upsetting the order.
    const std::vector<int32_t> right = converted(layout.data[c.channels > 1 ? 1 : 0]);
    ASSERT_EQ(run.frames.size(), 2 * c.bytes);
    for (size_t i = 0; i < c.bytes; ++i) {
      ASSERT_EQ(run.frames[2 * i], left[i]) << i;
      ASSERT_EQ(run.frames[2 * i + 1], right[i]) << i;
    }
    const DsdTrackFacts& f = dsd_track_facts();
    EXPECT_EQ(f.seen, 1);
    EXPECT_EQ(f.dsdiff, c.dff);
    EXPECT_EQ(f.dsd_rate, c.rate);
    EXPECT_EQ(f.channels, c.channels);
    // In DSF a bits value of 1 means LSB first and 8 means MSB first. DSDIFF is MSB first in both
    // cases here.
    EXPECT_EQ(f.lsb_first, !c.dff && c.bits == 1);
    // The two formats count differently: for DSDIFF this is the size of all channels together, for
    // DSF that of one channel.
    EXPECT_EQ(f.channel_bytes, c.dff ? c.bytes * c.channels : c.bytes);
    const size_t sound = c.bytes * c.channels;  // DSDIFF: the sound chunk comes last
    // An odd sound size would be followed by a pad byte, which sound & 1 allows for. A DSF's data
    // starts after its 28-byte DSD chunk, 52-byte format chunk and 12-byte data header, 92 in all.
    EXPECT_EQ(f.data_offset, c.dff ? file.size() - sound - (sound & 1) : 92u);
  }
}

TEST(DecoderDsd, DopCarriesTheDsdBytesWhenAllowed) {
  struct Case {
    const char* name;
    bool dff;
    uint32_t rate;
    bool allowed;
    uint32_t first_rate;
    bool dop;
  };
  // The carrier rate is the DSD rate / 16. DSD64 needs 176400, which fits under 192000. DSD256
  // needs 705600, which is above 384000, so it is converted to PCM although DoP is allowed.
  const Case cases[] = {
      {"DSF DSD64, allowed, no device list", false, 2822400, true, 0, true},
      {"DSDIFF DSD64, allowed, carrier within the first rate", true, 2822400, true, 192000, true},
      {"DSD64 not allowed", false, 2822400, false, 0, false},
      {"DSD256 above the first rate", false, 11289600, true, 384000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bytes = 4097;  // an odd last byte is dropped
    DsdLayout layout{.rate = c.rate, .channels = 2, .samples = bytes * 8};
    layout.data = {dsd_pattern(0, bytes), dsd_pattern(1, bytes)};
    const Bytes file = c.dff ? make_dff(layout) : make_dsf(layout);
    TestRing ring;
    set_output(c.allowed, c.first_rate);
    const DecodeRun run = run_decoder('d', file);
    // Takes the permission back, so later tests do not start with DoP allowed.
    set_output(false, 0);
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_EQ(run.pend_dop, c.dop ? 1 : 0);
    EXPECT_EQ(run.pend_rate, c.dop ? c.rate / 16 : c.rate / 8);
    if (!c.dop) continue;
    // Each DoP frame carries two bytes per channel, so 4097 bytes make 2048 frames.
    ASSERT_EQ(run.frames.size(), 2 * (bytes / 2));
    for (size_t i = 0; i < bytes / 2; ++i)
      for (int ch = 0; ch < 2; ++ch) {
        const Bytes& d = layout.data[ch];
        // The earlier byte goes higher, in bits 23 to 16, and the next one in bits 15 to 8. Bytes
        // 0x12 and 0x34 give 0x00123400. The top byte is 0, so no marker is in the ring at this
        // point.
        const uint32_t want = uint32_t{d[2 * i]} << 16 | uint32_t{d[2 * i + 1]} << 8;
        ASSERT_EQ(static_cast<uint32_t>(run.frames[2 * i + ch]), want) << i;
      }
  }
}

// The CMPR property's type bytes made "DSD " again, so that the DST chunk itself is met.
Bytes with_plain_cmpr(Bytes dff) {
  const Bytes id = {'C', 'M', 'P', 'R'};
  const auto at = std::search(dff.begin(), dff.end(), id.begin(), id.end());
  // The type follows the chunk's 4-byte id and 8-byte size, hence 12. A file without the property
  // comes back unchanged.
  if (at != dff.end()) std::memcpy(&*(at + 12), "DSD ", 4);
  return dff;
}

// Takes the file by value, so the shared original stays whole for the other cases.
Bytes with_u32_le(Bytes b, size_t at, uint32_t v) {
  put_le32(b, at, v);
  return b;
}

TEST(DecoderDsd, RefusalsAndBrokenFiles) {
  const DsdLayout stereo{.samples = 8 * 20000, .data = {dsd_pattern(0, 20000), dsd_pattern(1, 20000)}};
  const Bytes dsf = make_dsf(stereo);
  const Bytes dff = make_dff(stereo);
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
    const char* line;  // "" = no refusal line expected
  };
  // cut() drops bytes from the end. In the patched DSF cases 28 is where the format chunk begins,
  // with the format at 16, the channel count at 24 and the block size 8 before its end. A file cut
  // in its header fails, but one cut in its sound data finishes.
  const Case cases[] = {
      {"DST compression", make_dff(stereo, {.dst = true}), DEC_FAILED,
       "DSDIFF compression 'DST ' (DST) is not supported"},
      {"DST sound chunk", with_plain_cmpr(make_dff(stereo, {.dst = true})), DEC_FAILED,
       "DST-compressed DSDIFF is not supported"},
      {"neither DSF nor DSDIFF", Bytes(100, 0x41), DEC_FAILED, "not a DSF or DSDIFF file"},
      {"FRM8 of another form", [] {
         Bytes b = make_dff({});
         // The form type comes after the 4-byte id and 8-byte size, so the file still starts as
         // FRM8 but is no longer a DSD form.
         std::memcpy(b.data() + 12, "AIFF", 4);
         return b;
       }(), DEC_FAILED, "not a DSDIFF file"},
      {"DSF format 1", with_u32_le(dsf, 28 + 16, 1), DEC_FAILED, "DSF format 1 is not DSD raw"},
      {"DSF of 9 channels", with_u32_le(dsf, 28 + 24, 9), DEC_FAILED, "DSF: 9 channels"},
      {"DSF block size 0", with_u32_le(dsf, 28 + 52 - 8, 0), DEC_FAILED, "0-byte blocks - not playable"},
      {"DSF cut in its header", cut(dsf, dsf.size() - 40), DEC_FAILED, "DSD: the stream ends inside its header"},
      {"DSF cut in its data", cut(dsf, 15000), DEC_FINISHED, ""},
      {"DSDIFF cut in its data", cut(dff, 15001), DEC_FINISHED, ""},
      {"DSDIFF cut in its properties", cut(dff, dff.size() - 50), DEC_FAILED,
       "DSD: the stream ends inside its header"},
      {"empty", {}, DEC_FAILED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    set_output(false, 0);
    testing::internal::CaptureStderr();
    const DecodeRun run = run_decoder('d', c.bytes, {}, {.max_read = 1000});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.result, c.result);
    if (*c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // What arrived before the cut must still be played.
    if (c.result == DEC_FINISHED) {
      EXPECT_GT(run.frames.size(), 0u);
    }
  }
}

// A track with no audio ends without announcing a format, so the controller fails it as
// "nothing decoded" instead of holding the DAC open on silence.
TEST(DecoderDsd, NoAudioAnnouncesNoFormat) {
  const DsdLayout none{.samples = 0};
  const DsdLayout some{.samples = 8 * 20000};
  const Bytes dsf = make_dsf(some), dff = make_dff(some);
  const size_t sound = 2 * 20000;  // the sound data comes last in both
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The first file declares no samples. The other two declare sound that never arrives, so the
  // header alone must not lead to an announcement.
  const Case cases[] = {
      {"DSF with sample count 0", make_dsf(none)},
      {"DSF whose data chunk is cut off", cut(dsf, dsf.size() - 92)},
      {"DSDIFF that is only its header", cut(dff, sound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    set_output(false, 0);
    const DecodeRun run = run_decoder('d', c.bytes, {}, {.max_read = 1000});
    EXPECT_EQ(run.result, DEC_FINISHED);
    // Still pending after a normal finish, which shows that no track was started.
    EXPECT_TRUE(run.format_pending);
    EXPECT_EQ(run.pend_dop, -1);
    EXPECT_TRUE(run.frames.empty());
  }
}

}  // namespace
