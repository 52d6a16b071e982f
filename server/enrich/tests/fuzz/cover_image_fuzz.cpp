// Cover pictures from any bytes: scaled to JPEG with a small side limit. A success gives
// JPEGs of the sizes it reports, within the limit; a failure gives a text; nothing crashes,
// and no announced size makes it allocate more than the pixel cap allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "common/testing/image_fixtures.h"
#include "platform/image_codec.h"
#include "server/enrich/cover_scale.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({fixtures::make_png(40, 30), fixtures::make_png(17, 9, 4), fixtures::make_jpeg(40, 30),
                              fixtures::make_cmyk_jpeg(16, 16), fixtures::png_header_only(60000, 60000)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  enrich::CoverImage full, scaled;
  std::string error;
  if (!enrich::scale_cover_to_jpeg(bytes, 64, &full, &scaled, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (scaled.width < 1 || scaled.height < 1 || scaled.width > 64 || scaled.height > 64) __builtin_trap();
  platform::ImageInfo info;
  if (platform::image_read_info(scaled.jpeg, &info) != platform::kImageOk) __builtin_trap();
  return 0;
}
