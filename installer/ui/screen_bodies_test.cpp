/*
 * Tests of draw_screen_body and the text it composes, on a 120-by-50 buffer unless a test remakes
 * it. BodyTest fills a scripted backend with fixed zones, disks, targets and keymaps. Each test
 * then sets the screen and model fields, draws into a chosen body rectangle and reads lines back
 * without trailing blanks. DemoSummaryTest drives the demo engine to a real plan, DebugBodyTest
 * adds a demo debug session, and the last test draws whole frames through draw_chrome. A redraw
 * calls make first so that text left from an earlier draw cannot satisfy a later check.
 */
#include "installer/ui/screen_bodies.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/diagnostics/debug_tasks.h"
#include "installer/demo/demo_engine.h"
#include "installer/demo/demo_fixtures.h"
#include "installer/console/keymap_table.h"
#include "installer/ui/chrome.h"
#include "installer/ui/debug_texts.h"
#include "installer/ui/draw_test_support.h"
#include "installer/ui/fixed_text.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/progress_body.h"
#include "installer/ui/summary_document.h"
#include "installer/ui/text_formats.h"
#include "tests/fakes/scripted_backend.h"
#include "installer/demo/debug_demo_tasks.h"

namespace zox {
namespace {

using testing::DrawFixture;

// The timezone tests read these labels, clock texts, offsets and abbreviations back. The entry at
// index 2 is the one the tests select.
constexpr std::array<TimezoneEntry, 3> kZones = {{
    {"America/Denver", "America/Denver", "2026-12-14", "03:20:00", "-07:00", "MST", 200},
    {"Etc/UTC", "Etc/UTC", "2026-12-14", "10:20:00", "+00:00", "UTC", 620},
    {"Europe/Berlin", "Europe/Berlin", "2026-12-14", "11:20:00", "+01:00", "CET", 680},
}};

// Only the second disk carries a reason; the disk tree marks it protected and shows that reason in
// its details.
constexpr std::array<ChoiceEntry, 2> kDisks = {{
    {"disk-a", "Disk A 512 GiB /dev/nvme0n1", std::nullopt, 0},
    {"disk-b", "Disk B 64 GiB /dev/sda", "Holds the live system", 0},
}};

// Two targets belong to the first disk and one to the second. The tree draws them under their disk
// in this order, and the first target's three-line description feeds the details pane.
constexpr std::array<InstallTarget, 3> kTargets = {{
    {"disk-a", "p1 Windows 200 GiB", "NTFS\nBitLocker off\nlabel Windows", GptRegion{2048, 100, 0, 1, {}},
     std::nullopt},
    {"disk-a", "free 300 GiB", "Unallocated", GptRegion{4096, 100, 0, 0, {}}, std::nullopt},
    {"disk-b", "p1 live", "", GptRegion{1, 2, 0, 1, {}}, std::nullopt},
}};

// The filter test expects "de" to match exactly the second and fourth of these four layouts.
constexpr std::array<ChoiceEntry, 4> kKeymaps = {{
    {"zox-us", "English (US)", std::nullopt, 0},
    {"zox-de-nodeadkeys", "German (no dead keys)", std::nullopt, 0},
    {"zox-gb", "English (UK)", std::nullopt, 0},
    {"zox-ch", "Swiss (DE)", std::nullopt, 0},
}};

// Owns the scripted backend, the model built on it and the frame context. The constructor fills
// the snapshot before any draw, so every screen sees the same data.
class BodyTest : public DrawFixture {
 protected:
  BodyTest() {
    backend.snapshot.timezones.entries = kZones;
    backend.snapshot.timezones.utc_clock = "2026-12-14T10:20:00Z";
    backend.snapshot.timezones.tzdb_version = "2025c";
    backend.snapshot.disks = kDisks;
    backend.snapshot.targets = kTargets;
    backend.snapshot.keymaps = kKeymaps;
    // make replaces the buffer, so tests that draw twice call it again before the second draw.
    make(120, 50);
  }

  // Draws the current screen's body into the rectangle.
  Result<BodyCursor> draw(CellRect body) {
    // The geometry takes the buffer's size and the given body; its other fields keep their
    // defaults.
    ScreenGeometry geometry;
    geometry.width = buffer->width;
    geometry.height = buffer->height;
    geometry.body = body;
    return draw_screen_body(*buffer, geometry, model, frame);
  }
  void draw_ok(CellRect body) { ASSERT_TRUE(draw(body).has_value()); }

