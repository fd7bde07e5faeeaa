#include "installer/ui/chrome.h"

#include <string>
#include <vector>

#include "installer/ui/draw_test_support.h"
#include "installer/ui/footer_hints.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_traits.h"
#include "tests/fakes/scripted_backend.h"
#include "tui/render/text_attributes.h"

namespace zox {
namespace {

void set_field(Secret& field, std::string_view text) {
  field.clear();
  ASSERT_TRUE(field.append(text));
}

class ChromeTest : public testing::DrawFixture {
 protected:
  void draw(uint32_t width, uint32_t height) {
    make(width, height);
    frame.width = width;
    frame.height = height;
    auto drawn = draw_chrome(*buffer, model, tree, frame, cursor);
    ASSERT_TRUE(drawn.has_value()) << error_name(drawn.error());
  }
  std::string padded(std::string text, uint32_t width) {
    text.resize(width, ' ');
    return text;
  }

  testing::OwnedLayoutTree owned;
  LayoutTree& tree = owned.tree;
  fakes::ScriptedBackend backend;
  UiModel model{fakes::scripted_backend_interface(backend), nullptr};
  ChromeFrame frame{.audio_state = AudioState::on};
  CursorRequest cursor;
};

TEST_F(ChromeTest, HeaderWithTheBackendLabelAtTheRightEdge) {
  frame.backend_label = "DEMO";
  draw(80, 24);
  EXPECT_EQ(row(0), padded(" ZOX // INSTALLER", 72) + " [DEMO] ");
  EXPECT_EQ(cell(0, 0).bg, kPalette.accent_fg);
  EXPECT_EQ(cell(1, 0).fg, kPalette.ink_fg);
  EXPECT_EQ(cell(1, 0).attributes, kAttrBold);
  EXPECT_EQ(cell(71, 0).bg, kPalette.accent_fg);
  for (uint32_t x = 72; x < 80; ++x) EXPECT_EQ(cell(x, 0).bg, kPalette.highlight_fg) << x;
  EXPECT_EQ(cell(74, 0).fg, kPalette.ink_fg);
  EXPECT_EQ(cell(74, 0).attributes, kAttrBold);

  // Typed-character detection on the keyboard screen runs on the demo's fixtures.
  model.screen = Screen::keyboard;
  model.keyboard_source = KeyboardSource::typed_characters;
  draw(80, 24);
  EXPECT_EQ(text_at(63, 0, 17), " [DEMO FIXTURES] ");

  // The real engine has no label.
  frame.backend_label.reset();
  draw(80, 24);
  EXPECT_EQ(row(0), padded(" ZOX // INSTALLER", 80));
  EXPECT_EQ(cell(79, 0).bg, kPalette.accent_fg);
}

TEST_F(ChromeTest, LabelTooLongForItsBufferEndsTheFrame) {
  frame.backend_label = "A LABEL THAT IS MUCH TOO LONG FOR";
  make(80, 24);
  frame.width = 80;
  frame.height = 24;
  auto drawn = draw_chrome(*buffer, model, tree, frame, cursor);
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error(), Error::NoSpaceLeft);
}

TEST_F(ChromeTest, StageLineNarrowAndWide) {
  struct Case {
    uint32_t width;
    Screen screen;
    std::string_view text;
  };
  const Case cases[] = {
      {80, Screen::welcome, " 1 of 6 - LIVE"},
      {83, Screen::timezone, " 3 of 6 - SYSTEM"},
      {80, Screen::failure, " 6 of 6 - APPLY"},
      {84, Screen::keyboard, "  01 LIVE   02 NETWORK  >03 SYSTEM   04 ACCOUNT   05 STORAGE   06 APPLY"},
      {80, Screen::debug_select, " OFFLINE DEBUG - READ WITHOUT REPAIRS"},
  };
  for (const Case& c : cases) {
    model.screen = c.screen;
    draw(c.width, 24);
    EXPECT_EQ(row(1), padded(std::string(c.text), c.width)) << screen_name(c.screen);
    EXPECT_EQ(cell(c.width - 1, 1).bg, kPalette.band_bg);
  }
  // At 84 columns: the past stages in accent, the current one inverted, the
  // rest muted.
  model.screen = Screen::keyboard;
  draw(84, 24);
  EXPECT_EQ(cell(2, 1).fg, kPalette.accent_fg);
  EXPECT_EQ(cell(2, 1).bg, kPalette.band_bg);
  for (uint32_t x = 24; x <= 34; ++x) EXPECT_EQ(cell(x, 1).bg, kPalette.accent_fg) << x;
  EXPECT_EQ(cell(24, 1).fg, kPalette.ink_fg);
  EXPECT_EQ(cell(25, 1).attributes, kAttrBold);
  EXPECT_EQ(cell(35, 1).bg, kPalette.band_bg);
  EXPECT_EQ(cell(37, 1).fg, kPalette.muted_fg);
  // Narrow: bold accent on the band.
  draw(80, 24);
  EXPECT_EQ(cell(1, 1).fg, kPalette.accent_fg);
  EXPECT_EQ(cell(1, 1).attributes, kAttrBold);
}

TEST_F(ChromeTest, PanelFrameWithTitleAndHiddenCursorOnBodyScreens) {
  draw(80, 24);
  // Panel {0, 2, 80, 21}: title on the top border at the left.
  EXPECT_NE(row(2).find(" WELCOME TO ZOX "), std::string::npos);
  EXPECT_EQ(cell(0, 2).ch, 0x250Cu);
  EXPECT_EQ(cell(0, 2).fg, kPalette.frame_fg);
  uint32_t title_x = 0;
  while (title_x < 80 && cell(title_x, 2).fg != kPalette.highlight_fg) ++title_x;
  EXPECT_LT(title_x, 4u);
  EXPECT_EQ(cell(40, 10).bg, kPalette.panel_bg);
  EXPECT_FALSE(cursor.visible);
  EXPECT_EQ(cursor.column, 1u);
  EXPECT_EQ(cursor.row, 1u);
}

TEST_F(ChromeTest, FooterHintsAndSoundState) {
  struct Case {
    uint32_t width;
    Screen screen;
    AudioState audio;
    std::string_view hint;
    uint32_t sound_x;  // 0: no sound text
  };
  const Case cases[] = {
      {80, Screen::welcome, AudioState::on, "UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE   CTRL-C LIVE", 70},
      // The long hint no longer fits beside the sound text.
      {60, Screen::welcome, AudioState::muted, "ENTER SELECT  ESC BACK  CTRL-C LIVE", 47},
      // A sound text wider than the footer leaves no room for a hint.
      {20, Screen::welcome, AudioState::unavailable, "", 1},
      {80, Screen::progress, AudioState::on, "M MUTE   CTRL-C LIVE", 70},
      // Keyboard and diagnostics screens: one text, never shortened, no sound.
      {80, Screen::debug_unlock, AudioState::on, "ENTER UNLOCK   ESC BACK   CTRL-C LIVE", 0},
      {30, Screen::keyboard, AudioState::on, "UP/DOWN ENTER USE ESC CLEAR/BACK CTRL-C LIVE", 0},
  };
  for (const Case& c : cases) {
    model.screen = c.screen;
    frame.audio_state = c.audio;
    draw(c.width, 24);
    std::string expected = c.hint.empty() ? std::string() : " " + std::string(c.hint);
    if (c.sound_x != 0) expected = padded(expected, c.sound_x) + std::string(sound_state_text(c.audio));
    EXPECT_EQ(row(23), padded(expected, c.width).substr(0, row(23).size())) << screen_name(c.screen) << " " << c.width;
    EXPECT_EQ(cell(0, 23).bg, kPalette.band_bg);
    if (!c.hint.empty()) {
      EXPECT_EQ(cell(1, 23).fg, kPalette.muted_fg);
    }
    if (c.sound_x != 0) {
      EXPECT_EQ(cell(c.sound_x, 23).fg, kPalette.accent_fg);
      EXPECT_EQ(cell(c.sound_x, 23).attributes, kAttrBold);
    }
  }
}

TEST_F(ChromeTest, FailureHintDependsOnWhetherTheBackendStarted) {
  model.screen = Screen::failure;
  draw(80, 24);
  EXPECT_EQ(row(23).substr(0, 37), " ENTER RETURN TO REVIEW   CTRL-C LIVE");
  model.worker_start_failed = true;
  draw(80, 24);
  EXPECT_EQ(row(23).substr(0, 29), " ENTER USB MENU   CTRL-C LIVE");
}

TEST_F(ChromeTest, LogoAboveTheWelcomePanel) {
  draw(120, 40);
  // Logo box at (37, 4): row 0 of the picture begins with lower half blocks.
  Cell top = cell(37, 4);
  EXPECT_EQ(top.ch, 0x2584u);
  EXPECT_EQ(color_kind(top.fg), ColorKind::palette);
  EXPECT_EQ(color_palette_index(top.fg), 14);
  EXPECT_EQ(color_palette_index(top.bg), 0);
  EXPECT_EQ(top.attributes, 0u);
  EXPECT_EQ(cell(37, 5).ch, 0x2588u);
  // An open cell of the picture keeps the backdrop.
  EXPECT_EQ(cell(37 + 14, 4).bg, kPalette.backdrop);
  // One empty row between the logo and the panel.
  EXPECT_EQ(row(16), std::string(120, ' '));
  EXPECT_EQ(cell(22, 17).fg, kPalette.frame_fg);
}

TEST_F(ChromeTest, DiskHintFollowsTheListWindow) {
  std::vector<ChoiceEntry> disks(20, ChoiceEntry{.id = "wwn:1", .label = "disk"});
  backend.snapshot.disks = disks;
  model.screen = Screen::disk;
  struct Case {
    uint64_t cursor;
    std::string_view hint;
  };
  // 80 x 24: body of 17 rows, two header rows and six detail rows: nine rows
  // of the list are visible.
  const Case cases[] = {
      {0, " DOWN MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE"},
      {4, " DOWN MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE"},
      {5, " UP/DOWN MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE"},
      {15, " UP MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE"},
      {19, " UP MORE   UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE"},
  };
  for (const Case& c : cases) {
    model.cursor = c.cursor;
    draw(80, 24);
    EXPECT_EQ(row(23).substr(0, c.hint.size() + 1), std::string(c.hint) + " ") << c.cursor;
  }
  ScreenGeometry narrow{.width = 40, .height = 24};
  narrow.body.height = 17;
  model.cursor = 10;
  EXPECT_EQ(key_hint_text(narrow, model, /* short_form= */ true), "UP/DOWN MORE  ENTER SELECT  ESC BACK");
  backend.snapshot.disks = {};
  EXPECT_EQ(key_hint_text(narrow, model, /* short_form= */ false), "UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE");
}

TEST_F(ChromeTest, ProgressLineValuesFollowTheBar) {
  model.screen = Screen::progress;
  model.progress_item = WorkItem::copy_image;
  model.progress_percent = 37;
  ProgressLogMemory memory;
  frame.progress_log = &memory;
  draw(80, 24);
  ASSERT_TRUE(memory.last.has_value());
  // Body {2, 6, 76, 13}: the bar's first row is y + 2; 37 % of 76 columns.
  EXPECT_EQ(*memory.last, (ProgressLogValues{WorkItem::copy_image, false, 37, 2, 8, 76, 28}));
  model.progress_percent = 250;  // never more than the whole bar
  EXPECT_EQ(progress_log_values(ScreenGeometry{.body = {2, 8, 76, 13}}, model).filled, 76u);
}

// The panel's words: each row inside the panel's frame, its box lines and
// runs of blanks made one blank, the rows joined by one blank, so that a text
// wrapped over rows reads whole and a text cut at the body's edge does not.
std::string panel_words(const std::string& frame_rows) {
  std::string words;
  for (char c : frame_rows) {
    const bool blank = c == ' ' || c == '\n' || static_cast<unsigned char>(c) >= 0x80;
    if (!blank) {
      words.push_back(c);
    } else if (!words.empty() && words.back() != ' ') {
      words.push_back(' ');
    }
  }
  return words;
}

// Every help text a screen shows and every fixed line that describes the
// selected row is shown whole at 80 columns and from 81 columns on, where
// the panel stops growing and its body is narrowest (72 columns): a line
// longer than the body wraps onto the next row. The help texts come from the
// screens' table, so a new one is checked as it is added.
TEST_F(ChromeTest, HelpAndDetailTextsAreShownWholeInTheNarrowestBody) {
  const std::vector<ChoiceEntry> networks = {ChoiceEntry{.id = "wifi:1", .label = "Home"}};
  const std::vector<ChoiceEntry> disks = {ChoiceEntry{.id = "disk-a", .label = "Disk A"}};
  const std::vector<InstallTarget> targets = {
      InstallTarget{.disk_id = "disk-a", .title = "p1", .detail = "", .region = GptRegion{2048, 100, 0, 1, {}}},
      InstallTarget{.disk_id = "disk-a", .title = "free", .detail = "", .region = GptRegion{4096, 100, 0, 0, {}}}};
  backend.snapshot.networks = networks;
  backend.snapshot.disks = disks;
  backend.snapshot.targets = targets;
  struct Row {
    Screen screen;
    uint64_t cursor;
    std::string text;
  };
  std::vector<Row> rows = {
      {Screen::network, 0, "Automatic wired configuration."},
      {Screen::network, 1, "Select an access point and enter its password."},
      {Screen::network, 2, "Continue without network access."},
      {Screen::wifi_network, 0, "Available wireless network."},
      {Screen::encryption, 0, "Install without root encryption."},
      {Screen::encryption, 1, "Require a boot-time passphrase."},
      {Screen::boot_default, 0, "Place Zox before existing routes on this disk."},
      {Screen::boot_default, 1, "Keep this disk's existing routes before Zox."},
      {Screen::disk, 0, "Choose one explicit installation scope. Enter never writes immediately."},
      {Screen::disk, 0, "ERASE WHOLE DISK: Enter opens confirmation; this screen never writes."},
      {Screen::disk, 1, "REPLACE ONLY THIS PARTITION: data loss starts after final review."},
      {Screen::disk, 2, "USE ONLY THIS FREE SPACE: existing filesystems remain intact."},
  };
  for (size_t i = 0; i < kScreenCount; ++i) {
    const ScreenTraits& traits = screen_traits(static_cast<Screen>(i));
    // The keyboard and disk bodies open with lines of their own instead.
    if (traits.help.empty() || traits.screen == Screen::keyboard || traits.screen == Screen::disk) continue;
    rows.push_back({traits.screen, 0, std::string(traits.help)});
  }
  for (uint32_t width : {80u, 81u}) {
    for (const Row& r : rows) {
      model.screen = r.screen;
      model.cursor = r.cursor;
      draw(width, 24);
      std::string frame_rows;
      for (uint32_t y = 2; y + 1 < 24; ++y) frame_rows += row(y) + "\n";
      EXPECT_NE(panel_words(frame_rows).find(r.text), std::string::npos)
          << screen_name(r.screen) << " at " << width << " columns: " << r.text << "\n" << frame_rows;
    }
  }
}

// 80 x 24: help row (2, 6), field box (2, 8, 76, 3) with its line at (4, 9),
// status at (2, 12), hint at (2, 13), connect box at (2, 16).
TEST_F(ChromeTest, EmptyFieldIsRequiredAndTypingMakesItReady) {
  model.screen = Screen::hostname;
  short_edit_buffer_clear(model.hostname);
  draw(80, 24);
  EXPECT_EQ(text_at(2, 6, 21), "Name this Zox system.");
  EXPECT_EQ(cell(2, 6).fg, kPalette.muted_fg);
  EXPECT_EQ(text_at(4, 9, 15), "Type a value...");
  EXPECT_EQ(cell(4, 9).attributes, kAttrItalic);
  EXPECT_EQ(cell(4, 9).fg, kPalette.muted_fg);
  EXPECT_EQ(cell(4, 9).bg, kPalette.field_bg);
  EXPECT_EQ(cell(2, 8).fg, kPalette.warning_fg);  // the field's border
  EXPECT_NE(row(8).find(" Hostname "), std::string::npos);
  EXPECT_EQ(text_at(2, 12, 10), "[REQUIRED]");
  EXPECT_EQ(cell(2, 12).fg, kPalette.warning_fg);
  EXPECT_EQ(cell(2, 12).attributes, kAttrBold);
  EXPECT_EQ(text_at(2, 13, 33), "Enter continues - Backspace edits");
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.column, 5u);
  EXPECT_EQ(cursor.row, 10u);
  EXPECT_EQ(cursor.style, CursorStyle::bar);
  EXPECT_TRUE(cursor.blink);

