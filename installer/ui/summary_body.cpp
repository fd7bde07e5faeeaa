// The review of the installation plan: a word-wrapped document of what will
// be written where, scrolled by the user, and the two rows that go back or
// start the installation. It is composed anew on every frame, which happens
// only on input or events on this screen.

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "installer/model/inventory_snapshot.h"
#include "installer/ui/body_parts.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/list_rows.h"
#include "installer/ui/summary_document.h"
#include "installer/ui/text_formats.h"
#include "installer/ui/zeroing_resource.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"

namespace zox {
namespace {

// The document grows as it is composed; running out of memory is an error
// of the frame, not an exception.
class Document {
 public:
  // Catches std::bad_alloc so that a document too large for memory fails the frame with
  // OutOfMemory instead of throwing through the drawing code.
  [[nodiscard]] Result<void> add(std::string_view piece) {
    try {
      text_.append(piece);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }
  // Twenty-four bytes hold the twenty decimal digits of the largest uint64_t, and any error from
  // write_decimal is passed up before anything is appended.
  [[nodiscard]] Result<void> add_decimal(uint64_t value) {
    FixedText<24> digits;
    TRY(digits.write_decimal(value));
    return add(digits.text());
  }
  // The size text is formatted into a 32-byte fixed buffer first, so a formatting error leaves the
  // document untouched.
  [[nodiscard]] Result<void> add_size(uint64_t bytes) {
    FixedText<32> size;
    TRY(format_size_text(size, bytes));
    return add(size.text());
  }
  // Each label carries its own trailing spaces up to the same width, seventeen characters, so
  // every value starts in one column.
  [[nodiscard]] Result<void> line(std::string_view label, std::string_view value) {
    TRY(add(label));
    TRY(add(value));
    return add("\n");
  }
  // Moves the text out instead of copying it; it is called once, as the last step of composing.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Turns a count of sectors into bytes. For example, 2048 sectors of 512 bytes give 1048576, while
// a product past 64 bits fails with Overflow and is never shown wrapped.
Result<uint64_t> checked_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return fail(Error::Overflow);
  return product;
}

// The last sector or byte of a run that starts at `start` and holds `length`.
Result<uint64_t> last_of(uint64_t start, uint64_t length) {
  // The sum is checked even for an empty run, so a start near the top of the range still fails.
  // For example, start 2048 and length 1024 give end 3072 and last 3071, while a length of 0 shows
  // the run as start..start.
  uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) return fail(Error::Overflow);
  return length == 0 ? start : end - 1;
}

// Wired and offline have fixed texts. Wi-Fi falls through the switch to the scanned list: no
// networks gives "Wi-Fi unavailable", and a selection index past the list leaves the value column
// empty.
std::string_view network_text(const UiModel& model, const InventorySnapshot& snapshot) {
  switch (model.network_mode) {
    case NetworkMode::wired: return "wired DHCP";
    case NetworkMode::offline: return "offline";
    case NetworkMode::wifi: break;
  }
  if (snapshot.networks.empty()) return "Wi-Fi unavailable";
  if (model.selected_wifi >= snapshot.networks.size()) return {};
  return snapshot.networks[model.selected_wifi].label;
}

// In a free-space plan the row's size is a sector count and is multiplied by the sector size, so
// 1048576 sectors of 512 bytes show as 536870912 bytes. Otherwise row.size is used unchanged as a
// byte count.
Result<void> add_partition_row(Document& doc, const PlanSummary& plan, const PlanRow& row, std::string_view name) {
  const bool free_space = plan.free_space != 0;
  TRY(doc.add("  Create         p"));
  TRY(doc.add_decimal(row.number));
  TRY(doc.add(" "));
  TRY(doc.add(name));
  TRY(doc.add(" - "));
  TRY(doc.add_size(free_space ? TRY(checked_product(row.size, plan.sector_size)) : row.size));
  return doc.add("\n");
}

// The range is inclusive and in the same unit as the size: LBA for a free-space plan and bytes
// otherwise. The PARTUUID is taken by its data and size, so it needs no terminator.
Result<void> add_technical_row(Document& doc, const PlanSummary& plan, const PlanRow& row, std::string_view name) {
  TRY(doc.add("  p"));
  TRY(doc.add_decimal(row.number));
  TRY(doc.add(" "));
  TRY(doc.add(name));
  TRY(doc.add(plan.free_space ? "  LBA " : "  byte "));
  TRY(doc.add_decimal(row.start));
  TRY(doc.add(".."));
  TRY(doc.add_decimal(TRY(last_of(row.start, row.size))));
  TRY(doc.add("\n"));
  TRY(doc.add("    PARTUUID     "));
  TRY(doc.add(std::string_view(row.partuuid.data(), row.partuuid.size())));
  return doc.add("\n");
}

}  // namespace

// The snapshot is taken once so that every lookup in one composition sees the same lists. A keymap
// or time-zone index past its list shows an empty value instead of reading out of range.
Result<std::string> compose_summary_document(const UiModel& model) {
  Document doc;
  InventorySnapshot snapshot = inventory_snapshot(model);
  const PlanSummary& plan = model.plan;
  std::string_view keymap =
      model.selected_keymap < snapshot.keymaps.size() ? snapshot.keymaps[model.selected_keymap].label : "";
  std::string_view timezone = model.selected_timezone < snapshot.timezones.entries.size()
                                  ? snapshot.timezones.entries[model.selected_timezone].label
                                  : "";
  TRY(doc.add("SYSTEM\n"));
  TRY(doc.line("  Hostname       ", model.hostname.view()));
  TRY(doc.line("  Administrator  ", model.username.view()));
  TRY(doc.line("  Network        ", network_text(model, snapshot)));
  TRY(doc.line("  Keyboard       ", keymap));
  TRY(doc.line("  Timezone       ", timezone));

  // A plan that is not ready yields only the SYSTEM section and one error paragraph, so no disk
  // changes are shown for a plan that cannot be installed. The status picks one of three messages,
  // with a generic one for any other status.
  if (!plan.ready) {
    TRY(doc.add("\nPLAN ERROR\n  "));
    TRY(doc.add(plan.status == kPlanStatusNoExistingBootDefault
                    ? "No existing ordered boot route to keep. Choose Start Zox by default."
                : plan.status == kPlanStatusSectorSizeUnsupported
                    ? "This disk's sectors are larger than the live system's file-system blocks, so the "
                      "installed system could not be mounted from it. Choose another disk."
                    : "Plan unavailable. Go back and review the selected area."));
    return doc.take();
  }

  // Replacing a partition counts only inside a free-space plan, so a whole-disk plan always reads
  // as erasing the disk, even if replaces_partition is set.
  const bool free_space = plan.free_space != 0;
  const bool replaces = free_space && plan.replaces_partition != 0;
  TRY(doc.add("\nINSTALLATION\n"));
  TRY(doc.line("  Disk           ", selected_disk_label(model)));
  TRY(doc.add("  Action         "));
  if (replaces) {
    TRY(doc.add("Replace selected partition"));
  } else if (free_space) {
    TRY(doc.add("Use "));
    TRY(doc.add_size(TRY(checked_product(plan.area_sectors, plan.sector_size))));
    TRY(doc.add(" unallocated space"));
  } else {
    TRY(doc.add("Erase the whole disk"));
  }
  TRY(doc.add("\n"));
  TRY(doc.line("  Encryption     ", plan.encrypt ? "On - LUKS2" : "Off"));
  TRY(doc.add("  Local voice    "));
  TRY(doc.add(model.local_voice ? "On - model downloads after boot" : "Off - enable later with voice"));
  TRY(doc.add(" (V to toggle)\n"));

  TRY(doc.add("\nDISK CHANGES\n"));
  TRY(doc.line("  Erase          ", replaces     ? "The selected partition and all its data"
                                    : free_space ? "Nothing - existing filesystems stay intact"
                                                 : "Every partition on the selected disk"));
  TRY(add_partition_row(doc, plan, plan.esp, "Zox ESP"));
  TRY(add_partition_row(doc, plan, plan.root, "Zox root"));
  // The count of preserved partitions appears only for free-space plans, because the other plans
  // erase every partition on the disk.
  if (free_space) {
    TRY(doc.add("  Preserve       "));
    TRY(doc.add_decimal(plan.preserved_partitions));
    TRY(doc.add(" existing GPT partitions\n"));
  }
  if (plan.removes_stale_routes) {
    TRY(doc.add("  Firmware       Remove verified obsolete Zox entries after new boot verification\n"));
  }

  TRY(doc.add("\nBOOT\n"));
  TRY(doc.line("  Selected disk  ", plan.keep_existing ? "Existing routes before Zox" : "Zox before existing routes"));
  TRY(doc.line("  Loader         ",
               plan.grub_windows ? "Zox GRUB with verified Windows" : "systemd-boot directly - no GRUB"));
  // Only the low two bits of windows_route are compared, so any higher bits do not affect whether
  // the warning line appears.
  if ((plan.windows_route & 3) == kWindowsRouteUnverified) {
    TRY(doc.add("  Windows        Route preserved but not safely verified\n"));
  }

  TRY(doc.add("\nTECHNICAL DETAILS\n"));
  // The approved area is shown only for free-space plans, with an inclusive LBA range worked out
  // the same way as in last_of.
  if (free_space) {
    TRY(doc.add("  Approved area  LBA "));
    TRY(doc.add_decimal(plan.area_start));
    TRY(doc.add(".."));
    TRY(doc.add_decimal(TRY(last_of(plan.area_start, plan.area_sectors))));
    TRY(doc.add(", "));
    TRY(doc.add_decimal(plan.sector_size));
    TRY(doc.add("-byte sectors\n"));
  }
  // The trailing space pads "Zox ESP " to the eight characters of "Zox root", so the range columns
  // of the two rows line up.
  TRY(add_technical_row(doc, plan, plan.esp, "Zox ESP "));
  TRY(add_technical_row(doc, plan, plan.root, "Zox root"));
  return doc.take();
}

// The thumb's length is in proportion to the share of the document that is visible, with a minimum
// of one row, and it travels from the top to the bottom as scroll goes from 0 to max. For example,
// 40 lines in 10 rows give max 30 and thumb 100/40 = 2. At scroll 15 the top is (10-2)*15/30 = 4.
// When the document fits, or the view has no rows, the thumb stays 0.
SummaryScroll summary_scroll_bar(uint64_t lines, uint64_t view_rows, uint64_t scroll) noexcept {
  SummaryScroll bar;
  bar.max_scroll = lines > view_rows ? lines - view_rows : 0;
  bar.scroll = std::min(scroll, bar.max_scroll);
  if (lines > view_rows && view_rows > 0) {
    bar.thumb_rows = std::max<uint64_t>(view_rows * view_rows / lines, 1);
    bar.thumb_top = (view_rows - bar.thumb_rows) * bar.scroll / (lines - view_rows);
  }
  return bar;
}

// Three rows at the bottom are kept for the status line, Go Back and Install. Two columns are kept
// on the right so the scroll bar sits in the last column.
Result<void> draw_summary_body(CellBuffer& buffer, const CellRect& body, UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t w = body.width;
  const uint32_t h = body.height;
  if (model.plan_pending) {
    // While a plan is pending, only this notice is drawn: no document, no rows and no scroll state
    // are touched.
    return draw_body_text(buffer, "Checking a read-only plan. No target writes...", x, y, kPalette.accent_fg);
  }
  std::string document = TRY(compose_summary_document(model));
  const uint32_t view_rows = h >= 3 ? h - 3 : 0;
  const uint32_t view_width = w >= 2 ? w - 2 : 0;

  // The memory resource is declared before the text buffer and the view, so those two are
  // destroyed first, and both are allocated from it.
  ZeroingResource memory;
  TextBufferPtr text(TRY(text_buffer_create(&memory, *buffer.grapheme_pool, *buffer.link_pool, buffer.width_method)));
  TRY(text_buffer_set_text(*text, document));
  // When the plan is not ready, the whole document is drawn in the warning colour.
  text->default_fg = (model.plan.ready ? kPalette.text_fg : kPalette.warning_fg).bits;
  text->default_bg = kPalette.panel_bg.bits;
  TextBufferViewPtr view(TRY(text_view_create(&memory, *text)));
  text_view_set_wrap_mode(*view, WrapMode::word);
  // This first viewport starts at row 0 and only sets the wrap width, so the wrapped lines can be
  // counted before the scroll is known.
  text_view_set_viewport(*view, TextViewport{0, 0, view_width, view_rows, /* sets_wrap_width= */ true});
  text_view_update_lines(*view);
  // A rebuild that could not get its memory leaves the view without lines.
  if (view->dirty) return fail(Error::OutOfMemory);
  const uint64_t lines = view->virtual_lines.size();

  // The clamped scroll and its maximum are written back to the model, so a stored scroll past the
  // end of a shorter document is pulled back.
  SummaryScroll bar = summary_scroll_bar(lines, view_rows, model.summary_scroll);
  model.summary_max_scroll = bar.max_scroll;
  model.summary_scroll = bar.scroll;
  const uint32_t s = static_cast<uint32_t>(bar.scroll);

  // The viewport is set a second time at the clamped scroll, so the drawn rows start at the
  // corrected line.
  text_view_set_viewport(*view, TextViewport{0, s, view_width, view_rows, /* sets_wrap_width= */ true});
  text_view_draw(buffer, *view, x, y);

  // The bar needs at least one document row (h of 4 or more), and it is drawn only when the
  // document is longer than the view: a background track first, then the thumb over it.
  if (h >= 4 && lines > view_rows) {
    buffer_fill_rect(buffer, x + w - 1, y, 1, view_rows, kPalette.band_bg);
    buffer_fill_rect(buffer, x + w - 1, y + static_cast<uint32_t>(bar.thumb_top), 1,
                     static_cast<uint32_t>(bar.thumb_rows), kPalette.accent_fg);
  }
  if (lines > view_rows) {
    FixedText<64> status;
    TRY(status.write("Lines "));
    TRY(status.write_decimal(bar.scroll + 1));
    TRY(status.write("-"));
    TRY(status.write_decimal(std::min<uint64_t>(bar.scroll + view_rows, lines)));
    TRY(status.write("/"));
    TRY(status.write_decimal(lines));
    TRY(draw_body_text(buffer, status.text(), x, y + view_rows, kPalette.muted_fg));
  } else {
    TRY(draw_body_text(buffer, "Review all changes before installing.", x, y + view_rows, kPalette.muted_fg));
  }
  // Cursor 0 is Go Back and cursor 1 is Install. The Install row keeps its place but changes its
  // text when the plan is not ready.
  TRY(draw_list_row(buffer, x, y + view_rows + 1, w, "Go Back", model.cursor == 0));
  return draw_list_row(buffer, x, y + view_rows + 2, w,
                       model.plan.ready ? "Install Zox" : "Install unavailable: resolve the plan error",
                       model.cursor == 1);
}

}  // namespace zox
