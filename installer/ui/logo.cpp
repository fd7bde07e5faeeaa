#include "installer/ui/logo.h"

#include <array>
#include <string_view>

#include "tui/render/color.h"

namespace zox {
namespace {

// '.' leaves a cell as it is; a letter from 'A' on picks a glyph.
constexpr std::array<std::string_view, kLogoRows> kPicture = {
    "BBBBBBBBBBBBBB..BBBBBBBBBBBBBB..BBBB......BBBB",
    "AAAAAAAAAAAAAA..AAAAAAAAAAAAAA..AAAA......AAAA",
    "..........AAAA..AAAA......AAAA...AAAA....AAAA.",
    ".........AAAA...AAAA......AAAA....AAAA..AAAA..",
    ".......AAAA.....AAAA......AAAA.....AAAAAAAA...",
    ".....AAAA.......AAAA......AAAA......AAAAAA....",
    "...AAAA.........AAAA......AAAA.....AAAAAAAA...",
    ".AAAA...........AAAA......AAAA....AAAA..AAAA..",
    "AAAA............AAAA......AAAA...AAAA....AAAA.",
    "AAAAAAAAAAAAAA..AAAAAAAAAAAAAA..AAAA......AAAA",
    "EEEEEEEEEEEEEE..EEEEEEEEEEEEEE..EEEE......EEEE",
    "..CCCCCCCCCCCCDDDDDDDDDDDDDDDDDDDDDDCCCCCCCC..",
};

struct Glyph {
  uint32_t code_point;
  uint8_t fg;
  uint8_t bg;
};

constexpr Glyph kGlyphs[] = {
    {0x2588, 1, 0},  // A full block
    {0x2584, 1, 0},  // B lower half block
    {0x2588, 2, 0},  // C full block
    {0x2588, 2, 0},  // D full block
    {0x2580, 1, 0},  // E upper half block
};

// Palette colours with their usual RGB values, so blending stays sensible.
constexpr Color palette_color(uint8_t index, uint8_t red, uint8_t green, uint8_t blue) {
  return color_pack(red, green, blue, 255, index | static_cast<uint32_t>(ColorKind::palette) << 8);
}

constexpr Color kLogoColors[] = {
    palette_color(0, 0, 0, 0),
    palette_color(14, 0, 255, 255),
    palette_color(6, 0, 128, 128),
};

constexpr bool picture_well_formed() {
  for (std::string_view row : kPicture) {
    if (row.size() != kLogoColumns) return false;
    for (char c : row) {
      if (c != '.' && (c < 'A' || c >= 'A' + static_cast<char>(std::size(kGlyphs)))) return false;
    }
  }
  return true;
}
static_assert(picture_well_formed());

}  // namespace

void draw_logo(CellBuffer& buffer, const CellRect& at) {
  for (uint32_t row = 0; row < kLogoRows; ++row) {
    for (uint32_t column = 0; column < kLogoColumns; ++column) {
      char c = kPicture[row][column];
      if (c == '.') continue;
      const Glyph& glyph = kGlyphs[c - 'A'];
      buffer_write_cell(buffer, at.x + column, at.y + row,
                        Cell{glyph.code_point, 0, kLogoColors[glyph.fg], kLogoColors[glyph.bg]});
    }
  }
}

}  // namespace zox
