// The engine pipe protocol's decoders over any bytes, read as the frames a pipe would
// carry: every decoder takes any payload, and what it decodes encodes back to a payload
// that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/protocol.h"
#include "common/testing/fuzz_seeds.h"

namespace {

// Runs the decoders over each input and traps when a result breaks a rule. LLVMFuzzerTestOneInput
// passes the whole input on as one bare payload, then walks it as frames and passes on each
// frame's payload. Here track requests, answers and statuses are encoded and decoded again for
// comparison, while the remaining decoders only have to return. LLVMFuzzerInitialize writes
// well-formed frames as seeds.
void decode_payload(std::string_view payload) {
  const TrackRequest track = decode_track_request(payload);
  const TrackRequest again =
      decode_track_request(encode_track_request(track.address, track.contentType, track.durationMs));
  if (again.address != track.address || again.contentType != track.contentType ||
      again.durationMs != track.durationMs)
    __builtin_trap();

  EngineAnswer answer;
  if (decode_answer(payload, &answer)) {
    EngineAnswer back;
    if (!decode_answer(encode_answer(answer.result, answer.extra), &back) ||
        back.result != answer.result || back.extra != answer.extra)
      __builtin_trap();
    EngineStatus status;
    if (decode_status(answer.extra, &status)) {
      // The last byte must be NUL before strcmp below may read the text.
      if (status.format[sizeof status.format - 1] != '\0') __builtin_trap();
      EngineStatus back_status;
      if (!decode_status(encode_status(status), &back_status)) __builtin_trap();
      if (std::strcmp(back_status.format, status.format) != 0 || back_status.state != status.state ||
          back_status.clippedSamples != status.clippedSamples)
        __builtin_trap();
    }
    (void)decode_current_uri(answer.extra);
  }

  MemoryReport report;
  std::string message;
  (void)decode_memory_report(payload, &report);
  (void)decode_start_failed(payload, &report, &message);
  (void)decode_event(payload);

  PayloadReader reader(payload);
  // Ends only if reads use up the payload even when too few bytes are left for a value.
  while (reader.remaining() > 0) {
    (void)reader.read_str();
    (void)reader.read_i32();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode_payload(bytes);
  size_t at = 0;
  // at never passes size, so the unsigned subtraction cannot wrap.
  while (size - at >= kFrameHeaderSize) {
    uint32_t length = 0;
    uint8_t type = 0;
    if (!decode_frame_header(data + at, &length, &type)) break;
    if (length > kMaxFramePayload) __builtin_trap();
    at += kFrameHeaderSize;
    // substr stops at the end of the input, so a cut-off last frame is still decoded with what is
    // there.
    const std::string_view payload = bytes.substr(at, length);
    decode_payload(payload);
    at += payload.size();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EngineStatus status;
  status.state = 2;
  status.rate = 96000;
  // Five bytes: the four letters and the closing NUL.
  std::memcpy(status.format, "FLAC", 5);
  fixtures::write_fuzz_seeds({
      encode_frame(1, encode_track_request("http://nas/a.flac", "audio/flac", 180000)),
      encode_frame(kFrameAnswer, encode_answer(0, encode_status(status))),
      encode_frame(kFrameAnswer, encode_answer(0, encode_current_uri("http://nas/b.wav"))),
      encode_frame(kFrameStartFailed, encode_start_failed(MemoryReport{}, "not enough memory")),
      encode_frame(kFrameEvent, encode_event(kEventStateChanged)) + encode_frame(7, encode_u32_request(65000)),
  });
  return 0;
}