  ASSERT_TRUE(short_edit_buffer_set(model.hostname, "z"));
  draw(80, 24);
  EXPECT_EQ(cell(2, 8).fg, kPalette.accent_fg);
  EXPECT_EQ(text_at(4, 9, 4), "z   ");
  EXPECT_EQ(text_at(2, 12, 10), "[READY]   ");
  EXPECT_EQ(cell(2, 12).fg, kPalette.success_fg);
  EXPECT_EQ(cursor.column, 6u);
}

TEST_F(ChromeTest, SecretFieldMaskedThenShown) {
  model.screen = Screen::user_password;
  set_field(model.user_password, "hunter2");
  draw(80, 24);
  EXPECT_EQ(text_at(4, 9, 17), "******  [MASKED] ");
  EXPECT_NE(row(10).find(" MASKED "), std::string::npos);
  EXPECT_EQ(row(10).find("hunter2"), std::string::npos);
  EXPECT_EQ(buffer_text(*buffer).find("hunter2"), std::string::npos);
  EXPECT_EQ(text_at(2, 13, 20), "Ctrl+P Show password");
  EXPECT_EQ(cursor.column, 4u + 16 + 1);  // after the mask

  model.password_visible = true;
  model.text_cursor = 3;
  draw(80, 24);
  EXPECT_EQ(text_at(4, 9, 8), "hunter2 ");
  EXPECT_NE(row(10).find(" SHOWN "), std::string::npos);
  EXPECT_EQ(text_at(2, 13, 20), "Ctrl+P Hide password");
  EXPECT_EQ(cursor.column, 4u + 3 + 1);
  // The bottom title sits at the right of the field's bottom border.
  size_t shown_at = row(10).find(" SHOWN ");
  EXPECT_GT(shown_at, row(10).size() / 2);
}

