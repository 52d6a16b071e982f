// The OpenHome playlist's values (see playlist_state.h).
#include "renderer/playback/playlist_state.h"

#include <algorithm>
#include <limits>
#include <random>

#include "platform/system.h"
#include "renderer/playback/openhome_state.h"

// The playlist's shared values live here, beside the code that reads numbers out of request text,
// picks the entry to follow another and writes base64. None of these functions locks
// playlist_mutex, so whoever asks for the next entry must hold it already. next_playlist_id
// changes no entry or switch; storing or starting the id it gives is left to its caller.
std::mutex playlist_mutex;
std::vector<PlaylistEntry> playlist_entries;
uint32_t playlist_next_id = 1;
uint32_t playlist_token = 1;
uint32_t playlist_current_id = 0;
bool playlist_repeat = false;
bool playlist_shuffle = false;
bool playlist_active = false;
uint32_t playlist_queued_id = 0;
uint32_t playlist_skip_id = 0;
bool playlist_halted = false;
uint32_t playlist_track_counter = 0;

namespace {

// Sign and magnitude of a decimal number, the magnitude held to limit.
bool read_signed(std::string_view text, uint64_t limit, uint64_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > limit) v = limit;  // stays far below overflow of 64 bits
  }
  *magnitude = v;
  return negative;
}

std::mt19937& playlist_rng() {
  static std::mt19937 rng(platform::system_random_u32());  // seeded once, on first use
  return rng;
}

}  // namespace

uint32_t read_playlist_u32(std::string_view text) {
  uint64_t v = 0;
  const bool negative = read_signed(text, std::numeric_limits<uint32_t>::max(), &v);
  const auto u = static_cast<uint32_t>(v);
  // Unsigned subtraction wraps: "-1" gives 4294967295, and a negative number too long for the
  // limit gives 1, since its magnitude was held to 4294967295.
  return negative ? 0u - u : u;
}

int32_t read_playlist_i32(std::string_view text) {
  uint64_t v = 0;
  // The limit is 2^31, one above the largest int32_t, so that "-2147483648" keeps its full
  // magnitude. The positive branch then cuts 2147483648 down to 2147483647.
  const bool negative = read_signed(text, uint64_t{1} << 31, &v);
  if (negative) return static_cast<int32_t>(-static_cast<int64_t>(v));
  return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

uint32_t next_playlist_id(uint32_t id) {
  const size_t n = playlist_entries.size();
  if (n == 0) return 0;
  const int at = playlist_index_of(id);
  // A single entry must not come in here: if it were id itself, the loop would redraw forever. An
  // absent id has index -1, which no draw equals, so the first draw stands. Repeat is not asked,
  // so a shuffled list of two or more does not end.
  if (playlist_shuffle && n > 1) {
    size_t drawn = 0;
    do {
      drawn = playlist_rng()() % n;
    } while (static_cast<int>(drawn) == at);
    return playlist_entries[drawn].id;
  }
  if (at < 0) return playlist_entries.front().id;
  if (static_cast<size_t>(at) + 1 < n) return playlist_entries[static_cast<size_t>(at) + 1].id;
  return playlist_repeat ? playlist_entries.front().id : 0;
}

std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast keeps a byte of 0x80 or more from being sign-extended over its neighbours. A last
    // group of one byte, "M" (0x4D), gives the indices 19 and 16 and two pads: "TQ==".
    const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
    const uint32_t b1 = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}
