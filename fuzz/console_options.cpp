// deps: zox_installer_app
// The kernel command line is outside input that ends up on the installed
// system's own command line. Whatever the bytes, the walk must not crash, and
// what it accepts must be "console=" tokens of safe bytes separated by single
// blanks, one for each console token it found or the default.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/app/console_options.h"
#include "installer/model/boot_texts.h"
#include "installer/model/validators.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto options = zox::extract_console_options(line);
  if (!options) {
    check(options.error() == zox::Error::InvalidConsoleOptions);
    return 0;
  }
  std::string_view rest = *options;
  check(!rest.empty());
  while (true) {
    size_t blank = rest.find(' ');
    std::string_view token = rest.substr(0, blank);
    check(token.starts_with("console="));
    check(zox::is_safe_option_token(token.substr(8)));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // The boot configuration accepts them as they are.
  check(zox::validate_console_options(*options).has_value());
  // The same options read as a command line give themselves back.
  auto again = zox::extract_console_options(*options);
  check(again && *again == *options);
  return 0;
}
