// Cover images turned into JPEG twice: at full size, and with the longer side limited to a
// number of pixels. A JPEG that already fits and is at most 1 MiB passes through without
// being decoded. Pictures of more than kMaxCoverPixels pixels are refused from their
// header, before anything is decoded. No shared state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace enrich {

struct CoverImage {
  std::string jpeg;
  int32_t width = 0;
  int32_t height = 0;
};

inline constexpr float kCoverJpegQuality = 0.92f;
inline constexpr size_t kCoverPassThroughBytes = 1048576;
inline constexpr uint64_t kMaxCoverPixels = 8192ull * 8192ull;

// True with both outputs filled; false with *error (e.g. "no image", "not an image Windows
// can read (0x88982F50)", "the image can't be decoded (0x8007000E)"). Both outputs are
// cleared first; neither is to be used after a failure.
bool scale_cover_to_jpeg(std::string_view bytes, int32_t longestSide, CoverImage* full, CoverImage* scaled,
                         std::string* error);

}  // namespace enrich
