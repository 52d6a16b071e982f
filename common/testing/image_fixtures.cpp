// Picture builders (see image_fixtures.h).
#include "common/testing/image_fixtures.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace fixtures {

namespace {

// Builds PNG and JPEG pictures in memory and returns their bytes as strings. Samples come from
// fixed formulas, so the same arguments give the same pixels. PNGs are assembled by hand from
// checksummed chunks around uncompressed zlib data, while JPEGs go through TurboJPEG or, where the
// stored colour space must be chosen, libjpeg. Two builders give pictures whose declared size need
// not match their data.
uint32_t crc32_of(const std::string& data) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (const char ch : data) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first: 258 becomes 00 00 01 02.
void put_be32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, but the checksum covers the four type letters as well.
void chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put_be32(png, crc32_of(body));
}

std::string ihdr(int width, int height, int colorType) {
  std::string d;
  put_be32(d, static_cast<uint32_t>(width));
  put_be32(d, static_cast<uint32_t>(height));
  // Eight bits per sample, then the colour type; the three zero bytes are the compression, filter
  // and interlace methods.
  d += static_cast<char>(8);
  d += static_cast<char>(colorType);
  d += std::string(3, '\0');
  return d;
}

// Values wrap at 256: in channel 2, x + y = 100 gives 300, stored as 44.
uint8_t pattern(int x, int y, int c) {
  const int v = c == 0 ? x * 255 / 997 + (y & 7) : c == 1 ? y * 255 / 613 + ((x ^ y) & 15) : (x + y) * 3;
  return static_cast<uint8_t>(v & 0xFF);
}

std::vector<uint8_t> pixels(int width, int height, int channels) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * channels);
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The fourth channel is a ramp from left to right: a width of 5 gives 0, 63, 127, 191, 255.
      // A width of 1 divides by 1 and gives 0.
      for (int c = 0; c < channels; ++c) p[i++] = c == 3 ? static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1)) : pattern(x, y, c);
    }
  }
  return p;
}

// p must hold tightly packed rows in the given format. TurboJPEG allocates the output, so tjFree
// releases it; a failed compression returns an empty string.
std::string compress(const std::vector<uint8_t>& p, int width, int height, int format, int subsamp, int quality) {
  tjhandle h = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int pitch = width * tjPixelSize[format];
  std::string out;
  if (tjCompress2(h, p.data(), width, pitch, height, format, &jpeg, &size, subsamp, quality, 0) == 0)
    out.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(h);
  return out;
}

}  // namespace

std::string make_png(int width, int height, int channels) {
  const std::vector<uint8_t> p = pixels(width, height, channels);
  // The zlib stream: each row a filter byte 0 and its samples, in stored blocks.
  std::string raw;
  const size_t row = static_cast<size_t>(width) * channels;
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(p.data() + y * row), row);
  }
  std::string z = "\x78\x01";
  // Adler-32 over the uncompressed rows: a sums the bytes starting from 1, and b sums the
  // successive values of a.
  uint32_t a = 1, b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<uint8_t>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block holds at most 65535 bytes, as its length has 16 bits. 100000 bytes become a
  // block of 65535 with flag 0 and a last one of 34465 with flag 1.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    // The length and then its complement go low byte first, unlike the big-endian checksum that
    // ends the stream.
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  put_be32(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  // Four channels are declared as RGBA and other counts as RGB, so channels must be 3 or 4.
  chunk(png, "IHDR", ihdr(width, height, channels == 4 ? 6 : 2));
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string png_header_only(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr(width, height, 2));
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the string early.
  chunk(png, "IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));  // no sample
  chunk(png, "IEND", "");
  return png;
}

std::string make_jpeg(int width, int height, int quality) {
  return compress(pixels(width, height, 3), width, height, TJPF_RGB, TJSAMP_420, quality);
}

std::string make_cmyk_jpeg(int width, int height) {
  return compress(pixels(width, height, 4), width, height, TJPF_CMYK, TJSAMP_444, 90);
}

std::string make_ink_jpeg(int width, int height, const uint8_t stored[4], InkJpeg kind) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = stored[i % 4];
  // TurboJPEG converts CMYK input to YCCK when it compresses; the libjpeg path below keeps the
  // inks as CMYK.
  if (kind == InkJpeg::kYcck) return compress(p, width, height, TJPF_CMYK, TJSAMP_444, 95);
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &bytes, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so that is set first, and the colour space and quality
  // calls then override them.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_CMYK);  // with an Adobe marker of transform 0
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = p.data() + static_cast<size_t>(c.next_scanline) * width * 4;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // bytes and size are final only after jpeg_finish_compress. The buffer came from malloc, hence
  // std::free.
  std::string out(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  return out;
}

// Overwrites the size in the first frame header found and leaves the picture data alone. The
// height is at offsets 5 and 6 from the marker and the width at 7 and 8, high byte first: 300
// becomes 01 2C. Without such a header the bytes come back unchanged.
std::string jpeg_with_size(std::string jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto m = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      break;
    }
  }
  return jpeg;
}

}  // namespace fixtures
