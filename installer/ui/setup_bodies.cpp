// The bodies of the setup screens, from the loading screen to the choice of
// boot default.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "installer/model/inventory_snapshot.h"
#include "installer/ui/body_parts.h"
#include "installer/ui/connect_status.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/list_rows.h"
#include "installer/ui/scoped_scissor.h"
#include "installer/ui/screen_traits.h"
#include "installer/ui/text_formats.h"
#include "installer/ui/text_views.h"

namespace zox {
namespace {

// Fixed menu labels, indexed by the cursor. Each Descriptions array lines up row for row with its
// Rows array, and draw_choice_list shows the entry under the cursor.
constexpr std::array<std::string_view, 3> kWelcomeRows = {"Try Zox", "Install Zox",
                                                          "Debug an existing installation"};
constexpr std::array<std::string_view, 3> kNetworkRows = {"Wired DHCP", "Wi-Fi", "Offline setup"};
constexpr std::array<std::string_view, 3> kNetworkDescriptions = {
    "Automatic wired configuration.", "Select an access point and enter its password.",
    "Continue without network access."};
constexpr std::array<std::string_view, 2> kEncryptionRows = {"No encryption", "Use encryption"};
constexpr std::array<std::string_view, 2> kEncryptionDescriptions = {"Install without root encryption.",
                                                                     "Require a boot-time passphrase."};
constexpr std::array<std::string_view, 2> kBootDefaultRows = {"Start Zox by default",
                                                              "Keep existing OS as default"};
constexpr std::array<std::string_view, 2> kBootDefaultDescriptions = {
    "Place Zox before existing routes on this disk.", "Keep this disk's existing routes before Zox."};
constexpr std::array<std::string_view, 2> kKeyboardMenuRows = {"Identify my keyboard", "Choose manually"};
constexpr std::array<std::string_view, 2> kDiskConfirmRows = {"Go back", "Continue with whole disk"};

// Explains an empty network list. draw_choice_list calls it only when the Wi-Fi screen has no
// networks, so available shares the no-networks text, and the return after the switch covers a
// value outside the named cases.
std::string_view wifi_status_message(WifiStatus status) {
  switch (status) {
    case WifiStatus::available:
    case WifiStatus::no_networks: return "No Wi-Fi networks were found.";
    case WifiStatus::unsupported_only: return "Only unsupported Wi-Fi security was found.";
    case WifiStatus::iwd_unavailable: return "The Wi-Fi service is unavailable.";
    case WifiStatus::hardware_unavailable: return "No Wi-Fi hardware was detected.";
    case WifiStatus::no_powered_station: return "Wi-Fi hardware is not powered.";
    case WifiStatus::scan_timeout: return "The Wi-Fi scan timed out.";
    case WifiStatus::failed: return "Wi-Fi discovery failed.";
  }
  return "Wi-Fi discovery failed.";
}

// Saturating narrowing: values above UINT32_MAX become UINT32_MAX instead of wrapping, so a huge
// row offset cannot land on a small screen line.
uint32_t u32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// Rows of a fixed menu from line y, selected by the cursor.
Result<void> draw_menu_rows(CellBuffer& buffer, const CellRect& body, uint32_t y,
                            std::span<const std::string_view> rows, uint64_t cursor) {
  // Row i goes to line y + i and is highlighted when the cursor equals i; a cursor past the last
  // row highlights none. The first failing row stops the loop, and its error is returned.
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(draw_list_row(buffer, body.x, y + static_cast<uint32_t>(i), body.width, rows[i], cursor == i));
  }
  return {};
}

// The spinner glyph is taken from the frame counter, so it changes with each animated redraw. The
// text sits on body rows 2 and 4.
Result<void> draw_loading(CellBuffer& buffer, const CellRect& body, const FrameContext& frame) {
  FixedText<160> line;
  TRY(line.write(spinner_char(frame.frame_counter)));
  TRY(line.write(" Discovering disks, networks, and system settings..."));
  TRY(draw_body_text(buffer, line.text(), body.x, body.y + 2, kPalette.accent_fg, kAttrBold));
  return draw_body_text(buffer, "Esc or Ctrl-C opens the live Zox terminal.", body.x, body.y + 4,
                        kPalette.muted_fg);
}

Result<void> draw_welcome(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  // Fixed layout: two header lines, menu rows from body row 3 (rows 3 to 5 for three entries), and
  // the note on row 7.
  TRY(draw_body_text(buffer, "it's just a terminal", body.x, body.y, kPalette.text_fg, kAttrBold));
  TRY(draw_body_text(buffer, "Install Zox or try the live system from this USB.", body.x, body.y + 1,
                     kPalette.muted_fg));
  TRY(draw_menu_rows(buffer, body, body.y + 3, kWelcomeRows, model.cursor));
  return draw_body_text(buffer, "Installation never starts automatically.", body.x, body.y + 7,
                        kPalette.muted_fg);
}

// A line of the choice lists' header from `row` of the body, wrapped in the
// body's width so that none is cut at its edge; answers the rows it took, at
// least one.
Result<uint32_t> draw_header_text(CellBuffer& buffer, const CellRect& body, uint32_t row, std::string_view text) {
  // A row past the body draws nothing but still counts as one, so callers keep advancing. The rest
  // rectangle runs from row to the body's bottom, and the max keeps empty text at one row. For
  // example, a help line wrapped into 2 rows makes the description start at row 2.
  if (row >= body.height) return 1;
  CellRect rest{body.x, body.y + row, body.width, body.height - row};
  return std::max<uint32_t>(TRY(draw_wrapped_text(buffer, rest, text, kPalette.muted_fg)), 1);
}

// network, wifi_network, encryption and boot_default: a help line, the
// selected row's description and a scrolling list. A help or description
// wider than the body wraps, and what follows moves down by the rows it
// took beyond its one.
Result<void> draw_choice_list(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                              const FrameContext& frame) {
  // Wi-Fi takes its rows from the inventory snapshot. The other three screens use the fixed arrays
  // picked below, and any other screen leaves both spans empty, giving n of 0.
  const bool wifi = model.screen == Screen::wifi_network;
  InventorySnapshot snapshot = inventory_snapshot(model);
  std::span<const std::string_view> labels;
  std::span<const std::string_view> descriptions;
  switch (model.screen) {
    case Screen::network: labels = kNetworkRows, descriptions = kNetworkDescriptions; break;
    case Screen::encryption: labels = kEncryptionRows, descriptions = kEncryptionDescriptions; break;
    case Screen::boot_default: labels = kBootDefaultRows, descriptions = kBootDefaultDescriptions; break;
    default: break;
  }
  const uint64_t n = wifi ? snapshot.networks.size() : labels.size();
  const uint32_t help_rows = TRY(draw_header_text(buffer, body, 0, screen_traits(model.screen).help));
  // Extra rows the help took beyond its one; these push the empty-Wi-Fi messages down.
  const uint32_t below_help = help_rows - 1;
  uint32_t description_rows = 1;
  // With no networks there is no description, and description_rows stays 1, so the list area
  // starts where a one-row description would put it.
  if (!(wifi && n == 0)) {
    std::string_view description = wifi ? "Available wireless network."
                                   : model.cursor < descriptions.size() ? descriptions[model.cursor]
                                                                        : std::string_view{};
    description_rows = TRY(draw_header_text(buffer, body, help_rows, description));
  }
  // a is the first list row: help, description and one blank row, capped at height - 1 so at least
  // one row remains. Example: a one-row help and a one-row description give a = 3. In a 12-row
  // body that leaves r = 9. body_rows_upto reserves b of those rows below the list, asking for 5
  // on Wi-Fi, where the connect spinner goes, and 1 elsewhere. The remaining v = r - b rows show
  // list entries.
  const uint32_t a = std::min<uint32_t>(body.height - 1, help_rows + description_rows + 1);
  const uint32_t r = body.height - a;
  const uint32_t b = body_rows_upto(r, wifi ? 5 : 1);
  const uint32_t v = r - b;

  // The messages take the place of the list, three and five rows below the help's last line.
  if (wifi && n == 0) {
    TRY(draw_body_text(buffer, wifi_status_message(snapshot.wifi_status), body.x, body.y + below_help + 3,
                       kPalette.warning_fg, kAttrBold));
    TRY(draw_body_text(buffer, "Press Esc to choose wired DHCP or offline setup.", body.x,
                       body.y + below_help + 5, kPalette.muted_fg));
  } else {
    // list_window gives the slice [first, end) of the n rows that is drawn in v lines for this
    // cursor. Entry k goes to line a + (k - first).
    ListWindow window = list_window(n, v, model.cursor);
    for (uint64_t row = window.first; row < window.end; ++row) {
      std::string_view label = wifi ? snapshot.networks[row].label : labels[row];
      TRY(draw_list_row(buffer, body.x, body.y + a + u32(row - window.first), body.width, label,
                        row == model.cursor));
    }
    // The more markers go on the line just past the visible rows.
    TRY(draw_more_markers(buffer, body.x, body.y + a + v, window.first, window.end, n));
  }
  // The spinner shows while a connection is pending or its result is held, two lines under the
  // list window.
  if (wifi && (model.connect_pending || model.connect_result)) {
    TRY(draw_wifi_spinner(buffer, body.x, body.y + a + v + 2, model, frame.frame_counter));
  }
  return {};
}

Result<void> draw_keyboard_menu(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  // Fixed layout: header text on rows 0 and 2, the two menu rows on rows 4 and 5, and notes on
  // rows 8 and 9.
  TRY(draw_body_text(buffer, "Set the installed console layout.", body.x, body.y, kPalette.text_fg, kAttrBold));
  TRY(draw_body_text(buffer, "Press the keys shown to find your layout.", body.x, body.y + 2,
                     kPalette.muted_fg));
  TRY(draw_menu_rows(buffer, body, body.y + 4, kKeyboardMenuRows, model.cursor));
  TRY(draw_body_text(buffer, "You will confirm the suggested layout.", body.x, body.y + 8, kPalette.muted_fg));
  return draw_body_text(buffer, "Live input and Weston stay unchanged.", body.x, body.y + 9, kPalette.muted_fg);
}

// The filter, its hint and the matching layouts; the filter's end is where
// the terminal cursor goes.
Result<BodyCursor> draw_keyboard_list(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t w = body.width;
  TRY(draw_body_text(buffer, "Installed console layout; live input is unchanged.", x, y, kPalette.muted_fg));
  // Row 1 is a filled filter band. The editable text starts at column 9, after the label, and is
  // one column narrower than the rest of the row. Under 10 columns its width drops to zero instead
  // of wrapping the unsigned subtraction.
  buffer_fill_rect(buffer, x, y + 1, w, 1, kPalette.field_bg);
  TRY(buffer_draw_text(buffer, "Filter:", x + 1, y + 1, kPalette.accent_fg, kPalette.field_bg, kAttrBold));
  TextViewCursor caret = TRY(draw_text_view(buffer, CellRect{x + 9, y + 1, w >= 10 ? w - 10 : 0, 1},
                                            model.keymap_find_text.view(), std::nullopt));
  // A source of none shows the serial/SSH notice in place of the F2 hint.
  TRY(draw_body_text(buffer,
                     model.keyboard_source != KeyboardSource::none
                         ? "Type a name or map ID. F2 returns to guided."
                         : "Serial/SSH: physical detection is unavailable.",
                     x, y + 2, kPalette.muted_fg));

  InventorySnapshot snapshot = inventory_snapshot(model);
  // Four header rows (capped at height - 1), then the list. v keeps the last row for the count
  // line when at least two rows remain.
  const uint32_t a = std::min<uint32_t>(body.height - 1, 4);
  const uint32_t r = body.height - a;
  const uint32_t v = r >= 2 ? r - 1 : r;
  const uint64_t n = filtered_row_count(model);
  ListWindow window = list_window(n, v, model.cursor);
  if (n == 0) {
    TRY(draw_body_text(buffer, "No matching layouts. Esc clears the filter.", x, y + a, kPalette.warning_fg));
  } else {
    for (uint64_t row = window.first; row < window.end; ++row) {
      std::optional<uint64_t> index = filtered_row_index(model, snapshot, row);
      // A filtered row that does not map to a stored keymap is skipped, which leaves its line
      // blank rather than reading past the keymap list.
      if (!index || *index >= snapshot.keymaps.size()) continue;
      TRY(draw_list_row(buffer, x, y + a + u32(row - window.first), w, snapshot.keymaps[*index].label,
                        row == model.cursor));
    }
  }
  // Count line, for example "12 matches / 80 layouts". The scroll hint is added only when the
  // window shows fewer rows than match.
  FixedText<160> count;
  TRY(count.write_decimal(n));
  TRY(count.write(" matches / "));
  TRY(count.write_decimal(snapshot.keymaps.size()));
  TRY(count.write(" layouts"));
  if (window.end - window.first < n) TRY(count.write(" - UP/DOWN scroll"));
  TRY(draw_body_text(buffer, count.text(), x, y + a + v, kPalette.muted_fg));
  // The caret from draw_text_view, at the filter's end, becomes the visible terminal cursor. Among
  // the setup bodies, only this one returns one.
  return BodyCursor{caret.x, caret.y, /* visible= */ true};
}

// The local time of the selected zone beside the list, on wide bodies.
Result<void> draw_time_panel(CellBuffer& buffer, const CellRect& body, uint32_t panel_width,
                             const TimezoneCatalogue& catalogue, const TimezoneEntry* entry) {
  // The panel sits flush with the body's right edge, starting at body row 1, and is at most 18
  // rows high.
  const uint32_t px = body.x + body.width - panel_width;
  const uint32_t py = body.y + 1;
  const uint32_t ph = std::min<uint32_t>(body.height - 1, 18);
  TRY(buffer_draw_box(buffer, px, py, panel_width, ph, kPalette.frame_fg, kPalette.band_bg, kPalette.accent_fg,
                      " LOCAL TIME ", std::nullopt, TitleAlignment::left, buffer_current_opacity(buffer)));
  // Text inside the box is clipped to its interior: two columns in from each side, starting two
  // rows below the top border.
  ScopedScissor inside(buffer);
  TRY(inside.push(px + 2, body.y + 3, panel_width - 4, ph >= 3 ? ph - 3 : 0));
  auto text = [&](std::string_view s, uint32_t tx, uint32_t ty, Color fg, TextAttributes attributes) {
    return buffer_draw_text(buffer, s, tx, ty, fg, kPalette.band_bg, attributes);
  };
  const uint32_t tx = px + 2;
  // Without a selected zone, only the box, the clock line and the hour ticks are drawn.
  if (entry != nullptr) {
    TRY(text(entry->label, tx, body.y + 3, kPalette.text_fg, kAttrBold));
    TRY(text(entry->date, tx, body.y + 5, kPalette.muted_fg, 0));
    TRY(text(entry->time, tx, body.y + 6, kPalette.text_fg, kAttrBold));
    FixedText<64> utc;
    TRY(format_utc_line(utc, entry->utc_offset, entry->abbreviation));
    TRY(text(utc.text(), tx, body.y + 8, kPalette.accent_fg, kAttrBold));
  }
  FixedText<64> clock;
  TRY(clock.write(catalogue.utc_clock));
  TRY(clock.write(" - tzdb "));
  TRY(clock.write(catalogue.tzdb_version));
  TRY(text(clock.text(), tx, body.y + 10, kPalette.muted_fg, 0));
  // Hour ticks split the inner width u into quarters. A 40-wide panel gives u = 36 and ticks at
  // tx, tx + 9, tx + 18 and tx + 27, with 24 placed four columns from the body's right edge.
  const uint32_t u = panel_width - 4;
  // Bottom rows are counted from the panel's end: the ticks 6 rows up, the day bar 4 up and the
  // local clock 2 up.
  const uint32_t hours_y = py + ph - 6;
  TRY(text("00", tx, hours_y, kPalette.muted_fg, 0));
  TRY(text("06", tx + u / 4, hours_y, kPalette.muted_fg, 0));
  TRY(text("12", tx + u / 2, hours_y, kPalette.muted_fg, 0));
  TRY(text("18", tx + 3 * u / 4, hours_y, kPalette.muted_fg, 0));
  TRY(text("24", body.x + body.width - 4, hours_y, kPalette.muted_fg, 0));
  if (entry == nullptr) return {};
  draw_day_bar(buffer, tx, py + ph - 4, panel_width - 4, entry->local_minutes);
  FixedText<32> local;
  TRY(local.write("Local clock - "));
  TRY(local.write(entry->time));
  return text(local.text(), tx, py + ph - 2, kPalette.text_fg, 0);
}

Result<void> draw_timezone(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t w = body.width;
  const uint32_t h = body.height;
  InventorySnapshot snapshot = inventory_snapshot(model);
  std::span<const TimezoneEntry> entries = snapshot.timezones.entries;
  const uint64_t n = entries.size();
  const TimezoneEntry* entry = model.selected_timezone < n ? &entries[model.selected_timezone] : nullptr;

  // While the user types to find, the header shows the search text instead of the help line.
  if (model.find_text.length != 0) {
    FixedText<72> header;
    TRY(header.write("Find: "));
    TRY(header.write(model.find_text.view()));
    TRY(draw_body_text(buffer, header.text(), x, y, kPalette.muted_fg));
  } else {
    TRY(draw_body_text(buffer, "Choose the IANA timezone for system time and logs.", x, y, kPalette.muted_fg));
  }

  // The list shows where the cursor is, which is what Enter will take; the
  // details beside or below it stay on the zone chosen so far.
  auto draw_rows = [&](uint32_t top, uint32_t width, uint64_t lines) -> Result<ListWindow> {
    ListWindow window = list_window(n, lines, model.cursor);
    for (uint64_t row = window.first; row < window.end; ++row) {
      TRY(draw_timezone_row(buffer, x, top + u32(row - window.first), width, entries[row], row == model.cursor));
    }
    return window;
  };

  // The wide layout needs at least 68 columns and 17 rows. The time panel takes 40 columns from
  // width 92 up, else 32, with a 2-column gap. At width 80 the list gets l = 46 columns, and its
  // UTC heading sits at x + 39.
  if (w >= 68 && h >= 17) {
    const uint32_t panel_width = w >= 92 ? 40 : 32;
    const uint32_t l = w - panel_width - 2;
    TRY(draw_body_text(buffer, "ZONE", x + 1, y + 1, kPalette.accent_fg, kAttrBold));
    TRY(draw_body_text(buffer, "UTC", x + l - 7, y + 1, kPalette.accent_fg, kAttrBold));
    // Rows run from body row 2 to row h - 2, at most n of them, which leaves the last row for the
    // more markers.
    ListWindow window = TRY(draw_rows(y + 2, l, std::min<uint64_t>(n, h - 3)));
    TRY(draw_more_markers(buffer, x, y + h - 1, window.first, window.end, n));
    return draw_time_panel(buffer, body, panel_width, snapshot.timezones, entry);
  }

  // Narrow layout: two header rows, then g list rows. body_rows_upto is asked for 5 rows below,
  // for the markers line and the four detail lines from m + 1 to m + 4.
  const uint32_t a = std::min<uint32_t>(h - 1, 2);
  const uint32_t r = h - a;
  const uint32_t g = r - body_rows_upto(r, 5);
  TRY(draw_body_text(buffer, "ZONE", x + 1, y + 1, kPalette.accent_fg, kAttrBold));
  // Under 7 columns the UTC heading falls back to the left edge instead of wrapping the
  // subtraction.
  TRY(draw_body_text(buffer, "UTC", w >= 7 ? x + w - 7 : x, y + 1, kPalette.accent_fg, kAttrBold));
  ListWindow window = TRY(draw_rows(y + a, w, std::min<uint64_t>(n, g)));
  const uint32_t m = y + a + g;
  TRY(draw_more_markers(buffer, x, m, window.first, window.end, n));
  if (entry == nullptr) return {};
  TRY(draw_body_text(buffer, entry->label, x, m + 1, kPalette.text_fg, kAttrBold));
  FixedText<80> when;
  TRY(when.write(entry->date));
  TRY(when.write(" - "));
  TRY(when.write(entry->time));
  TRY(draw_body_text(buffer, when.text(), x, m + 2, kPalette.muted_fg));
  FixedText<64> utc;
  TRY(format_utc_line(utc, entry->utc_offset, entry->abbreviation));
  TRY(draw_body_text(buffer, utc.text(), x, m + 3, kPalette.accent_fg, kAttrBold));
  TRY(draw_body_text(buffer, "Local clock", x, m + 4, kPalette.muted_fg));
  // The day bar starts 13 columns in, after the "Local clock" label, and gets zero width on bodies
  // narrower than that.
  draw_day_bar(buffer, x + 13, m + 4, w >= 13 ? w - 13 : 0, entry->local_minutes);
  return {};
}

struct DiskMark {
  std::string_view text;
  Color fg;
};

// Tag shown at a row's right end. Rows that are not targets are whole-disk headers, marked
// protected when the disk carries a detail. A target is protected when it has a reason or its disk
// has a detail; otherwise it replaces a partition or uses free space, checked in that order.
DiskMark disk_mark(const InventorySnapshot& snapshot, const DiskRow& row) {
  const bool disk_detail = row.disk_index < snapshot.disks.size() && snapshot.disks[row.disk_index].detail;
  if (!row.is_target) {
    return disk_detail ? DiskMark{"[WHOLE DISK] [PROTECTED]", kPalette.warning_fg}
                       : DiskMark{"[WHOLE DISK]", kPalette.highlight_fg};
  }
  if (row.reason || disk_detail) return {"[PROTECTED]", kPalette.warning_fg};
  if (row.region.is_partition) return {"[REPLACE]", kPalette.warning_fg};
  return {"[FREE SPACE]", kPalette.accent_fg};
}

// The detail lines of the row under the cursor, below the separator s.
Result<void> draw_disk_details(CellBuffer& buffer, const CellRect& body, const InventorySnapshot& snapshot,
                               const DiskRow& row, uint32_t s) {
  const uint32_t x = body.x;
  std::optional<std::string_view> disk_detail;
  if (row.disk_index < snapshot.disks.size()) disk_detail = snapshot.disks[row.disk_index].detail;
  // Whole-disk rows show either the disk's detail or the erase note on the line below the
  // separator s.
  if (!row.is_target) {
    if (disk_detail) return draw_body_text(buffer, *disk_detail, x, s + 1, kPalette.warning_fg, kAttrBold);
    return draw_body_text(buffer, "ERASE WHOLE DISK: Enter opens confirmation; this screen never writes.", x,
                          s + 1, kPalette.highlight_fg, kAttrBold);
  }
  std::string_view detail = row.detail;
  // Up to three lines of the target's own detail, split on newlines, go on rows s + 1 to s + 3. A
  // last line without a newline ends the loop by emptying detail.
  for (uint32_t line = 0; line < 3 && !detail.empty(); ++line) {
    size_t end = detail.find('\n');
    TRY(draw_body_text(buffer, detail.substr(0, end), x, s + 1 + line, kPalette.muted_fg));
    detail = end == std::string_view::npos ? std::string_view{} : detail.substr(end + 1);
  }
  // The note on row s + 4 is the first present of: the disk detail, the row's reason, the
  // partition warning, the free-space note. It is drawn in the warning colour for all but plain
  // free space.
  std::string_view note;
  if (disk_detail) {
    note = *disk_detail;
  } else if (row.reason) {
    note = *row.reason;
  } else if (row.region.is_partition) {
    note = "REPLACE ONLY THIS PARTITION: data loss starts after final review.";
  } else {
    note = "USE ONLY THIS FREE SPACE: existing filesystems remain intact.";
  }
  const bool warn = row.region.is_partition || disk_detail || row.reason;
  return draw_body_text(buffer, note, x, s + 4, warn ? kPalette.warning_fg : kPalette.accent_fg);
}

Result<void> draw_disk(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  const uint32_t w = body.width;
  TRY(draw_body_text(buffer, "Choose one explicit installation scope. Enter never writes immediately.", x, y,
                     kPalette.accent_fg));
  // Two header rows, then v list rows. body_rows_upto is asked for 6 rows below, which hold the
  // separator on line s and the detail rows s + 1 to s + 4.
  const uint32_t a = std::min<uint32_t>(body.height - 1, 2);
  const uint32_t r = body.height - a;
  const uint32_t v = r - body_rows_upto(r, 6);
  const uint32_t s = y + a + v;
  InventorySnapshot snapshot = inventory_snapshot(model);
  const uint64_t n = disk_row_count(snapshot);
  // With no rows, only the warning is drawn: no list, separator or details.
  if (n == 0) {
    return draw_body_text(buffer, "No safe installation target was found.", x, y + a, kPalette.warning_fg);
  }
  ListWindow window = list_window(n, v, model.cursor);
  for (uint64_t i = window.first; i < window.end; ++i) {
    DiskRow row = disk_entry_at(snapshot, i);
    // A row past the snapshot stops the loop early.
    if (!row.present) break;
    const uint32_t line = y + a + u32(i - window.first);
    const bool selected = i == model.cursor;
    FixedText<256> label;
    // Targets hang under their disk as a tree: "|-" when the next row is another target, "`-" on
    // the last one before the next whole-disk row or the end.
    if (row.is_target) {
      DiskRow next = disk_entry_at(snapshot, i + 1);
      TRY(label.write("  "));
      TRY(label.write(next.present && next.is_target ? "|-" : "`-"));
      TRY(label.write(" "));
      TRY(label.write(row.title));
    } else if (row.disk_index < snapshot.disks.size()) {
      TRY(label.write(snapshot.disks[row.disk_index].label));
    }
    TRY(draw_list_row(buffer, x, line, w, label.text(), selected));
    DiskMark mark = disk_mark(snapshot, row);
    const uint32_t length = static_cast<uint32_t>(mark.text.size());
    // The mark is right-aligned with one free column after it. At w = 60, a 9-character
    // "[REPLACE]" starts at x + 50. On bodies too narrow for that, it starts at x and overlays the
    // label.
    const uint32_t mark_x = w > length + 1 ? x + (w - length - 1) : x;
    // The mark's background follows the selection, so a highlighted row stays one unbroken band.
    TRY(buffer_draw_text(buffer, mark.text, mark_x, line, mark.fg,
                         selected ? kPalette.selection_bg : kPalette.panel_bg, kAttrBold));
  }
  // A full-width horizontal rule (U+2500) on line s separates the list from the details.
  const Cell rule{.ch = 0x2500, .attributes = 0, .fg = kPalette.frame_fg, .bg = kPalette.panel_bg};
  for (uint32_t column = 0; column < w; ++column) buffer_write_cell(buffer, x + column, s, rule);
  // Details follow the cursor's row; a cursor past the rows leaves the area under the rule empty.
  DiskRow current = disk_entry_at(snapshot, model.cursor);
  if (!current.present) return {};
  return draw_disk_details(buffer, body, snapshot, current, s);
}

Result<void> draw_disk_confirm(CellBuffer& buffer, const CellRect& body, const UiModel& model) {
  const uint32_t x = body.x;
  const uint32_t y = body.y;
  TRY(draw_body_text(buffer, "Selected disk", x, y, kPalette.muted_fg));
  // The disk label wraps within three rows, rows 1 to 3, ahead of the warning on row 5.
  TRY(draw_wrapped_text(buffer, CellRect{x, y + 1, body.width, 3}, selected_disk_label(model), kPalette.text_fg));
  TRY(draw_body_text(buffer, "All data and partitions on this disk will be", x, y + 5, kPalette.warning_fg,
                     kAttrBold));
  TRY(draw_body_text(buffer, "deleted when installation starts.", x, y + 6, kPalette.warning_fg, kAttrBold));
  TRY(draw_body_text(buffer, "This cannot be undone.", x, y + 7, kPalette.text_fg));
  TRY(draw_body_text(buffer, "Continue to encryption and final review.", x, y + 9, kPalette.muted_fg));
  return draw_menu_rows(buffer, body, y + 11, kDiskConfirmRows, model.cursor);
}

}  // namespace

