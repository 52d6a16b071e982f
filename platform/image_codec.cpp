// JPEG, PNG and scaling over TurboJPEG, libpng and stb_image_resize (see image_codec.h).
#include "platform/image_codec.h"

#include <png.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Turns JPEG and PNG bytes into packed RGB, resizes such pictures and writes them as JPEG. Reading
// picks the decoder from the leading bytes, then goes through a header helper that applies this
// limit, so the size is known before a pixel buffer is allocated. Codec state lives in local
// wrappers that release it on every return path. An output picture gets its width and height only
// once its pixels are complete.
constexpr int kMaxSide = 65535;  // JPEG's own limit; PNG headers are held to it too

// Sole owner of a TurboJPEG handle; copying is disabled because two owners would destroy it twice.
// The handle is null when initialisation failed, so users test h first.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// The length tests come first so that short or empty input is reported as unknown without reading
// past its end. The casts matter where char is signed: 0xFF would otherwise compare as -1.
ImageFormat sniff(std::string_view b) {
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return ImageFormat::kJpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::kPng;
  return ImageFormat::kUnknown;
}

const unsigned char* bytes_of(std::string_view b) { return reinterpret_cast<const unsigned char*>(b.data()); }

uint32_t jpeg_header(tjhandle h, std::string_view bytes, ImageInfo* info, int* colorspace) {
  int w = 0, height = 0, subsamp = 0;
  if (tjDecompressHeader3(h, bytes_of(bytes), static_cast<unsigned long>(bytes.size()), &w, &height, &subsamp,
                          colorspace) != 0)
    return kImageBadHeader;
  // The library may take a broken header for a size: hold it to what JPEG can carry.
  if (w < 0 || height < 0 || w > kMaxSide || height > kMaxSide) return kImageBadHeader;
  info->width = w;
  info->height = height;
  return kImageOk;
}

// libpng expects the structure zeroed with its version set before a read begins. The destructor
// releases the read state even when only the header was read, as in image_read_info.
struct PngRead {
  png_image image;
  PngRead() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngRead() { png_image_free(&image); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
};

// Adobe's writers store CMYK inverted (255 = no ink), and so does every CMYK JPEG in the
// wild; YCCK comes out of TurboJPEG in the same form. Without a colour profile the plain
// product is the usual rendering: each colour times the black, both as "paper left".
void inverted_cmyk_to_rgb(const std::vector<uint8_t>& cmyk, std::vector<uint8_t>* rgb) {
  const size_t n = cmyk.size() / 4;
  rgb->resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const unsigned k = cmyk[4 * i + 3];
    // Adding 127 rounds to the nearest value: colour 100 with black 129 gives 12900 + 127 = 13027,
    // and 13027 / 255 is 51, where plain division would give 50. The maximum, 255 with 255, stays
    // 255.
    for (size_t c = 0; c < 3; ++c) (*rgb)[3 * i + c] = static_cast<uint8_t>((cmyk[4 * i + c] * k + 127) / 255);
  }
}

uint32_t png_header(PngRead& png, std::string_view bytes, ImageInfo* info) {
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) return kImageBadHeader;
  // Compared while still unsigned, so the casts to int below cannot produce a negative size.
  if (png.image.width > kMaxSide || png.image.height > kMaxSide) return kImageTooLarge;
  info->width = static_cast<int>(png.image.width);
  info->height = static_cast<int>(png.image.height);
  return kImageOk;
}

}  // namespace

// When the header is refused, info still holds the recognised format, with width and height left
// at 0.
uint32_t image_read_info(std::string_view bytes, ImageInfo* info) {
  *info = ImageInfo{};
  info->format = sniff(bytes);
  if (info->format == ImageFormat::kJpeg) {
    TjHandle h(tjInitDecompress());
    if (!h.h) return kImageBadData;
    int colorspace = 0;
    const uint32_t rc = jpeg_header(h.h, bytes, info, &colorspace);
    return rc;
  }
  if (info->format == ImageFormat::kPng) {
    PngRead png;
    return png_header(png, bytes, info);
  }
  return kImageUnknownFormat;
}

