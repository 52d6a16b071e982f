// Library ids, the entry lookup and the published index (see library.h).
#include "server/library/library.h"

#include <chrono>

namespace library {

// Matches lower-case extensions without a dot to formats, derives entry ids by hashing paths, and
// holds the published index, which starts empty, with its mutex and generation number.
AudioFormat audio_format_of_extension(std::string_view e) {
  if (e == "wav") return kFormatWav;
  if (e == "flac") return kFormatFlac;
  if (e == "aif" || e == "aiff" || e == "aifc") return kFormatAiff;
  if (e == "dsf") return kFormatDsf;
  if (e == "dff") return kFormatDff;
  if (e == "mp3") return kFormatMp3;
  if (e == "m4a") return kFormatMp4;
  return kFormatNone;
}

const Entry* Index::entry_by_id(uint64_t id) const {
  const auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

uint64_t fnv1a_64(std::u16string_view text, uint64_t seed) {
  uint64_t h = seed;
  for (const char16_t unit : text) {
    // Low byte first, whatever the machine's byte order, so equal texts give equal ids.
    h = (h ^ (static_cast<uint16_t>(unit) & 0xFF)) * 0x100000001b3ull;
    h = (h ^ (static_cast<uint16_t>(unit) >> 8)) * 0x100000001b3ull;
  }
  return h;
}

uint64_t path_id(std::u16string_view path) {
  // Zero is kept free because lookups such as usable_folder read it as no folder.
  return nonzero_id(fnv1a_64(path));
}

uint32_t library_generation_start(int64_t unix_seconds) {
  // Unsigned arithmetic wraps: a clock one second before the base gives 4294967295.
  return static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds - 1767225600));
}

static int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::mutex library_mutex;
std::shared_ptr<const Index> current_library = std::make_shared<const Index>();
std::atomic<uint32_t> library_generation{library_generation_start(unix_now())};

}  // namespace library
