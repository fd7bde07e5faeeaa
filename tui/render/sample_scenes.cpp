/*
 * Defines three sample scenes, each pairing a draw function with the buffer_text it should
 * produce; each draw function returns the first error its TRY calls meet. sample_scenes exposes
 * the constexpr table as a span that stays valid for the whole program.
 */
#include "tui/render/sample_scenes.h"

#include "tui/render/cell_buffer_draw.h"

namespace zox {

namespace {

const Color kPanel = color_rgba(0x1E, 0x2A, 0x44);
const Color kBorder = color_rgba(0x8A, 0xB4, 0xF8);
const Color kText = color_rgba(0xE8, 0xEA, 0xED);
const Color kAccent = color_rgba(0xF2, 0xC1, 0x4E);

Result<void> draw_box_with_title(CellBuffer& b) {
  // The box covers columns 1 to 20 and rows 0 to 4; the expected text puts "Disks" in its top
  // border and "1 of 3" in the bottom one.
  TRY(buffer_draw_box(b, 1, 0, 20, 5, kBorder, kPanel, kAccent, "Disks", "1 of 3",
                      TitleAlignment::right, 1.0f));
  TRY(buffer_draw_text(b, "nvme0n1 512 GB", 3, 2, kText, kPanel, kAttrBold));
  // A second box runs past the right and bottom edges: no right side (the
  // top row ends with a horizontal line) and no bottom row.
  TRY(buffer_draw_box(b, 18, 5, 10, 4, kBorder, kPanel, kAccent, std::nullopt, std::nullopt,
                      TitleAlignment::left, 1.0f));
  return {};
}

Result<void> draw_cjk_text(CellBuffer& b) {
  TRY(buffer_draw_text(b, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 0, 0, kText, kPanel, 0));
  // The second character would start at the last column: it is left out.
  TRY(buffer_draw_text(b, "ab\xE6\x97\xA5\xE6\x9C\xAC", 5, 1, kAccent, std::nullopt, kAttrUnderline));
  // The expected row shows the tab as two blank cells between x and the wide character.
  TRY(buffer_draw_text(b, "x\t\xE8\xAA\x9E!", 0, 2, kText, kPanel, 0));
  return {};
}

Result<void> draw_combining_marks(CellBuffer& b) {
  TRY(buffer_draw_text(b, "Cafe\xCC\x81 na\xC3\xAFve", 0, 0, kText, kPanel, 0));
  // A mark with nothing to sit on takes no cell.
  TRY(buffer_draw_text(b, "\xCC\x81" "abc", 2, 1, kText, kPanel, kAttrItalic));
  // Both marks join the o in one cell, so k lands in column 1.
  TRY(buffer_draw_text(b, "o\xCC\x88\xCC\xB2k", 0, 2, kAccent, kPanel, 0));
  return {};
}

constexpr SampleScene kScenes[] = {
    {"box_with_title", 26, 8, draw_box_with_title,
     " \xE2\x94\x8C\xE2\x94\x80" "Disks\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
     "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90     \n"
     " \xE2\x94\x82                  \xE2\x94\x82     \n"
     " \xE2\x94\x82 nvme0n1 512 GB   \xE2\x94\x82     \n"
     " \xE2\x94\x82                  \xE2\x94\x82     \n"
     " \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
     "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80" "1 of 3\xE2\x94\x80\xE2\x94\x98     \n"
     "                  \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
     "\xE2\x94\x80\xE2\x94\x80\n"
     "                  \xE2\x94\x82       \n"
     "                  \xE2\x94\x82       \n"},
    {"cjk_text", 10, 3, draw_cjk_text,
     "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97    \n"
     "     ab\xE6\x97\xA5 \n"
     "x  \xE8\xAA\x9E!    \n"},
    {"combining_marks", 12, 3, draw_combining_marks,
     "Cafe\xCC\x81 na\xC3\xAFve  \n"
     "  abc       \n"
     "o\xCC\x88\xCC\xB2k          \n"},
};

}  // namespace

std::span<const SampleScene> sample_scenes() { return kScenes; }

}  // namespace zox
