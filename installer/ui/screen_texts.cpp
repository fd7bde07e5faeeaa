#include "installer/ui/screen_texts.h"

#include <array>

namespace zox {
namespace {

constexpr std::array<std::string_view, kScreenCount> kTitles = {
    " DISCOVERING SYSTEM ",
    " WELCOME TO ZOX ",
    " CHOOSE A NETWORK MODE ",
    " SELECT A WI-FI NETWORK ",
    " WI-FI PASSWORD ",
    " KEYBOARD LAYOUT ",
    " TIMEZONE ",
    " HOSTNAME ",
    " ADMINISTRATOR USERNAME ",
    " ADMINISTRATOR PASSWORD ",
    " SEPARATE ROOT PASSWORD ",
    " SELECT INSTALLATION SCOPE ",
    " USE THE WHOLE DISK? ",
    " ENCRYPT INSTALLED SYSTEM ",
    " ENCRYPTION PASSPHRASE ",
    " FIRMWARE BOOT DEFAULT ",
    " REVIEW INSTALLATION ",
    " INSTALLING ZOX ",
    " INSTALLATION COMPLETE ",
    " INSTALLATION FAILED ",
    " FIND EXISTING INSTALLATION ",
    " DEBUG EXISTING INSTALLATION ",
    " COLLECTION SCOPE AND PRIVACY ",
    " UNLOCK SELECTED INSTALLATION ",
    " COLLECTING DIAGNOSTICS ",
    " DIAGNOSTICS RESULT ",
};

constexpr InstallStep kSteps[kInstallStepCount] = {
    {"01 LIVE", "LIVE"},       {"02 NETWORK", "NETWORK"}, {"03 SYSTEM", "SYSTEM"},
    {"04 ACCOUNT", "ACCOUNT"}, {"05 STORAGE", "STORAGE"}, {"06 APPLY", "APPLY"},
};

}  // namespace

std::string_view screen_title(Screen screen) noexcept {
  size_t index = static_cast<size_t>(screen);
  return index < kTitles.size() ? kTitles[index] : std::string_view{};
}

std::string_view screen_help_text(Screen screen) noexcept {
  switch (screen) {
    case Screen::network: return "Choose how the installed system should connect.";
    case Screen::wifi_network: return "Select the Wi-Fi network to use.";
    case Screen::wifi_password: return "Enter the credential for the selected network.";
    case Screen::keyboard: return "Choose the installed console keyboard map.";
    case Screen::timezone: return "Choose the IANA timezone for system time and logs.";
    case Screen::hostname: return "Name this Zox system.";
    case Screen::username: return "This account is created with sudo access.";
    case Screen::user_password: return "Used for local login and sudo.";
    case Screen::root_password: return "Kept separate from the administrator password.";
    case Screen::disk: return "Select a whole disk, one partition, or one unallocated region.";
    case Screen::encryption: return "Optional encryption for the installed root filesystem.";
    case Screen::encryption_password: return "Required at boot when encryption is enabled.";
    case Screen::boot_default:
      return "Only routes on the selected disk are reordered; other disks stay in place.";
    case Screen::debug_unlock: return "Existing passphrase; current live keyboard layout.";
    default: return {};
  }
}

std::string_view screen_field_label(Screen screen) noexcept {
  switch (screen) {
    case Screen::wifi_password: return " Wi-Fi password ";
    case Screen::hostname: return " Hostname ";
    case Screen::username: return " Username ";
    case Screen::user_password: return " User password ";
    case Screen::root_password: return " Root password ";
    case Screen::encryption_password: return " Encryption passphrase ";
    case Screen::debug_unlock: return " Existing LUKS passphrase ";
    default: return {};
  }
}

bool is_text_field_screen(Screen screen) noexcept { return !screen_field_label(screen).empty(); }

InstallStep install_step(uint8_t stage) noexcept {
  return stage < kInstallStepCount ? kSteps[stage] : InstallStep{};
}

std::optional<uint8_t> screen_stage(Screen screen) noexcept {
  switch (screen) {
    case Screen::loading:
    case Screen::welcome: return 0;
    case Screen::network:
    case Screen::wifi_network:
    case Screen::wifi_password: return 1;
    case Screen::keyboard:
    case Screen::timezone:
    case Screen::hostname: return 2;
    case Screen::username:
    case Screen::user_password:
    case Screen::root_password: return 3;
    case Screen::disk:
    case Screen::disk_confirm:
    case Screen::encryption:
    case Screen::encryption_password:
    case Screen::boot_default:
    case Screen::summary: return 4;
    case Screen::progress:
    case Screen::complete:
    case Screen::failure: return 5;
    default: return std::nullopt;
  }
}

}  // namespace zox
