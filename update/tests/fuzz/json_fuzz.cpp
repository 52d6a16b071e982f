// libFuzzer entry: the update client's JSON reader and the manifest on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/json.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue v;
  json_parse(text, &v);
  UpdateManifest m;
  parse_update_manifest(text, &m);
  static const uint8_t key[64] = {1};
  std::string payload;
  verify_envelope(key, text, &payload);
  verify_p256_signature("m", text, key);
  return 0;
}
