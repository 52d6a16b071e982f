// Cover scaling to JPEG (see cover_scale.h).
#include "server/enrich/cover_scale.h"

#include <cstdio>

#include "platform/image_codec.h"

namespace enrich {

namespace {

// Produces a full-size JPEG and a size-limited one from a single picture, doing as little codec
// work as it can. The header is read first and decides whether the picture is refused, passed
// through or decoded. Pixels are decoded at most once and shared by the full-size encoding and the
// scaling. Each failing step puts a text with the codec's code into the error and ends the work.
std::string with_code(const char* text, uint32_t code) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s (0x%08X)", text, static_cast<unsigned>(code));
  return buffer;
}

// The added half rounds to the nearest whole number: 0.92 gives 92, even if the float product
// falls just below it.
int jpeg_quality() { return static_cast<int>(kCoverJpegQuality * 100.0f + 0.5f); }

// The decoded picture, decoded once when first needed.
struct Pixels {
  // Only a view: the caller's bytes must outlive this object.
  std::string_view bytes;
  platform::RgbImage image;
  bool decoded = false;

  bool get(std::string* error) {
    if (decoded) return true;
    const uint32_t rc = platform::image_decode_rgb(bytes, kMaxCoverPixels, &image);
    if (rc == platform::kImageUnsupportedPixels) {
      *error = with_code("the cover's colours can't be converted", rc);
      return false;
    }
    if (rc != platform::kImageOk) {
      *error = with_code("the image can't be decoded", rc);
      return false;
    }
    // Set only after success, so a failed decode is never taken for a usable picture.
    decoded = true;
    return true;
  }
};

bool encode(const platform::RgbImage& image, std::string* jpeg, std::string* error) {
  const uint32_t rc = platform::image_encode_jpeg(image, jpeg_quality(), jpeg);
  if (rc != platform::kImageOk) *error = with_code("the cover can't be encoded as JPEG", rc);
  return rc == platform::kImageOk;
}

}  // namespace

bool scale_cover_to_jpeg(std::string_view bytes, int32_t longestSide, CoverImage* full, CoverImage* scaled,
                         std::string* error) {
  *full = CoverImage{};
  *scaled = CoverImage{};
  if (bytes.empty()) {
    *error = "no image";
    return false;
  }
  platform::ImageInfo info;
  const uint32_t rc = platform::image_read_info(bytes, &info);
  if (rc == platform::kImageUnknownFormat || rc == platform::kImageBadHeader) {
    *error = with_code("not an image Windows can read", rc);
    return false;
  }
  // The sides are looked at only when the header was read. Refusing zero here also keeps the
  // division by the longer side valid.
  if (rc != platform::kImageOk || info.width == 0 || info.height == 0) {
    *error = with_code("the image can't be decoded", rc);
    return false;
  }
  // Refused before a pixel is decoded: a small file may announce a huge picture.
  if (static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > kMaxCoverPixels) {
    *error = with_code("the image can't be decoded", platform::kImageTooLarge);
    return false;
  }
  Pixels pixels{bytes};
  full->width = info.width;
  full->height = info.height;
  if (info.format == platform::ImageFormat::kJpeg) {
    // A JPEG is kept byte for byte, so its full-size version loses no quality and needs no
    // decoding.
    full->jpeg.assign(bytes.data(), bytes.size());
  } else if (!pixels.get(error) || !encode(pixels.image, &full->jpeg, error)) {
    return false;
  }
  const int32_t longest = info.width > info.height ? info.width : info.height;
  double scale = 1.0;
  // A picture that fits but exceeds the byte limit keeps scale 1.0 and is encoded again at the
  // same dimensions. For other formats the size tested is that of the JPEG just made.
  if (longest > longestSide) {
    scale = static_cast<double>(longestSide) / longest;
  } else if (full->jpeg.size() <= kCoverPassThroughBytes) {
    *scaled = *full;
    return true;
  }
  // Rounded to the nearest pixel: 3000 x 2000 limited to 1000 gives a scale of 1/3, so 1000 x 667.
  int32_t w = static_cast<int32_t>(info.width * scale + 0.5);
  int32_t h = static_cast<int32_t>(info.height * scale + 0.5);
  // A very thin picture could round to nothing: 5000 x 1 limited to 1000 gives a height of 0,
  // raised to 1.
  if (w <= 1) w = 1;
  if (h <= 1) h = 1;
  // The first decode for a JPEG; for other formats the pixels are already there and this returns
  // at once.
  if (!pixels.get(error)) return false;
  platform::RgbImage resized;
  const uint32_t src = platform::image_scale_cubic(pixels.image, w, h, &resized);
  if (src != platform::kImageOk) {
    *error = with_code("the cover can't be scaled", src);
    return false;
  }
  scaled->width = w;
  scaled->height = h;
  return encode(resized, &scaled->jpeg, error);
}

}  // namespace enrich
