// deps: zox_firmware
// Feeds arbitrary text to the listing parser and, line by line, to the
// device-path readers. Nothing may crash; a parsed state keeps its
// invariants (unique entry and order numbers, every order number listed,
// each entry's text a line of the input) and equals itself; a route's loader
// lies inside the entry's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/firmware/boot_policy.h"
#include "installer/firmware/firmware_state.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_state(const zox::FirmwareState& state, std::string_view text) {
  zox::BootNumberSet entries;
  for (const zox::FirmwareEntry& entry : state.entries) {
    check(entries.insert(entry.number));
    check(entry.text.size() >= 11 && entry.text.starts_with("Boot"));
    check(entry.text.find('\n') == std::string::npos);
    check(text.find(entry.text) != std::string_view::npos);
    check(entry.active == (entry.text[8] == '*'));
    check(zox::find_firmware_entry(state, entry.number) == &entry);
  }
  zox::BootNumberSet order;
  for (uint16_t number : state.order) {
    check(order.insert(number));
    check(entries.contains(number));
  }
  check(zox::firmware_state_equal(state, state));
}

void check_route(const zox::FirmwareEntry& entry) {
  zox::HdRoute route = zox::parse_hd_route(entry);
  if (!route.present) return;
  check(entry.active == 1);
  const char* begin = entry.text.data();
  check(route.loader.data() >= begin && route.loader.data() + route.loader.size() <= begin + entry.text.size());
  for (char c : route.partuuid) check(!(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = zox::parse_firmware_state(text);
  if (state) check_state(*state, text);

  // Every line as an entry and as a bare device path, so the route readers
  // see inputs the listing grammar would refuse.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (auto parts = zox::split_device_path(line)) {
      check(parts->hd_arguments.data() >= line.data());
      check(parts->loader.data() + parts->loader.size() <= line.data() + line.size());
    }
    zox::FirmwareEntry entry{line, 0, static_cast<uint8_t>(line.size() > 8 && line[8] == '*')};
    check_route(entry);
    start = end + 1;
  }
  return 0;
}
