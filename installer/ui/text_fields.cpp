/*
 * Edits the text fields through one handle, TextField, which points at either a fixed short buffer
 * or a Secret and passes each operation to that storage. The free functions keep the model's text
 * cursor as a byte offset, where an absent cursor means the end of the text. They step over whole
 * UTF-8 characters by skipping continuation bytes, so a character is never split. Insertion
 * accepts exactly one well-formed character at a time. Type-to-find grows the model's find text
 * and moves the time-zone list cursor to a matching row.
 */
#include "installer/ui/text_fields.h"

#include <cstring>

#include "base/secret.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_traits.h"

namespace zox {
namespace {

// A continuation byte has its top two bits set to 10, which is what the 0xC0 mask and 0x80 value
// test.
bool is_continuation(uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

// The start of the character that ends at `end` (exclusive).
size_t previous_start(std::string_view text, size_t end) noexcept {
  // Steps back one byte, then keeps stepping while the byte is a continuation, so the result is
  // the lead byte. For example, a 1-byte character followed by a 3-byte one with end 4 visits 3
  // and 2, which are continuations, and stops at 1. An end of 0 returns 0.
  size_t at = end;
  while (at > 0) {
    --at;
    if (!is_continuation(static_cast<uint8_t>(text[at]))) break;
  }
  return at;
}

size_t next_end(std::string_view text, size_t at) noexcept {
  // Moves past the lead byte and then over any continuations. At the end of the text it stays
  // where it is.
  if (at < text.size()) ++at;
  while (at < text.size() && is_continuation(static_cast<uint8_t>(text[at]))) ++at;
  return at;
}

}  // namespace

std::string_view TextField::view() const noexcept { return short_ ? short_->view() : secret_->view(); }

size_t TextField::capacity() const noexcept { return short_ ? short_->bytes.size() : kSecretFieldCapacity; }

std::span<const uint8_t> TextField::storage() const noexcept {
  if (short_) return short_->bytes;
  return {reinterpret_cast<const uint8_t*>(secret_->data()), secret_->capacity()};
}

bool TextField::insert(size_t at, std::string_view text) noexcept {
  size_t length = this->length();
  // The capacity is checked before anything moves, so text that does not fit changes nothing. For
  // example, 63 host bytes plus a 2-byte character make 65, which is refused.
  if (length + text.size() > capacity()) return false;
  if (at > length) at = length;
  // Room for the full capacity is reserved first, and the insert runs only if that succeeded.
  if (secret_) {
    // Room for the whole field at once, so typing never moves the secret.
    return secret_->reserve(kSecretFieldCapacity).has_value() && secret_->insert(at, text).has_value();
  }
  uint8_t* bytes = short_->bytes.data();
  // The tail is shifted right into bytes that were zero, so the bytes behind the new length stay
  // zero without any extra fill.
  std::memmove(bytes + at + text.size(), bytes + at, length - at);
  std::memcpy(bytes + at, text.data(), text.size());
  short_->length = static_cast<uint8_t>(length + text.size());
  return true;
}

// Expects start <= end <= length.
void TextField::erase(size_t start, size_t end) noexcept {
  if (secret_) {
    secret_->erase(start, end - start);
    return;
  }
  uint8_t* bytes = short_->bytes.data();
  size_t length = short_->length;
  // The tail is shifted left over the removed bytes, and the bytes it frees are zeroed again so
  // the zero tail is kept.
  std::memmove(bytes + start, bytes + end, length - end);
  size_t new_length = length - (end - start);
  secure_zero(bytes + new_length, short_->bytes.size() - new_length);
  short_->length = static_cast<uint8_t>(new_length);
}

void TextField::wipe() noexcept {
  if (secret_) {
    secret_->clear();
  } else {
    short_edit_buffer_clear(*short_);
  }
}

std::optional<TextField> active_text_field(UiModel& model) noexcept {
  // Any field kind other than none, hostname or username is taken to be a secret field.
  switch (screen_traits(model.screen).field) {
    case ScreenField::none: return std::nullopt;
    case ScreenField::hostname: return text_field(model.hostname);
    case ScreenField::username: return text_field(model.username);
    default: break;
  }
  return text_field(*screen_secret_field(model));
}

Secret* screen_secret_field(UiModel& model) noexcept {
  switch (screen_traits(model.screen).field) {
    case ScreenField::wifi_password: return &model.wifi_password;
    case ScreenField::user_password: return &model.user_password;
    case ScreenField::root_password: return &model.root_password;
    case ScreenField::encryption_passphrase: return &model.encryption_passphrase;
    case ScreenField::debug_passphrase: return &model.debug_passphrase;
    case ScreenField::none:
    case ScreenField::hostname:
    case ScreenField::username: break;
  }
  return nullptr;
}

bool is_one_utf8_character(std::string_view text) noexcept {
  if (text.empty() || text.size() > 4) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = b(0);
  // The lead byte sets the length: under 0x80 gives 1, 0xC2-0xDF gives 2, 0xE0-0xEF gives 3 and
  // 0xF0-0xF4 gives 4. Any other lead gives 0 and is refused, as is a text whose size differs from
  // that length. For example, a lead of 0xE2 wants exactly 3 bytes.
  size_t want = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
              : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
  if (want == 0 || want != text.size()) return false;
  for (size_t i = 1; i < want; ++i) {
    if (!is_continuation(b(i))) return false;
  }
  // Only these leads constrain the second byte beyond being a continuation, which is why the
  // checks appear only in the 3- and 4-byte cases.
  if (want == 3) {
    if (lead == 0xE0 && b(1) < 0xA0) return false;  // overlong
    if (lead == 0xED && b(1) >= 0xA0) return false;  // surrogate
  }
  if (want == 4) {
    if (lead == 0xF0 && b(1) < 0x90) return false;  // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return false;  // past U+10FFFF
  }
  return true;
}

bool field_insert(TextField field, std::optional<uint8_t>& cursor, std::string_view text) noexcept {
  size_t length = field.length();
  if (!is_one_utf8_character(text)) return false;
  // A cursor at or past the end counts as absent, so the text goes at the end and the cursor stays
  // absent. Inside the text the cursor moves past what was inserted. For example, "ab" with the
  // cursor at 1 and "X" gives "aXb" with the cursor at 2.
  size_t at = cursor && *cursor < length ? *cursor : length;
  if (!field.insert(at, text)) return false;
  if (!cursor || at == length) {
    cursor.reset();
  } else {
    cursor = static_cast<uint8_t>(at + text.size());
  }
  return true;
}

void field_delete(TextField field, std::optional<uint8_t>& cursor) noexcept {
  size_t length = field.length();
  size_t end = cursor ? (*cursor < length ? *cursor : length) : length;
  // Nothing happens when there is no character before the cursor.
  if (end == 0) return;
  size_t start = previous_start(field.view(), end);
  field.erase(start, end);
  if (cursor) {
    // A cursor left at the new end becomes absent, so the end is always shown by an absent cursor
    // and never by an offset equal to the length.
    if (start == field.length()) {
      cursor.reset();
    } else {
      cursor = static_cast<uint8_t>(start);
    }
  }
}

void text_cursor_left(UiModel& model) noexcept {
  std::optional<TextField> field = active_text_field(model);
  if (!field) return;
  size_t length = field->length();
  // An absent cursor starts from the end, so the first left move gives it a concrete offset before
  // the last character.
  size_t at = model.text_cursor ? *model.text_cursor : length;
  if (at > length) at = length;
  if (at == 0) return;
  model.text_cursor = static_cast<uint8_t>(previous_start(field->view(), at));
}

void text_cursor_right(UiModel& model) noexcept {
  std::optional<TextField> field = active_text_field(model);
  // An absent cursor is already at the end, so there is nothing to the right. Reaching the end
  // resets the cursor to absent.
  if (!field || !model.text_cursor) return;
  size_t length = field->length();
  size_t at = *model.text_cursor;
  if (at >= length) {
    model.text_cursor.reset();
    return;
  }
  size_t next = next_end(field->view(), at);
  if (next >= length) {
    model.text_cursor.reset();
  } else {
    model.text_cursor = static_cast<uint8_t>(next);
  }
}

bool find_text_append(ShortEditBuffer& find, std::string_view text) noexcept {
  // The cursor is always absent here, so field_insert always appends and never tracks a position.
  std::optional<uint8_t> at_end;
  return field_insert(text_field(find), at_end, text);
}

void find_text_backspace(ShortEditBuffer& find) noexcept {
  std::optional<uint8_t> at_end;
  field_delete(text_field(find), at_end);
}

void timezone_type_to_find(UiModel& model, std::string_view text) noexcept {
  std::string_view find = model.find_text.view();
  // It is a repeat when the find text is one character and the new character is the same ASCII
  // letter in either case, so "a" then "A" searches again instead of making "aA".
  bool repeat = find.size() == 1 && text.size() == 1 &&
                starts_with_ignoring_ascii_case(find, text);
  if (repeat) {
    timezone_search(model, FindStart::again);
    return;
  }
  find_text_append(model.find_text, text);
  timezone_search(model, FindStart::fresh);
}

void timezone_search(UiModel& model, FindStart start) noexcept {
  auto rows = inventory_snapshot(model).timezones.entries;
  std::string_view find = model.find_text.view();
  if (rows.empty() || find.empty()) return;
  uint64_t count = rows.size();
  // Again starts one row after the cursor, wrapping to the top. Fresh keeps the cursor when its
  // row already contains the text, and otherwise starts at row 0.
  uint64_t first = 0;
  if (start == FindStart::again) {
    first = (model.cursor + 1) % count;
  } else if (model.cursor < count && contains_ignoring_ascii_case(rows[model.cursor].name, find)) {
    first = model.cursor;
  }
  // Two passes go once round the list from the first row: rows that begin with the text, then rows
  // that contain it. With no match the cursor is left as it was.
  for (auto matches : {starts_with_ignoring_ascii_case, contains_ignoring_ascii_case}) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t row = (first + i) % count;
      if (matches(rows[row].name, find)) {
        model.cursor = row;
        return;
      }
    }
  }
}

}  // namespace zox
