#include "tui/render/color.h"

#include <algorithm>
#include <cmath>

namespace zox {

Color color_scale_alpha(Color color, uint8_t factor) {
  uint64_t alpha = (uint64_t{color_alpha(color)} * factor + 127) / 255;
  return Color{(color.bits & ~(uint64_t{0xFF} << 48)) | alpha << 48};
}

uint8_t opacity_to_u8(float opacity) {
  if (!std::isfinite(opacity)) return 0;
  float scaled = std::clamp(opacity, 0.0f, 1.0f) * 255.0f;
  return static_cast<uint8_t>(std::lround(scaled));
}

Color blend_color_over(std::optional<Color> backdrop, Color source, Color destination) {
  uint32_t sa = color_alpha(source);
  if (sa == 0) return destination;
  uint32_t s[3] = {color_red(source), color_green(source), color_blue(source)};
  if (sa == 255) return color_pack(s[0], s[1], s[2], 255, 0);

  Color below = destination;
  if (color_alpha(destination) == 0 && backdrop) below = *backdrop;
  uint32_t d[3] = {color_red(below), color_green(below), color_blue(below)};
  uint32_t da = color_alpha(below);
  uint32_t ia = 255 - sa;
  uint32_t out[3];
  if (da == 255) {
    for (int i = 0; i < 3; ++i) out[i] = (s[i] * sa + d[i] * ia + 127) / 255;
    return color_pack(out[0], out[1], out[2], 255, 0);
  }
  // Both translucent: the weighted mean can overshoot 255 by a little when
  // both alphas are small, so each channel is held to 255 rather than
  // spilling into the tag byte above it.
  uint32_t oa = (da * ia + 127) / 255 + sa;
  for (int i = 0; i < 3; ++i) {
    uint32_t value = ((d[i] * da * ia + 127) / 255 + s[i] * sa + oa / 2) / oa;
    out[i] = std::min<uint32_t>(value, 255);
  }
  return color_pack(out[0], out[1], out[2], oa, 0);
}

}  // namespace zox
