#include "installer/ui/ui_model.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zox {
namespace {

constexpr std::array<std::string_view, kScreenCount> kScreenNames = {
    "loading",        "welcome",        "network",      "wifi_network",  "wifi_password",
    "keyboard",       "timezone",       "hostname",     "username",      "user_password",
    "root_password",  "disk",           "disk_confirm", "encryption",    "encryption_password",
    "boot_default",   "summary",        "progress",     "complete",      "failure",
    "debug_discover", "debug_select",   "debug_confirm", "debug_unlock", "debug_progress",
    "debug_result",
};

}  // namespace

std::string_view screen_name(Screen screen) noexcept {
  auto index = static_cast<size_t>(screen);
  return index < kScreenNames.size() ? kScreenNames[index] : std::string_view("unknown");
}

bool short_edit_buffer_set(ShortEditBuffer& buffer, std::string_view text) noexcept {
  if (text.size() > buffer.bytes.size()) return false;
  short_edit_buffer_clear(buffer);
  std::memcpy(buffer.bytes.data(), text.data(), text.size());
  buffer.length = static_cast<uint8_t>(text.size());
  return true;
}

void short_edit_buffer_clear(ShortEditBuffer& buffer) noexcept {
  buffer.bytes.fill(0);
  buffer.length = 0;
}

UiModel::UiModel() noexcept : UiModel(BackendInterface{}, nullptr) {}

UiModel::UiModel(BackendInterface backend_interface, DebugSession* session) noexcept
    : debug_session(session), backend(backend_interface) {
  short_edit_buffer_set(hostname, "zox");
}

void wipe_secret_fields(UiModel& model) noexcept {
  edit_buffer_clear(model.wifi_password);
  edit_buffer_clear(model.user_password);
  edit_buffer_clear(model.root_password);
  edit_buffer_clear(model.encryption_passphrase);
  edit_buffer_clear(model.debug_passphrase);
  model.password_visible = false;
}

KeyboardSource choose_keyboard_source(uint64_t backend_flags, bool console_mode_readable) noexcept {
  if ((backend_flags & kBackendFlagKeyboardDetection) == 0) return KeyboardSource::typed_characters;
  return console_mode_readable ? KeyboardSource::console_keycodes : KeyboardSource::none;
}

}  // namespace zox
