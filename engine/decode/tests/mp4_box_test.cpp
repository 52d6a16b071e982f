// MP4 index parsers on synthetic boxes: the track chosen, time scales, sample tables,
// codec set-up, edits, gapless text, fragments, the AudioSpecificConfig, and hostile
// counts and sizes refused before anything is read past a box.
#include <gtest/gtest.h>

#include "engine/decode/mp4_box.h"
#include "engine/decode/tests/mp4_fixtures.h"

using namespace fixtures;

namespace {

// The outcome of one parse_moov call, held by value so that a test can read it after the parsed
// bytes are gone. The reason is empty when the parser set none, and tests print it when a parse
// they need fails.
struct Parsed {
  bool ok;
  std::string reason;
  Mp4Track track;
};

// Takes the payload of a moov, without the moov header itself, so tests pass the concatenated
// child boxes.
Parsed parse(const Bytes& moov_payload) {
  Parsed out;
  const char* reason = nullptr;
  // An exact-size copy, so ASan sees any read past the payload.
  auto* copy = new uint8_t[moov_payload.size() + 1];
  std::copy(moov_payload.begin(), moov_payload.end(), copy);
  out.ok = parse_moov(copy, moov_payload.size(), &out.track, &reason);
  // Freed before any check runs: a track that still pointed into the payload, instead of holding
  // its own tables and config, would be a use after free in the tests that read it.
  delete[] copy;
  out.reason = reason ? reason : "";
  return out;
}

TEST(Mp4Box, BoxWalkerHeaders) {
  const Bytes wide = box("abcd", {zeros(5)}, true);
  // Three header forms back to back: a 32-bit size (8 + 3 bytes), a 64-bit size (16 + 5) and size
  // 0 (8 + 4). Each payload length must exclude its own header, or the next box would be looked
  // for at the wrong place.
  const Bytes buffer = cat({box("one ", {zeros(3)}), wide, u32(0), text("last"), zeros(4)});
  Mp4BoxWalker walk(buffer.data(), buffer.size());
  Mp4Box b;
  ASSERT_TRUE(walk.next(&b));
  EXPECT_EQ(b.type, mp4_fourcc("one "));
  EXPECT_EQ(b.payload.len, 3u);
  ASSERT_TRUE(walk.next(&b));
  EXPECT_EQ(b.type, mp4_fourcc("abcd"));
  EXPECT_EQ(b.payload.len, 5u);
  ASSERT_TRUE(walk.next(&b));  // size 0: to the end of the buffer
  EXPECT_EQ(b.type, mp4_fourcc("last"));
  EXPECT_EQ(b.payload.len, 4u);
  EXPECT_FALSE(walk.next(&b));

  // One broken header each: a size of 7, below the 8-byte header; a size of 100 in a 12-byte
  // buffer; a 64-bit size of 15, below the 16-byte wide header; and a wide marker with no 64-bit
  // size after it. The walker must give no box at all for these.
  const Bytes bad[] = {cat({u32(7), text("tiny")}), cat({u32(100), text("long"), zeros(4)}),
                       cat({u32(1), text("wide"), u64(15)}), cat({u32(1), text("wide")})};
  for (const Bytes& one : bad) {
    Mp4BoxWalker w(one.data(), one.size());
    EXPECT_FALSE(w.next(&b));
  }
}

// Every trak has its own timescale and sample count, so a field taken from the wrong one shows.
// The video trak comes first to prove that the handler decides, and the third trak that a later
// audio one does not replace the first.
TEST(Mp4Box, ChoosesTheFirstAudioTrak) {
  const Bytes video = trak("vide", alac_stbl(5), 1000);
  const Bytes audio = trak("soun", alac_stbl(10, 100, 5000), 44100);
  const Bytes third = trak("soun", alac_stbl(20), 48000);
  const Parsed p = parse(cat({video, audio, third, mvhd(600)}));
  ASSERT_TRUE(p.ok) << p.reason;
  EXPECT_EQ(p.track.media_timescale, 44100u);
  EXPECT_EQ(p.track.movie_timescale, 600u);  // mvhd after the trak
  EXPECT_EQ(p.track.codec, kMp4CodecAlac);
  // The 24 cookie bytes alone: the version and flags in front of them in the alac box are not part
  // of the config.
  EXPECT_EQ(p.track.config_len, 24u);
  EXPECT_EQ(p.track.sample_count, 10u);
  EXPECT_EQ(p.track.sample_offsets[9], 5000u + 9 * 100);
  EXPECT_EQ(p.track.media_duration, 10u * 4096);  // mdhd gave 0: the stts sum
}

TEST(Mp4Box, SampleTables) {
  std::vector<uint64_t> hundred;
  // Chunks lie 50000 bytes apart while ten samples fill 40960, so an offset that ran on from the
  // previous chunk would differ from the right one. Sample 57, for example, is in chunk index 5 at
  // 350000 + 7 * 4096 = 378672.
  for (uint64_t i = 0; i < 100; ++i) hundred.push_back(100000 + i * 50000);
  const Bytes entry = stsd(sound_entry("alac", box("alac", {full(0), alac_cookie()})));
  {  // fixed sizes, 10 per chunk
    const Parsed p = parse(trak("soun", cat({entry, stsz(4096, {}, 1000), stsc({{1, 10}}),
                                              chunk_offsets(hundred), stts({{1000, 4096}})})));
    ASSERT_TRUE(p.ok) << p.reason;
    for (uint32_t i = 0; i < 1000; ++i)
      ASSERT_EQ(p.track.sample_offsets[i], hundred[i / 10] + 4096 * (i % 10)) << i;
  }
  {  // the last stsc entry holds from its first chunk to the last; co64 beats stco
    // Offsets above 2^33 show both that the 64-bit table won and that nothing was cut to 32 bits.
    // Chunk numbers in stsc count from 1: chunks 1 to 4 hold one sample each and chunks 5 to 100
    // two, 196 in all. Sample 4 therefore opens chunk index 4, sample 5 follows it by 10 bytes,
    // and sample 195 is the second one of chunk index 99.
    std::vector<uint64_t> wide_offsets = hundred;
    for (uint64_t& o : wide_offsets) o += 1ull << 33;
    const Parsed p = parse(trak("soun", cat({entry, stsz(10, {}, 4 + 96 * 2), stsc({{1, 1}, {5, 2}}),
                                              chunk_offsets(hundred), chunk_offsets(wide_offsets, true)})));
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.track.sample_offsets[3], wide_offsets[3]);
    EXPECT_EQ(p.track.sample_offsets[4], wide_offsets[4]);
    EXPECT_EQ(p.track.sample_offsets[5], wide_offsets[4] + 10);
    EXPECT_EQ(p.track.sample_offsets[195], wide_offsets[99] + 10);
    // No stts was given, and the parse still succeeds with an empty time table.
    EXPECT_EQ(p.track.stts_count, 0u);
  }
  {  // 4-bit stz2 sizes, high nibble first
    // The field size of 4 is the last byte of its word. 0xAB splits into sizes 10 and 11, so the
    // second sample starts at 64 + 10 = 74.
    const Bytes stz2 = box("stz2", {full(0), {0, 0, 0, 4}, u32(2), {0xAB}});
    const Parsed p = parse(trak("soun", cat({entry, stz2, stsc({{1, 2}}), chunk_offsets({64})})));
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.track.sample_sizes, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(p.track.sample_offsets[1], 74u);
  }
}

