// Engine pipe protocol: codec and frame transfer. Codec functions are pure; the frame
// writer lock makes every frame of send_frame atomic on the pipe.
#include "engine/protocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Held for the whole of a frame's writing, not just while the handle is read, because a large
// frame goes out as two writes.
std::mutex writer_mutex;  // guards the value below and every send_frame write
platform::PipeHandle writer_handle = platform::kInvalidPipe;

// Takes unsigned bytes and widens each one before its shift, so a byte of 0x80 or more neither
// sign-extends nor overflows an int when moved to the top. Bytes 01 02 00 00 give 513. The caller
// must have checked that 4 bytes are there.
uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t get_u32(std::string_view bytes, size_t offset) {
  return get_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

// Low word first, which keeps all 8 bytes little-endian: 0x100000002 becomes 02 00 00 00 01 00 00
// 00.
void put_u64(std::string& out, uint64_t value) {
  put_u32(out, static_cast<uint32_t>(value));
  put_u32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace

void put_u32(std::string& out, uint32_t value) {
  const char b[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF),
                     static_cast<char>((value >> 24) & 0xFF)};
  out.append(b, 4);
}

// Negative values travel as two's complement, so -1 is FF FF FF FF and the cast back in
// decode_answer or read_i32 restores it.
void put_i32(std::string& out, int32_t value) { put_u32(out, static_cast<uint32_t>(value)); }

void put_str(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

uint32_t PayloadReader::read_u32() {
  if (remaining() < 4) {
    // Skipping the leftover bytes makes every later read return 0 or an empty string instead of
    // picking up a misaligned value.
    pos_ = data_.size();
    return 0;
  }
  const uint32_t v = get_u32(data_, pos_);
  pos_ += 4;
  return v;
}

std::string PayloadReader::read_str() {
  const uint32_t claimed = read_u32();  // first: it moves the position
  // The claimed length comes from the pipe, so it is capped before it is used: a claim of 10 with
  // 3 bytes left yields those 3. This also keeps pos_ from passing the end, which remaining()
  // relies on since its subtraction is unsigned.
  const size_t len = std::min<size_t>(claimed, remaining());
  std::string s(data_.substr(pos_, len));
  pos_ += len;
  return s;
}

// The length counts the payload alone, not the 5 header bytes: type 101 with a 4-byte payload
// gives 04 00 00 00 65 and then the payload, 9 bytes in all.
std::string encode_frame(uint8_t type, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.append(payload);
  return out;
}

bool decode_frame_header(const unsigned char header[kFrameHeaderSize], uint32_t* length,
                         uint8_t* type) {
  *length = get_u32(header);
  *type = header[4];
  // Both outputs are filled in even when the result is false.
  return *length <= kMaxFramePayload;
}

std::string encode_track_request(std::string_view address, std::string_view content_type,
                                 uint32_t duration_ms) {
  std::string out;
  put_str(out, address);
  put_str(out, content_type);
  put_u32(out, duration_ms);
  return out;
}

// The reads must stay separate statements in the order encode_track_request writes them, since
// each one starts where the last stopped. A payload that ends early leaves the remaining fields
// empty or 0.
TrackRequest decode_track_request(std::string_view payload) {
  PayloadReader r(payload);
  TrackRequest t;
  t.address = r.read_str();
  t.contentType = r.read_str();
  t.durationMs = r.read_u32();
  return t;
}

std::string encode_u32_request(uint32_t value) {
  std::string out;
  put_u32(out, value);
  return out;
}

std::string encode_answer(int32_t result, std::string_view extra) {
  std::string out;
  out.reserve(4 + extra.size());
  put_i32(out, result);
  out.append(extra);
  return out;
}

bool decode_answer(std::string_view payload, EngineAnswer* out) {
  if (payload.size() < 4) return false;
  out->result = static_cast<int32_t>(get_u32(payload, 0));
  // With exactly 4 bytes the extra part becomes empty, replacing whatever the caller's record
  // held.
  out->extra.assign(payload.substr(4));
  return true;
}

std::string encode_status(const EngineStatus& s) {
  // Built field by field so the reserved and padding bytes are zero, never stack garbage.
  std::string out;
  out.reserve(kEngineStatusSize);
  // This order fixes the byte offsets that decode_status reads by number: these eight values fill
  // 0-31, format 32-47, the next four 48-63, reserved 64-71, eqActive 72, padding 76-79 and
  // clippedSamples 80-87. Any change must be made on both sides.
  for (uint32_t v : {s.state, s.failed, s.positionMs, s.durationMs, s.rate, s.deviceBits,
                     s.sourceBits, s.dop})
    put_u32(out, v);
  char format[16] = {};
  std::memcpy(format, s.format, 15);  // always zero-terminated on the pipe
  out.append(format, 16);
  for (uint32_t v : {s.volume, s.mute, s.nextQueued, s.dacPresent}) put_u32(out, v);
  out.append(8, '\0');  // reserved
  put_u32(out, s.eqActive);
  out.append(4, '\0');  // padding
  put_u64(out, s.clippedSamples);
  return out;
}

bool decode_status(std::string_view b, EngineStatus* out) {
  // Longer input is accepted and its surplus ignored; on short input *out stays untouched.
  if (b.size() < kEngineStatusSize) return false;
  EngineStatus s;
  uint32_t* first[] = {&s.state,      &s.failed,     &s.positionMs, &s.durationMs,
                       &s.rate,       &s.deviceBits, &s.sourceBits, &s.dop};
  for (size_t i = 0; i < 8; ++i) *first[i] = get_u32(b, i * 4);
  // The 16th byte on the pipe is not trusted to be zero; the terminator is set here.
  std::memcpy(s.format, b.data() + 32, 15);
  s.format[15] = '\0';
  s.volume = get_u32(b, 48);
  s.mute = get_u32(b, 52);
  s.nextQueued = get_u32(b, 56);
  s.dacPresent = get_u32(b, 60);
  s.eqActive = get_u32(b, 72);
  s.clippedSamples = static_cast<uint64_t>(get_u32(b, 80)) |
                     (static_cast<uint64_t>(get_u32(b, 84)) << 32);
  *out = s;
  return true;
}

std::string encode_current_uri(std::string_view address) {
  std::string out;
  // The limit counts bytes, and substr returns a shorter address whole.
  put_str(out, address.substr(0, kMaxCurrentUriBytes));
  return out;
}

std::string decode_current_uri(std::string_view extra) {
  PayloadReader r(extra);
  return r.read_str();
}

std::string encode_memory_report(const MemoryReport& m) {
  std::string out;
  out.reserve(kMemoryReportSize);
  // Same order as the pointer table in decode_memory_report; seven values of 4 bytes make up
  // kMemoryReportSize.
  for (uint32_t v : {m.totalMb, m.freeMb, m.usableMb, m.neededMb, m.streamMb, m.outputMb,
                     m.memoryFlags})
    put_u32(out, v);
  return out;
}

bool decode_memory_report(std::string_view b, MemoryReport* out) {
  if (b.size() < kMemoryReportSize) return false;
  uint32_t* fields[] = {&out->totalMb,  &out->freeMb,   &out->usableMb,   &out->neededMb,
                        &out->streamMb, &out->outputMb, &out->memoryFlags};
  for (size_t i = 0; i < 7; ++i) *fields[i] = get_u32(b, i * 4);
  return true;
}

std::string encode_start_failed(const MemoryReport& report, std::string_view message) {
  std::string out = encode_memory_report(report);
  put_str(out, message);
  return out;
}

bool decode_start_failed(std::string_view payload, MemoryReport* report,
                         std::string* message) {
  if (!decode_memory_report(payload, report)) return false;
  // The successful decode above proves at least kMemoryReportSize bytes, so substr cannot throw;
  // with exactly 28 the message is empty.
  PayloadReader r(payload.substr(kMemoryReportSize));
  *message = r.read_str();
  return true;
}

std::string encode_event(uint32_t flags) { return encode_u32_request(flags); }

uint32_t decode_event(std::string_view payload) {
  PayloadReader r(payload);
  return r.read_u32();
}

int read_frame(platform::PipeHandle handle, EngineFrame* out, int timeout_ms) {
  unsigned char header[kFrameHeaderSize];
  int rc = platform::pipe_read_exact(handle, header, sizeof header, timeout_ms);
  if (rc != platform::kPipeOk) return rc;
  uint32_t length = 0;
  // The length is checked before the payload buffer is sized, so a bad header cannot cause a huge
  // allocation. The unread payload still sits in the pipe afterwards, and another read_frame would
  // take its bytes for a header.
  if (!decode_frame_header(header, &length, &out->type)) return kFrameTooLong;
  // Sized first because the pipe read fills the string in place. If that read fails, the payload
  // already has its full length, so *out is meaningful only on success.
  out->payload.assign(length, '\0');
  if (length == 0) return 0;
  return platform::pipe_read_exact(handle, out->payload.data(), length, timeout_ms);
}

int write_frame(platform::PipeHandle handle, uint8_t type, std::string_view payload,
                int timeout_ms) {
  // Checked before anything is written, so an oversized payload leaves the pipe at a frame
  // boundary.
  if (payload.size() > kMaxFramePayload) return kFrameTooLong;
  // Header and payload go out in one write when they fit, so a reader never waits
  // between them; a large payload is written in place instead of copied.
  if (payload.size() <= 4096) {
    const std::string bytes = encode_frame(type, payload);
    return platform::pipe_write_all(handle, bytes.data(), bytes.size(), timeout_ms);
  }
  std::string head;
  put_u32(head, static_cast<uint32_t>(payload.size()));
  head.push_back(static_cast<char>(type));
  // The timeout applies to each write separately, so a large frame may take up to twice
  // timeout_ms. A failure after this point can leave a partial frame on the pipe.
  int rc = platform::pipe_write_all(handle, head.data(), head.size(), timeout_ms);
  if (rc != platform::kPipeOk) return rc;
  return platform::pipe_write_all(handle, payload.data(), payload.size(), timeout_ms);
}

void protocol_set_output(platform::PipeHandle handle) {
  // Waits for a frame in progress, so the handle never changes between a header and its payload.
  std::lock_guard<std::mutex> lock(writer_mutex);
  writer_handle = handle;
}

void send_frame(uint8_t type, std::string_view payload) {
  std::lock_guard<std::mutex> lock(writer_mutex);
  // Frames sent before a handle is set, or after sending is turned off, are discarded rather than
  // queued.
  if (writer_handle == platform::kInvalidPipe) return;
  // A dead renderer ends the engine through the request pipe, so a failed write is
  // simply dropped here.
  (void)write_frame(writer_handle, type, payload);
}

void send_answer(int32_t result, std::string_view extra) {
  send_frame(kFrameAnswer, encode_answer(result, extra));
}

void send_event(uint32_t flags, void* /*context*/) { send_frame(kFrameEvent, encode_event(flags)); }