  // Reads body.width cells from body row dy and drops trailing blanks, so expectations need no
  // padding.
  std::string line(CellRect body, uint32_t dy) const { return trimmed(text_at(body.x, body.y + dy, body.width)); }
  static std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  fakes::ScriptedBackend backend;
  DebugSession session;
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
  FrameContext frame;
};

// A body with zero width or zero height returns a default BodyCursor before any scissor is pushed.
// The buffer text is unchanged across all eight draws.
TEST_F(BodyTest, EmptyBodyDrawsNothingAndAsksForNoCursor) {
  std::string before = buffer_text(*buffer);
  for (Screen screen : {Screen::welcome, Screen::keyboard, Screen::summary, Screen::debug_result}) {
    model.screen = screen;
    for (CellRect body : {CellRect{2, 2, 0, 10}, CellRect{2, 2, 40, 0}}) {
      auto cursor = draw(body);
      ASSERT_TRUE(cursor.has_value());
      EXPECT_FALSE(cursor->visible);
    }
  }
  EXPECT_EQ(buffer_text(*buffer), before);
}

TEST_F(BodyTest, NothingLeavesTheBodyRectangle) {
  // A welcome body too small for its rows: the rows below are cut off.
  model.screen = Screen::welcome;
  // A 10-by-3 body at (4, 4): the welcome text is cut at column 13, and row 7 is already below the
  // body.
  draw_ok({4, 4, 10, 3});
  EXPECT_EQ(line({4, 4, 10, 3}, 0), "it's just");
  EXPECT_EQ(trimmed(text_at(0, 7, 40)), "");
  // Column 14 is the first column right of the body, so it keeps the backdrop.
  EXPECT_EQ(cell(14, 4).bg, kPalette.backdrop);
  // The far corner counts as inside the scissor only once the body's scissor has been popped.
  EXPECT_TRUE(buffer_in_scissor(*buffer, 119, 49));  // the body's scissor is gone
}

TEST_F(BodyTest, WifiListOfFortyNetworksScrollsAroundTheCursor) {
  std::vector<std::string> names;
  std::vector<ChoiceEntry> networks;
  // The names vector owns the strings that the ChoiceEntry rows point into, so it must outlive the
  // draw.
  for (int i = 0; i < 40; ++i) names.push_back("net-" + std::to_string(i));
  for (const std::string& name : names) networks.push_back({name, name, std::nullopt, 1});
  backend.snapshot.networks = networks;
  model.screen = Screen::wifi_network;
  // Cursor 20 of 40 with 8 visible rows gives the window 16 .. 24, so the cursor sits on the fifth
  // list row.
  model.cursor = 20;
  const CellRect body{1, 1, 60, 16};
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "Select the Wi-Fi network to use.");
  EXPECT_EQ(line(body, 1), "Available wireless network.");
  // The list starts on body row 3, below the two header lines and a blank row.
  for (uint32_t i = 0; i < 8; ++i) {
    bool selected = 16 + i == 20;
    EXPECT_EQ(line(body, 3 + i), std::string(selected ? " > " : "   ") + names[16 + i]) << i;
  }
  // The cursor's row is body row 3 + 4, and its bar column (x 1) carries the highlight.
  EXPECT_EQ(cell(1, 1 + 3 + 4).bg, kPalette.highlight_fg);
  // Rows are hidden on both sides of 16 .. 24, so both markers share the row after the list.
  EXPECT_EQ(line(body, 11), "UP more - DOWN more");
}

TEST_F(BodyTest, WifiWithoutNetworksNamesTheStatus) {
  // No networks are set, so only the status decides what the list area shows.
  backend.snapshot.wifi_status = WifiStatus::scan_timeout;
  model.screen = Screen::wifi_network;
  const CellRect body{0, 0, 60, 16};
  draw_ok(body);
  // The status text takes the first list row, bold in the warning colour. The hint follows two
  // rows lower.
  EXPECT_EQ(line(body, 3), "The Wi-Fi scan timed out.");
  EXPECT_EQ(cell(0, 3).fg, kPalette.warning_fg);
  EXPECT_EQ(cell(0, 3).attributes, kAttrBold);
  EXPECT_EQ(line(body, 5), "Press Esc to choose wired DHCP or offline setup.");
}

// A 67-column body gets the narrow layout, 68 a 32-column panel and 92 a 40-column panel, so the
// switch to the panel lies between 67 and 68.
TEST_F(BodyTest, TimezoneLayoutFollowsTheBodyWidth) {
  model.screen = Screen::timezone;
  model.selected_timezone = 2;
  struct Case {
    uint32_t width;
    uint32_t panel;  // 0: the narrow layout
  };
  for (Case c : {Case{67, 0}, Case{68, 32}, Case{92, 40}}) {
    make(120, 50);
    const CellRect body{1, 1, c.width, 17};
    draw_ok(body);
    std::string all = buffer_text(*buffer);
    if (c.panel == 0) {
      EXPECT_EQ(all.find("LOCAL TIME"), std::string::npos) << c.width;
      // Narrow: markers row at y + 2 + 10, then the entry's details.
      EXPECT_EQ(line(body, 13), "Europe/Berlin");
      // The narrow layout stacks the chosen zone's name, date and clock, then offset and
      // abbreviation, below the list.
      EXPECT_EQ(line(body, 14), "2026-12-14 - 11:20:00");
      EXPECT_EQ(line(body, 15), "UTC +01:00 - CET");
      continue;
    }
    // The panel takes the body's rightmost columns: at width 68 it starts at 1 + 68 - 32 = 37. The
    // frame colour begins exactly there and not one column earlier.
    const uint32_t px = 1 + c.width - c.panel;
    EXPECT_EQ(cell(px, 2).fg, kPalette.frame_fg) << c.width;
    EXPECT_NE(cell(px - 1, 2).fg, kPalette.frame_fg) << c.width;
    EXPECT_NE(text_at(px, 2, c.panel).find("LOCAL TIME"), std::string::npos) << c.width;
    // Panel text starts two columns inside the frame and spans panel - 4 columns; the zone's name
    // row carries the band background.
    EXPECT_EQ(trimmed(text_at(px + 2, 4, c.panel - 4)), "Europe/Berlin");
    EXPECT_EQ(cell(px + 2, 4).bg, kPalette.band_bg);
    EXPECT_EQ(trimmed(text_at(px + 2, 9, c.panel - 4)), "UTC +01:00 - CET");
    // Clipped to the panel's inside where it is narrower than the line.
    EXPECT_EQ(trimmed(text_at(px + 2, 11, c.panel - 4)),
              trimmed(std::string("2026-12-14T10:20:00Z - tzdb 2025c").substr(0, c.panel - 4)));
    // The local clock line sits near the bottom of the panel, computed here from the body's top
    // and its 17 rows.
    EXPECT_EQ(trimmed(text_at(px + 2, 1 + 1 + 17 - 1 - 2, c.panel - 4)), "Local clock - 11:20:00");
    // UTC column title over the list, which ends two columns before the panel.
    const uint32_t l = c.width - c.panel - 2;
    EXPECT_EQ(text_at(1 + l - 7, 2, 3), "UTC");
  }
}

// The '>' marker follows the cursor (row 0) while the details follow selected_timezone (index 2),
// in both the narrow and the panel layout.
TEST_F(BodyTest, TimezoneMarkerFollowsTheCursorDetailsTheChosenZone) {
  model.screen = Screen::timezone;
  model.selected_timezone = 2;
  model.cursor = 0;
  for (uint32_t width : {67u, 92u}) {
    make(120, 50);
    const CellRect body{1, 1, width, 17};
    draw_ok(body);
    // Zone rows start on body row 2, so cursor 0 is on row 2 and index 2 on row 4.
    EXPECT_TRUE(line(body, 2).starts_with(" > America/Denver")) << width;
    EXPECT_TRUE(line(body, 4).starts_with("   Europe/Berlin")) << width;
    EXPECT_EQ(cell(1, 1 + 2).bg, kPalette.highlight_fg) << width;
    EXPECT_NE(cell(1, 1 + 4).bg, kPalette.highlight_fg) << width;
    EXPECT_NE(buffer_text(*buffer).find("UTC +01:00 - CET"), std::string::npos) << width;
  }
}

TEST_F(BodyTest, TimezoneWithoutRowsDrawsNoEntryDetails) {
  // Empty entries leave no chosen zone, so neither the panel's clock line nor any offset detail
  // may appear.
  backend.snapshot.timezones.entries = {};
  model.screen = Screen::timezone;
  const CellRect body{0, 0, 100, 20};
  draw_ok(body);
  EXPECT_EQ(buffer_text(*buffer).find("Local clock"), std::string::npos);
  EXPECT_EQ(buffer_text(*buffer).find("UTC +"), std::string::npos);
}

// Tree rows flatten disks and their targets in order: 0 disk A, 1 and 2 its targets, 3 disk B, 4
// its target. Cursor 1 is therefore the first partition.
TEST_F(BodyTest, DiskTreeMarksAndDetails) {
  model.screen = Screen::disk;
  model.cursor = 1;
  const CellRect body{0, 0, 80, 20};
  draw_ok(body);
  // Each row keeps three columns for the marker. Partitions get a tree prefix, with '`-' on a
  // disk's last child, and each row ends with its action tags.
  EXPECT_EQ(line(body, 2).substr(0, 30), "   Disk A 512 GiB /dev/nvme0n1");
  EXPECT_TRUE(line(body, 2).ends_with("[WHOLE DISK]"));
  EXPECT_EQ(line(body, 3).substr(0, 24), " >   |- p1 Windows 200 G");
  EXPECT_TRUE(line(body, 3).ends_with("[REPLACE]"));
  EXPECT_EQ(line(body, 4).substr(0, 19), "     `- free 300 Gi");
  EXPECT_TRUE(line(body, 4).ends_with("[FREE SPACE]"));
  EXPECT_TRUE(line(body, 5).ends_with("[WHOLE DISK] [PROTECTED]"));
  EXPECT_TRUE(line(body, 6).ends_with("[PROTECTED]"));
  // Header 2, reserve 6: the separator sits below 12 list lines.
  EXPECT_EQ(text_at(0, 14, 3), "───");
  // Both the separator and the details start below a window of 12 list rows.
  EXPECT_EQ(cell(0, 14).fg, kPalette.frame_fg);
  // The details show the cursor target's description, split at line feeds, one part per row from
  // row 15.
  EXPECT_EQ(line(body, 15), "NTFS");
  EXPECT_EQ(line(body, 17), "label Windows");
  // A replace target ends its details with a data-loss warning in the warning colour.
  EXPECT_EQ(line(body, 18), "REPLACE ONLY THIS PARTITION: data loss starts after final review.");
  EXPECT_EQ(cell(0, 18).fg, kPalette.warning_fg);

  model.cursor = 3;  // the protected disk: its reason instead of the erase warning
  make(120, 50);
  draw_ok(body);
  // A protected disk shows its reason in the first detail row instead of a description.
  EXPECT_EQ(line(body, 15), "Holds the live system");
  EXPECT_EQ(cell(0, 15).fg, kPalette.warning_fg);
}

TEST_F(BodyTest, DiskConfirmWithoutDisks) {
  // With no disks, the message stands at body row 1 and the whole-disk row still appears on the
  // last row, without the '>' marker.
  backend.snapshot.disks = {};
  model.screen = Screen::disk_confirm;
  const CellRect body{0, 0, 60, 13};
  draw_ok(body);
  EXPECT_EQ(line(body, 1), "No eligible target disk");
  EXPECT_EQ(line(body, 12), "   Continue with whole disk");
}

TEST_F(BodyTest, KeyboardFilterKeepsMatchesAndCounts) {
  model.screen = Screen::keyboard;
  // The filter line and the returned text cursor apply only in the manual list state.
  model.detection_state = KeyboardScreenState::manual_list;
  ASSERT_TRUE(short_edit_buffer_set(model.keymap_find_text, "de"));
  const CellRect body{0, 0, 60, 12};
  auto cursor = draw(body);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(cursor->visible);
  // The filter text starts at column 9, after " Filter: ", and the cursor goes past its two
  // characters, to column 11.
  EXPECT_EQ(cursor->x, 9u + 2u);
  EXPECT_EQ(cursor->y, 1u);
  EXPECT_EQ(line(body, 1), " Filter: de");
  // Cursor 0 counts within the filtered rows, so the first match carries the marker.
  EXPECT_EQ(line(body, 4), " > German (no dead keys)");
  EXPECT_EQ(line(body, 5), "   Swiss (DE)");
  EXPECT_EQ(line(body, 11), "2 matches / 4 layouts");

  ASSERT_TRUE(short_edit_buffer_set(model.keymap_find_text, "xx"));
  make(120, 50);
  draw_ok(body);
  // With no match the hint takes the first list row, and the count line still names all four
  // layouts.
  EXPECT_EQ(line(body, 4), "No matching layouts. Esc clears the filter.");
  EXPECT_EQ(line(body, 11), "0 matches / 4 layouts");
}

// The first node of the detection tree that is of `kind` and shows at least
// `symbols` keys.
std::optional<uint8_t> find_detection_node(DetectionKind kind, size_t symbols) {
  // Scans node indices below kDetectionNodeCount, skips null nodes and returns the first match, so
  // each test runs on whichever qualifying node comes first.
  for (size_t i = 0; i < kDetectionNodeCount; ++i) {
    const KeyboardDetectionNode* node = detection_node_at(static_cast<uint8_t>(i));
    if (node != nullptr && node->kind == kind && detection_symbol_count(*node) >= symbols) {
      return static_cast<uint8_t>(i);
    }
  }
  return std::nullopt;
}

TEST_F(BodyTest, DetectionKeysStandInTwoColumns) {
  // Asks for a press node with at least five keys, so the five-key layout below is always
  // available.
  std::optional<uint8_t> number = find_detection_node(DetectionKind::press, 5);
  ASSERT_TRUE(number.has_value());
  const KeyboardDetectionNode& node = *detection_node_at(*number);
  model.screen = Screen::keyboard;
  model.detection_state = KeyboardScreenState::detecting;
  model.detection_node = *number;
  // detection_steps is shown as the question number on row 0.
  model.detection_steps = 3;
  // With detection_key_missing set, the hint on row 12 asks for one of the shown keys.
  model.detection_key_missing = true;
  const CellRect body{0, 0, 70, 14};
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "Question 3");
  EXPECT_EQ(line(body, 2), "Press one of these keys");
  for (size_t i = 0; i < 5; ++i) {
    std::string key = "[ " + std::string(key_description(detection_symbol_at(node, i))) + " ]";
    uint32_t column = i % 2 == 0 ? 0 : 26;  // half of min(70, 52)
    // Keys fill the columns alternately, two per row from row 5, so key i lands on row 5 + i / 2.
    EXPECT_EQ(text_at(column, 5 + static_cast<uint32_t>(i / 2), key.size()), key) << i;
  }
  EXPECT_EQ(line(body, 12), "Try one of the keys shown above.");
}

