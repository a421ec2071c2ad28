// The badge painter against golden pictures, and the facts of the geometry that can
// be worked out by hand (where the disc sits, which glyph size and scale is chosen).
// BRIVANT_WRITE_GOLDEN=1 rewrites the golden files after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/badge_painter.h"
#include "platform/png_image.h"
#include "support/fixtures.h"

namespace bv {
namespace {

const std::filesystem::path kGoldenDir = test::source_dir() / "tests" / "fixtures" / "badge";

// A half-transparent blue square, so every blend meets existing alpha.
RgbaImage base_icon(std::uint32_t side) {
  RgbaImage icon{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) icon.pixels.insert(icon.pixels.end(), {30, 90, 200, 160});
  return icon;
}

void expect_golden(const RgbaImage& painted, const std::string& name) {
  const auto path = kGoldenDir / (name + ".png");
  if (const char* write = std::getenv("BRIVANT_WRITE_GOLDEN"); write != nullptr && *write == '1') {
    const auto png = encode_png(painted);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden picture " << path;
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const RgbaImage golden = decode_png(png);
  ASSERT_EQ(golden.width, painted.width) << name;
  ASSERT_EQ(golden.height, painted.height) << name;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < golden.pixels.size(); ++i) differing += golden.pixels[i] != painted.pixels[i];
  EXPECT_EQ(differing, 0u) << name << ": bytes differ from the golden picture";
}

struct Pixel {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
Pixel at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.pixels[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
constexpr Pixel kRed{220, 38, 38, 255}, kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

TEST(BadgeText, CountsAndWidth) {
  struct Case {
    std::int64_t count;
    bool wide;
    const char* text;
  } cases[] = {{1, false, "1"}, {9, false, "9"}, {10, false, "9+"}, {150, false, "9+"},
               {10, true, "10"}, {99, true, "99"}, {100, true, "99+"}, {150, true, "99+"}};
  for (const auto& c : cases) EXPECT_EQ(badge_count_text(c.count, c.wide), c.text) << c.count << " wide " << c.wide;
}

TEST(BadgePainter, TrayPicturesMatchTheirGoldens) {
  struct Case {
    std::uint32_t side;
    std::int64_t count;
    const char* name;
  } cases[] = {{32, 7, "tray_32_count_7"}, {32, 12, "tray_32_count_12"}, {48, 12, "tray_48_count_12"},
               {48, 150, "tray_48_count_150"}};
  for (const auto& c : cases) {
    const auto painted = tray_badge_image(base_icon(c.side), c.count);
    ASSERT_TRUE(painted);
    expect_golden(*painted, c.name);
  }
}

TEST(BadgePainter, OverlaysMatchTheirGoldens) {
  for (std::int64_t count : {5, 42, 150}) expect_golden(overlay_badge_image(count), "overlay_" + std::to_string(count));
}

TEST(BadgePainter, ThirtyTwoPixelIconWithSevenSitsInTheCorner) {
  // r = 10.88, t = 1.44, centre (20.62, 20.62); "7" in the large glyphs at scale 1 from (18, 17).
  const auto painted = *tray_badge_image(base_icon(32), 7);
  EXPECT_EQ(at(painted, 20, 23), kRed);   // inside the disc, below the glyph
  EXPECT_EQ(at(painted, 29, 25), kWhite);  // the rim: 10.13 from the centre, between inner and outer edge
  EXPECT_EQ(at(painted, 0, 0), (Pixel{30, 90, 200, 160}));  // far from the badge: untouched
  for (std::uint32_t x = 18; x <= 22; ++x) EXPECT_EQ(at(painted, x, 17), kWhite) << x;  // top bar of the 7
  EXPECT_EQ(at(painted, 22, 18), kWhite);
  EXPECT_EQ(at(painted, 18, 18), kRed);
  EXPECT_EQ(at(painted, 23, 17), kRed);  // one past the glyph
}

TEST(BadgePainter, OverlayGlyphSizesFollowTheCount) {
  // Centre 16, r 15, t 2: "5" large at scale 2 from (11, 9); "42" large at scale 1
  // from (11, 13) (12.5 rounds away from zero); "99+" small at scale 1 from (11, 14).
  const auto five = overlay_badge_image(5);
  EXPECT_EQ(at(five, 0, 0), kClear);
  for (std::uint32_t x = 11; x <= 20; ++x) EXPECT_EQ(at(five, x, 9), kWhite) << x;  // top row, 5 columns × 2
  EXPECT_EQ(at(five, 11, 10), kWhite);
  EXPECT_EQ(at(five, 13, 11), kRed);  // second row is 10000: only its first doubled column
  EXPECT_EQ(at(five, 21, 9), kRed);

  const auto forty_two = overlay_badge_image(42);
  EXPECT_EQ(at(forty_two, 14, 13), kWhite);  // "4" top row 00010
  EXPECT_EQ(at(forty_two, 13, 13), kRed);
  EXPECT_EQ(at(forty_two, 17, 13), kRed);  // "2" top row 01110 starts one column in
  EXPECT_EQ(at(forty_two, 18, 13), kWhite);
  EXPECT_EQ(at(forty_two, 14, 12), kRed);  // nothing above the text

  const auto many = overlay_badge_image(150);
  for (std::uint32_t x = 11; x <= 13; ++x) EXPECT_EQ(at(many, x, 14), kWhite) << x;  // "9" top row, 3 columns
  EXPECT_EQ(at(many, 19, 14), kRed);  // "+" top row is empty
  for (std::uint32_t x = 19; x <= 21; ++x) EXPECT_EQ(at(many, x, 16), kWhite) << x;  // "+" middle row
}

TEST(BadgePainter, PicturesWhoseBufferDoesNotMatchAreLeftAlone) {
  RgbaImage odd = base_icon(32);
  odd.pixels.pop_back();
  EXPECT_FALSE(tray_badge_image(odd, 3));
  RgbaImage empty{0, 0, {}};
  EXPECT_FALSE(tray_badge_image(empty, 3));
}

TEST(BadgePainter, SmallIconsKeepTheBadgeInsideThePicture) {
  // Below 15 pixels the upper bound 0.42 × side wins over the lower bound 6.
  const auto painted = *tray_badge_image(base_icon(10), 3);
  EXPECT_EQ(at(painted, 0, 0), (Pixel{30, 90, 200, 160}));
  EXPECT_EQ(at(painted, 5, 5), kWhite);  // glyph block at the disc centre (5.3, 5.3)
}

}  // namespace
}  // namespace bv
