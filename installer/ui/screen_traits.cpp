/*
 * Holds one constant row of traits per screen, built at compile time and checked to sit in
 * enumeration order, so a screen's traits are found by using its value as an index. The helpers
 * pair and single build the footer hints. pair keeps distinct long and short forms and marks the
 * hint as showing the sound state; single repeats one text and does not. screen_traits is the
 * single lookup and falls back to a fixed unknown row for values past the table. screen_name reads
 * the name through it.
 */
#include "installer/ui/screen_traits.h"

#include <array>

namespace zox {
namespace {

// Keeps both forms and sets shows_sound, for screens whose footer also shows the sound state and
// may need the shorter text.
constexpr FooterHint pair(std::string_view long_text, std::string_view short_text) {
  return {long_text, short_text, true};
}
// One text serves as both forms and shows_sound is false, so the footer neither shortens it nor
// shows the sound state beside it.
constexpr FooterHint single(std::string_view text) { return {text, text, false}; }

// Shared hints: kChoiceHint for menu and list screens, kFieldHint for text-field screens, and the
// two debug hints for the diagnostics screens, which show no sound state.
constexpr FooterHint kChoiceHint =
    pair("UP/DOWN MOVE   ENTER SELECT   ESC BACK   M MUTE   CTRL-C LIVE", "ENTER SELECT  ESC BACK  CTRL-C LIVE");
constexpr FooterHint kFieldHint =
    pair("TYPE EDIT   ENTER CONTINUE   ESC BACK   CTRL-C LIVE", "ENTER NEXT  ESC BACK  CTRL-C LIVE");
constexpr FooterHint kDebugWorkHint = single("ESC CANCEL   CTRL-C LIVE AFTER CLEANUP");
constexpr FooterHint kDebugChoiceHint = single("UP/DOWN SELECT   ENTER   ESC BACK   CTRL-C LIVE");

// Rows must follow the Screen enumeration exactly, which is checked below. Stages 0 to 5 index
// install_step's labels from LIVE to APPLY, and the diagnostics rows leave stage empty. A row with
// a footer_rule other than fixed either leaves footer at its empty default, as keyboard and disk
// do, or gives the default text for the rule, as failure does.
constexpr std::array<ScreenTraits, kScreenCount> kTraits = {{
    {.screen = Screen::loading,
     .name = "loading",
     .title = " DISCOVERING SYSTEM ",
     .animated = true,
     .stage = 0,
     .footer = pair("ESC LIVE SYSTEM   M MUTE   CTRL-C LIVE", "ESC LIVE   CTRL-C LIVE")},
    {.screen = Screen::welcome, .name = "welcome", .title = " WELCOME TO ZOX ", .stage = 0, .footer = kChoiceHint},
    {.screen = Screen::network,
     .name = "network",
     .title = " CHOOSE A NETWORK MODE ",
     .help = "Choose how the installed system should connect.",
     .stage = 1,
     .footer = kChoiceHint},
    {.screen = Screen::wifi_network,
     .name = "wifi_network",
     .title = " SELECT A WI-FI NETWORK ",
     .help = "Select the Wi-Fi network to use.",
     .stage = 1,
     .footer = kChoiceHint},
    {.screen = Screen::wifi_password,
     .name = "wifi_password",
     .title = " WI-FI PASSWORD ",
     .help = "Enter the credential for the selected network.",
     .field_label = " Wi-Fi password ",
     .field = ScreenField::wifi_password,
     .types_text = true,
     .stage = 1,
     .footer = kFieldHint},
    {.screen = Screen::keyboard,
     .name = "keyboard",
     .title = " KEYBOARD LAYOUT ",
     .help = "Choose the installed console keyboard map.",
     .types_text = true,
     .stage = 2,
     .footer_rule = FooterRule::keyboard_state},
    {.screen = Screen::timezone,
     .name = "timezone",
     .title = " TIMEZONE ",
     .help = "Choose the IANA timezone for system time and logs.",
     .types_text = true,
     .stage = 2,
     .footer = pair("TYPE FIND   UP/DOWN MOVE   ENTER SELECT   ESC CLEAR/BACK   CTRL-C LIVE",
                    "ESC CLEAR/BACK  CTRL-C LIVE")},
    {.screen = Screen::hostname,
     .name = "hostname",
     .title = " HOSTNAME ",
     .help = "Name this Zox system.",
     .field_label = " Hostname ",
     .field = ScreenField::hostname,
     .types_text = true,
     .stage = 2,
     .footer = kFieldHint},
    {.screen = Screen::username,
     .name = "username",
     .title = " ADMINISTRATOR USERNAME ",
     .help = "This account is created with sudo access.",
     .field_label = " Username ",
     .field = ScreenField::username,
     .types_text = true,
     .stage = 3,
     .footer = kFieldHint},
    {.screen = Screen::user_password,
     .name = "user_password",
     .title = " ADMINISTRATOR PASSWORD ",
     .help = "Used for local login and sudo.",
     .field_label = " User password ",
     .field = ScreenField::user_password,
     .types_text = true,
     .stage = 3,
     .footer = kFieldHint},
    {.screen = Screen::root_password,
     .name = "root_password",
     .title = " SEPARATE ROOT PASSWORD ",
     .help = "Kept separate from the administrator password.",
     .field_label = " Root password ",
     .field = ScreenField::root_password,
     .types_text = true,
     .stage = 3,
     .footer = kFieldHint},
    {.screen = Screen::disk,
     .name = "disk",
     .title = " SELECT INSTALLATION SCOPE ",
     .help = "Select a whole disk, one partition, or one unallocated region.",
     .stage = 4,
     .footer_rule = FooterRule::disk_scroll},
    {.screen = Screen::disk_confirm,
     .name = "disk_confirm",
     .title = " USE THE WHOLE DISK? ",
     .stage = 4,
     .footer = kChoiceHint},
    {.screen = Screen::encryption,
     .name = "encryption",
     .title = " ENCRYPT INSTALLED SYSTEM ",
     .help = "Optional encryption for the installed root filesystem.",
     .stage = 4,
     .footer = kChoiceHint},
    {.screen = Screen::encryption_password,
     .name = "encryption_password",
     .title = " ENCRYPTION PASSPHRASE ",
     .help = "Required at boot when encryption is enabled.",
     .field_label = " Encryption passphrase ",
     .field = ScreenField::encryption_passphrase,
     .types_text = true,
     .stage = 4,
     .footer = kFieldHint},
    {.screen = Screen::boot_default,
     .name = "boot_default",
     .title = " FIRMWARE BOOT DEFAULT ",
     .help = "Only routes on the selected disk are reordered; other disks stay in place.",
     .stage = 4,
     .footer = kChoiceHint},
    {.screen = Screen::summary,
     .name = "summary",
     .title = " REVIEW INSTALLATION ",
     .stage = 4,
     .footer = pair("UP/DOWN MOVE   PGUP/PGDN SCROLL   V VOICE   ENTER SELECT   ESC BACK",
                    "UP/DOWN  PGUP/PGDN  V VOICE  ENTER  ESC BACK")},
    {.screen = Screen::progress,
     .name = "progress",
     .title = " INSTALLING ZOX ",
     .animated = true,
     .stage = 5,
     .footer = pair("M MUTE   CTRL-C LIVE", "CTRL-C LIVE   M MUTE")},
    {.screen = Screen::complete,
     .name = "complete",
     .title = " INSTALLATION COMPLETE ",
     .stage = 5,
     .footer = pair("ENTER RESTART NOW   M MUTE   CTRL-C LIVE", "ENTER RESTART   CTRL-C LIVE")},
    {.screen = Screen::failure,
     .name = "failure",
     .title = " INSTALLATION FAILED ",
     .stage = 5,
     .footer_rule = FooterRule::failure_kind,
     .footer = pair("ENTER RETURN TO REVIEW   CTRL-C LIVE", "ENTER REVIEW   CTRL-C LIVE")},
    {.screen = Screen::debug_discover,
     .name = "debug_discover",
     .title = " FIND EXISTING INSTALLATION ",
     .animated = true,
     .footer = kDebugWorkHint},
    {.screen = Screen::debug_select,
     .name = "debug_select",
     .title = " DEBUG EXISTING INSTALLATION ",
     .animated = true,
     .footer = kDebugChoiceHint},
    {.screen = Screen::debug_confirm,
     .name = "debug_confirm",
     .title = " COLLECTION SCOPE AND PRIVACY ",
     .animated = true,
     .footer = kDebugChoiceHint},
    {.screen = Screen::debug_unlock,
     .name = "debug_unlock",
     .title = " UNLOCK SELECTED INSTALLATION ",
     .help = "Existing passphrase; current live keyboard layout.",
     .field_label = " Existing LUKS passphrase ",
     .field = ScreenField::debug_passphrase,
     .types_text = true,
     .animated = true,
     .footer = single("ENTER UNLOCK   ESC BACK   CTRL-C LIVE")},
    {.screen = Screen::debug_progress,
     .name = "debug_progress",
     .title = " COLLECTING DIAGNOSTICS ",
     .animated = true,
     .footer = kDebugWorkHint},
    {.screen = Screen::debug_result,
     .name = "debug_result",
     .title = " DIAGNOSTICS RESULT ",
     .animated = true,
     .footer = kDebugChoiceHint},
}};

// Compile-time check that row i describes screen i. Adding a screen to the enumeration without a
// row in the same place, reordering rows or leaving one out stops the build here.
constexpr bool in_screen_order() {
  for (size_t i = 0; i < kTraits.size(); ++i) {
    if (static_cast<size_t>(kTraits[i].screen) != i) return false;
  }
  return true;
}
static_assert(in_screen_order(), "one row per screen, in the order of the enumeration");

// An out-of-range value has no row of its own: it reads as a screen with no
// words, no field and no hint.
constexpr ScreenTraits kUnknown = {.screen = Screen::loading, .name = "unknown", .footer = single("")};

}  // namespace

// Indexes the table directly by the enumeration's value, which the static_assert makes valid. Any
// value at or past kScreenCount, such as one cast from a stray integer, gets kUnknown. The
// reference is to constant data with static storage, so it stays valid for the whole program.
const ScreenTraits& screen_traits(Screen screen) noexcept {
  auto index = static_cast<size_t>(screen);
  return index < kTraits.size() ? kTraits[index] : kUnknown;
}

// Only the name is read, so a value outside the table yields "unknown".
std::string_view screen_name(Screen screen) noexcept { return screen_traits(screen).name; }

}  // namespace zox
