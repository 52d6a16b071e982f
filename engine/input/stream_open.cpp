// Stream opening and decoder choice. See stream_open.h; the controller lock is held
// everywhere except in open_stream.
#include "engine/input/stream_open.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "engine/decode/decode.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "engine/output/output_ring.h"
#include "platform/net.h"

// Turns a track's address into a stream with a chosen decoder. open_stream connects and has the
// response headers held; handle_headers follows redirects, notes the length, selects a decoder
// from the content type or address and releases the body. choose_decoder then compares the first
// bytes with that hint and either goes on to decoding or closes the stream and has the slot opened
// again with the corrected choice. g_ctl, g_choice and the remembered choices carry state between
// these steps under the controller lock; Buffer1's lock is taken only for short looks at its data
// and state.
StreamChoice g_choice;

namespace {

constexpr uint32_t kMaxRedirects = 5;
constexpr uint64_t kSniffBytes = 64;

// The fixed choices of the last few tracks whose data overruled their content type, by
// open address: the slots are copied whole, so the choice is found again after the queued
// track became the current one.
struct FixedChoice {
  char address[kSlotTextBytes] = {};
  TrackInfo info;
};
constexpr int kFixedChoices = 4;
FixedChoice fixed_choices[kFixedChoices];  // controller lock
// The next entry to overwrite, going round 0, 1, 2, 3, 0, so the entry added longest ago goes
// first.
int fixed_next = 0;

int verbosity() { return engine_verbosity(); }

// A text shorter than word is fine: its terminating zero differs from the next letter and ends the
// loop.
bool starts_nocase(const char* text, const char* word) {
  for (; *word; ++text, ++word)
    if (ascii_lower(*text) != ascii_lower(*word)) return false;
  return true;
}

// Cuts src to size - 1 characters and adds the zero; size has to be at least 1.
void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = std::min(std::strlen(src), size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void remember_fixed(const char* address, const TrackInfo& info) {
  // An address already in the table is updated in place, so it does not take a second entry or
  // push another track out.
  for (FixedChoice& f : fixed_choices) {
    if (std::strcmp(f.address, address) == 0) {
      f.info = info;
      return;
    }
  }
  FixedChoice& f = fixed_choices[fixed_next];
  fixed_next = (fixed_next + 1) % kFixedChoices;
  copy_text(f.address, sizeof f.address, address);
  f.info = info;
}

// 2 stands for the queued track; any other value gives the current one.
TrackSlot* stream_slot() { return g_ctl.streamSlot == 2 ? &g_ctl.next : &g_ctl.current; }

void clear_stream() {
  g_ctl.streamSlot = 0;
  g_ctl.streamPhase = kPhaseNone;
  g_ctl.inputEnded = g_ctl.inputBroken = false;
  g_ctl.decodeStarted = false;
}

// The same slot is opened again by the controller thread's next pick.
void reopen_slot(bool next) {
  if (next) {
    g_ctl.nextOpened = false;
    g_ctl.openNext = true;
  } else {
    g_ctl.openCurrent = true;
  }
  clear_stream();
}

void fail_slot(bool next, const char* reason) {
  if (next) {
    clear_stream();
    drop_next(reason);
  } else {
    fail_current(reason);
  }
}

void start_prefill() {
  // g_sink's fields are changed under the output ring's lock, not the controller's.
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  g_sink.prefill_tenths = 5;
  g_sink.invert = false;
}


// A followed redirect: true with *target set.
bool redirect_target(const char* location, const char* open_address, char (&target)[kSlotTextBytes]) {
  if (starts_nocase(location, "http://") || starts_nocase(location, "https://")) {
    copy_text(target, sizeof target, location);
    return true;
  }
  // Only a path from the root is joined to the old origin. "//host/x" and relative names such as
  // "b.mp3" are refused.
  if (location[0] != '/' || location[1] == '/') return false;
  size_t scheme = 0;
  if (starts_nocase(open_address, "http://"))
    scheme = 7;
  else if (starts_nocase(open_address, "https://"))
    scheme = 8;
  else
    return false;
  const size_t origin = scheme + std::strcspn(open_address + scheme, "/?");
  const size_t length = std::strlen(location);
  // The sum has to stay below the capacity because the copy includes the terminating zero.
  if (origin + length >= kSlotTextBytes) return false;
  std::memcpy(target, open_address, origin);
  std::memcpy(target + origin, location, length + 1);
  return true;
}

// 'p' format names from the texts that describe the stream.
const char* pcm_name(const char* sniffed, const TrackSlot& slot) {
  // The data itself decides first, then the response's type, the slot's type and the address.
  // Without a match the name is WAV.
  if (sniffed) return sniffed;
  const char* texts[] = {g_choice.responseContentType, slot.contentType, slot.openAddress};
  for (const char* t : texts) {
    if (find_nocase(t, "aif")) return "AIFF";
    if (find_nocase(t, "audio/l16") || find_nocase(t, "audio/l24")) return "LPCM";
    if (find_nocase(t, "wav")) return "WAV";
  }
  return "WAV";
}

const char* format_name_of(const TrackInfo& hint, const char* sniffed, const TrackSlot& slot) {
  switch (hint.letter) {
    case 'a': return hint.format.adts ? "AAC" : "M4A";
    case 'd': return "DSD";
    case 'f': return "FLAC";
    case 'm': return "MP3";
    case 'o': return "Ogg Vorbis";
    case 'p': return pcm_name(sniffed, slot);
    default: return "";
  }
}

// Finds word anywhere in the text: "rate" in "audio/l16;rate=48000" gives 48000. A missing
// parameter gives 0, as does one without digits, and large values stop at 0xFFFFFFFF.
uint32_t parameter_of(const char* text, const char* word) {
  const char* at = find_nocase(text, word);
  if (!at) return 0;
  at += std::strlen(word);
  while (*at == ' ' || *at == '\t' || *at == '=') ++at;
  const uint64_t v = leading_number(at);
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace

// The value of the first header called name (any letter case, ":" right after it), its
// leading blanks and tabs and trailing blanks skipped. False when there is none; *cut
// tells that the value was longer than capacity - 1.
bool header_value(const char* text, const char* name, char* out, size_t capacity, bool* cut) {
  const size_t name_len = std::strlen(name);
  for (const char* line = text; *line;) {
    const char* end = line;
    while (*end && *end != '\r' && *end != '\n') ++end;
    // The line has to be longer than the name before the colon behind it is looked at, so
    // "Content-Type" does not match a longer header that starts the same way.
    if (static_cast<size_t>(end - line) > name_len && starts_nocase(line, name) &&
        line[name_len] == ':') {
      const char* v = line + name_len + 1;
      while (v < end && (*v == ' ' || *v == '\t')) ++v;
      const char* v_end = end;
      while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t')) --v_end;
      const size_t n = std::min(static_cast<size_t>(v_end - v), capacity - 1);
      // Written only when the header is found, so callers set *cut to false beforehand.
      if (cut) *cut = static_cast<size_t>(v_end - v) > capacity - 1;
      std::memcpy(out, v, n);
      out[n] = '\0';
      return true;
    }
    // Steps over one character, so CR LF leaves an empty line in between, which matches no name.
    line = *end ? end + 1 : end;
  }
  out[0] = '\0';
  return false;
}

uint64_t leading_number(const char* text) {
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Stops before v * 10 + 9 could overflow: above 1844674407370955160 the result is UINT64_MAX.
    // Text without a leading digit gives 0.
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(*text - '0');
  }
  return v;
}

int status_of(const char* text) {
  // Reads the number after the first blank: "HTTP/1.0 206 Partial Content" gives 206. Without a
  // blank the status is 0, which handle_headers treats as an error.
  const char* blank = std::strchr(text, ' ');
  if (!blank) return 0;
  const uint64_t v = leading_number(blank + 1);
  return v > 999999 ? 999999 : static_cast<int>(v);
}

// ---------------------------------------------------------------- opening

bool parse_stream_url(const char* address, StreamUrl* out) {
  *out = StreamUrl{};
  // The host and path go into the request text, where a line break would start a new header line.
  if (!address || has_control_character(address)) return false;
  const char* rest = nullptr;
  if (starts_nocase(address, "http://")) {
    rest = address + 7;
    out->port = 80;
  } else if (starts_nocase(address, "https://")) {
    rest = address + 8;
    out->https = true;
    out->port = 443;
  } else {
    return false;
  }
  const size_t host_len = std::strcspn(rest, "/?");
  if (host_len < 1 || host_len > 255) return false;
  std::memcpy(out->host, rest, host_len);
  out->host[host_len] = '\0';
  if (char* colon = std::strchr(out->host, ':')) {
    *colon = '\0';
    const char* digits = colon + 1;
    // Everything after the first colon has to be digits, so an empty port and a host with several
    // colons are refused.
    if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
    // A very long number saturates in leading_number and fails the range test instead of wrapping
    // to a valid port.
    const uint64_t port = leading_number(digits);
    if (port == 0 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
  }
  if (!out->host[0]) return false;

  const char* path = rest + host_len;
  size_t n = 0;
  if (*path != '/') out->path[n++] = '/';  // none, or a query right after the host
  for (; *path; ++path) {
    // Tested before each character; since a blank adds three bytes, n ends at 2046 at most, plus
    // the terminating zero.
    if (n >= 2044) return false;
    if (*path == ' ') {
      std::memcpy(out->path + n, "%20", 3);
      n += 3;
    } else {
      out->path[n++] = *path;
    }
  }
  out->path[n] = '\0';
  return true;
}

int format_stream_request(const StreamUrl& url, uint64_t start, uint64_t end, char (&text)[4096]) {
  char host[300];
  // The port appears in the Host line only when it differs from the scheme's default: 8000 is
  // written, 80 for http is not.
  const bool default_port = url.port == (url.https ? 443 : 80);
  const int h = default_port ? format_text(host, sizeof host - 1, "%s", url.host)
                             : format_text(host, sizeof host - 1, "%s:%u", url.host,
                                           static_cast<unsigned>(url.port));
  // A text that fills the whole limit counts as cut off, so a shortened host is not sent.
  if (h < 0 || h == static_cast<int>(sizeof host - 1)) return -1;
  char range[64] = "";
  // end wins over start: 0 and 499 ask for "bytes=0-499", 1000 and 0 for "bytes=1000-". With both
  // 0 there is no Range line and the whole resource is asked for.
  if (end != 0)
    format_text(range, sizeof range - 1, "Range: bytes=%llu-%llu\r\n",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  else if (start != 0)
    format_text(range, sizeof range - 1, "Range: bytes=%llu-\r\n",
                static_cast<unsigned long long>(start));
  const int n = format_text(text, sizeof text - 1,
                            "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Halvex/0.6.7\r\n"
                            "Accept: */*\r\n%sConnection: close\r\n\r\n",
                            url.path, host, range);
  // As with the host, a request that reaches the limit is refused rather than sent without its
  // closing blank line.
  if (n < 0 || n >= static_cast<int>(sizeof text - 1)) return -1;
  return n;
}

bool open_stream(const char* address, uint64_t start, uint64_t end) {
  if (!address) address = "";
  if (is_file_url(address)) {
    if (has_control_character(address)) {
      ENGINE_LOG(verbosity(), 1, "unsupported or malformed URL: %s", address);
      return false;
    }
    // The last argument asks for the headers to be held, so a local file goes through
    // handle_headers like a network stream.
    net_open_file(address, start, end, kNetPrebufferBytes, true);
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    const int32_t state = g_net.state;
    // The failure is told by the return value, so the ended state is taken back to idle and is not
    // left behind as a stream that ended.
    if (state == NET_ENDED) g_net.state = NET_IDLE;
    return state > NET_ENDED;
  }
  StreamUrl url;
  if (!parse_stream_url(address, &url)) {
    ENGINE_LOG(verbosity(), 1, "unsupported or malformed URL: %s", address);
    return false;
  }
  uint32_t ipv4 = 0;
  // A numeric address skips the name lookup.
  if (!platform::parse_ipv4(url.host, &ipv4)) {
    std::vector<platform::Ipv4Endpoint> found;
    if (platform::resolve_ipv4(url.host, url.port, &found) != 0 || found.empty()) {
      ENGINE_LOG(verbosity(), 1, "unable to resolve host: %s", url.host);
      return false;
    }
    // Only the first address found is tried.
    ipv4 = found[0].address;
  }
  char request[4096];
  const int n = format_stream_request(url, start, end, request);
  if (n < 0) {
    ENGINE_LOG(verbosity(), 1, "request too long for: %s", address);
    return false;
  }
  if (start != 0 || end != 0)
    ENGINE_LOG(verbosity(), 2, "opening %s from byte %llu", address,
               static_cast<unsigned long long>(start));
  else
    ENGINE_LOG(verbosity(), 2, "opening %s", address);
  net_open(ipv4, url.port, url.https, request, static_cast<size_t>(n), kNetPrebufferBytes, true);
  int32_t state = 0;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    state = g_net.state;
    if (state == NET_ENDED) g_net.state = NET_IDLE;
  }
  if (state == NET_ENDED)
    ENGINE_LOG(verbosity(), 1, "unable to connect to %s:%u", url.host, static_cast<unsigned>(url.port));
  return state > NET_ENDED;
}

// ---------------------------------------------------------------- headers

void release_headers() {
  net_release_held();
  g_ctl.streamPhase = kPhaseHeaders;
  g_ctl.phaseTick = engine_tick();
  g_ctl.inputEnded = g_ctl.inputBroken = false;
  g_ctl.decodeStarted = false;
}

void handle_headers(const char* text) {
  const bool next = g_ctl.streamSlot == 2;
  TrackSlot* slot = stream_slot();
  const int status = status_of(text);

  char location[kSlotTextBytes];
  bool location_cut = false;
  // A 3xx answer without a Location falls through to the status test below and fails as an HTTP
  // error.
  if (status >= 300 && status <= 399 &&
      header_value(text, "Location", location, sizeof location, &location_cut)) {
    net_close();
    // Counted before the test, so five redirects are followed and the sixth fails the slot.
    ++g_ctl.redirects;
    char target[kSlotTextBytes];
    // A cut Location would send us somewhere the server never named.
    if (g_ctl.redirects <= kMaxRedirects && !location_cut &&
        redirect_target(location, slot->openAddress, target) && !has_control_character(target)) {
      ENGINE_LOG(verbosity(), 2, "redirected to %s", target);
      // The slot keeps the new address, so the next open, a further root-relative redirect and the
      // lookup of a fixed choice all work from it.
      copy_text(slot->openAddress, sizeof slot->openAddress, target);
      reopen_slot(next);
      return;
    }
    fail_slot(next, "redirect not followed");
    return;
  }

  if (status != 200 && status != 206) {
    ENGINE_LOG(verbosity(), 1, "server answered %d", status);
    net_close();
    fail_slot(next, "HTTP error");
    return;
  }

  char value[128];
  // In a 206 answer Content-Length covers only the part sent, so the full size comes from behind
  // the slash: "bytes 1000-4999/5000" gives 5000. A "*" there means unknown and leaves totalLength
  // as it was.
  if (status == 206) {
    if (header_value(text, "Content-Range", value, sizeof value)) {
      const char* slash = std::strchr(value, '/');
      if (slash && slash[1] != '*') {
        const uint64_t total = leading_number(slash + 1);
        if (total != 0) slot->totalLength = total;
      }
    }
  } else if (header_value(text, "Content-Length", value, sizeof value)) {
    const uint64_t total = leading_number(value);
    if (total != 0) slot->totalLength = total;
  }
  // A missing header empties the field, so the type of an earlier response cannot stay behind.
  header_value(text, "Content-Type", g_choice.responseContentType,
               sizeof g_choice.responseContentType);
  g_choice.flacAlignNeeded = false;
  g_choice.responseForced = false;

  // A seek reopens the current track only, so a response for the queued track leaves the flag
  // alone.
  if (g_ctl.seekReopen && !next) {
    g_ctl.seekReopen = false;
    if (status == 206) {
      // After a seek the data starts in the middle of the file, where the first bytes do not show
      // the format. The remembered format is used instead of a guess.
      TrackInfo forced = g_choice.forcedFormat;
      forced.format.url = slot->openAddress;
      dec_select(forced.letter, &forced.format);
      start_prefill();
      // Readers take push-back bytes before Buffer1's, so the decoder sees the file header first
      // and then the data from the seek position.
      if (g_choice.seekHeaderLen != 0 &&
          !net_push_back(g_choice.seekHeader, g_choice.seekHeaderLen))
        ENGINE_LOG(verbosity(), 1, "seek: the %u-byte header is too long", g_choice.seekHeaderLen);
      g_choice.responseForced = true;
      // A byte offset rarely falls on the start of a FLAC frame, so the stream has to be moved to
      // one.
      g_choice.flacAlignNeeded = forced.letter == 'f';
      release_headers();
      return;
    }
    ENGINE_LOG(verbosity(), 1, "server ignored the seek request (answered %d) - playing from the start",
               status);
    // A 200 answer sends the file from its first byte, so both position values go back to 0 and
    // the stream is treated like a fresh open.
    g_ctl.positionBase = 0;
    g_ctl.startOffset = 0;
  }

  TrackInfo guess;
  bool have = false;
  // A choice already corrected by the data comes before the content type; taking the type again
  // would repeat the same wrong hint.
  if (const TrackInfo* fixed = stream_fixed_choice(*slot)) {
    guess = *fixed;
    have = true;
  } else {
    // The response's own type comes first, then the slot's, then the file extension. The first
    // match is final: if its decoder is not registered, the later sources are not tried.
    have = hint_from_content_type(g_choice.responseContentType, &guess) ||
           hint_from_content_type(slot->contentType, &guess) ||
           hint_from_extension(slot->openAddress, &guess);
    if (have && !dec_registered(guess.letter)) have = false;
  }
  if (have) {
    g_choice.hintValid = true;
    g_choice.hint = guess;
    g_choice.hint.format.url = slot->openAddress;
    dec_select(g_choice.hint.letter, &g_choice.hint.format);
    start_prefill();
  } else {
    // Not a failure yet: choose_decoder can still recognise the data.
    g_choice.hintValid = false;
  }
  release_headers();
}

// ---------------------------------------------------------------- decoder choice

const TrackInfo* stream_fixed_choice(const TrackSlot& slot) {
  // Null also when four newer choices have pushed this one out. The pointer leads into the table,
  // so its content lasts only until that entry is written again.
  if (!slot.formatFixed) return nullptr;
  for (const FixedChoice& f : fixed_choices)
    if (f.address[0] && std::strcmp(f.address, slot.openAddress) == 0) return &f.info;
  return nullptr;
}

void choose_decoder() {
  const bool next = g_ctl.streamSlot == 2;
  TrackSlot* slot = stream_slot();
  uint8_t bytes[kSniffBytes] = {};
  size_t n = 0;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // At most 64 bytes, and only as far as they lie in one piece. The read position does not move,
    // so the decoder still gets these bytes.
    n = static_cast<size_t>(std::min({ring_unread(&g_buffer1), ring_readable_run(&g_buffer1), kSniffBytes}));
    if (n) std::memcpy(bytes, g_buffer1.read, n);
  }
  TrackInfo sniffed;
  const char* name = nullptr;
  bool found = sniff_format(bytes, n, &sniffed, &name);
  // Only without a hint: an ID3 tag alone does not show what follows it, so it does not overrule a
  // content type.
  if (!found && n >= 3 && std::memcmp(bytes, "ID3", 3) == 0 && !g_choice.hintValid) {
    sniffed = TrackInfo{};
    sniffed.letter = 'm';
    found = true;  // an ID3 tag in front of MP3 frames
  }
  // A track corrected once is not compared again, which keeps it from being reopened over and
  // over.
  const bool keep_fixed = slot->formatFixed && g_choice.hintValid;
  // The sub letter counts too: Ogg FLAC data under a plain FLAC hint has the same letter 'f' but
  // sub letter 'o', so it is reopened. Data recognised without a hint takes this path as well, as
  // no decoder was selected for it.
  if (!keep_fixed && found &&
      (!g_choice.hintValid || g_choice.hint.letter != sniffed.letter ||
       g_choice.hint.sub_letter != sniffed.sub_letter)) {
    const char* shown = name ? name : "MP3";
    // Tested before the reopen, because a second connection could not help without the decoder.
    if (!dec_registered(sniffed.letter)) {
      ENGINE_LOG(verbosity(), 1, "data is %s, but decoder '%c' is not built in", shown, sniffed.letter);
      net_close();
      fail_slot(next, "unsupported format");
      return;
    }
    ENGINE_LOG(verbosity(), 2,
               "content type '%s' suggested '%c', but the data is %s - reopening with decoder '%c'",
               g_choice.responseContentType, g_choice.hintValid ? g_choice.hint.letter : '-', shown,
               sniffed.letter);
    // Flag and entry are both needed: after the reopen stream_fixed_choice tests formatFixed and
    // then looks up the address.
    slot->formatFixed = true;
    remember_fixed(slot->openAddress, sniffed);
    net_close();
    reopen_slot(next);
    return;
  }
  // Unrecognised data is refused only when there is no hint either; with a hint the selected
  // decoder gets its try.
  if (!keep_fixed && !found && !g_choice.hintValid) {
    ENGINE_LOG(verbosity(), 1, "no decoder for content type '%s' (control point said '%s')",
               g_choice.responseContentType, slot->contentType);
    net_close();
    fail_slot(next, "unsupported format");
    return;
  }
  ENGINE_LOG(verbosity(), 2, "content type '%s', data %s -> decoder '%c'", g_choice.responseContentType,
             found ? (name ? name : "MP3") : "not recognised", g_choice.hint.letter);
  slot->decoderLetter = g_choice.hint.letter;
  copy_text(slot->formatName, sizeof slot->formatName,
            format_name_of(g_choice.hint, found ? name : nullptr, *slot));
  g_ctl.streamPhase = kPhaseDecoding;
  g_ctl.phaseTick = engine_tick();
  g_ctl.decodeStarted = false;
}

// Returns the offset of the first position that passes as a frame header, or -1. The cheap field
// tests come first; the CRC-8 at the end rejects most chance matches in audio data.
long flac_frame_offset(const uint8_t* d, size_t n, uint32_t channels) {
  const uint8_t* crc8 = engine_crc8_table();
  // n >= 16 is tested in the loop condition because n - 16 would wrap for a shorter buffer. 16
  // bytes also hold the longest header, 4 + 7 + 2 + 2, and its CRC.
  for (size_t i = 0; n >= 16 && i <= n - 16; ++i) {
    const size_t avail = n - i;
    const uint8_t* p = d + i;
    // The sync code leaves only the lowest bit of the second byte open, so 0xF8 and 0xF9 pass.
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) continue;
    const uint32_t block_code = p[2] >> 4, rate_code = p[2] & 15;
    // Both values are ruled out for a valid frame: block size code 0 is reserved and rate code 15
    // is invalid.
    if (block_code == 0 || rate_code == 15) continue;
    const uint32_t assignment = p[3] >> 4;
    if (assignment > 10 || ((p[3] >> 1) & 7) == 3 || (p[3] & 1)) continue;
    // Assignments 0 to 7 mean that many channels plus one, 8 to 10 are stereo variants. A known
    // count of 2 thus accepts 1, 8, 9 and 10; channels 0 skips the test.
    if (channels != 0 && (assignment < 8 ? assignment + 1 : 2) != channels) continue;
    uint32_t ones = 0;
    while (ones < 8 && (p[4] & (0x80 >> ones))) ++ones;
    // The frame number is coded like UTF-8: the leading one bits give its length. 0x45 is one
    // byte, 0xC5 starts two; a single one bit marks a continuation byte and cannot start a number.
    if (ones == 1 || ones > 7) continue;
    const size_t number_len = ones == 0 ? 1 : ones;
    if (4 + number_len > avail) continue;
    bool coded = true;
    for (size_t k = 1; k < number_len; ++k)
      if ((p[4 + k] & 0xC0) != 0x80) coded = false;
    if (!coded) continue;
    size_t len = 4 + number_len;
    // Codes 6 and 7 put the block size behind the frame number in one or two bytes, and rate codes
    // 12 to 14 do the same for the rate. A two-byte number with codes 7 and 12 makes 4 + 2 + 2 + 1
    // = 9, so the CRC is p[9].
    len += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    len += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
    if (len >= avail) continue;
    uint8_t crc = 0;
    for (size_t k = 0; k < len; ++k) crc = crc8[crc ^ p[k]];
    if (crc == p[len]) return static_cast<long>(i);
  }
  return -1;
}

void align_flac_stream(uint32_t channels) {
  uint64_t unread = 0;
  long at = -1;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    unread = ring_unread(&g_buffer1);
    // The search needs one contiguous piece, so data that wraps round the end of the ring is not
    // searched and at stays -1.
    if (unread > 16 && ring_readable_run(&g_buffer1) == unread) {
      at = flac_frame_offset(g_buffer1.read, static_cast<size_t>(unread), channels);
      // Drops the partial frame in front. Push-back bytes are kept apart from the ring, so a
      // pushed file header is not affected.
      if (at > 0) ring_advance_read(&g_buffer1, static_cast<uint64_t>(at));
    }
  }
  if (at >= 0)
    ENGINE_LOG(verbosity(), 2, "seek: first whole FLAC frame found %u bytes in", static_cast<unsigned>(at));
  else
    ENGINE_LOG(verbosity(), 1,
               "seek: no FLAC frame header found in the first %u bytes - leaving it to the decoder",
               static_cast<unsigned>(unread));
}