Result<BodyCursor> draw_setup_body(CellBuffer& buffer, const CellRect& body, const UiModel& model,
                                   const FrameContext& frame) {
  // Dispatches on the screen. Screens without a case here draw nothing, and like every case except
  // the manual keyboard list they return the default BodyCursor.
  switch (model.screen) {
    case Screen::loading: TRY(draw_loading(buffer, body, frame)); break;
    case Screen::welcome: TRY(draw_welcome(buffer, body, model)); break;
    case Screen::network:
    case Screen::wifi_network:
    case Screen::encryption:
    case Screen::boot_default: TRY(draw_choice_list(buffer, body, model, frame)); break;
    case Screen::keyboard:
      // The keyboard screen draws one of three bodies by its detection state; detecting and result
      // share one.
      switch (model.detection_state) {
        case KeyboardScreenState::menu: TRY(draw_keyboard_menu(buffer, body, model)); break;
        // Returns directly so that the filter's caret reaches the caller.
        case KeyboardScreenState::manual_list: return draw_keyboard_list(buffer, body, model);
        case KeyboardScreenState::detecting:
        case KeyboardScreenState::result: TRY(draw_keyboard_detection(buffer, body, model)); break;
      }
      break;
    case Screen::timezone: TRY(draw_timezone(buffer, body, model)); break;
    case Screen::disk: TRY(draw_disk(buffer, body, model)); break;
    case Screen::disk_confirm: TRY(draw_disk_confirm(buffer, body, model)); break;
    default: break;
  }
  return BodyCursor{};
}

}  // namespace zox
