// Pictures made in code for the cover tests and benchmarks: PNG files written by hand
// (stored deflate blocks, so no compressor is involved), JPEGs of the same pattern, a CMYK
// JPEG, and headers that announce a picture far larger than the file.
#pragma once

#include <cstdint>
#include <string>

namespace fixtures {

// A smooth colour pattern with fine detail; channels 3 (RGB) or 4 (RGBA, the alpha a ramp).
std::string make_png(int width, int height, int channels = 3);
// A PNG signature, IHDR, an IDAT without a sample and IEND: a picture of that size with no
// pixels.
std::string png_header_only(int width, int height);
// The pattern as a JPEG (YCbCr, 4:2:0) at that quality.
std::string make_jpeg(int width, int height, int quality = 90);
// The pattern as a CMYK JPEG (stored as YCCK, as TurboJPEG writes CMYK).
std::string make_cmyk_jpeg(int width, int height);
// One colour as a four-channel JPEG, the values stored as given (inverted, as Adobe's
// writers store CMYK: 255 is no ink): YCCK through TurboJPEG, or plain CMYK through
// libjpeg (Adobe transform 0).
enum class InkJpeg { kYcck, kCmyk };
std::string make_ink_jpeg(int width, int height, const uint8_t stored[4], InkJpeg kind);
// The JPEG with the size in its frame header replaced.
std::string jpeg_with_size(std::string jpeg, int width, int height);

}  // namespace fixtures
