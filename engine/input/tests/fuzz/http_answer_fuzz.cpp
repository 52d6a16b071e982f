// The engine's handling of a server's answer (status line, Location, Content-Range,
// Content-Length, Content-Type) over any header text, as the controller runs it for the
// current or the next track, first opened or reopened by a seek; and the helpers the net
// thread reads the body's length with. The first byte picks the case, the rest is the
// header block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "engine/controller.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "engine/input/stream_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.size() >= kNetHeaderBytes) text.resize(kNetHeaderBytes - 1);
  text = text.c_str();  // the header block ends at its first zero byte, as the net thread's does

  char value[128];
  bool cut = false;
  if (header_value(text.c_str(), "Content-Length", value, sizeof value, &cut)) {
    if (std::char_traits<char>::length(value) >= sizeof value) __builtin_trap();
    (void)leading_number(value);
  }
  (void)status_of(text.c_str());

  controller_reset_state(nullptr, nullptr);  // takes the controller lock itself
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  g_choice = StreamChoice{};
  const bool next = mode & 1;
  TrackSlot* slot = next ? &g_ctl.next : &g_ctl.current;
  slot_assign(&g_ctl.current, "http://127.0.0.1:9/a.flac", (mode & 4) ? "audio/flac" : "", 0);
  if (next) slot_assign(&g_ctl.next, "http://127.0.0.1:9/b.wav", "", 0);
  if ((mode & 2) && !next) {
    g_ctl.seekReopen = true;
    g_ctl.seekStart = 1000;
    g_choice.forcedFormat.letter = 'f';
    g_choice.forcedFormat.format.land = 1;
  }
  g_ctl.streamSlot = next ? 2 : 1;
  g_ctl.streamPhase = kPhaseOpened;
  handle_headers(text.c_str());
  // A followed redirect leaves a whole address: terminated, without control bytes.
  const size_t n = strnlen(slot->openAddress, sizeof slot->openAddress);
  if (n == sizeof slot->openAddress) __builtin_trap();
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(slot->openAddress[i]) < 0x20) __builtin_trap();
  net_close();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_log_set_quiet(true);
  decoders_register();  // no net thread: nothing is opened, only closed
  fixtures::write_fuzz_seeds({
      std::string("\0", 1) + "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 123456\r\n\r\n",
      "\x02HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/2000\r\nContent-Length: 1000\r\n\r\n",
      "\x01HTTP/1.0 302 Found\r\nLocation: /other.wav\r\n\r\n",
      "\x04HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */2000\r\n\r\n",
  });
  return 0;
}
