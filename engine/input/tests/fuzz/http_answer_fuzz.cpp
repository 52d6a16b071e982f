// Stream servers' answer heads from any bytes, read as the stream opening reads them: the
// status, header values (Location, Content-Range, Content-Length, Content-Type) that stay
// within their buffers and their line, and redirect targets that are http(s) addresses
// of bounded length, a relative one on the origin of the address it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "engine/input/stream_open.h"

namespace {

bool starts_nocase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
    if (c != *prefix) return false;
  }
  return true;
}

bool is_http_address(const char* text) { return starts_nocase(text, "http://") || starts_nocase(text, "https://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The head as the net thread hands it over: zero-terminated, below 4096 bytes.
  const std::string head(reinterpret_cast<const char*>(data), size < 4095 ? size : 4095);
  const char* text = head.c_str();
  const int status = status_of(text);
  if (status < 0 || status > 999999) __builtin_trap();
  (void)leading_number(text);

  for (const char* name : {"Location", "Content-Range", "Content-Length", "Content-Type"}) {
    for (const size_t capacity : {size_t{1}, size_t{16}, size_t{128}, kSlotTextBytes}) {
      char value[kSlotTextBytes];
      std::memset(value, 'x', sizeof value);
      bool cut = false;
      const bool found = header_value(text, name, value, capacity, &cut);
      const size_t n = strnlen(value, capacity);
      if (n >= capacity || std::strpbrk(value, "\r\n") != nullptr) __builtin_trap();
      if (!found && (n != 0 || cut)) __builtin_trap();
      if (found && n > 0 && (value[0] == ' ' || value[0] == '\t')) __builtin_trap();
      if (found && std::strstr(text, value) == nullptr) __builtin_trap();
    }
  }

  char location[kSlotTextBytes];
  header_value(text, "Location", location, sizeof location);
  for (const char* open : {"http://nas:9400/media/a.flac?x=1", "https://cdn.example/t/1", "file:///music/a.flac"}) {
    char target[kSlotTextBytes];
    if (!redirect_target(location, open, target)) continue;
    if (strnlen(target, sizeof target) >= sizeof target || !is_http_address(target)) __builtin_trap();
    if (!is_http_address(location)) {
      // A path: the open address's scheme and host, then the path as sent.
      const size_t scheme = starts_nocase(open, "https://") ? 8 : 7;
      const size_t origin = scheme + std::strcspn(open + scheme, "/?");
      if (std::strncmp(target, open, origin) != 0 || std::strcmp(target + origin, location) != 0) __builtin_trap();
      if (location[0] != '/' || location[1] == '/') __builtin_trap();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/345600080\r\nContent-Type: audio/flac\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: /other/b.flac\r\n\r\n",
      "HTTP/1.1 301 Moved\r\nlocation:\t https://cdn.example/x.wav \r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "ICY 200 OK\r\nLocation: //evil\r\n\r\n",
  });
  return 0;
}
