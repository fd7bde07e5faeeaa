// The progress screen: a bar that follows completed work, the estimate and
// the running time, and what is being done now.

#include <algorithm>
#include <array>
#include <string_view>

#include "installer/ui/body_parts.h"
#include "installer/ui/connect_status.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/progress_body.h"

namespace zox {
namespace {

// Entry i names the WorkItem whose underlying value is i, because work_item_text indexes the table
// with the cast enum value.
constexpr std::array<std::string_view, kWorkItemCount> kWorkItemTexts = {
    "Validate source and target",
    "Check account and connectivity",
    "Check shared boot partition",
    "Revalidate partition plan",
    "Prepare partition storage",
    "Copy system image",
    "Format and commit partitions",
    "Open encrypted target",
    "Check target filesystem",
    "Grow target filesystem",
    "Mount target filesystems",
    "Configure system identity",
    "Transfer network profile",
    "Configure accounts",
    "Write system policies",
    "Configure installed services",
    "Install boot files",
    "Verify installation",
    "Flush target filesystems",
    "Unmount target filesystems",
    "Close encrypted target",
    "Remove temporary target directory",
};

}  // namespace

std::string_view work_item_text(WorkItem item) noexcept {
  size_t index = static_cast<size_t>(item);
  // A value past the table yields an empty view instead of reading out of bounds. The screen then
  // shows an empty line for that item.
  return index < kWorkItemTexts.size() ? kWorkItemTexts[index] : std::string_view{};
}

// Percent is clamped to 100, then scaled with integer division that rounds down. For example, 42%
// of 60 columns is 2520 / 100 = 25. The 64-bit product keeps percent * width from overflowing for
// any 32-bit width.
uint32_t progress_filled_columns(uint8_t percent, uint32_t width) noexcept {
  uint64_t p = std::min<uint8_t>(percent, 100);
  return static_cast<uint32_t>(p * width / 100);
}

// Layout inside the body: the bar on rows y + 2 and y + 3, the status line at y + 6, the current
// item at y + 8 and the note at y + 10. Each text step goes through TRY, so the first failure is
// returned and later rows are not drawn.
Result<void> draw_progress_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                const FrameContext& frame) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t w = body.width;
  // p * w > 99 holds exactly when p * w / 100 is at least 1, that is when f >= 1, so x + f - 1
  // never falls left of x. With w 50: 2% gives 100 and a head in column 0, while 1% gives 50 and
  // no head.
  const uint64_t p = std::min<uint8_t>(model.progress_percent, 100);
  const uint32_t f = progress_filled_columns(model.progress_percent, w);
  // The whole track is painted in the frame colour first and the filled part over it, so the
  // unfilled columns keep the track colour.
  buffer_fill_rect(buffer, x, y + 2, w, 2, kPalette.frame_fg);
  buffer_fill_rect(buffer, x, y + 2, f, 2, kPalette.accent_fg);
  // The head marks the bar's end once it covers a whole column.
  if (p * w > 99) buffer_fill_rect(buffer, x + f - 1, y + 2, 1, 2, kPalette.highlight_fg);

  // The status line is built in a fixed 112-character text; a write that does not fit fails, and
  // TRY returns that error.
  FixedText<112> line;
  // The spinner character depends on the frame counter, so the line changes from frame to frame
  // even when the percent does not.
  TRY(line.write(spinner_char(frame.frame_counter)));
  TRY(line.write(" "));
  // This prints the model's raw percent, not the clamped p, while the bar uses the clamped value.
  TRY(line.write_decimal(model.progress_percent));
  TRY(line.write("% estimated - "));
  TRY(line.write_decimal(frame.elapsed_seconds));
  TRY(line.write("s elapsed"));
  TRY(draw_body_text(buffer, line.text(), x, y + 6, kPalette.accent_fg, kAttrBold));
  // An unknown item prints an empty line here, through work_item_text's bounds check.
  TRY(draw_body_text(buffer, work_item_text(model.progress_item), x, y + 8, kPalette.text_fg));
  return draw_body_text(buffer, "Progress follows completed work, not time.", x, y + 10, kPalette.muted_fg);
}

}  // namespace zox