TEST_F(ChromeTest, FieldHints) {
  struct Case {
    Screen screen;
    std::optional<ValidationReason> reason;
    bool overflow;
    std::string_view hint;
  };
  const Case cases[] = {
      {Screen::username, ValidationReason::missing_username, false, "Username is required"},
      {Screen::username, ValidationReason::invalid_username, false, "Use lowercase letters, digits, _ or -"},
      {Screen::username, ValidationReason::missing_hostname, false, "Enter continues - Backspace edits"},
      {Screen::debug_unlock, std::nullopt, true, "Too long (128 bytes). Backspace clears; re-enter."},
      {Screen::debug_unlock, std::nullopt, false, "Ctrl+P Show password"},
  };
  for (const Case& c : cases) {
    model.screen = c.screen;
    model.validation_reason = c.reason;
    model.debug_passphrase_overflow = c.overflow;
    draw(80, 24);
    EXPECT_EQ(text_at(2, 13, c.hint.size()), c.hint) << screen_name(c.screen);
  }
}

TEST_F(ChromeTest, WifiPasswordWhileConnectingAndAfterAFailure) {
  model.screen = Screen::wifi_password;
  set_field(model.wifi_password, "secret");
  model.connect_pending = true;
  model.wifi_status = ConnectPhase::association_auth;
  frame.frame_counter = 5;
  draw(80, 24);
  EXPECT_EQ(text_at(2, 13, 23), "Hidden while connecting");
  EXPECT_EQ(text_at(2, 16, 34), "/ Connecting and authenticating...");
  EXPECT_EQ(cell(2, 16).fg, kPalette.accent_fg);
  EXPECT_FALSE(cursor.visible);

  model.connect_pending = false;
  model.connect_result = ConnectValidationStage::dns;
  draw(80, 24);
  EXPECT_EQ(text_at(2, 16, 42), "The repository name could not be resolved.");
  EXPECT_EQ(cell(2, 16).fg, kPalette.warning_fg);
  EXPECT_EQ(text_at(2, 18, 44), "Enter retries - Esc chooses another network.");
  EXPECT_TRUE(cursor.visible);
}

TEST_F(ChromeTest, NarrowFieldAsksForNoCursor) {
  model.screen = Screen::hostname;
  draw(4, 24);
  EXPECT_FALSE(cursor.visible);
}

}  // namespace
}  // namespace zox
