// Lossy-codec fixtures (see lossy_fixtures.h).
#include "common/testing/lossy_fixtures.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The macro gives make_vorbis one name to test, since compilers report the address sanitizer in
// two ways: by a predefined macro or through __has_feature.
#define ORVEL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ORVEL_LSAN 1
#endif
#endif

#include "platform/fs.h"
#include "platform/system.h"

namespace fixtures {

std::vector<int32_t> tone_samples(uint32_t rate, uint32_t channels, uint32_t frames, double level) {
  // The product is taken in size_t, so a long tone with many channels does not wrap at 32 bits.
  std::vector<int32_t> s(size_t{frames} * channels);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      // Channel 0 gets 440 Hz, channel 1 gets 917 and channel 2 gets 1394. The extra 37 Hz keeps
      // the tones from being plain multiples of each other, so swapped or mixed channels show.
      const double hz = 440.0 * (c + 1) + 37.0 * c;
      // A level of 1.0 peaks at 32767; a higher one leaves the 16-bit range, as nothing clamps
      // here.
      s[size_t{i} * channels + c] =
          static_cast<int32_t>(std::lround(level * 32767.0 * std::sin(2.0 * M_PI * hz * i / rate)));
    }
  return s;
}

// The page points into buffers owned by the stream state, so its bytes are copied before the next
// call on that stream.
static void append_page(Bytes& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

Bytes make_vorbis(uint32_t rate, uint32_t channels, const std::vector<int32_t>& samples) {
#ifdef ORVEL_LSAN
  // libvorbisenc's set-up keeps one block it never frees for more than two channels.
  __lsan::ScopedDisabler library_leak;
#endif
  Bytes out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  // When the encoder refuses this rate and channel count, the caller gets an empty result.
  if (vorbis_encode_init_vbr(&vi, static_cast<long>(channels), static_cast<long>(rate), 0.6f) != 0) {
    vorbis_info_clear(&vi);
    return out;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  ogg_packet header, comment, code;
  vorbis_analysis_headerout(&vd, &vc, &header, &comment, &code);
  ogg_page page;
  ogg_stream_packetin(&os, &header);  // the identification header has a page of its own
  while (ogg_stream_flush(&os, &page)) append_page(out, page);
  ogg_stream_packetin(&os, &comment);
  // Flushing after the comment and set-up headers makes the audio start on a fresh page.
  ogg_stream_packetin(&os, &code);
  while (ogg_stream_flush(&os, &page)) append_page(out, page);

  const size_t frames = samples.size() / channels;
  size_t done = 0;
  bool eos = false;
  // For 2500 frames the passes feed 1024, 1024, 452 and then 0. The zero tells the encoder that
  // the input has ended, and the loop runs until the page marked end of stream comes out.
  while (!eos) {
    const size_t n = std::min<size_t>(1024, frames - done);
    if (n == 0) {
      vorbis_analysis_wrote(&vd, 0);
    } else {
      float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      // The encoder wants one float array per channel, scaled to -1..1, while the samples are
      // interleaved integers.
      for (size_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < channels; ++c)
          buf[c][i] = static_cast<float>(samples[(done + i) * channels + c] / 32768.0);
      vorbis_analysis_wrote(&vd, static_cast<int>(n));
      done += n;
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&vd, &packet)) {
        ogg_stream_packetin(&os, &packet);
        while (ogg_stream_pageout(&os, &page)) {
          append_page(out, page);
          if (ogg_page_eos(&page)) eos = true;
        }
      }
    }
  }
  // The block and the encoder state refer to the info structure, so that one is cleared last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

Bytes make_ogg_opus() {
  Bytes out;
  ogg_stream_state os;
  ogg_stream_init(&os, 99);
  uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                      0x80, 0xBB, 0x00, 0x00, 0, 0, 0};  // version 1, stereo, 48 kHz
  uint8_t tags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t audio[40] = {0xFC};
  ogg_packet p{};
  p.packet = head;
  p.bytes = sizeof head;
  p.b_o_s = 1;
  ogg_stream_packetin(&os, &p);
  ogg_page page;
  while (ogg_stream_flush(&os, &page)) append_page(out, page);
  // Resetting the packet also drops the beginning-of-stream mark, which belongs to the first
  // packet alone.
  p = {};
  p.packet = tags;
  p.bytes = sizeof tags;
  p.packetno = 1;
  ogg_stream_packetin(&os, &p);
  p = {};
  p.packet = audio;
  p.bytes = sizeof audio;
  p.packetno = 2;
  // Opus counts positions at 48 kHz, so 960 stands for 20 ms.
  p.granulepos = 960;
  p.e_o_s = 1;
  ogg_stream_packetin(&os, &p);
  while (ogg_stream_flush(&os, &page)) append_page(out, page);
  ogg_stream_clear(&os);
  return out;
}

std::optional<Bytes> lame_encode(const std::string& dir, const PcmLayout& layout,
                                 const std::vector<int32_t>& samples,
                                 const std::vector<std::string>& args) {
  const auto lame = find_tool("lame");
  if (!lame) return std::nullopt;
  // The random tag keeps parallel runs in the same folder from overwriting each other's files.
  const std::string tag = std::to_string(platform::system_random_u32());
  const std::string in = platform::path_join(dir, "lame-in-" + tag + ".wav");
  const std::string out = platform::path_join(dir, "lame-out-" + tag + ".mp3");
  const Bytes wav = make_wav(layout, samples);
  if (!platform::write_file_replace(in, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                                    platform::ReplaceMode::kReplaceOnly))
    return std::nullopt;
  std::vector<std::string> all = {"--quiet"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(in);
  all.push_back(out);
  const bool ok = run_tool(*lame, all);
  std::optional<std::string> text = ok ? platform::read_file(out) : std::nullopt;
  // Both files go once the output is in memory, also when the encoder failed.
  platform::delete_file(in);
  platform::delete_file(out);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

}  // namespace fixtures
