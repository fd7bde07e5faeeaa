// deps: zox_installer_ui
// Feeds arbitrary terminal input through the console key decoder into the
// screens' text fields, on the screen the first byte picks. Whatever the
// keys, every field must hold valid UTF-8 within its capacity with zero
// bytes behind its length, and the text cursor must stay inside the field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/input/key_decoder.h"
#include "installer/ui/key_input.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/text_fields.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr zox::Screen kScreens[] = {
    zox::Screen::wifi_password, zox::Screen::hostname,      zox::Screen::username,
    zox::Screen::user_password, zox::Screen::root_password, zox::Screen::encryption_password,
    zox::Screen::debug_unlock,  zox::Screen::timezone,      zox::Screen::keyboard,
};

void check_field(zox::TextField field) {
  check(field.length() <= field.capacity());
  std::span<const uint8_t> storage = field.storage();
  for (size_t i = field.length(); i < storage.size(); ++i) check(storage[i] == 0);
  // The text must split into whole characters.
  std::string_view text = field.view();
  size_t at = 0;
  while (at < text.size()) {
    size_t n = 1;
    while (n <= 4 && at + n <= text.size() && !zox::is_one_utf8_character(text.substr(at, n))) ++n;
    check(n <= 4 && at + n <= text.size());
    at += n;
  }
}

void check_model(zox::UiModel& model) {
  check_field(zox::text_field(model.hostname));
  check_field(zox::text_field(model.username));
  check_field(zox::text_field(model.find_text));
  check_field(zox::text_field(model.keymap_find_text));
  check_field(zox::text_field(model.wifi_password));
  check_field(zox::text_field(model.user_password));
  check_field(zox::text_field(model.root_password));
  check_field(zox::text_field(model.encryption_passphrase));
  check_field(zox::text_field(model.debug_passphrase));
  if (model.debug_passphrase_overflow) check(model.debug_passphrase.wiped());
  if (model.text_cursor) {
    std::optional<zox::TextField> field = zox::active_text_field(model);
    check(field && *model.text_cursor < field->length());
  }
}

void apply(zox::UiModel& model, zox::Screen screen, const zox::DecodedKey& key) {
  if (key.present == 0) return;
  (void)zox::handle_key(model, zox::key_event_from_decoded(key));
  // Enter or Esc may have left the screen; stay on the one under test.
  if (model.screen != screen) {
    model.screen = screen;
    model.text_cursor.reset();
    model.detection_state = zox::KeyboardScreenState::manual_list;
  }
  check_model(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  zox::Screen screen = kScreens[data[0] % std::size(kScreens)];
  // Bit n of the second byte: a poll timeout after every byte whose index is
  // n modulo 8, so a lone ESC also becomes the Escape key.
  uint8_t timeouts = data[1];
  zox::UiModel model;
  model.screen = screen;
  model.detection_state = zox::KeyboardScreenState::manual_list;
  zox::KeyDecoder decoder;
  for (size_t i = 2; i < size; ++i) {
    apply(model, screen, zox::key_decoder_feed(decoder, data[i]));
    if ((timeouts >> (i % 8)) & 1) apply(model, screen, zox::key_decoder_pending(decoder));
  }
  return 0;
}
