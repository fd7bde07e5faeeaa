#pragma once
// The renderer's whole vocabulary of control sequences. Every encoder appends
// to the frame being composed; nothing here writes to the terminal.

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "tui/render/color.h"
#include "tui/render/output_writer.h"
#include "tui/render/text_attributes.h"

namespace zox {

inline constexpr std::string_view kSgrReset = "\x1b[0m";
inline constexpr std::string_view kBeginSynchronizedFrame = "\x1b[?2026h\x1b[?25l";
inline constexpr std::string_view kEndSynchronizedFrame = "\x1b[?2026l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kCloseHyperlink = "\x1b]8;;\x1b\\";

enum class CursorStyle : uint8_t { block = 0, bar = 1, underline = 2, default_style = 3 };
enum class PointerShape : uint8_t { default_shape = 0, pointer = 1, text = 2, crosshair = 3, move = 4, not_allowed = 5 };

std::string_view pointer_shape_name(PointerShape shape);
std::string_view cursor_style_sequence(CursorStyle style, bool blink);

// The xterm 256-colour palette as RGB colours with alpha 255.
using Palette = std::array<Color, 256>;
Palette xterm_palette();

// Nearest palette index per 24-bit colour, computed once per colour for the
// life of the renderer.
class NearestColorCache {
 public:
  uint8_t nearest(const Palette& palette, uint8_t red, uint8_t green, uint8_t blue);
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<uint32_t, uint8_t> map_;
};

struct ColorCaps {
  bool rgb = false;
  bool ansi256 = false;
};

enum class ColorLayer : bool { foreground, background };

Result<void> write_attributes(OutputWriter& out, TextAttributes attributes);
Result<void> write_colors(OutputWriter& out, ColorCaps caps, const Palette& palette, NearestColorCache& cache,
                          Color color, ColorLayer layer);
Result<void> write_cursor_move(OutputWriter& out, uint32_t column, uint32_t row);
Result<void> write_hyperlink(OutputWriter& out, uint32_t link_id, std::string_view url);
Result<void> write_explicit_width(OutputWriter& out, uint32_t width, std::string_view cluster);
Result<void> write_cursor_color(OutputWriter& out, uint8_t red, uint8_t green, uint8_t blue);
Result<void> write_pointer_shape(OutputWriter& out, PointerShape shape);

}  // namespace zox