// An ask node draws its first key centred in a box max(length, 18) + 6 columns wide. A
// five-character description gets 24 columns and starts at (24 - 5) / 2 = 9.
TEST_F(BodyTest, DetectionAskNodeShowsOneKeyInABox) {
  std::optional<uint8_t> number = find_detection_node(DetectionKind::ask, 1);
  ASSERT_TRUE(number.has_value());
  const KeyboardDetectionNode& node = *detection_node_at(*number);
  model.screen = Screen::keyboard;
  model.detection_state = KeyboardScreenState::detecting;
  model.detection_node = *number;
  const CellRect body{0, 0, 70, 14};
  draw_ok(body);
  EXPECT_EQ(line(body, 2), "Press this key");
  std::string_view description = key_description(detection_symbol_at(node, 0));
  // The expected box width is recomputed from the node's own description, so the test holds for
  // any ask node that comes first.
  const uint32_t box = static_cast<uint32_t>(std::max<size_t>(description.size(), 18) + 6);
  EXPECT_EQ(cell(0, 6).fg, kPalette.accent_fg);  // the box's left edge
  EXPECT_EQ(text_at((box - static_cast<uint32_t>(description.size())) / 2, 6, description.size()), description);
  EXPECT_EQ(cell(box / 2, 6).bg, kPalette.field_bg);
  EXPECT_EQ(line(body, 10), "[ Space ]  Not on my keyboard");
}

