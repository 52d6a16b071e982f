// Stream opening and decoder choice, on the controller thread: open_stream turns a track's
// address into a request for the net thread (or a local file), handle_headers acts on the
// response (redirects, length, content type) and starts a decoder from the content type
// or the extension, choose_decoder checks the first bytes against that choice and reopens
// the stream with the right decoder when they disagree, and align_flac_stream cuts a FLAC
// stream reopened in the middle of the file to its first whole frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/controller.h"
#include "engine/decode/decoders.h"

// The stream opening's part of the controller state, under the controller lock.
struct StreamChoice {
  bool hintValid = false;
  TrackInfo hint;  // the decoder started at header time
  char responseContentType[kContentTypeBytes] = {};
  bool responseForced = false;   // the decoder was set by a seek: no sniffing
  bool flacAlignNeeded = false;  // a FLAC seek reopen waits for 65536 bytes, then aligns
  // Set by the seek before it asks for a reopen (seekReopen in the controller state).
  TrackInfo forcedFormat;
  uint8_t seekHeader[256] = {};
  uint32_t seekHeaderLen = 0;
};
extern StreamChoice g_choice;

// Opens the address for the stream in flight: start 0 = from the beginning, end 0 = to
// the end (inclusive otherwise). True when the net thread has it. Controller thread,
// controller lock NOT held (it can block in name resolution and the connect).
bool open_stream(const char* address, uint64_t start, uint64_t end);

// ---- controller lock held ----

// Acts on the response headers (zero-terminated) of the stream in flight.
void handle_headers(const char* text);
// The held stream receives its body; stream phase 2.
void release_headers();
// Phase 2, once 64 bytes are in Buffer1 or the input is short: keeps the decoder, reopens
// with the one the data needs, or fails the stream.
void choose_decoder();
// After a FLAC seek reopen: drops Buffer1's bytes before the first whole frame. channels:
// the track's channel count from its saved FLAC facts, 0 when unknown.
void align_flac_stream(uint32_t channels);

// The fixed decoder choice of a slot whose formatFixed is set, or nullptr when none is
// kept for its open address.
const TrackInfo* stream_fixed_choice(const TrackSlot& slot);

// ---- pure helpers ----

bool hint_from_content_type(const char* text, TrackInfo* out);
bool hint_from_extension(const char* address, TrackInfo* out);
// Over the first n (at most 64) bytes of a stream; *name: "FLAC", "WAV", ...
bool sniff_format(const uint8_t* bytes, size_t n, TrackInfo* out, const char** name);

// An "http://" or "https://" address split for the request.
struct StreamUrl {
  bool https = false;
  char host[256] = {};
  uint16_t port = 0;
  char path[2048] = {};  // blanks written as %20
};
// False for another scheme, an empty or over-long host, a bad port, an over-long path or a
// control byte anywhere in the address.
bool parse_stream_url(const char* address, StreamUrl* out);
// The request text for the address and byte range; its length, or -1 when it would be
// 4095 characters or more.
int format_stream_request(const StreamUrl& url, uint64_t start, uint64_t end, char (&text)[4096]);
// The value of the first header called name (any letter case, ":" right after it), its
// leading blanks and tabs and trailing blanks skipped. False when there is none; *cut
// tells that the value was longer than capacity - 1.
bool header_value(const char* text, const char* name, char* out, size_t capacity, bool* cut = nullptr);
// The decimal number text begins with (UINT64_MAX when it overflows, 0 when none).
uint64_t leading_number(const char* text);
// The status code of a response's status line (0 when none).
int status_of(const char* text);
// The offset of the first valid FLAC frame header in data (CRC-8 checked), or -1.
long flac_frame_offset(const uint8_t* data, size_t n, uint32_t channels);