uint32_t image_decode_rgb(std::string_view bytes, uint64_t maxPixels, RgbImage* out) {
  *out = RgbImage{};
  ImageInfo info;
  info.format = sniff(bytes);
  if (info.format == ImageFormat::kJpeg) {
    TjHandle h(tjInitDecompress());
    if (!h.h) return kImageBadData;
    int colorspace = 0;
    if (const uint32_t rc = jpeg_header(h.h, bytes, &info, &colorspace)) return rc;
    if (info.width == 0 || info.height == 0) return kImageBadData;
    // Widened before multiplying: 65535 x 65535 is 4294836225, more than a 32-bit int can hold.
    if (static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > maxPixels) return kImageTooLarge;
    // TurboJPEG gives CMYK and YCCK pictures only as CMYK: converted here.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const int channels = cmyk ? 4 : 3;
    std::vector<uint8_t> decoded(static_cast<size_t>(info.width) * info.height * channels);
    // A nonzero result also covers warnings, such as data that ends early. The picture is then
    // kept as far as it was decoded; only a fatal error rejects it.
    if (tjDecompress2(h.h, bytes_of(bytes), static_cast<unsigned long>(bytes.size()), decoded.data(), info.width,
                      info.width * channels, info.height, cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
        tjGetErrorCode(h.h) == TJERR_FATAL)
      return kImageBadData;
    if (cmyk) {
      inverted_cmyk_to_rgb(decoded, &out->pixels);
    } else {
      out->pixels = std::move(decoded);
    }
  } else if (info.format == ImageFormat::kPng) {
    PngRead png;
    if (const uint32_t rc = png_header(png, bytes, &info)) return rc;
    if (info.width == 0 || info.height == 0) return kImageBadData;
    if (static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > maxPixels) return kImageTooLarge;
    // Must be set after the header read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which uses it to compute 3 bytes per pixel.
    png.image.format = PNG_FORMAT_RGB;
    out->pixels.resize(PNG_IMAGE_SIZE(png.image));
    png_color white{255, 255, 255};
    // The output has no alpha channel, so libpng needs the background colour to blend with. A row
    // stride of 0 means rows without padding.
    if (!png_image_finish_read(&png.image, &white, out->pixels.data(), 0, nullptr)) {
      out->pixels.clear();
      return kImageBadData;
    }
  } else {
    return kImageUnknownFormat;
  }
  out->width = info.width;
  out->height = info.height;
  return kImageOk;
}

uint32_t image_scale_cubic(const RgbImage& in, int width, int height, RgbImage* out) {
  *out = RgbImage{};
  if (in.width <= 0 || in.height <= 0 || width <= 0 || height <= 0 ||
      in.pixels.size() < static_cast<size_t>(in.width) * in.height * 3)
    return kImageBadData;
  out->pixels.resize(static_cast<size_t>(width) * height * 3);
  // The strides of width * 3 match RgbImage's unpadded rows. Samples beyond the border repeat the
  // edge pixel, and the linear colour space means stored values are filtered as they are, without
  // gamma conversion.
  if (!stbir_resize_uint8_generic(in.pixels.data(), in.width, in.height, in.width * 3, out->pixels.data(), width,
                                  height, width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    out->pixels.clear();
    // With the arguments checked above, what remains is the resizer failing to get its working
    // memory, hence the out-of-memory code.
    return kImageTooLarge;
  }
  out->width = width;
  out->height = height;
  return kImageOk;
}

uint32_t image_encode_jpeg(const RgbImage& image, int quality, std::string* out) {
  out->clear();
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height * 3)
    return kImageEncodeFailed;
  TjHandle h(tjInitCompress());  // a fresh handle for every picture
  if (!h.h) return kImageEncodeFailed;
  // Starting from null with size 0 lets TurboJPEG allocate the output itself. That buffer has to
  // go back through tjFree, on failure as well, since it may already exist by then.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.h, image.pixels.data(), image.width, image.width * 3, image.height, TJPF_RGB, &jpeg, &size,
                  TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    tjFree(jpeg);
    return kImageEncodeFailed;
  }
  out->assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return kImageOk;
}

}  // namespace platform