TEST_F(BodyTest, DetectionResultNamesTheLayout) {
  std::optional<uint8_t> number = find_detection_node(DetectionKind::result, 0);
  ASSERT_TRUE(number.has_value());
  // The layout a result node names must exist in the keymap table, or there is no name to compare
  // against.
  const KeymapRow* keymap = keymap_find(detection_node_at(*number)->layout);
  ASSERT_NE(keymap, nullptr);
  model.screen = Screen::keyboard;
  model.detection_state = KeyboardScreenState::result;
  model.detection_node = *number;
  const CellRect body{0, 0, 70, 14};
  draw_ok(body);
  EXPECT_EQ(line(body, 2), keymap->display_name);
  EXPECT_EQ(line(body, 3), keymap->console_keymap);
  // With no detected_keymap the result screen says the map is unavailable.
  EXPECT_EQ(line(body, 5), "This map is unavailable. Choose manually.");
  // Any set detected_keymap, here 0, turns the line into a question and offers "Use this layout"
  // with the marker.
  model.detected_keymap = 0;
  make(120, 50);
  draw_ok(body);
  EXPECT_EQ(line(body, 5), "Does this match your keyboard?");
  EXPECT_EQ(line(body, 7), " > Use this layout");
}

// A ready plan on a free area with an obsolete firmware entry to remove: 30
// lines of text.
PlanSummary free_space_plan() {
  // A free-space plan that is ready and removes stale routes. The summary test counts 30 lines of
  // text for it.
  PlanSummary plan{};
  plan.plan_id = 7;
  plan.sector_size = 512;
  plan.area_start = 2048;
  plan.area_sectors = 4194304;
  // The ESP starts at the area's first sector and the root right after it: 2048 + 2097152 =
  // 2099200.
  plan.esp = {5, 2048, 2097152, partuuid_from("11111111-2222-3333-4444-555555555555")};
  plan.root = {6, 2099200, 2097152, partuuid_from("66666666-7777-8888-9999-000000000000")};
  plan.preserved_partitions = 4;
  plan.ready = 1;
  plan.free_space = 1;
  plan.removes_stale_routes = 1;
  return plan;
}

TEST_F(BodyTest, SummaryScrollsThirtyLinesInATenLineView) {
  model.screen = Screen::summary;
  model.plan = free_space_plan();
  auto document = compose_summary_document(model);
  ASSERT_TRUE(document.has_value());
  // The line count is taken from the composed document itself, so the scroll numbers below rest on
  // it.
  EXPECT_EQ(std::count(document->begin(), document->end(), '\n'), 30);
  model.summary_scroll = 25;
  model.cursor = 1;
  const CellRect body{0, 0, 100, 13};
  draw_ok(body);
  const uint64_t lines = 30 + 1;  // the final line feed leaves an empty last line
  EXPECT_EQ(model.summary_max_scroll, lines - 10);
  EXPECT_EQ(model.summary_scroll, lines - 10);
  // Rows 0-9 hold the text, row 10 the range, and rows 11 and 12 the two buttons; cursor 1 selects
  // the second button.
  EXPECT_EQ(line(body, 10), "Lines 22-31/31");
  EXPECT_EQ(line(body, 11), "   Go Back");
  EXPECT_EQ(line(body, 12), " > Install Zox");
  // Scroll bar: track in the last column, thumb of 10*10/31 = 3 rows at the bottom.
  EXPECT_EQ(cell(99, 0).bg, kPalette.band_bg);
  EXPECT_EQ(cell(99, 6).bg, kPalette.band_bg);
  // The thumb covers rows 7 .. 9: scrolled to the end, it sits at 10 - 3 = 7.
  EXPECT_EQ(cell(99, 7).bg, kPalette.accent_fg);
  EXPECT_EQ(cell(99, 9).bg, kPalette.accent_fg);
}

