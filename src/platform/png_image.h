// Pictures as the core handles them (RGBA rows, alpha not premultiplied) and their
// PNG form, through libpng. Used for the tray picture the indicator reads from disk
// and for the application's icons; a PNG larger than the limit is never decoded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bv {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes: red, green, blue, alpha; rows top to bottom

  // The buffer holds exactly width × height × 4 bytes and neither side is 0.
  bool well_formed() const;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Both sides at most this many pixels.
inline constexpr std::uint32_t kMaxPngSide = 4096;

// Throws bv::Error for an image that is not well formed or larger than the limit.
std::vector<std::uint8_t> encode_png(const RgbaImage& image);
// Any PNG colour type, converted to 8-bit RGBA. Throws bv::Error with libpng's reason.
RgbaImage decode_png(std::span<const std::uint8_t> png);

}  // namespace bv