// ---------------------------------------------------------------- hints

bool hint_from_content_type(const char* text, TrackInfo* out) {
  *out = TrackInfo{};
  if (!text || !*text) return false;
  char full[128];
  copy_text(full, sizeof full, text);
  for (char* p = full; *p; ++p) *p = ascii_lower(*p);
  char type[128];
  // type loses its parameters for the exact comparison, while full keeps them for rate and
  // channels.
  copy_text(type, sizeof type, full);
  if (char* semicolon = std::strchr(type, ';')) *semicolon = '\0';
  // Blanks before the semicolon go as well, so "audio/L16 ; rate=48000" compares as "audio/l16".
  for (size_t n = std::strlen(type); n > 0 && (type[n - 1] == ' ' || type[n - 1] == '\t');)
    type[--n] = '\0';
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (std::strcmp(type, name) == 0) return true;
    return false;
  };
  if (is({"audio/flac", "audio/x-flac"})) {
    out->letter = 'f';
  } else if (is({"audio/mpeg", "audio/mp3", "audio/x-mpeg", "audio/mpeg3", "audio/mpg", "audio/x-mp3"})) {
    out->letter = 'm';
  } else if (is({"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"})) {
    out->letter = 'p';
  } else if (is({"audio/aiff", "audio/x-aiff"})) {
    out->letter = 'p';
    out->format.big_endian = 1;
  } else if (is({"audio/l16", "audio/l24"})) {
    out->letter = 'p';
    out->format.big_endian = 1;
    // Index 7 is the first digit of the sample size: '1' of l16 gives 2 bytes, '2' of l24 gives 3.
    out->format.bytes_per_sample = type[7] == '1' ? 2 : 3;
    const uint32_t rate = parameter_of(full, "rate");
    // A missing rate, or one that does not fit a positive int32_t, becomes 44100.
    out->format.rate = rate == 0 || rate > 0x7FFFFFFF ? 44100 : static_cast<int32_t>(rate);
    const uint32_t channels = parameter_of(full, "channels");
    // Only an explicit 1 gives mono; a missing or any other count becomes 2.
    out->format.channels = channels == 1 ? 1 : 2;
  } else if (is({"audio/ogg", "application/ogg", "audio/x-ogg", "application/x-ogg"})) {
    out->letter = 'o';
  } else if (is({"audio/mp4", "audio/m4a", "audio/x-m4a", "audio/alac", "audio/x-alac", "audio/x-mp4"})) {
    out->letter = 'a';
    out->sub_letter = 'm';
  } else if (is({"audio/aac", "audio/aacp", "audio/x-aac"})) {
    out->letter = 'a';
    out->sub_letter = 'a';
    out->format.adts = 1;
  } else if (is({"audio/dsf", "audio/x-dsf", "audio/dff", "audio/x-dff", "audio/dsd", "audio/x-dsd"})) {
    out->letter = 'd';
  } else {
    return false;
  }
  return true;
}

