// How fast the library reads a music tree: a generated tree of track files of every
// container (headers and tags written, the audio left as a sparse hole, so the disk is not
// filled) is probed with tags, file by file as the scan does, next to the time of a stat of
// every file alone. Figures are files per second and the ratio to the stat pass; the page
// cache is warm (the tree was just written), so this measures our parsing and system calls,
// not the disk.
//
//   library_probe_bench [--files N] [--audio-mb M] [--passes P]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/system.h"
#include "server/library/probe.h"

namespace {

using fixtures::Bytes;

// One file: the bytes before the audio, the audio's length (a hole), the bytes after it.
struct Layout {
  std::string extension;
  Bytes head;
  uint64_t hole = 0;
  Bytes tail;
};

void put_le(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

Bytes tag(int version, int n) {
  using fixtures::id3_text;
  return fixtures::make_id3v2(
      version, {{"TIT2", id3_text(3, "Title " + std::to_string(n))}, {"TPE1", id3_text(0, "Artist")},
                {"TALB", id3_text(1, "\xFF\xFE" "A\0l\0b\0u\0m\0")}, {"TRCK", id3_text(0, std::to_string(n % 20 + 1))},
                {"TCON", id3_text(0, "(32)")}, {"APIC", fixtures::id3_apic(version, 3, fixtures::jpeg_bytes(2000))}},
      {.padding = 512});
}

Bytes chunk(const char* id, const Bytes& payload, bool be, int size_bytes) {
  Bytes b = fixtures::bytes_of(std::string_view(id, 4));
  if (be)
    fixtures::append_be(b, payload.size(), size_bytes);
  else
    fixtures::append_le(b, payload.size(), size_bytes);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() & 1) b.push_back(0);
  return b;
}

// The layouts of file n: each container with its tags where its writers put them.
Layout layout(int n, uint64_t audio) {
  switch (n % 7) {
    case 0: {  // FLAC: tags in front of the audio frames
      Bytes flac = fixtures::flac_with_blocks(
          fixtures::make_flac({.frames = 1000}),
          {{4, fixtures::vorbis_comment({"TITLE=Title " + std::to_string(n), "ARTIST=A", "ARTIST=B", "TRACKNUMBER=3"})},
           {6, fixtures::flac_picture(3, "image/jpeg", fixtures::jpeg_bytes(2000))}});
      return {"flac", flac, audio, {}};
    }
    case 1: {  // WAV: INFO before the audio, an ID3 chunk after it
      Bytes wav = fixtures::insert_chunk(fixtures::make_wav({.frames = 0}), "data", "LIST",
                                         fixtures::riff_info({{"INAM", "Info"}, {"IART", "Info artist"}}));
      wav = fixtures::set_chunk_size(wav, "data", static_cast<uint32_t>(audio));
      return {"wav", wav, audio, chunk("id3 ", tag(3, n), false, 4)};
    }
    case 2: {  // MP3: ID3v2, frames, ID3v1
      const Bytes frames = fixtures::make_mp3({.frames = 20, .header = fixtures::Mp3Header::kXing, .header_frames = 10000});
      return {"mp3", fixtures::concat(tag(4, n), frames), audio, fixtures::make_id3v1({.title = "v1", .album = "v1"})};
    }
    case 3: {  // MP4: moov with the item list before the media data
      Bytes mp4 = fixtures::make_mp4({.mdat_bytes = 0, .moov_first = true},
                                     {fixtures::mp4_item("\xA9nam", fixtures::bytes_of("Title " + std::to_string(n))),
                                      fixtures::mp4_item("\xA9" "ART", fixtures::bytes_of("Artist")),
                                      fixtures::mp4_item("trkn", {0, 0, 0, 3, 0, 9, 0, 0}, 0),
                                      fixtures::mp4_item("covr", fixtures::jpeg_bytes(2000), 13)});
      put_be(mp4, mp4.size() - 8, 8 + audio, 4);
      return {"m4a", mp4, audio, {}};
    }
    case 4: {  // AIFF: ID3 chunk before the sound data
      Bytes aiff = fixtures::insert_chunk(fixtures::make_aiff({.frames = 0}), "SSND", "ID3 ", tag(3, n));
      aiff = fixtures::set_chunk_size(aiff, "SSND", static_cast<uint32_t>(audio + 8));
      return {"aiff", aiff, audio, {}};
    }
    case 5: {  // DSF: the ID3 tag at the metadata offset after the audio
      Bytes dsf = fixtures::make_dsf({.samples = 8});
      dsf.resize(28 + 52 + 12);
      const Bytes id3 = tag(3, n);
      put_le(dsf, 12, dsf.size() + audio + id3.size(), 8);
      put_le(dsf, 20, dsf.size() + audio, 8);
      put_le(dsf, 64, audio * 8 / 2, 8);
      put_le(dsf, 84, 12 + audio, 8);
      return {"dsf", dsf, audio, id3};
    }
    default: {  // DSDIFF: sound data, then an ID3 chunk
      Bytes dff = fixtures::make_dff({.samples = 0});
      const Bytes id3 = chunk("ID3 ", tag(3, n), true, 8);
      put_be(dff, dff.size() - 8, audio, 8);
      put_be(dff, 4, dff.size() - 12 + audio + id3.size(), 8);
      return {"dff", dff, audio, id3};
    }
  }
}

void write_sparse(const std::string& path, const Layout& l) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(l.head.data()), static_cast<std::streamsize>(l.head.size()));
  out.seekp(static_cast<std::streamoff>(l.head.size() + l.hole));  // leaves a hole
  if (l.tail.empty())
    out.seekp(-1, std::ios::cur), out.put(0);
  else
    out.write(reinterpret_cast<const char*>(l.tail.data()), static_cast<std::streamsize>(l.tail.size()));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, passes = 3;
  uint64_t audio_mb = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::max(7, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--audio-mb") == 0 && i + 1 < argc) audio_mb = uint64_t(std::max(1, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) passes = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--audio-mb M] [--passes P]\n", argv[0]);
      return 2;
    }
  }
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("orvel-probe-bench-" + std::to_string(platform::system_random_u32()));
  std::vector<std::string> paths;
  std::vector<library::AudioFormat> formats;
  const auto build_start = std::chrono::steady_clock::now();
  for (int n = 0; n < files; ++n) {
    const std::filesystem::path folder = root / ("album " + std::to_string(n / 100));
    if (n % 100 == 0) std::filesystem::create_directories(folder);
    const Layout l = layout(n, audio_mb << 20);
    const std::string path = (folder / ("track " + std::to_string(n) + "." + l.extension)).string();
    write_sparse(path, l);
    paths.push_back(path);
    formats.push_back(library::audio_format_of_extension(l.extension));
  }
  std::printf("library_probe_bench: %d files of %llu MiB (sparse), tree written in %.2f s\n", files,
              static_cast<unsigned long long>(audio_mb), seconds_since(build_start));

  double best_stat = 1e9, best_probe = 1e9;
  int failed = 0;
  for (int pass = 0; pass < passes; ++pass) {
    auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (const std::string& p : paths) total += std::filesystem::file_size(p);
    best_stat = std::min(best_stat, seconds_since(start));

    start = std::chrono::steady_clock::now();
    failed = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      const uint64_t size = std::filesystem::file_size(paths[i]);
      library::AudioProps props;
      library::Tags tags;
      if (!library::probe_audio_file(utf8_to_wide(paths[i]), formats[i], size, props, tags) || tags.title.empty() ||
          tags.pictureLength == 0)
        ++failed;
    }
    best_probe = std::min(best_probe, seconds_since(start));
    if (total == 0) ++failed;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("  stat alone:       %8.3f s  %10.0f files/s\n", best_stat, files / best_stat);
  std::printf("  probe with tags:  %8.3f s  %10.0f files/s  (stat + probe, %.1f x the stat pass)\n", best_probe,
              files / best_probe, best_probe / best_stat);
  if (failed) {
    std::printf("library_probe_bench: FAILED, %d files without properties or tags\n", failed);
    return 1;
  }
  return 0;
}
