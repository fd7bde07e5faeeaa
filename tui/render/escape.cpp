/*
 * Encodes the renderer's control sequences into an OutputWriter: SGR attributes and colours,
 * cursor moves, cursor style and colour, OSC hyperlinks, explicit-width clusters and pointer
 * shapes. Colour output picks the default, 256-colour or 24-bit form from ColorCaps; when only 256
 * colours are available, RGB is mapped to an xterm palette index through a NearestColorCache that
 * keeps each answer for later calls. Every encoder only appends to the writer's current frame.
 */
#include "tui/render/escape.h"

#include <limits>

namespace zox {

std::string_view pointer_shape_name(PointerShape shape) {
  switch (shape) {
    case PointerShape::default_shape: return "default";
    case PointerShape::pointer: return "pointer";
    case PointerShape::text: return "text";
    case PointerShape::crosshair: return "crosshair";
    case PointerShape::move: return "move";
    case PointerShape::not_allowed: return "not-allowed";
  }
  return "default";
}

std::string_view cursor_style_sequence(CursorStyle style, bool blink) {
  // Odd parameters ask for a blinking cursor and even ones for a steady one; the default style
  // ignores blink.
  switch (style) {
    case CursorStyle::block: return blink ? "\x1b[1 q" : "\x1b[2 q";
    case CursorStyle::underline: return blink ? "\x1b[3 q" : "\x1b[4 q";
    case CursorStyle::bar: return blink ? "\x1b[5 q" : "\x1b[6 q";
    case CursorStyle::default_style: return "\x1b[0 q";
  }
  return "\x1b[0 q";
}

Palette xterm_palette() {
  static constexpr uint8_t kBase[16][3] = {
      {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
      {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xc0, 0xc0, 0xc0},
      {0x80, 0x80, 0x80}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
      {0x00, 0x00, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
  };
  static constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  Palette palette{};
  for (int i = 0; i < 16; ++i) palette[i] = color_rgba(kBase[i][0], kBase[i][1], kBase[i][2]);
  // Cube entry n = 36r + 6g + b takes each level from kLevels; index 196 is n = 180, so r = 5, g =
  // 0, b = 0, which gives (255, 0, 0). Greys then run from 8 at 232 to 238 at 255.
  for (int n = 0; n < 216; ++n)
    palette[16 + n] = color_rgba(kLevels[n / 36], kLevels[(n / 6) % 6], kLevels[n % 6]);
  for (int i = 232; i < 256; ++i) {
    auto grey = static_cast<uint8_t>(8 + 10 * (i - 232));
    palette[i] = color_rgba(grey, grey, grey);
  }
  return palette;
}

uint8_t NearestColorCache::nearest(const Palette& palette, uint8_t red, uint8_t green, uint8_t blue) {
  uint32_t key = static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | blue;
  if (auto hit = map_.find(key); hit != map_.end()) return hit->second;
  float best = std::numeric_limits<float>::infinity();
  uint8_t best_index = 0;
  for (int i = 0; i < 256; ++i) {
    float dr = static_cast<float>(red) - static_cast<float>(color_red(palette[i]));
    float dg = static_cast<float>(green) - static_cast<float>(color_green(palette[i]));
    float db = static_cast<float>(blue) - static_cast<float>(color_blue(palette[i]));
    // Squared Euclidean distance in RGB; (255, 0, 0) ties at 0 between base red 9 and cube red
    // 196, and 9 is kept.
    float distance = dr * dr + dg * dg + db * db;
    // Strictly smaller only: on a tie the lowest index stays.
    if (distance < best) {
      best = distance;
      best_index = static_cast<uint8_t>(i);
    }
  }
  try {
    map_.emplace(key, best_index);
  } catch (const std::bad_alloc&) {
    // Uncached, still correct.
  }
  return best_index;
}

Result<void> write_attributes(OutputWriter& out, TextAttributes attributes) {
  static constexpr std::string_view kStyles[8] = {"\x1b[1m", "\x1b[2m", "\x1b[3m", "\x1b[4m",
                                                  "\x1b[5m", "\x1b[7m", "\x1b[8m", "\x1b[9m"};
  // Bit i selects kStyles[i]; SGR 6 has no bit, so bit 5 gives 7 and bits 6 and 7 give 8 and 9.
  // Bits above 7 are ignored.
  for (int bit = 0; bit < 8; ++bit)
    if (attributes & (1u << bit)) TRY(out.append(kStyles[bit]));
  return {};
}

Result<void> write_colors(OutputWriter& out, ColorCaps caps, const Palette& palette, NearestColorCache& cache,
                          Color color, ColorLayer layer) {
  bool background = layer == ColorLayer::background;
  std::string_view default_form = background ? "\x1b[49m" : "\x1b[39m";
  ColorKind kind = color_kind(color);
  // The terminal default wins whatever its alpha; a background with alpha 0 also falls back to the
  // default background, while a foreground with alpha 0 still writes its channels.
  if (kind == ColorKind::terminal_default) return out.append(default_form);
  if (background && color_alpha(color) == 0) return out.append(default_form);

  auto palette_form = [&](uint8_t index) -> Result<void> {
    TRY(out.append(background ? "\x1b[48;5;" : "\x1b[38;5;"));
    TRY(out.append_decimal(index));
    return out.append("m");
  };
  // Palette colours keep their index when 256 colours are available. Otherwise the 24-bit form
  // uses the low bytes, which are 0 for an unfilled palette colour, and it is also written when
  // neither capability is set.
  if (kind == ColorKind::palette && caps.ansi256) return palette_form(color_palette_index(color));
  if (caps.rgb || !caps.ansi256) {
    TRY(out.append(background ? "\x1b[48;2;" : "\x1b[38;2;"));
    TRY(out.append_decimal(color_red(color)));
    TRY(out.append(";"));
    TRY(out.append_decimal(color_green(color)));
    TRY(out.append(";"));
    TRY(out.append_decimal(color_blue(color)));
    return out.append("m");
  }
  return palette_form(cache.nearest(palette, color_red(color), color_green(color), color_blue(color)));
}

Result<void> write_cursor_move(OutputWriter& out, uint32_t column, uint32_t row) {
  auto written = [&]() -> Result<void> {
    TRY(out.append("\x1b["));
    TRY(out.append_decimal(row));
    TRY(out.append(";"));
    TRY(out.append_decimal(column));
    return out.append("H");
  }();
  // Any append error, whichever it was, is reported as Error::WriteFailed.
  if (!written) return fail(Error::WriteFailed);
  return {};
}

Result<void> write_hyperlink(OutputWriter& out, uint32_t link_id, std::string_view url) {
  TRY(out.append("\x1b]8;id="));
  TRY(out.append_decimal(link_id));
  TRY(out.append(";"));
  TRY(out.append(url));
  return out.append("\x1b\\");
}

Result<void> write_explicit_width(OutputWriter& out, uint32_t width, std::string_view cluster) {
  TRY(out.append("\x1b]66;w="));
  TRY(out.append_decimal(width));
  TRY(out.append(";"));
  TRY(out.append(cluster));
  return out.append("\x1b\\");
}

Result<void> write_cursor_color(OutputWriter& out, uint8_t red, uint8_t green, uint8_t blue) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[] = "\x1b]12;#000000\x07";
  uint8_t channels[3] = {red, green, blue};
  for (int i = 0; i < 3; ++i) {
    // The six hex digits sit at offsets 6 to 11 of the template, so green 10 becomes 0a; sizeof
    // counts the closing NUL, hence the - 1.
    text[6 + 2 * i] = kHex[channels[i] >> 4];
    text[7 + 2 * i] = kHex[channels[i] & 0xf];
  }
  return out.append(text, sizeof text - 1);
}

Result<void> write_pointer_shape(OutputWriter& out, PointerShape shape) {
  TRY(out.append("\x1b]22;"));
  TRY(out.append(pointer_shape_name(shape)));
  return out.append("\x07");
}

}  // namespace zox