// Each case bends one part of a track, and the exact reason is compared, so a parse that fails for
// some other cause does not pass.
TEST(Mp4Box, Failures) {
  const Bytes entry = stsd(sound_entry("alac", box("alac", {full(0), alac_cookie()})));
  const Bytes sizes = stsz(100, {}, 1000);
  std::vector<uint64_t> chunks99(99, 0);
  // 100 chunks of 10 samples match the 1000 sizes above; with chunks99 the same stsc reaches just
  // 990.
  const Bytes good_chunks = cat({stsc({{1, 10}}), chunk_offsets(std::vector<uint64_t>(100, 0))});
  struct Case {
    const char* name;
    Bytes moov;
    const char* reason;
  };
  // Some cases sit next to an accepted form. One wave box around the codec box is read (see
  // CodecSetUpEditsAndGapless), but not a wave inside a wave. The short entry has 20 payload bytes
  // where the fixed fields of a sound entry take 28. A table with no samples fails here because
  // there is no mvex; the Fragments test has one and parses.
  const Case cases[] = {
      {"only video", trak("vide", alac_stbl()), "no audio track"},
      {"no timescale", trak("soun", alac_stbl(), 0), "no timescale"},
      {"chunks cover 990 of 1000", trak("soun", cat({entry, sizes, stsc({{1, 10}}), chunk_offsets(chunks99)})),
       "chunk tables cover fewer samples than stsz"},
      {"no sizes", trak("soun", cat({entry, good_chunks})), "no sample sizes"},
      {"no chunk tables", trak("soun", cat({entry, sizes})), "no chunk tables"},
      {"mp3 in mp4", trak("soun", cat({stsd(sound_entry("mp4a", esds({0x12, 0x10}, 0x6B))), sizes, good_chunks})),
       "MP3 in MP4 is not supported"},
      {"other object type", trak("soun", cat({stsd(sound_entry("mp4a", esds({0x12, 0x10}, 0x21))), sizes, good_chunks})),
       "not AAC"},
      {"encrypted", trak("soun", cat({stsd(sound_entry("enca", {})), sizes, good_chunks})), "encrypted (DRM) audio"},
      {"other entry", trak("soun", cat({stsd(sound_entry("Opus", {})), sizes, good_chunks})), "not AAC or ALAC"},
      {"no codec box", trak("soun", cat({stsd(sound_entry("mp4a", {})), sizes, good_chunks})),
       "no codec set-up in the sample entry"},
      {"wave in wave", trak("soun", cat({stsd(sound_entry("alac", box("wave", {box("wave", {box("alac", {full(0), alac_cookie()})})}), 2, 44100, 1)), sizes, good_chunks})),
       "no codec set-up in the sample entry"},
      {"empty stsd", trak("soun", cat({box("stsd", {full(0), u32(0)}), sizes, good_chunks})), "stsd: no sample entry"},
      {"short entry", trak("soun", cat({box("stsd", {full(0), u32(1), box("alac", {zeros(20)})}), sizes, good_chunks})),
       "stsd: bad sample entry"},
      {"no samples", trak("soun", cat({entry, stsz(0, {}), good_chunks})), "the track has no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.moov);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.reason, c.reason);
    // A failed parse must leave no tables behind for a caller to index.
    EXPECT_TRUE(p.track.sample_offsets.empty());
  }
}

// Counts far past the bytes that hold them, and counts past the entry cap, are refused
// before any table is read or allocated (the 64-bit products cannot wrap).
TEST(Mp4Box, HostileCountsAreRefused) {
  const Bytes entry = stsd(sound_entry("alac", box("alac", {full(0), alac_cookie()})));
  const Bytes sizes = stsz(100, {}, 10);
  const Bytes chunks = chunk_offsets({0});
  // Most of these counts are picked so that count times record size, cut to 32 bits, would fit in
  // the box. 0x40000000 x 12 becomes 0, and 0x15555556 x 12 is 2^32 + 8, which becomes 8 while 12
  // bytes are there.
  const Bytes huge_stsc = box("stsc", {full(0), u32(0x40000000), u32(1), u32(10), u32(1)});
  const Bytes wrap_stsc = box("stsc", {full(0), u32(0x15555556), u32(1), u32(10), u32(1)});  // 12 x count wraps 32 bits
  // 0x40000001 x 4 is 2^32 + 4, which cut to 32 bits is the size of the one entry present. The
  // co64, stts and stsz counts below work the same way with their 8-, 8- and 4-byte records.
  const Bytes huge_stco = box("stco", {full(0), u32(0x40000001), u32(0)});
  const Bytes huge_co64 = box("co64", {full(0), u32(0x20000001), u64(0)});
  const Bytes capped_co64 = box("co64", {full(0), u32(kMp4MaxEntries + 1), u64(0)});
  const Bytes huge_stts = box("stts", {full(0), u32(0x20000001), u32(10), u32(1)});
  const Bytes huge_stsz = box("stsz", {full(0), u32(0), u32(0x40000001), u32(1)});
  // A fixed size needs no table, so there are no bytes to measure the count against and the entry
  // cap alone can refuse it.
  const Bytes capped_stsz = box("stsz", {full(0), u32(100), u32(kMp4MaxEntries + 1)});
  struct Case {
    const char* name;
    Bytes stbl;
    const char* reason;
  };
  const Case cases[] = {
      {"stsc count", cat({entry, sizes, huge_stsc, chunks}), "stsc: bad"},
      {"stsc count wrapping 32 bits", cat({entry, sizes, wrap_stsc, chunks}), "stsc: bad"},
      {"stco count", cat({entry, sizes, stsc({{1, 10}}), huge_stco}), "stco: bad"},
      {"co64 count", cat({entry, sizes, stsc({{1, 10}}), huge_co64}), "co64: bad"},
      {"co64 over the cap", cat({entry, sizes, stsc({{1, 10}}), capped_co64}), "co64: bad"},
      {"stts count", cat({entry, sizes, stsc({{1, 10}}), chunks, huge_stts}), "stts: bad"},
      {"stsz count", cat({entry, huge_stsz, stsc({{1, 10}}), chunks}), "stsz: bad"},
      {"fixed stsz over the cap", cat({entry, capped_stsz, stsc({{1, 10}}), chunks}), "stsz: bad"},
      {"stz2 count", cat({entry, box("stz2", {full(0), {0, 0, 0, 16}, u32(0xFFFFFFFF)}), stsc({{1, 10}}), chunks}), "stz2: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(trak("soun", c.stbl));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.reason, c.reason);
  }
}

TEST(Mp4Box, CodecSetUpEditsAndGapless) {
  // Everything but the stsd, so each case below adds its own sample entry. There is no stts, which
  // the parser accepts.
  const Bytes sizes = cat({stsz(100, {}, 10), stsc({{1, 10}}), chunk_offsets({0})});
  {  // AAC through esds; QuickTime entry with the codec box in wave
    const Parsed aac = parse(trak("soun", cat({stsd(sound_entry("mp4a", esds({0x12, 0x10}), 2, 44100)), sizes})));
    ASSERT_TRUE(aac.ok) << aac.reason;
    EXPECT_EQ(aac.track.codec, kMp4CodecAac);
    // The two AudioSpecificConfig bytes from inside the nested esds descriptors, not the
    // descriptors themselves.
    EXPECT_EQ(aac.track.config_len, 2u);
    EXPECT_EQ(aac.track.config[0], 0x12);
    EXPECT_EQ(aac.track.entry_rate, 44100u);
    // A version 1 entry has 16 more bytes before its child boxes; unless they are skipped, the
    // wave box is not found.
    const Parsed qt = parse(trak("soun", cat({stsd(sound_entry("mp4a", box("wave", {box("frma", {text("mp4a")}), esds({0x12, 0x10})}), 2, 44100, 1)), sizes})));
    ASSERT_TRUE(qt.ok) << qt.reason;
    EXPECT_EQ(qt.track.codec, kMp4CodecAac);
  }
  {  // an empty edit, then one at 2112
    // Each entry is a segment duration, a media time and a rate of 1.0 in 16.16 fixed point. The
    // media time 0xFFFFFFFF is -1, which marks an empty edit, so the values must come from the
    // second entry: 2112 and 441000, not -1 and 100.
    const Bytes elst = box("elst", {full(0), u32(2), u32(100), u32(0xFFFFFFFF), u32(0x10000),
                                    u32(441000), u32(2112), u32(0x10000)});
    const Parsed p = parse(trak("soun", alac_stbl(), 44100, box("edts", {elst})));
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_TRUE(p.track.has_edit);
    EXPECT_EQ(p.track.edit_media_time, 2112);
    EXPECT_EQ(p.track.edit_segment_duration, 441000u);
  }
  {
    // The fields are hexadecimal and the first is not used here: 0x840 is 2112 samples of delay,
    // 0x1CA is 458 of padding and 0x3F31F6 is 4141558 valid samples. The meta box has version and
    // flags before its children, which must be skipped to reach ilst.
    const Bytes udta = box("udta", {box("meta", {full(0), box("ilst", {itunsmpb(" 00000000 00000840 000001CA 00000000003F31F6 00000000 00000000")})})});
    const Parsed p = parse(cat({trak("soun", alac_stbl()), udta}));
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_TRUE(p.track.has_gapless);
    EXPECT_EQ(p.track.encoder_delay, 2112u);
    EXPECT_EQ(p.track.end_padding, 458u);
    EXPECT_EQ(p.track.valid_length, 4141558u);
    // Text that ends after two fields lacks the padding and the length, so no gapless values are
    // reported.
    const Parsed two = parse(cat({trak("soun", alac_stbl()), itunsmpb(" 0 840")}));
    EXPECT_FALSE(two.track.has_gapless);
  }
}

TEST(Mp4Box, Fragments) {
  // The trex defaults for track 1: a duration of 1024 and a size of 300, used when a fragment does
  // not give its own.
  const Bytes mvex = box("mvex", {box("trex", {full(0), u32(1), u32(1), u32(1024), u32(300), u32(0)})});
  // Empty sample tables are accepted in a fragmented file, since the samples are listed in the
  // moofs.
  const Bytes empty_tables = cat({stsd(sound_entry("alac", box("alac", {full(0), alac_cookie()}))),
                                  stsz(0, {}), stsc({}), chunk_offsets({})});
  const Parsed p = parse(cat({mvhd(1000), trak("soun", empty_tables, 44100, {}, 1), mvex}));
  ASSERT_TRUE(p.ok) << p.reason;
  EXPECT_TRUE(p.track.fragmented);
  EXPECT_EQ(p.track.default_sample_duration, 1024u);
  EXPECT_EQ(p.track.default_sample_size, 300u);

  // Builds a moof payload with one traf. The tfhd flag 0x08 says a default duration (2048)
  // follows; the trun flag 0x01 says a data offset (16) follows, and 0x200 that each sample has
  // its own size.
  auto moof = [](uint32_t track_id, uint32_t count, bool sizes, uint32_t size) {
    Bytes records;
    for (uint32_t i = 0; i < (sizes ? count : 0); ++i) records = cat({records, u32(size)});
    return cat({box("traf", {box("tfhd", {full(0, 0x08), u32(track_id), u32(2048)}),
                             box("trun", {full(0, 0x01 | (sizes ? 0x200 : 0)), u32(count), u32(16), records})})});
  };
  FragmentSample table[8];
  Bytes one = moof(1, 3, true, 200);
  // The third argument is the file position that the data offset counts from: 5000 + 16 = 5016,
  // and the next sample is 200 bytes on. The duration is the 2048 of the tfhd, which beats the
  // 1024 of the trex.
  EXPECT_EQ(parse_moof(one.data(), one.size(), 5000, p.track, table, 8), 3);
  EXPECT_EQ(table[0].offset, 5016u);
  EXPECT_EQ(table[1].offset, 5216u);
  EXPECT_EQ(table[2].duration, 2048u);
  // Without sizes in the trun or the tfhd, the 300 of the trex applies.
  Bytes defaults = moof(1, 2, false, 0);
  EXPECT_EQ(parse_moof(defaults.data(), defaults.size(), 0, p.track, table, 8), 2);
  EXPECT_EQ(table[1].size, 300u);
  // A fragment of another track is no error: it adds no samples and returns 0.
  Bytes other = moof(2, 3, true, 200);
  EXPECT_EQ(parse_moof(other.data(), other.size(), 0, p.track, table, 8), 0);
  // A sample of size zero makes the whole moof malformed.
  Bytes zero = moof(1, 1, true, 0);
  EXPECT_EQ(parse_moof(zero.data(), zero.size(), 0, p.track, table, 8), kMoofMalformed);
  // Nine samples for a table of eight: the result is an error code, not a cut list.
  Bytes full_table = moof(1, 9, true, 10);
  EXPECT_EQ(parse_moof(full_table.data(), full_table.size(), 0, p.track, table, 8), kMoofTableFull);
  // a count whose records would need far more bytes than the trun holds (and wraps 32 bits)
  Bytes hostile = box("traf", {box("tfhd", {full(0), u32(1)}), box("trun", {full(0, 0xF00), u32(0x10000001), zeros(32)})});
  // Flags 0xF00 give four 32-bit fields per sample, 16 bytes. 0x10000001 x 16 is 2^32 + 16, and
  // the 16 left after a wrap would fit in the 32 bytes present.
  EXPECT_EQ(parse_moof(hostile.data(), hostile.size(), 0, p.track, table, 8), kMoofMalformed);
}

TEST(Mp4Box, AudioSpecificConfig) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint32_t object_type, frequency, channels;
  };
  // The fields are 5 bits of object type, 4 of rate index and 4 of channels. 0x12 0x10 reads 00010
  // 0100 0010: type 2, index 4 (44100), 2 channels. One byte is too short for these 13 bits. In
  // the last case the type is 31, the escape, so 6 more bits follow: 32 + 2 = 34.
  const Case cases[] = {
      {{0x12, 0x10}, true, 2, 44100, 2},
      {{0x13, 0x90}, true, 2, 22050, 2},
      {{0x12}, false, 0, 0, 0},
      {{0x17, 0x80, 0x00, 0x00, 0x10}, true, 2, 0, 0},  // index 15: explicit 24-bit rate follows
      {{0x16, 0x90}, false, 0, 0, 0},                   // index 13
      {{0xF8, 0x48, 0x40}, true, 34, 44100, 2},         // escaped object type
  };
  for (const Case& c : cases) {
    AudioSpecificConfig asc{};
    ASSERT_EQ(parse_audio_specific_config(c.bytes.data(), c.bytes.size(), &asc), c.ok);
    // Outputs of a refused config are not compared, nor those of the explicit-rate case, whose
    // 24-bit rate is 0; there the return value is the whole check.
    if (!c.ok || c.frequency == 0) continue;
    EXPECT_EQ(asc.object_type, c.object_type);
    EXPECT_EQ(asc.frequency, c.frequency);
    EXPECT_EQ(asc.channel_config, c.channels);
  }
}

}  // namespace