// Each case is (lines, rows, scroll) and the expected max_scroll, scroll, thumb_rows and
// thumb_top. The cases agree with max_scroll = lines - rows (0 when all lines fit), scroll clamped
// to it, a thumb of rows * rows / lines with at least one row, and its top scaled by scroll /
// max_scroll. For 30 lines at scroll 10 that gives 10 * 7 / 20 = 3. For 1000 lines the thumb would
// round to 0 rows and is kept at 1.
TEST(SummaryScrollBar, ThumbFollowsTheScroll) {
  struct Case {
    uint64_t lines, rows, scroll;
    SummaryScroll expect;
  };
  const Case cases[] = {
      {30, 10, 25, {20, 20, 3, 7}},
      {30, 10, 0, {20, 0, 3, 0}},
      {30, 10, 10, {20, 10, 3, 3}},
      {8, 10, 5, {0, 0, 0, 0}},
      {1000, 10, 990, {990, 990, 1, 9}},
  };
  for (const Case& c : cases) {
    SummaryScroll got = summary_scroll_bar(c.lines, c.rows, c.scroll);
    EXPECT_EQ(got.max_scroll, c.expect.max_scroll) << c.lines << " " << c.scroll;
    EXPECT_EQ(got.scroll, c.expect.scroll) << c.lines << " " << c.scroll;
    EXPECT_EQ(got.thumb_rows, c.expect.thumb_rows) << c.lines << " " << c.scroll;
    EXPECT_EQ(got.thumb_top, c.expect.thumb_top) << c.lines << " " << c.scroll;
  }
}

TEST_F(BodyTest, SummaryThatFitsHasNoScrollBar) {
  model.screen = Screen::summary;
  // An unavailable plan fits in 20 rows, so the stored scroll of 4 resets to 0 and the last column
  // gets no track.
  model.plan = unavailable_plan_summary(kPlanStatusNoExistingBootDefault);
  model.summary_scroll = 4;
  const CellRect body{0, 0, 100, 20};
  draw_ok(body);
  EXPECT_EQ(model.summary_max_scroll, 0u);
  EXPECT_EQ(model.summary_scroll, 0u);
  EXPECT_EQ(line(body, 0), "SYSTEM");
  EXPECT_EQ(cell(0, 0).fg, kPalette.warning_fg);
  EXPECT_EQ(line(body, 7), "PLAN ERROR");
  // The plan status picks the reason printed under PLAN ERROR, and the last row shows an install
  // row that cannot be chosen.
  EXPECT_EQ(line(body, 8), "  No existing ordered boot route to keep. Choose Start Zox by default.");
  EXPECT_EQ(line(body, 17), "Review all changes before installing.");
  EXPECT_EQ(line(body, 19), "   Install unavailable: resolve the plan error");
  EXPECT_NE(cell(99, 0).bg, kPalette.band_bg);
}

TEST_F(BodyTest, SummaryOfADiskTheLiveRootCannotLiveOnSaysWhy) {
  model.screen = Screen::summary;
  model.plan = unavailable_plan_summary(kPlanStatusSectorSizeUnsupported);
  const CellRect body{0, 0, 100, 20};
  draw_ok(body);
  EXPECT_EQ(line(body, 7), "PLAN ERROR");
  std::string reason;
  // The reason wraps over several rows. The loop trims each row and joins them from row 8 until a
  // blank row or the "Review" line, so the check does not depend on where the wrap falls.
  for (uint32_t row = 8; row < 11; ++row) {
    std::string text = line(body, row);
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos || text.starts_with("Review")) break;
    reason += (reason.empty() ? "" : " ") + text.substr(start, text.find_last_not_of(' ') - start + 1);
  }
  EXPECT_EQ(reason,
            "This disk's sectors are larger than the live system's file-system blocks, so the installed system "
            "could not be mounted from it. Choose another disk.");
  EXPECT_EQ(line(body, 19), "   Install unavailable: resolve the plan error");
}

TEST_F(BodyTest, SummaryOfAWholeDiskPlanCountsBytes) {
  // Without the free_space flag the plan is a whole-disk plan, so erase and create lines replace
  // the preserve and approved-area lines.
  PlanSummary plan{};
  plan.ready = 1;
  plan.esp = {1, 1048576, 1073741824, partuuid_from("aaaaaaaa-2222-3333-4444-555555555555")};
  plan.root = {2, 1074790400, 34359738368, partuuid_from("bbbbbbbb-7777-8888-9999-000000000000")};
  model.plan = plan;
  auto document = compose_summary_document(model);
  ASSERT_TRUE(document.has_value());
  EXPECT_NE(document->find("  Action         Erase the whole disk\n"), std::string::npos);
  EXPECT_NE(document->find("  Erase          Every partition on the selected disk\n"), std::string::npos);
  EXPECT_NE(document->find("  Create         p1 Zox ESP - 1 GiB\n"), std::string::npos);
  EXPECT_NE(document->find("  Create         p2 Zox root - 32 GiB\n"), std::string::npos);
  // The root's last byte is its start plus its size minus one: 1074790400 + 34359738368 - 1 =
  // 35434528767. Its size prints as 32 GiB.
  EXPECT_NE(document->find("  p2 Zox root  byte 1074790400..35434528767\n"), std::string::npos);
  EXPECT_EQ(document->find("Preserve"), std::string::npos);
  EXPECT_EQ(document->find("Approved area"), std::string::npos);
}

TEST_F(BodyTest, SummaryRefusesSizesThatOverflow) {
  model.screen = Screen::summary;
  PlanSummary plan = free_space_plan();
  // This sector count times the 512-byte sector size exceeds 64 bits.
  plan.area_sectors = UINT64_MAX / 256;
  model.plan = plan;
  auto drawn = draw({0, 0, 80, 20});
  ASSERT_FALSE(drawn.has_value());
  // Composition reports Error::Overflow, and draw_screen_body returns that error through TRY.
  EXPECT_EQ(drawn.error(), Error::Overflow);
  // The failed draw still removes the body's scissor, because ScopedScissor pops it on the early
  // return.
  EXPECT_TRUE(buffer_in_scissor(*buffer, 119, 49));  // the body's scissor is gone
}

