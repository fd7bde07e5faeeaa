/*
 * Keeps the bytes of the short text fields zero past their length, sets the model's defaults,
 * clears its secrets, and chooses how keyboard detection reads keys.
 */
#include "installer/ui/ui_model.h"

#include <cstring>

namespace zox {

bool short_edit_buffer_set(ShortEditBuffer& buffer, std::string_view text) noexcept {
  // Text that is too long leaves the buffer unchanged. Clearing before the copy zeroes any tail
  // left by a longer earlier text.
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
  model.wifi_password.clear();
  model.user_password.clear();
  model.root_password.clear();
  model.encryption_passphrase.clear();
  model.debug_passphrase.clear();
  model.password_visible = false;
}

KeyboardSource choose_keyboard_source(uint64_t backend_flags, bool console_mode_readable) noexcept {
  // Example: flags with bit 0 clear give typed_characters, whatever the terminal answered.
  if ((backend_flags & kBackendFlagKeyboardDetection) == 0) return KeyboardSource::typed_characters;
  return console_mode_readable ? KeyboardSource::console_keycodes : KeyboardSource::none;
}

}  // namespace zox
