#pragma once
// Editing of the screens' text fields: insertion and deletion at the text
// cursor that never cut a UTF-8 sequence, the find texts, and type-to-find
// in the time-zone list. A field's bytes behind its length are always zero,
// and text that does not fit is dropped whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.h"
#include "installer/ui/ui_model.h"

namespace zox {

// One field of either kind: a short field's fixed bytes, or a secret
// field's Secret, which may hold up to kSecretFieldCapacity bytes.
class TextField {
 public:
  explicit TextField(ShortEditBuffer& buffer) noexcept : short_(&buffer) {}
  explicit TextField(Secret& secret) noexcept : secret_(&secret) {}

  std::string_view view() const noexcept;
  size_t length() const noexcept { return view().size(); }
  size_t capacity() const noexcept;
  // The field's storage to its end; the bytes behind the text are zero.
  std::span<const uint8_t> storage() const noexcept;

  // Puts `text` at byte `at`; false, and nothing changed, when it does not
  // fit (or a secret cannot have its room).
  bool insert(size_t at, std::string_view text) noexcept;
  // Removes bytes [start, end) and zero-fills what they leave behind.
  void erase(size_t start, size_t end) noexcept;
  // Zero-fills the whole storage and empties the field.
  void wipe() noexcept;

 private:
  ShortEditBuffer* short_ = nullptr;
  Secret* secret_ = nullptr;
};

inline TextField text_field(ShortEditBuffer& buffer) noexcept { return TextField(buffer); }
inline TextField text_field(Secret& secret) noexcept { return TextField(secret); }

// The field the current screen edits, if any (its traits name it).
std::optional<TextField> active_text_field(UiModel& model) noexcept;
// The field of the current screen when it holds a password or passphrase.
Secret* screen_secret_field(UiModel& model) noexcept;

// Whether `text` is exactly one well-formed UTF-8 character (no overlong form,
// no surrogate, nothing past U+10FFFF).
bool is_one_utf8_character(std::string_view text) noexcept;

// Inserts `text` at the cursor (absent: at the end). False, and nothing
// changed, when the text does not fit or is not one whole character.
bool field_insert(TextField field, std::optional<uint8_t>& cursor, std::string_view text) noexcept;
// Removes the character before the cursor (absent: the last one).
void field_delete(TextField field, std::optional<uint8_t>& cursor) noexcept;

// Moves the model's text cursor in the focused field by one character.
void text_cursor_left(UiModel& model) noexcept;
void text_cursor_right(UiModel& model) noexcept;

// Find texts take new text at their end only.
bool find_text_append(ShortEditBuffer& find, std::string_view text) noexcept;
void find_text_backspace(ShortEditBuffer& find) noexcept;

enum class FindStart : uint8_t { fresh, again };

// Type-to-find in the time-zone list for one typed character: a repeat of a
// one-character find text searches again from the next row, anything else
// extends the find text and searches fresh.
void timezone_type_to_find(UiModel& model, std::string_view text) noexcept;
// Moves the cursor to the first row whose name begins with find_text, else
// the first whose name contains it, searching once round from the start row.
void timezone_search(UiModel& model, FindStart start) noexcept;

}  // namespace zox
