// Still images in memory, standing in for the Windows Imaging Component: JPEG (TurboJPEG)
// and PNG (libpng) read to 8-bit RGB, a cubic scaler (stb_image_resize) and a JPEG writer
// (TurboJPEG, a fresh handle per encode). Sizes are read from the header before any pixel
// is decoded, so a caller can refuse a picture too large to hold. Failures carry the
// result code WIC gives for the same case. No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Result codes (HRESULT values of the same meaning).
inline constexpr uint32_t kImageOk = 0;
inline constexpr uint32_t kImageUnknownFormat = 0x88982F50;  // no decoder for these bytes
inline constexpr uint32_t kImageBadHeader = 0x88982F61;
inline constexpr uint32_t kImageBadData = 0x88982F60;
inline constexpr uint32_t kImageUnsupportedPixels = 0x88982F80;  // colours that cannot be converted
inline constexpr uint32_t kImageTooLarge = 0x8007000E;           // out of memory
inline constexpr uint32_t kImageEncodeFailed = 0x80004005;

enum class ImageFormat { kUnknown, kJpeg, kPng };

struct ImageInfo {
  ImageFormat format = ImageFormat::kUnknown;
  int width = 0;
  int height = 0;
};

// Interleaved 8-bit RGB, rows without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The format (by content) and size from the header alone.
uint32_t image_read_info(std::string_view bytes, ImageInfo* info);
// Decodes to RGB; images of more than maxPixels pixels are refused (kImageTooLarge) before
// decoding. PNG transparency is laid over white; CMYK and YCCK JPEGs (inverted, as Adobe
// stores them) are converted.
uint32_t image_decode_rgb(std::string_view bytes, uint64_t maxPixels, RgbImage* out);
// Resamples to width x height (each at least 1) with a cubic filter.
uint32_t image_scale_cubic(const RgbImage& in, int width, int height, RgbImage* out);
// Baseline JPEG at quality 1..100, 4:2:0.
uint32_t image_encode_jpeg(const RgbImage& image, int quality, std::string* out);

}  // namespace platform
