#include "platform/png_image.h"

#include <png.h>

#include <cstring>

#include "base/error.h"

namespace bv {

bool RgbaImage::well_formed() const {
  return width > 0 && height > 0 &&
         pixels.size() == static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
  if (!image.well_formed()) fail_text("cannot encode a picture whose buffer does not match its size");
  if (image.width > kMaxPngSide || image.height > kMaxPngSide) fail("picture too large: {}x{}", image.width, image.height);
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  info.format = PNG_FORMAT_RGBA;
  // Speed over size: the tray picture is written on every count change.
  info.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    fail("cannot encode PNG: {}", info.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    fail("cannot encode PNG: {}", info.message);
  }
  out.resize(size);
  return out;
}

RgbaImage decode_png(std::span<const std::uint8_t> png) {
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&info, png.data(), png.size())) fail("cannot read PNG: {}", info.message);
  if (info.width == 0 || info.height == 0 || info.width > kMaxPngSide || info.height > kMaxPngSide) {
    png_image_free(&info);
    fail("PNG size {}x{} is out of range", info.width, info.height);
  }
  info.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = info.width;
  out.height = info.height;
  out.pixels.resize(PNG_IMAGE_SIZE(info));
  if (!png_image_finish_read(&info, nullptr, out.pixels.data(), 0, nullptr)) fail("cannot read PNG: {}", info.message);
  return out;
}

}  // namespace bv
