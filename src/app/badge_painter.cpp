#include "app/badge_painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace bv {
namespace {

struct Glyph {
  char c;
  std::array<std::uint8_t, 5> small;  // 3 bits a row, most significant bit leftmost
  std::array<std::uint8_t, 7> large;  // 5 bits a row
};

constexpr std::array<Glyph, 11> kGlyphs = {{
    {'+', {0, 2, 7, 2, 0}, {0, 4, 4, 31, 4, 4, 0}},
    {'0', {7, 5, 5, 5, 7}, {14, 17, 19, 21, 25, 17, 14}},
    {'1', {2, 6, 2, 2, 7}, {4, 12, 20, 4, 4, 4, 31}},
    {'2', {7, 1, 7, 4, 7}, {14, 17, 1, 6, 8, 16, 31}},
    {'3', {7, 1, 7, 1, 7}, {14, 17, 1, 6, 1, 17, 14}},
    {'4', {5, 5, 7, 1, 1}, {2, 6, 10, 18, 31, 2, 2}},
    {'5', {7, 4, 7, 1, 7}, {31, 16, 30, 1, 1, 17, 14}},
    {'6', {7, 4, 7, 5, 7}, {14, 16, 30, 17, 17, 17, 14}},
    {'7', {7, 1, 2, 2, 2}, {31, 1, 2, 4, 8, 8, 8}},
    {'8', {7, 5, 7, 5, 7}, {14, 17, 17, 14, 17, 17, 14}},
    {'9', {7, 5, 7, 1, 7}, {14, 17, 17, 15, 1, 2, 12}},
}};

const Glyph* glyph_for(char c) {
  for (const auto& g : kGlyphs) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

struct Colour {
  float r, g, b;
};
constexpr Colour kWhite{255.0f, 255.0f, 255.0f};
constexpr Colour kRed{220.0f, 38.0f, 38.0f};

// Float to integer with saturation (NaN gives 0), as pixel bounds need.
std::int64_t saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  if (v >= static_cast<float>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// Rounded half away from zero and limited to 0 … 255.
std::uint8_t to_channel(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// "Source over" with straight alpha.
void blend(RgbaImage& image, std::int64_t x, std::int64_t y, Colour c, float a) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height || !(a > 0.0f)) return;
  std::uint8_t* px = &image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
  if (a >= 1.0f) {
    // Full coverage: what the general formula gives exactly, without its divisions.
    px[0] = static_cast<std::uint8_t>(c.r);
    px[1] = static_cast<std::uint8_t>(c.g);
    px[2] = static_cast<std::uint8_t>(c.b);
    px[3] = 255;
    return;
  }
  const float da = static_cast<float>(px[3]) / 255.0f;
  const float out_a = (1.0f - a) * da + a;
  if (out_a <= 0.0001f) {
    px[0] = px[1] = px[2] = px[3] = 0;
    return;
  }
  const float keep = da * (1.0f - a);
  px[0] = to_channel((static_cast<float>(px[0]) * keep + c.r * a) / out_a);
  px[1] = to_channel((static_cast<float>(px[1]) * keep + c.g * a) / out_a);
  px[2] = to_channel((static_cast<float>(px[2]) * keep + c.b * a) / out_a);
  px[3] = to_channel(out_a * 255.0f);
}

void draw_text(RgbaImage& image, float cx, float cy, float inner, std::string_view text) {
  const auto n = static_cast<float>(text.size());
  const float h_avail = std::max(1.4f * inner, 5.0f);
  const float w_avail = std::max(1.62f * inner, 4.0f);
  const bool large = h_avail >= 7.0f && text.size() < 3 && w_avail >= 6.0f * n - 1.0f;
  const float rows = large ? 7.0f : 5.0f;
  const float span = large ? 6.0f * n - 1.0f : 4.0f * n - 1.0f;
  const float s = std::max(1.0f, std::floor(std::min(h_avail / rows, w_avail / span)));
  const std::int64_t scale = saturate(s);
  const std::int64_t x0 = saturate(std::round(cx - s * span / 2.0f));
  const std::int64_t y0 = saturate(std::round(cy - rows * s / 2.0f));
  const std::int64_t advance = (large ? 6 : 4) * scale;
  const int columns = large ? 5 : 3;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const Glyph* g = glyph_for(text[k]);
    if (g == nullptr) continue;
    const std::uint8_t* bits = large ? g->large.data() : g->small.data();
    for (int i = 0; i < static_cast<int>(rows); ++i) {
      for (int j = 0; j < columns; ++j) {
        if ((bits[i] >> (columns - 1 - j) & 1) == 0) continue;
        const std::int64_t left = x0 + static_cast<std::int64_t>(k) * advance + j * scale;
        const std::int64_t top = y0 + i * scale;
        for (std::int64_t y = top; y < top + scale; ++y) {
          for (std::int64_t x = left; x < left + scale; ++x) blend(image, x, y, kWhite, 1.0f);
        }
      }
    }
  }
}

}  // namespace

std::string badge_count_text(std::int64_t count, bool wide) {
  if (count >= 10 && !wide) return "9+";
  if (count >= 100) return "99+";
  return std::to_string(count);
}

void draw_count_badge(RgbaImage& image, float cx, float cy, float radius, float outline, std::string_view text) {
  if (!image.well_formed()) return;
  const float inner = std::max(radius - outline, 1.0f);
  const std::int64_t y_first = std::max<std::int64_t>(0, saturate(std::floor(cy - radius - 1.5f)));
  const std::int64_t y_last = std::min<std::int64_t>(saturate(std::ceil(cy + radius + 1.5f)), image.height - 1);
  const std::int64_t x_first = std::max<std::int64_t>(0, saturate(std::floor(cx - radius - 1.5f)));
  const std::int64_t x_last = std::min<std::int64_t>(saturate(std::ceil(cx + radius + 1.5f)), image.width - 1);
  for (std::int64_t y = y_first; y <= y_last; ++y) {
    for (std::int64_t x = x_first; x <= x_last; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d > radius + 0.75f) continue;
      blend(image, x, y, kWhite, std::clamp(radius + 0.5f - d, 0.0f, 1.0f));
      if (d <= inner + 0.75f) blend(image, x, y, kRed, std::clamp(inner + 0.5f - d, 0.0f, 1.0f));
    }
  }
  if (!text.empty()) draw_text(image, cx, cy, inner, text);
}

std::optional<RgbaImage> tray_badge_image(const RgbaImage& icon, std::int64_t count) {
  if (!icon.well_formed()) return std::nullopt;
  const auto m = static_cast<float>(std::min(icon.width, icon.height));
  // The lower bound first: below 15 pixels the upper bound wins and the badge fills
  // less than the whole corner instead of spilling out of the picture.
  const float r = std::min(std::max(0.34f * m, 6.0f), 0.42f * m);
  const float t = std::clamp(0.045f * m, 1.0f, 3.0f);
  RgbaImage out = icon;
  draw_count_badge(out, static_cast<float>(icon.width) - r - 0.5f, static_cast<float>(icon.height) - r - 0.5f, r, t,
                   badge_count_text(count, m > 47.0f));
  return out;
}

RgbaImage overlay_badge_image(std::int64_t count) {
  RgbaImage canvas{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  draw_count_badge(canvas, 16.0f, 16.0f, 15.0f, 2.0f, badge_count_text(count, true));
  return canvas;
}

}  // namespace bv
