// The engine pipe protocol: frames between the renderer and its engine child process.
// A frame is a u32 little-endian payload length (at most 1 MiB), a type byte and the
// payload. Payload integers are 4 bytes little-endian, strings a u32 length and the bytes.
// The codec functions are pure and may be called from any thread; read_frame/write_frame
// move whole frames over a pipe; send_frame and its two forms are the engine's writers,
// serialised by one lock so frames from different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pipe.h"

inline constexpr uint32_t kMaxFramePayload = 1048576;
inline constexpr size_t kFrameHeaderSize = 5;

// Request types, renderer -> engine. There is no request 13.
enum class EngineOpcode : uint8_t {
  kPlayNow = 1,     // string address, string content type, u32 duration ms
  kSetNext = 2,     // same payload as kPlayNow
  kPlay = 3,
  kPause = 4,
  kStop = 5,
  kAdvance = 6,
  kSeek = 7,        // u32: bits 0-29 position ms, kSeekDecodeAgain, kSeekBufferOnly
  kVolume = 8,      // i32 0-100, clamped
  kMute = 9,        // u32 0 off, else on
  kStatus = 10,     // answer: result + 88-byte EngineStatus
  kCurrentUri = 11, // answer: result + string
  kShutdown = 12,
  kSkipToNext = 14,
  kSetEq = 15,      // u32 0 off, else on
};

// Frame types, engine -> renderer.
inline constexpr uint8_t kFrameAnswer = 100;
inline constexpr uint8_t kFrameEvent = 101;
inline constexpr uint8_t kFrameReady = 102;
inline constexpr uint8_t kFrameStartFailed = 103;

// Event flags (payload of kFrameEvent).
inline constexpr uint32_t kEventStateChanged = 1;    // transport state or failed flag changed
inline constexpr uint32_t kEventNextBecameCurrent = 2;

// Seek request bits.
inline constexpr uint32_t kSeekPositionMask = 0x3FFFFFFFu;
inline constexpr uint32_t kSeekDecodeAgain = 1u << 30;
inline constexpr uint32_t kSeekBufferOnly = 1u << 31;

// Most bytes of the current address that request 11 returns.
inline constexpr size_t kMaxCurrentUriBytes = 2047;

struct EngineFrame {
  uint8_t type = 0;
  std::string payload;  // raw bytes
};

// The first 28 bytes of frames 102 and 103; values in MB.
inline constexpr size_t kMemoryReportSize = 28;
inline constexpr uint32_t kMemoryReduced = 1;       // memoryFlags bit 0
inline constexpr uint32_t kMemoryBelowMinimum = 2;  // memoryFlags bit 1
struct MemoryReport {
  uint32_t totalMb = 0;
  uint32_t freeMb = 0;
  uint32_t usableMb = 0;
  uint32_t neededMb = 0;
  uint32_t streamMb = 0;
  uint32_t outputMb = 0;
  uint32_t memoryFlags = 0;
};

// The answer record of request 10; 88 bytes on the pipe.
inline constexpr size_t kEngineStatusSize = 88;
struct EngineStatus {
  uint32_t state = 0;  // 0 stopped, 1 transitioning, 2 playing, 3 paused
  uint32_t failed = 0;
  uint32_t positionMs = 0;
  uint32_t durationMs = 0;
  uint32_t rate = 0;
  uint32_t deviceBits = 0;
  uint32_t sourceBits = 0;
  uint32_t dop = 0;
  char format[16] = {};  // zero-terminated, at most 15 characters
  uint32_t volume = 0;
  uint32_t mute = 0;
  uint32_t nextQueued = 0;
  uint32_t dacPresent = 0;
  uint32_t eqActive = 0;
  uint64_t clippedSamples = 0;
};

// ---- payload building and lenient reading ----

void put_u32(std::string& out, uint32_t value);
void put_i32(std::string& out, int32_t value);
void put_str(std::string& out, std::string_view text);

