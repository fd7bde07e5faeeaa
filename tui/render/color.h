#pragma once
// Colours as the cell buffer stores and blends them: four 16-bit lanes (red,
// green, blue, alpha from the low bits up). The low byte of each lane is the
// 8-bit channel; the four high bytes form a tag that says how the colour goes
// to the terminal (an RGB value, a palette index, or the terminal's own
// default). Blending works on the low bytes whatever the kind, so a
// translucent palette colour still mixes sensibly with what lies below.

#include <cstdint>
#include <optional>

namespace zox {

struct Color {
  uint64_t bits = 0;
  friend constexpr bool operator==(Color, Color) = default;
};

// Tag byte 1 of a colour.
enum class ColorKind : uint8_t { rgb = 0, palette = 1, terminal_default = 2 };

constexpr uint8_t color_red(Color c) { return static_cast<uint8_t>(c.bits); }
constexpr uint8_t color_green(Color c) { return static_cast<uint8_t>(c.bits >> 16); }
constexpr uint8_t color_blue(Color c) { return static_cast<uint8_t>(c.bits >> 32); }
constexpr uint8_t color_alpha(Color c) { return static_cast<uint8_t>(c.bits >> 48); }

// The four tag bytes as one value: tag byte i in bits 8i .. 8i + 7.
constexpr uint32_t color_tag(Color c) {
  return static_cast<uint32_t>((c.bits >> 8) & 0xFF) |
         static_cast<uint32_t>((c.bits >> 24) & 0xFF) << 8 |
         static_cast<uint32_t>((c.bits >> 40) & 0xFF) << 16 |
         static_cast<uint32_t>((c.bits >> 56) & 0xFF) << 24;
}

constexpr ColorKind color_kind(Color c) { return static_cast<ColorKind>(color_tag(c) >> 8 & 0xFF); }
constexpr uint8_t color_palette_index(Color c) { return static_cast<uint8_t>(color_tag(c)); }

// Each channel goes into the low byte of its lane, tag byte i into the high
// byte of lane i.
constexpr Color color_pack(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha, uint32_t tag) {
  auto lane = [](uint32_t channel, uint32_t tag_byte) {
    return static_cast<uint64_t>((channel & 0xFF) | (tag_byte & 0xFF) << 8);
  };
  return Color{lane(red, tag) | lane(green, tag >> 8) << 16 | lane(blue, tag >> 16) << 32 |
               lane(alpha, tag >> 24) << 48};
}

constexpr Color color_rgba(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255) {
  return color_pack(red, green, blue, alpha, 0);
}

// A palette entry; the channels are left for the caller to fill with an
// approximation when blending against it matters.
constexpr Color color_palette(uint8_t index, uint8_t alpha = 255) {
  return color_pack(0, 0, 0, alpha, index | static_cast<uint32_t>(ColorKind::palette) << 8);
}

constexpr Color color_terminal_default(uint8_t alpha = 255) {
  return color_pack(0, 0, 0, alpha, static_cast<uint32_t>(ColorKind::terminal_default) << 8);
}

inline constexpr Color kColorOpaqueWhite = color_rgba(255, 255, 255, 255);
inline constexpr Color kColorOpaqueBlack = color_rgba(0, 0, 0, 255);
inline constexpr Color kColorTransparent = Color{0};

// The alpha becomes (alpha * factor + 127) / 255; channels and tag stay.
Color color_scale_alpha(Color color, uint8_t factor);

// An opacity in [0, 1] as an 8-bit alpha factor, rounded half away from zero;
// anything that is not a finite number counts as fully transparent.
uint8_t opacity_to_u8(float opacity);

// Source over destination on the 8-bit channels. A fully transparent
// destination stands for `backdrop` when there is one. The result is an RGB
// colour with a zero tag, except that a fully transparent source returns the
// destination unchanged, tag included.
Color blend_color_over(std::optional<Color> backdrop, Color source, Color destination);

}  // namespace zox
