// deps: zox_model
// Feeds arbitrary bytes to the setting checks that guard what the installer
// writes into the installed system. Nothing may crash, and the checks must
// agree with each other: every accepted name keeps the properties that the
// later steps rely on (no path traversal, no separator where none belongs).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/model/validators.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void check_trim(std::string_view text) {
  std::string_view trimmed = zox::trim_whitespace(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  check(zox::trim_whitespace(trimmed) == trimmed);
  if (!trimmed.empty()) check(!is_trim_space(trimmed.front()) && !is_trim_space(trimmed.back()));
}

void check_timezone(std::string_view name) {
  if (!zox::validate_timezone_name(name)) return;
  check(!name.empty() && name.size() <= 255);
  check(name.find("//") == std::string_view::npos);
  check(name != "." && name != ".." && name.find("/../") == std::string_view::npos);
  check(name.substr(0, 3) != "../" && name.substr(0, 2) != "./");
  check(name.find_first_of(std::string_view(" \t\n\0", 4)) == std::string_view::npos);
}

void check_names(std::string_view text) {
  bool keymap = zox::validate_keymap_name(text).has_value();
  if (keymap) check(text.find('/') == std::string_view::npos && text != "..");
  // A valid user name is a valid keymap-style name and a safe token too.
  if (zox::validate_username(text)) check(keymap && zox::is_safe_option_token(text));
  if (zox::validate_hostname(text)) check(zox::is_safe_option_token(text) && text.size() <= 63);
  if (zox::is_valid_wifi_passphrase(text)) check(zox::is_valid_secret_text(text));
}

void check_clock(std::string_view text) {
  if (zox::is_valid_hh_mm_ss(text)) check(zox::is_valid_hh_mm(text.substr(0, 5)));
  if (zox::is_valid_date_text(text)) check(zox::is_all_digits(text.substr(0, 4)));
  if (text.size() == 6 && (text[0] == '+' || text[0] == '-') && text[3] == ':' &&
      zox::is_all_digits(text.substr(1, 2)) && zox::is_all_digits(text.substr(4, 2))) {
    int32_t minutes = zox::parse_utc_offset_minutes(text);
    check(minutes >= -(99 * 60 + 99) && minutes <= 99 * 60 + 99);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_trim(text);
  check_timezone(text);
  check_names(text);
  check_clock(text);
  return 0;
}
