/*
 * Byte-level checks and small text utilities shared by the screens and the backend. The character
 * classes compare ASCII ranges directly, so results do not depend on the locale, and bytes above
 * 0x7F never count as letters or digits. Validators return an Invalid error through Result,
 * predicates return bool. The clock checks test digits with is_all_digits before two_digits
 * converts them, and timezone_less_than builds on parse_utc_offset_minutes to order catalogue
 * entries.
 */
#include "installer/model/validators.h"

#include "installer/model/choice_entry.h"
#include "installer/model/timezone_catalogue.h"

namespace zox {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// No check here: "07" gives 7, and a non-digit byte gives a meaningless number, so the validators
// below test the digits first.
constexpr int two_digits(std::string_view text, size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

bool is_valid_path_component(std::string_view component) noexcept {
  return !component.empty() && component != "." && component != "..";
}

Result<void> validate_timezone_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/')
    return fail(Error::InvalidTimezone);
  for (char c : name) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '_' && c != '/') return fail(Error::InvalidTimezone);
  }
  size_t start = 0;
  // The <= lets the loop run once after the last slash so the final component is checked. For
  // "Etc/UTC": "Etc" ends at 3, start becomes 4, "UTC" runs to 7, start becomes 8 and the loop
  // stops; "Europe//Paris" fails on its empty component.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (!is_valid_path_component(name.substr(start, slash - start))) return fail(Error::InvalidTimezone);
    start = slash + 1;
  }
  return {};
}

Result<void> validate_keymap_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return fail(Error::InvalidKeymap);
  for (char c : name) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return fail(Error::InvalidKeymap);
  }
  return {};
}

bool is_valid_wifi_passphrase(std::string_view text) noexcept {
  // 8 to 63 printable ASCII bytes is the WPA-PSK passphrase range.
  if (text.size() < 8 || text.size() > 63) return false;
  for (char c : text) {
    // Casting makes bytes above 0x7F compare as large values instead of negative ones, so they
    // fail.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

bool is_valid_secret_text(std::string_view text) noexcept {
  // The explicit length 3 keeps the NUL in the set.
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_safe_option_token(std::string_view text) noexcept {
  constexpr std::string_view kPunctuation = ",._/:-+";
  for (char c : text) {
    // The empty text passes because the loop never runs.
    if (!is_alnum(c) && kPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_all_digits(std::string_view text, size_t count) noexcept {
  if (text.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

bool is_all_digits(std::string_view text) noexcept { return is_all_digits(text, text.size()); }

bool is_valid_hh_mm(std::string_view text) noexcept {
  if (text.size() != 5 || text[2] != ':') return false;
  if (!is_all_digits(text.substr(0, 2)) || !is_all_digits(text.substr(3, 2))) return false;
  // "23:59" passes, "24:00" and "12:60" fail.
  return two_digits(text, 0) < 24 && two_digits(text, 3) < 60;
}

bool is_valid_hh_mm_ss(std::string_view text) noexcept {
  if (text.size() != 8 || text[5] != ':') return false;
  // The first five bytes reuse the HH:MM check; seconds up to 60 pass.
  if (!is_valid_hh_mm(text.substr(0, 5)) || !is_all_digits(text.substr(6, 2))) return false;
  return two_digits(text, 6) < 61;
}

bool is_valid_date_text(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!is_all_digits(text.substr(0, 4)) || !is_all_digits(text.substr(5, 2)) ||
      !is_all_digits(text.substr(8, 2)))
    return false;
  int month = two_digits(text, 5);
  int day = two_digits(text, 8);
  // "2024-02-31" passes, since the day is not checked against the month.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

int32_t parse_utc_offset_minutes(std::string_view offset) noexcept {
  // Offsets 1 and 4 skip the sign and the colon: "-05:30" gives 5 * 60 + 30 = 330, returned as
  // -330.
  int32_t minutes = two_digits(offset, 1) * 60 + two_digits(offset, 4);
  return offset[0] == '-' ? -minutes : minutes;
}

bool timezone_less_than(const TimezoneEntry& a, const TimezoneEntry& b) noexcept {
  int32_t offset_a = parse_utc_offset_minutes(a.utc_offset);
  int32_t offset_b = parse_utc_offset_minutes(b.utc_offset);
  if (offset_a != offset_b) return offset_a < offset_b;
  // Equal offsets fall back to byte order of the names, so the order is total for distinct names.
  return a.name < b.name;
}

bool keymap_row_less_than(const ChoiceEntry& a, const ChoiceEntry& b) noexcept { return a.id < b.id; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Only A to Z are folded; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The same <= trick yields trailing empty pieces: "a,,b" gives "a", "", "b", "a," gives "a", "",
  // and "" gives one empty piece.
  while (start <= text.size()) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) at = text.size();
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

Result<void> validate_hostname(std::string_view name) noexcept {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-')
    return fail(Error::InvalidHostname);
  for (char c : name) {
    if (!is_alnum(c) && c != '-') return fail(Error::InvalidHostname);
  }
  return {};
}

Result<void> validate_username(std::string_view name) noexcept {
  // "root" passes the character rules, so it is refused by name.
  if (name.empty() || name.size() > 32 || !is_lower(name.front()) || name == "root")
    return fail(Error::InvalidUsername);
  // The first byte was already checked to be a lowercase letter.
  for (char c : name.substr(1)) {
    if (!is_lower(c) && !is_digit(c) && c != '_' && c != '-') return fail(Error::InvalidUsername);
  }
  return {};
}

}  // namespace zox
