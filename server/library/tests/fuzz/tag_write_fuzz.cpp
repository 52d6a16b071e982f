// Tag writers on any source bytes: the first byte picks the RIFF, FORM or FLAC writer, the
// rest is the file. A tagged copy must be the source with only the chunk and the form size
// added (RIFF/FORM), or end in the source's audio bytes and itself be rewritable (FLAC);
// the Vorbis comment builder gets the same bytes as an old comment and must keep its
// counts true.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/fuzz_folder.h"
#include "common/testing/fuzz_seeds.h"
#include "common/testing/media_fixtures.h"
#include "platform/fs.h"
#include "server/library/bytes.h"
#include "server/library/tag_writers.h"

namespace {

using library::ByteString;

ByteString read(const std::string& path) {
  const auto text = platform::read_file(path);
  return text ? ByteString(text->begin(), text->end()) : ByteString{};
}

const library::TagRecord kTags{.title = "T", .album = "Al", .artists = {"A", "B"}, .track = 3};

void check_riff(const ByteString& source, const ByteString& out, bool form, const ByteString& tag) {
  const size_t appendix = (source.size() & 1) + 8 + tag.size() + (tag.size() & 1);
  if (out.size() != source.size() + appendix) __builtin_trap();
  for (size_t i = 0; i < source.size(); ++i)
    if ((i < 4 || i >= 8) && out[i] != source[i]) __builtin_trap();
  const uint32_t size = form ? library::be32(out.data() + 4) : library::le32(out.data() + 4);
  if (uint64_t{size} + 8 != out.size()) __builtin_trap();
}

void check_comment(const ByteString& body) {
  // vendor, count, then exactly count comments to the end
  if (body.size() < 8) __builtin_trap();
  size_t at = 4 + library::le32(body.data());
  const uint32_t count = library::le32(body.data() + at);
  at += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 4) __builtin_trap();
    at += 4 + library::le32(body.data() + at);
    if (at > body.size()) __builtin_trap();
  }
  if (at != body.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  if (size == 0) return 0;
  const int writer = data[0] % 3;
  const ByteString source(data + 1, data + size);
  const std::string in = folder.write("in", data + 1, size - 1);
  const std::string out = folder.path("out");
  std::string error;
  if (writer < 2) {
    const ByteString tag = library::build_id3v2_tag(kTags);
    if (library::write_riff_id3_copy(in, out, writer == 1, tag, &error)) {
      check_riff(source, read(out), writer == 1, tag);
    } else if (error.empty()) {
      __builtin_trap();
    }
  } else if (library::write_flac_tags(in, out, kTags, &error)) {
    const ByteString first = read(out);
    const size_t audio = fixtures::flac_first_frame_offset(fixtures::Bytes(first.begin(), first.end()));
    // What follows the metadata is the tail of the source, whole.
    if (audio > first.size() || first.size() - audio > source.size() ||
        !std::equal(first.begin() + audio, first.end(), source.end() - (first.size() - audio)))
      __builtin_trap();
    const std::string again = folder.path("again");
    if (!library::write_flac_tags(out, again, {}, &error)) __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }
  check_comment(library::build_vorbis_comment(kTags, source));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fixtures::Bytes wav = fixtures::make_wav({.frames = 20});
  const fixtures::Bytes aiff = fixtures::make_aiff({.frames = 20});
  const fixtures::Bytes flac = fixtures::flac_with_blocks(
      fixtures::make_flac({.frames = 200}), {{4, fixtures::vorbis_comment({"TITLE=x"})}, {1, fixtures::Bytes(9)}});
  std::vector<std::string> seeds;
  for (const auto& [code, bytes] : {std::pair{0, wav}, std::pair{1, aiff}, std::pair{2, flac}})
    seeds.push_back(std::string(1, static_cast<char>(code)) + std::string(bytes.begin(), bytes.end()));
  const fixtures::Bytes comment = fixtures::vorbis_comment({"A=1", "B=2"});
  seeds.push_back(std::string(1, '\2') + std::string(comment.begin(), comment.end()));
  fixtures::write_fuzz_seeds(seeds);
  return 0;
}