bool hint_from_extension(const char* address, TrackInfo* out) {
  *out = TrackInfo{};
  if (!address) return false;
  // A query or fragment is not part of the name: "/a.flac?x=b.mp3" counts as flac.
  const size_t len = std::strcspn(address, "?#");
  // The dot is searched only after the last slash, so a dot in a folder name gives no extension.
  size_t slash = 0;
  for (size_t i = 0; i < len; ++i)
    if (address[i] == '/') slash = i + 1;
  size_t dot = std::string::npos;
  for (size_t i = slash; i < len; ++i)
    if (address[i] == '.') dot = i;
  if (dot == std::string::npos) return false;
  const size_t ext_len = len - dot - 1;
  // Seven characters and the zero fill ext exactly; an empty or longer extension gives no hint.
  if (ext_len < 1 || ext_len > 7) return false;
  char ext[8];
  for (size_t i = 0; i < ext_len; ++i) ext[i] = ascii_lower(address[dot + 1 + i]);
  ext[ext_len] = '\0';
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (std::strcmp(ext, name) == 0) return true;
    return false;
  };
  if (is({"flac", "flc", "fla"})) {
    out->letter = 'f';
  } else if (is({"mp3", "mp2"})) {
    out->letter = 'm';
  } else if (is({"wav", "wave"})) {
    out->letter = 'p';
  } else if (is({"aif", "aiff"})) {
    out->letter = 'p';
    out->format.big_endian = 1;
  } else if (is({"ogg", "oga"})) {
    out->letter = 'o';
  } else if (is({"m4a", "mp4", "m4b"})) {
    out->letter = 'a';
    out->sub_letter = 'm';
  } else if (is({"aac"})) {
    out->letter = 'a';
    out->sub_letter = 'a';
    out->format.adts = 1;
  } else if (is({"dsf", "dff"})) {
    out->letter = 'd';
  } else {
    return false;
  }
  return true;
}