// The review of the demo engine's own plans, as --demo shows them.
class DemoSummaryTest : public DrawFixture {
 protected:
  // Hostname and username are set before any review so they appear in every summary.
  DemoSummaryTest() {
    make(100, 40);
    model.screen = Screen::summary;
    EXPECT_TRUE(short_edit_buffer_set(model.hostname, "zox-demo"));
    EXPECT_TRUE(short_edit_buffer_set(model.username, "ada"));
  }
  // Asks the demo backend to review a target, then steps the engine up to ten times for a
  // plan_ready event and stores its plan. Ten polls without one fail the test.
  void review(const ReviewRequest& request) {
    ASSERT_TRUE(model.backend.ops->review_target(model.backend.context, request).has_value());
    for (int poll = 0; poll < 10; ++poll) {
      PolledEvent polled = demo_step(engine);
      if (polled.present && polled.event.kind == BackendEventKind::plan_ready) {
        model.plan = polled.event.payload.plan;
        return;
      }
    }
    FAIL() << "no plan";
  }
  std::vector<std::string> drawn_lines(uint32_t rows) {
    // The body is rows tall at the top-left of a 100-by-40 screen, and each drawn row is returned
    // with trailing blanks removed.
    ScreenGeometry geometry{100, 40, {}, {0, 0, 100, rows}};
    EXPECT_TRUE(draw_screen_body(*buffer, geometry, model, FrameContext{}).has_value());
    std::vector<std::string> lines;
    for (uint32_t y = 0; y < rows; ++y) {
      std::string text = row(y);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      lines.push_back(text);
    }
    return lines;
  }

  DemoEngine engine = make_demo_engine();
  UiModel model{demo_backend_interface(engine), nullptr};
};

TEST_F(DemoSummaryTest, GapOfTheFirstDisk) {
  model.local_voice = true;
  // Reviews the fourth demo target's region, with two flags set and the existing boot order kept.
  review({"fixture-disk-0", demo_targets()[3].region, 1, 1, BootOrder::keep_existing});
  std::vector<std::string> lines = drawn_lines(40);
  auto has = [&](std::string_view text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("  Hostname       zox-demo"));
  EXPECT_TRUE(has("  Administrator  ada"));
  EXPECT_TRUE(has("  Network        wired DHCP"));
  EXPECT_TRUE(has("  Encryption     On - LUKS2"));
  EXPECT_TRUE(has("  Local voice    On - model downloads after boot (V to toggle)"));
  EXPECT_TRUE(has("  Erase          Nothing - existing filesystems stay intact"));
  EXPECT_TRUE(has("  Create         p5 Zox ESP - 1 GiB"));
  EXPECT_TRUE(has("  Preserve       4 existing GPT partitions"));
  EXPECT_TRUE(has("  Selected disk  Existing routes before Zox"));
  EXPECT_TRUE(has("  Loader         Zox GRUB with verified Windows"));
  EXPECT_TRUE(has("    PARTUUID     aaaaaaaa-2222-4333-8444-555555555555"));
  const GptRegion& region = demo_targets()[3].region;
  // The expected approved area is rebuilt from the target's own region, ending at start + size -
  // 1, so the check follows the demo fixture.
  std::string approved = "  Approved area  LBA " + std::to_string(region.start) + ".." +
                         std::to_string(region.start + region.size - 1) + ", 512-byte sectors";
  EXPECT_TRUE(has(approved)) << approved;
  EXPECT_EQ(buffer_text(*buffer).find("Windows        Route"), std::string::npos);
}

TEST_F(DemoSummaryTest, WholeDisk) {
  // A review with no region and the new system first gives a whole-disk plan with no approved area
  // line.
  review({"fixture-disk-71", std::nullopt, 0, 0, BootOrder::zox_first});
  std::vector<std::string> lines = drawn_lines(40);
  auto has = [&](std::string_view text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("  Action         Erase the whole disk"));
  EXPECT_TRUE(has("  Erase          Every partition on the selected disk"));
  EXPECT_TRUE(has("  Create         p2 Zox root - 1 GiB"));
  EXPECT_TRUE(has("  p1 Zox ESP   byte 1048576..1074790399"));
  EXPECT_TRUE(has("  Loader         systemd-boot directly - no GRUB"));
  EXPECT_EQ(buffer_text(*buffer).find("Approved area"), std::string::npos);
}

// progress_filled_columns(percent, 50): 1% gives 50 / 100 = 0 columns and no head. 2% gives 1
// column, which is all head. 100% fills all 50 columns, with the head in column 49.
TEST_F(BodyTest, ProgressBarHeadCell) {
  model.screen = Screen::progress;
  const CellRect body{10, 0, 50, 13};
  struct Case {
    uint8_t percent;
    uint32_t filled;
    bool head;
  };
  for (Case c : {Case{0, 0, false}, Case{1, 0, false}, Case{2, 1, true}, Case{100, 50, true}}) {
    make(120, 50);
    model.progress_percent = c.percent;
    draw_ok(body);
    EXPECT_EQ(progress_filled_columns(c.percent, 50), c.filled);
    for (uint32_t column = 0; column < 50; ++column) {
      // The expected colour per column: track beyond the fill, head on the fill's last column when
      // there is one, accent elsewhere.
      Color expect = column >= c.filled              ? kPalette.frame_fg
                     : c.head && column == c.filled - 1 ? kPalette.highlight_fg
                                                        : kPalette.accent_fg;
      EXPECT_EQ(cell(10 + column, 2).bg, expect) << int(c.percent) << " column " << column;
      EXPECT_EQ(cell(10 + column, 3).bg, expect) << int(c.percent) << " column " << column;
    }
  }
}

TEST_F(BodyTest, ProgressLines) {
  model.screen = Screen::progress;
  model.progress_percent = 42;
  model.progress_item = WorkItem::copy_image;
  // Frame counter 5 selects the '/' spinner seen on the status line; the elapsed seconds appear as
  // given.
  frame.frame_counter = 5;
  frame.elapsed_seconds = 73;
  const CellRect body{0, 0, 60, 13};
  draw_ok(body);
  EXPECT_EQ(line(body, 6), "/ 42% estimated - 73s elapsed");
  EXPECT_EQ(line(body, 8), "Copy system image");
  EXPECT_EQ(line(body, 10), "Progress follows completed work, not time.");
}

