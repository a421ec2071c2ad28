// The red unread badge painted onto the tray picture and onto the 32 × 32 overlay:
// a disc with a white rim and the count in white block glyphs. Pure pixel work in
// 32-bit floating point, so the same count always gives the same bytes; it never
// touches a pixel outside the picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/png_image.h"

namespace bv {

// "9+" for 10 and more when not wide, else "99+" for 100 and more, else the digits.
std::string badge_count_text(std::int64_t count, bool wide);

// Paints the badge centred at (cx, cy) with the given radius and rim width into a
// well-formed picture; the text is drawn in the large 5 × 7 glyphs when they fit,
// else in the small 3 × 5 ones. Characters without a glyph only take their place.
void draw_count_badge(RgbaImage& image, float cx, float cy, float radius, float outline, std::string_view text);

// A copy of the icon with the badge for `count` (at least 1) touching its bottom-right
// corner, sized from the icon's shorter side; nothing when the icon is not well formed.
std::optional<RgbaImage> tray_badge_image(const RgbaImage& icon, std::int64_t count);

// The 32 × 32 overlay for `count` (at least 1) on transparent pixels.
RgbaImage overlay_badge_image(std::int64_t count);

}  // namespace bv