bool sniff_format(const uint8_t* b, size_t n, TrackInfo* out, const char** name) {
  *out = TrackInfo{};
  *name = nullptr;
  auto at = [&](size_t offset, const char* word) {
    // The length is tested first, so a short buffer simply does not match.
    return n >= offset + 4 && std::memcmp(b + offset, word, 4) == 0;
  };
  if (at(0, "fLaC")) {
    out->letter = 'f';
    *name = "FLAC";
  } else if (n >= 12 && at(0, "RIFF") && at(8, "WAVE")) {
    out->letter = 'p';
    *name = "WAV";
  } else if (n >= 12 && at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) {
    out->letter = 'p';
    out->format.big_endian = 1;
    *name = "AIFF";
  } else if (at(0, "OggS")) {
    // A first Ogg page with one segment has a header of 27 + 1 bytes, so its packet starts at 28.
    // The FLAC mark there is 0x7F and "FLAC", which needs 29 + 4 = 33 bytes; with fewer the data
    // passes as Vorbis.
    if (n >= 33 && b[28] == 0x7F && std::memcmp(b + 29, "FLAC", 4) == 0) {
      out->letter = 'f';
      out->sub_letter = 'o';
      out->format.ogg = 1;
      *name = "FLAC";
    } else {
      out->letter = 'o';
      *name = "Ogg Vorbis";
    }
  } else if (n >= 8 && at(4, "ftyp")) {
    out->letter = 'a';
    out->sub_letter = 'm';
    *name = "MP4";
  } else if (at(0, "DSD ") || at(0, "FRM8")) {
    out->letter = 'd';
    *name = "DSD";
  } else if (n >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) {
    // Tested before MP3 because ADTS headers match the wider MP3 mask too: 0xF1 & 0xF6 is 0xF0,
    // while 0xFB of an MP3 frame gives 0xF2 and goes on.
    out->letter = 'a';
    out->sub_letter = 'a';
    out->format.adts = 1;
    *name = "AAC";
  } else if (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
    // Only the eleven sync bits are tested, so this loose match has to stay the last one.
    out->letter = 'm';
    *name = "MP3";
  } else {
    return false;
  }
  return true;
}
