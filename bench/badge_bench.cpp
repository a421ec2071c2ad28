// The unread badge repaint: the tray picture for a 256 × 256 icon (target: well under
// 5 ms), the 32 × 32 overlay, and the PNG the indicator reads, for a count change.
#include <benchmark/benchmark.h>

#include "app/badge_painter.h"
#include "platform/png_image.h"

namespace {

bv::RgbaImage icon(std::uint32_t side) {
  bv::RgbaImage image{side, side, {}};
  image.pixels.reserve(static_cast<std::size_t>(side) * side * 4);
  for (std::uint32_t i = 0; i < side * side; ++i) image.pixels.insert(image.pixels.end(), {30, 90, 200, 200});
  return image;
}

void BM_TrayBadge256(benchmark::State& state) {
  const auto base = icon(256);
  std::int64_t count = 1;
  for (auto _ : state) {
    auto painted = bv::tray_badge_image(base, count);
    benchmark::DoNotOptimize(painted);
    count = count % 150 + 1;
  }
}
BENCHMARK(BM_TrayBadge256)->Unit(benchmark::kMicrosecond);

void BM_OverlayBadge(benchmark::State& state) {
  for (auto _ : state) {
    auto overlay = bv::overlay_badge_image(42);
    benchmark::DoNotOptimize(overlay);
  }
}
BENCHMARK(BM_OverlayBadge)->Unit(benchmark::kMicrosecond);

// What the desktop shell adds per change: the painted picture as PNG.
void BM_TrayBadge256AsPng(benchmark::State& state) {
  const auto painted = *bv::tray_badge_image(icon(256), 42);
  for (auto _ : state) {
    auto png = bv::encode_png(painted);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_TrayBadge256AsPng)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