// Reads payload values leniently: a u32 with fewer than 4 bytes left reads 0 and consumes
// the rest; a string longer than the bytes left is cut to them; surplus bytes are ignored.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : data_(payload) {}
  PayloadReader(std::string&&) = delete;  // the reader keeps a view: no temporaries
  uint32_t read_u32();
  int32_t read_i32() { return static_cast<int32_t>(read_u32()); }
  std::string read_str();
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// ---- frames ----

// Header + payload as bytes on the pipe. The payload must not exceed kMaxFramePayload.
std::string encode_frame(uint8_t type, std::string_view payload);
// Splits a 5-byte header. False when the length exceeds kMaxFramePayload.
bool decode_frame_header(const unsigned char header[kFrameHeaderSize], uint32_t* length,
                         uint8_t* type);

// ---- request payloads ----

struct TrackRequest {
  std::string address;
  std::string contentType;
  uint32_t durationMs = 0;
};
// Payload of requests 1 and 2.
std::string encode_track_request(std::string_view address, std::string_view content_type,
                                 uint32_t duration_ms);
TrackRequest decode_track_request(std::string_view payload);  // lenient
// Payload of requests 7, 8, 9 and 15.
std::string encode_u32_request(uint32_t value);

// ---- answers and engine frames ----

// Payload of frame 100: i32 result, then the extra bytes.
std::string encode_answer(int32_t result, std::string_view extra = {});
struct EngineAnswer {
  int32_t result = -1;
  std::string extra;
};
// False when the payload is shorter than the 4-byte result.
bool decode_answer(std::string_view payload, EngineAnswer* out);

// The 88-byte record; reserved and padding bytes are written as zero.
std::string encode_status(const EngineStatus& status);
// False when fewer than 88 bytes are given. format is always zero-terminated.
bool decode_status(std::string_view bytes, EngineStatus* out);

// The extra part of the request 11 answer: a string of at most kMaxCurrentUriBytes.
std::string encode_current_uri(std::string_view address);
std::string decode_current_uri(std::string_view extra);  // lenient

std::string encode_memory_report(const MemoryReport& report);
// False when fewer than 28 bytes are given.
bool decode_memory_report(std::string_view bytes, MemoryReport* out);

// Payload of frame 103: the report, then the user's sentence as a string.
std::string encode_start_failed(const MemoryReport& report, std::string_view message);
// False when the payload holds no full report; the message is read leniently.
bool decode_start_failed(std::string_view payload, MemoryReport* report, std::string* message);

// Payload of frame 101.
std::string encode_event(uint32_t flags);
uint32_t decode_event(std::string_view payload);  // lenient: short payload reads 0

// ---- frames over a pipe ----

// Result codes of read_frame and write_frame besides the platform::kPipe* codes.
inline constexpr int kFrameTooLong = -10;  // header announced more than kMaxFramePayload

// Reads one whole frame. timeout_ms < 0 waits for ever (it bounds each of the two reads).
// Returns 0, kFrameTooLong (the payload is left unread), or a platform::kPipe* code.
int read_frame(platform::PipeHandle handle, EngineFrame* out, int timeout_ms = -1);
// Writes one whole frame (no lock: the caller serialises writers of the handle).
// Returns 0, kFrameTooLong, or a platform::kPipe* code.
int write_frame(platform::PipeHandle handle, uint8_t type, std::string_view payload,
                int timeout_ms = -1);

// ---- the engine's writers ----

// Sets the handle that send_frame writes to (the engine's duplicate of its standard
// output); kInvalidPipe turns sending off.
void protocol_set_output(platform::PipeHandle handle);
// Writes one frame under the writer lock; a failed write drops the frame silently.
void send_frame(uint8_t type, std::string_view payload);
// Frame 100 with the result and the extra bytes.
void send_answer(int32_t result, std::string_view extra = {});
// Frame 101; also the controller's event callback (context unused).
void send_event(uint32_t flags, void* context = nullptr);
