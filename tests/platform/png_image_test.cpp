#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/png_image.h"

namespace bv {
namespace {

TEST(PngImage, RoundTripKeepsEveryByte) {
  RgbaImage image{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 11));
  const auto png = encode_png(image);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(decode_png(png), image);
}

TEST(PngImage, RefusesWhatItCannotCarry) {
  EXPECT_THROW(encode_png(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}), Error);
  EXPECT_THROW(encode_png(RgbaImage{0, 0, {}}), Error);
  const std::vector<std::uint8_t> junk{0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_THROW(decode_png(junk), Error);
}

}  // namespace
}  // namespace bv