// Three states in turn: a failed worker start, then a connectivity failure reason, then a known
// retry status with no retry possible.
TEST_F(BodyTest, FailureScreens) {
  model.screen = Screen::failure;
  const CellRect body{0, 0, 60, 13};
  model.worker_start_failed = true;
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "System discovery could not continue.");
  // The bracket mark's text begins two columns into the body, after its bar and fill.
  EXPECT_EQ(line(body, 7), "  [ Return to USB Menu ]");

  make(120, 50);
  model.worker_start_failed = false;
  model.failure_reason = FailureReason::connectivity_lost;
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "Internet validation failed before target changes began.");
  EXPECT_EQ(cell(0, 0).fg, kPalette.warning_fg);
  EXPECT_EQ(line(body, 7), "  [ Return to Disk Selection ]");

  make(120, 50);
  // Once retry_status_known is set, the retry menu replaces the failure reason's headline.
  model.retry_status_known = true;
  model.retry_possible = 0;
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "Root installed; boot setup is incomplete.");
  EXPECT_EQ(line(body, 8), " > Open live system");
  // Row 9 stays empty because no retry row is drawn when retry_possible is 0.
  EXPECT_EQ(line(body, 9), "");
  EXPECT_EQ(line(body, 10), "No safe same-attempt retry is available for this failure.");
}

// The diagnostics screens, over the demonstration's candidates.
class DebugBodyTest : public BodyTest {
 protected:
  // Installs the demo task ops and candidates so the debug screens have data. is_demo adds the
  // demo line to the selection body.
  DebugBodyTest() {
    session.is_demo = 1;
    session.task_ops = &demo_debug_task_ops();
    session.candidates = demo_debug_candidates();
    model.debug_session = &session;
  }
  const CellRect body{0, 0, 70, 16};
};

TEST_F(DebugBodyTest, NoSessionLeavesEveryBodyEmpty) {
  // A null debug_session leaves every debug body blank, yet every draw still succeeds.
  model.debug_session = nullptr;
  std::string before = buffer_text(*buffer);
  for (Screen screen : {Screen::debug_discover, Screen::debug_select, Screen::debug_confirm,
                        Screen::debug_progress, Screen::debug_result}) {
    model.screen = screen;
    draw_ok(body);
  }
  EXPECT_EQ(buffer_text(*buffer), before);
}

TEST_F(DebugBodyTest, DemoSelectionListsTheFixturesWithTheDemoLine) {
  model.screen = Screen::debug_select;
  model.cursor = 1;
  draw_ok(body);
  // Header 4, reserve 4: a window of 8 lines.
  EXPECT_EQ(line(body, 4), "   Demo NVMe / p2 - plain ext4 / unverified");
  EXPECT_EQ(line(body, 5), " > Demo SSD / p2 - locked LUKS2 / unverified");
  // Row 13 names the disk of the cursor's candidate. Row 15 shows the demo line in the warning
  // colour, which turns muted once zoxlogs_available is set.
  EXPECT_EQ(line(body, 13), "Demo disk");
  EXPECT_EQ(line(body, 15), "DEMO: fixture disks and output; no hardware access");
  EXPECT_EQ(cell(0, 15).fg, kPalette.warning_fg);

  session.zoxlogs_available = 1;
  make(120, 50);
  draw_ok(body);
  EXPECT_EQ(cell(0, 15).fg, kPalette.muted_fg);
}

TEST_F(DebugBodyTest, FailedDiscoveryNamesItsError) {
  // With no candidates and a stored error, the error's name takes the list's first row and the
  // only row offered is to retry discovery.
  session.candidates = {};
  session.result.error = error_code(Error::ZOXLOGSUnavailable);
  model.screen = Screen::debug_select;
  draw_ok(body);
  EXPECT_EQ(line(body, 4), "ZOXLOGSUnavailable");
  EXPECT_EQ(cell(0, 4).fg, kPalette.warning_fg);
  EXPECT_EQ(line(body, 7), " > Retry discovery");
}

TEST(DebugTexts, ModelTextShowsOnlyPrintableAscii) {
  FixedText<kDebugModelTextLimit> text;
  ASSERT_TRUE(printable_model_text(text, "Caf\xC3\xA9 SSD\x1b[2J\x7f").has_value());
  // Each byte outside printable ASCII, control bytes included, becomes one '?'. The printable
  // characters that follow such a byte stay.
  EXPECT_EQ(text.text(), "Caf?? SSD?[2J?");
  FixedText<kDebugModelTextLimit> long_text;
  ASSERT_TRUE(printable_model_text(long_text, std::string(300, 'x')).has_value());
  // Text longer than the limit is cut to 160 characters.
  EXPECT_EQ(long_text.text().size(), 160u);
}

TEST_F(DebugBodyTest, ActivityFollowsStageAndCancel) {
  model.screen = Screen::debug_progress;
  session.stage = static_cast<uint8_t>(DebugStage::collecting);
  frame.elapsed_seconds = 12;
  draw_ok(body);
  // The activity line has the spinner prefix and follows session.stage. The elapsed line two rows
  // lower takes frame.elapsed_seconds.
  EXPECT_EQ(line(body, 2), "| Reading available offline system evidence");
  EXPECT_EQ(line(body, 4), "12s elapsed - stages, not estimated percentages");
  session.cancel = 1;
  make(120, 50);
  draw_ok(body);
  // Setting cancel replaces the activity text, here while the stage is still collecting.
  EXPECT_EQ(line(body, 2), "| Canceling; waiting for readers and cleanup");
}

