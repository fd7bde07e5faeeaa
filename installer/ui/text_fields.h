#pragma once
// Editing of the screens' text fields: insertion and deletion at the text
// cursor that never cut a UTF-8 sequence, the find texts, and type-to-find
// in the time-zone list. A field's bytes behind its length are always zero,
// and text that does not fit is dropped whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tui/input/edit_buffer.h"
#include "installer/ui/ui_model.h"

namespace zox {

// A view of one field of either kind: its bytes, its length and capacity.
struct TextField {
  uint8_t* bytes = nullptr;
  uint8_t* length = nullptr;
  size_t capacity = 0;

  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(bytes), *length}; }
};

TextField text_field(EditBuffer& buffer) noexcept;
TextField text_field(ShortEditBuffer& buffer) noexcept;

// The field the current screen edits, if any (its traits name it).
std::optional<TextField> active_text_field(UiModel& model) noexcept;
// The field of the current screen when it holds a password or passphrase.
EditBuffer* screen_secret_field(UiModel& model) noexcept;

// Whether `text` is exactly one well-formed UTF-8 character (no overlong form,
// no surrogate, nothing past U+10FFFF).
bool is_one_utf8_character(std::string_view text) noexcept;

// Inserts `text` at the cursor (absent: at the end). False, and nothing
// changed, when the text does not fit or is not one whole character.
bool field_insert(TextField field, std::optional<uint8_t>& cursor, std::string_view text) noexcept;
// Removes the character before the cursor (absent: the last one).
void field_delete(TextField field, std::optional<uint8_t>& cursor) noexcept;
// Zero-fills the whole capacity and the length.
void field_wipe(TextField field) noexcept;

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
