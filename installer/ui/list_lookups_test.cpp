/*
 * Checks the row queries against a scripted backend that holds three disks, five targets and four
 * keymaps, and against the demo engine's fixtures and a debug session. Expected-value tables spell
 * out the disk screen's flat row order, the filter's counts and first kept indices, the row counts
 * per screen, and ASCII-only case folding. The last tests check UiModel's initial values and
 * secret wiping, the screen names and the choice of keyboard source.
 */
#include "installer/ui/list_lookups.h"

#include <array>

#include <gtest/gtest.h>

#include "installer/diagnostics/debug_tasks.h"
#include "installer/demo/demo_engine.h"
#include "tests/fakes/scripted_backend.h"
#include "installer/demo/debug_demo_tasks.h"

namespace zox {
namespace {

// disk-b has no targets, so its row is followed directly by disk-c's row.
constexpr std::array<ChoiceEntry, 3> kDisks = {{
    {"disk-a", "Disk A", std::nullopt, 0},
    {"disk-b", "Disk B", std::nullopt, 0},
    {"disk-c", "Disk C", "Holds the live system", 0},
}};

// Targets of disk-a (three, listed apart) and one of a disk that is not
// listed, which no row shows.
constexpr std::array<InstallTarget, 5> kTargets = {{
    {"disk-a", "a-0", "", GptRegion{1, 2, 0, 1, {}}, std::nullopt},
    {"disk-x", "x-0", "", GptRegion{}, std::nullopt},
    {"disk-a", "a-1", "", GptRegion{3, 4, 1, 1, {}}, "Protected"},
    {"disk-c", "c-0", "", GptRegion{5, 6, 0, 0, {}}, std::nullopt},
    {"disk-a", "a-2", "", GptRegion{7, 8, 0, 0, {}}, std::nullopt},
}};

// "ENGLISH" hits two labels, "zox-g" hits only the third id, and "DVORAK" hits both the id and the
// label of the last row, which still counts once.
constexpr std::array<ChoiceEntry, 4> kKeymaps = {{
    {"zox-us", "English (US)", std::nullopt, 0},
    {"zox-de-nodeadkeys", "German (no dead keys)", std::nullopt, 0},
    {"zox-gb", "English (UK)", std::nullopt, 0},
    {"dvorak", "dvorak", std::nullopt, 0},
}};

// The snapshot is filled after the model is built. This works only because the lookups read the
// snapshot afresh on each call.
struct LookupFixture : ::testing::Test {
  LookupFixture() {
    backend.snapshot.disks = kDisks;
    backend.snapshot.targets = kTargets;
    backend.snapshot.keymaps = kKeymaps;
  }
  fakes::ScriptedBackend backend;
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
};

TEST_F(LookupFixture, DiskRowsFollowEachDiskWithItsTargetsInListOrder) {
  struct Expect {
    uint64_t disk;
    bool target;
    uint64_t ordinal;
    std::string_view title;
  };
  // Row 2 is a-1 although x-0 lies between a-0 and a-1 in the target list. disk-b (row 4) has no
  // targets, so the total is 7.
  constexpr Expect kRows[] = {
      {0, false, 0, ""}, {0, true, 0, "a-0"}, {0, true, 1, "a-1"}, {0, true, 2, "a-2"},
      {1, false, 0, ""}, {2, false, 0, ""},   {2, true, 0, "c-0"},
  };
  ASSERT_EQ(disk_row_count(model), std::size(kRows));
  for (uint64_t n = 0; n < std::size(kRows); ++n) {
    DiskRow row = disk_entry_at(model, n);
    SCOPED_TRACE(n);
    EXPECT_TRUE(row.present);
    EXPECT_EQ(row.disk_index, kRows[n].disk);
    EXPECT_EQ(row.is_target, kRows[n].target);
    EXPECT_EQ(row.target_ordinal, kRows[n].ordinal);
    EXPECT_EQ(row.title, kRows[n].title);
    if (row.is_target) {
      // disk_target_at must resolve the same target from a row's disk index and ordinal.
      EXPECT_EQ(disk_target_at(backend.snapshot, row.disk_index, row.target_ordinal)->title, row.title);
    }
  }
  // Row 7 is one past the last row, so it is not present.
  EXPECT_FALSE(disk_entry_at(model, std::size(kRows)).present);
  EXPECT_EQ(disk_entry_at(model, 2).reason, std::optional<std::string_view>("Protected"));
  // disk-b has no targets, and disk index 3 lies past the three disks; both give null.
  EXPECT_EQ(disk_target_at(backend.snapshot, 1, 0), nullptr);
  EXPECT_EQ(disk_target_at(backend.snapshot, 3, 0), nullptr);
}

TEST_F(LookupFixture, KeymapFilterMatchesIdOrLabelWithoutAsciiCase) {
  struct Case {
    std::string_view find;
    uint64_t count;
    std::optional<uint64_t> first;
  };
  // Each case gives the kept count and the first kept index: "" keeps all 4, "ENGLISH" keeps rows
  // 0 and 2, "no dead" matches only row 1's label, and "xyz" keeps nothing.
  constexpr Case kCases[] = {
      {"", 4, 0},           {"ENGLISH", 2, 0}, {"zox-g", 1, 2}, {"DVORAK", 1, 3},
      {"no dead", 1, 1},    {"xyz", 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.find);
    ASSERT_TRUE(short_edit_buffer_set(model.keymap_find_text, c.find));
    EXPECT_EQ(filtered_row_count(model), c.count);
    EXPECT_EQ(filtered_row_index(model, 0), c.first);
    // The index one past the last kept row must be empty.
    EXPECT_EQ(filtered_row_index(model, c.count), std::nullopt);
  }
  short_edit_buffer_clear(model.keymap_find_text);
  // With an empty find text, the n-th kept row is snapshot row n.
  for (uint64_t n = 0; n < kKeymaps.size(); ++n) EXPECT_EQ(filtered_row_index(model, n), n);
}

TEST(CaseFolding, OnlyAsciiLettersFold) {
  EXPECT_TRUE(contains_ignoring_ascii_case("Europe/Berlin", "BERL"));
  EXPECT_TRUE(contains_ignoring_ascii_case("abc", ""));
  EXPECT_FALSE(contains_ignoring_ascii_case("ab", "abc"));
  // Bytes outside A-Z and a-z must be equal: "É" (C3 89) does not fold to "é" (C3 A9).
  EXPECT_FALSE(contains_ignoring_ascii_case("\xc3\xa9t\xc3\xa9", "\xc3\x89T"));
  // '[' and '{' differ by the same 32 as a letter pair, but they are not letters, so they must not
  // fold.
  EXPECT_FALSE(contains_ignoring_ascii_case("[", "{"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("America/New_York", "ameri"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("America", "merica"));
}

TEST_F(LookupFixture, RowCountsByScreen) {
  struct Case {
    Screen screen;
    uint64_t rows;
  };
  // The fixture fills no networks or time zones, so those screens count 0. The disk screen's 7
  // matches kRows, the failure screen is 1 because the retry status is unknown, and debug_select
  // is 1 because the model has no session.
  constexpr Case kCases[] = {
      {Screen::loading, 0},       {Screen::welcome, 3},        {Screen::network, 3},
      {Screen::wifi_network, 0},  {Screen::timezone, 0},       {Screen::hostname, 0},
      {Screen::user_password, 0}, {Screen::disk, 7},           {Screen::disk_confirm, 2},
      {Screen::encryption, 2},    {Screen::boot_default, 2},   {Screen::summary, 2},
      {Screen::progress, 0},      {Screen::complete, 1},       {Screen::failure, 1},
      {Screen::debug_discover, 0}, {Screen::debug_select, 1},  {Screen::debug_confirm, 2},
      {Screen::debug_progress, 0}, {Screen::debug_result, 2},
  };
  for (const Case& c : kCases) {
    model.screen = c.screen;
    EXPECT_EQ(screen_row_count(model), c.rows) << screen_name(c.screen);
  }
  model.screen = Screen::keyboard;
  // manual_list counts 4 because the find text is empty and keeps every keymap.
  constexpr std::pair<KeyboardScreenState, uint64_t> kKeyboard[] = {
      {KeyboardScreenState::menu, 2}, {KeyboardScreenState::manual_list, 4},
      {KeyboardScreenState::detecting, 0}, {KeyboardScreenState::result, 2}};
  for (auto [state, rows] : kKeyboard) {
    model.detection_state = state;
    EXPECT_EQ(screen_row_count(model), rows);
  }
  // A known status without a possible retry still gives one row; once retry_possible is set, the
  // count is two.
  model.screen = Screen::failure;
  model.retry_status_known = true;
  EXPECT_EQ(screen_row_count(model), 1u);
  model.retry_possible = 1;
  EXPECT_EQ(screen_row_count(model), 2u);
}

TEST(ListLookups, DebugSelectCountsCandidatesAndNoBackendListsNothing) {
  DebugSession session(SessionKind::demo);
  session.task_ops = &demo_debug_task_ops();
  UiModel model{BackendInterface{}, &session};
  model.screen = Screen::debug_select;
  // A session with no candidates still gives the one row.
  EXPECT_EQ(screen_row_count(model), 1u);
  session.candidates = demo_debug_candidates();
  EXPECT_EQ(screen_row_count(model), 4u);
  // BackendInterface{} has no ops, so the disk screen has no rows and the label falls back to its
  // fixed text.
  model.screen = Screen::disk;
  EXPECT_EQ(screen_row_count(model), 0u);
  EXPECT_EQ(selected_disk_label(model), "No eligible target disk");
}

TEST(ListLookups, DemoFixturesGiveEveryDiskItsTargets) {
  DemoEngine engine = make_demo_engine();
  UiModel model{demo_backend_interface(engine), nullptr};
  InventorySnapshot snapshot = inventory_snapshot(model);
  // The equality holds only if every demo target's disk id names a listed disk.
  EXPECT_EQ(disk_row_count(model), snapshot.disks.size() + snapshot.targets.size());
  model.selected_disk = 1;
  EXPECT_EQ(selected_disk_label(model), snapshot.disks[1].label);
  // disks.size() is the first index past the list.
  model.selected_disk = snapshot.disks.size();
  EXPECT_EQ(selected_disk_label(model), "No eligible target disk");
}

TEST(UiModelTest, InitialValuesAndWipe) {
  UiModel model;
  EXPECT_EQ(model.screen, Screen::welcome);
  EXPECT_EQ(model.hostname.view(), "zox");
  EXPECT_EQ(model.detection_state, KeyboardScreenState::manual_list);
  EXPECT_EQ(model.boot_default_choice, 1);
  EXPECT_EQ(model.network_mode, NetworkMode::wired);
  EXPECT_EQ(model.pending_exit_action, ExitAction::none);
  EXPECT_FALSE(model.text_cursor.has_value());

  Secret* secrets[] = {&model.wifi_password, &model.user_password, &model.root_password,
                       &model.encryption_passphrase, &model.debug_passphrase};
  for (Secret* field : secrets) ASSERT_TRUE(field->append("s"));
  model.password_visible = true;
  // Wiping must also reset password_visible.
  wipe_secret_fields(model);
  EXPECT_FALSE(model.password_visible);
  for (Secret* field : secrets) EXPECT_TRUE(field->wiped());
}

TEST(UiModelTest, ScreenNamesAreDistinctAndInOrder) {
  EXPECT_EQ(screen_name(Screen::loading), "loading");
  EXPECT_EQ(screen_name(Screen::encryption_password), "encryption_password");
  EXPECT_EQ(screen_name(Screen::debug_result), "debug_result");
  // A value outside the named screens must map to "unknown".
  EXPECT_EQ(screen_name(static_cast<Screen>(26)), "unknown");
  // Compares every pair of screens once.
  for (size_t a = 0; a < kScreenCount; ++a)
    for (size_t b = a + 1; b < kScreenCount; ++b)
      EXPECT_NE(screen_name(static_cast<Screen>(a)), screen_name(static_cast<Screen>(b)));
}

TEST(UiModelTest, KeyboardSourceFromFlagsAndConsole) {
  EXPECT_EQ(choose_keyboard_source(0, true), KeyboardSource::typed_characters);
  EXPECT_EQ(choose_keyboard_source(kBackendFlagsAll, true), KeyboardSource::console_keycodes);
  EXPECT_EQ(choose_keyboard_source(kBackendFlagsAll, false), KeyboardSource::none);
}

}  // namespace
}  // namespace zox