TEST_F(DebugBodyTest, ResultHeadlineColourAndCollectionLine) {
  struct Case {
    uint8_t saved, cleanup_clean;
    DebugExportOutcome outcome;
    std::string_view headline;
    bool success;
    std::string_view collection;
  };
  // The cases agree with these rules: an unclean cleanup wins, then a canceled outcome, then an
  // unsaved export, then partial and full success. Only the last two use the success colour.
  const Case cases[] = {
      {1, 0, DebugExportOutcome::collected, "CLEANUP FAILED - sources may remain protected", false,
       "Collection: collected   Cleanup: FAILED"},
      {0, 1, DebugExportOutcome::canceled, "CANCELED - owned resources released", false,
       "Collection: canceled   Cleanup: released"},
      {1, 1, DebugExportOutcome::canceled, "CANCELED - owned resources released", false,
       "Collection: canceled   Cleanup: released"},
      {0, 1, DebugExportOutcome::collected, "EXPORT NOT VERIFIED", false,
       "Collection: collected   Cleanup: released"},
      {1, 1, DebugExportOutcome::partial, "SAVED / PARTIAL EVIDENCE", true,
       "Collection: partial   Cleanup: released"},
      {1, 1, DebugExportOutcome::collected, "SAVED - AVAILABLE EVIDENCE", true,
       "Collection: collected   Cleanup: released"},
  };
  model.screen = Screen::debug_result;
  for (const Case& c : cases) {
    make(120, 50);
    // The result is reset for each case so that fields set by the previous case do not carry over.
    session.result = DebugExportResult{};
    session.result.saved = c.saved;
    session.result.cleanup_clean = c.cleanup_clean;
    session.result.outcome = c.outcome;
    draw_ok(body);
    EXPECT_EQ(line(body, 0), c.headline);
    EXPECT_EQ(cell(0, 0).fg, c.success ? kPalette.success_fg : kPalette.warning_fg) << c.headline;
    EXPECT_EQ(line(body, 7), c.collection);
  }
}

TEST_F(DebugBodyTest, SavedResultShowsZipSizeAndDigestHalves) {
  // is_demo 0 drops the demo line, so row 6 is left empty.
  session.is_demo = 0;
  constexpr std::string_view kName = "zox-debug-0123456789abcdef0123456789abcdef.zip";
  constexpr std::string_view kDigest = "00112233445566778899aabbccddeeffffeeddccbbaa99887766554433221100";
  std::copy(kName.begin(), kName.end(), session.result.zip_name.begin());
  // Only zip_name_len characters of the name buffer are shown.
  session.result.zip_name_len = kName.size();
  std::copy(kDigest.begin(), kDigest.end(), session.result.sha256.begin());
  session.result.receipt_ok = 1;
  session.result.saved = 1;
  session.result.zip_size = 18432;
  session.result.outcome = DebugExportOutcome::collected;
  model.screen = Screen::debug_result;
  model.cursor = 1;
  draw_ok(body);
  EXPECT_EQ(line(body, 2), kName);
  EXPECT_EQ(line(body, 3), "ZOXLOGS / 18432 bytes / CRC and flush checked");
  EXPECT_EQ(line(body, 4), "SHA256 00112233445566778899aabbccddeeff");
  // The 64-character digest is split into two 32-character halves, with the second half indented
  // under the first.
  EXPECT_EQ(line(body, 5), "       ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(line(body, 6), "");
  EXPECT_EQ(line(body, 12), " > Find / retry another collection");
}

TEST_F(DebugBodyTest, DemoExportWithoutLogsEndsInItsError) {
  // Selecting candidate 3 makes the demo export fail. The test stores the error code in the
  // result, and the result body shows it on row 6.
  session.selected_index = 3;
  auto exported = demo_debug_export(session);
  ASSERT_FALSE(exported.has_value());
  session.result.error = error_code(exported.error());
  model.screen = Screen::debug_result;
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "EXPORT NOT VERIFIED");
  EXPECT_EQ(line(body, 6), "ZOXLOGSUnavailable");
  // No collection started and cleanup released, so only the error explains the failure.
  EXPECT_EQ(line(body, 7), "Collection: not_started   Cleanup: released");
}

TEST_F(DebugBodyTest, ConfirmShowsTheChosenSourceAndThePrivacyLines) {
  model.screen = Screen::debug_confirm;
  // The confirm body names the selected candidate on row 0. Because ZOXLOGS is unavailable, row 9
  // says collection cannot start and the cursor row offers only to go back.
  model.selected_candidate = 2;
  draw_ok(body);
  EXPECT_EQ(line(body, 0), "Demo SSD / p3 - incomplete / missing journal");
  EXPECT_EQ(line(body, 2), "Read-only, without journal recovery or repairs.");
  EXPECT_EQ(cell(0, 5).fg, kPalette.muted_fg);
  EXPECT_EQ(line(body, 7), "Anyone holding this USB can read the ZIP.");
  EXPECT_EQ(cell(0, 7).fg, kPalette.warning_fg);
  EXPECT_EQ(line(body, 9), "ZOXLOGS unavailable; collection cannot start.");
  EXPECT_EQ(line(body, 11), " > Go Back");
}

// Whole frames of every screen over the demo engine and the demonstration's
// candidates, on terminals from tiny to wide: every body composes its texts
// within its buffers and stays inside the panel.
TEST_F(DrawFixture, EveryScreenDrawsWholeFramesOverTheDemo) {
  // Draws every screen at four terminal sizes and with three cursors through draw_chrome. Each
  // frame must succeed and must leave no scissor behind at the origin.
  DemoEngine engine = make_demo_engine();
  DebugSession session(SessionKind::demo);
  session.task_ops = &demo_debug_task_ops();
  session.candidates = demo_debug_candidates();
  UiModel model{demo_backend_interface(engine), &session};
  testing::OwnedLayoutTree owned;
  // A ready plan and 57% give the summary and progress screens content to draw.
  model.plan.ready = 1;
  model.progress_percent = 57;
  for (uint32_t size : {0u, 1u, 2u, 3u}) {
    // The same index picks width and height, so the sizes run from 20x8 up to 200x60.
    const uint32_t width = std::array{20u, 80u, 120u, 200u}[size];
    const uint32_t height = std::array{8u, 24u, 40u, 60u}[size];
    // Casting each value below kScreenCount reaches every Screen, including the text-field screens
    // that draw_screen_body does not handle.
    for (size_t screen = 0; screen < kScreenCount; ++screen) {
      for (uint64_t cursor : {0u, 1u, 7u}) {
        make(width, height);
        model.screen = static_cast<Screen>(screen);
        model.cursor = cursor;
        // The frame counter follows the cursor, so the spinner also varies across the runs.
        ChromeFrame frame{.width = width, .height = height, .frame_counter = cursor};
        CursorRequest request;
        auto drawn = draw_chrome(*buffer, model, owned.tree, frame, request);
        ASSERT_TRUE(drawn.has_value()) << screen_name(model.screen) << " " << width << "x" << height << " "
                                       << error_name(drawn.error());
        EXPECT_TRUE(buffer_in_scissor(*buffer, 0, 0)) << screen_name(model.screen);
      }
    }
  }
}

}  // namespace
}  // namespace zox
