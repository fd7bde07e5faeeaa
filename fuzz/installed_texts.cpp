// deps: zox_collect
// Feeds arbitrary bytes to the readers of what an installed system wrote
// itself: journalctl's boot listing, a pacman "desc" file and a boot loader
// entry. Nothing may crash, and what they hand on must keep its shape: boot
// ids of 32 hexadecimal digits, package lines of safe names and versions,
// and boot arguments that are either known ones or the placeholder.
// The first byte chooses the reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/blockdev/block_device_ops.h"
#include "installer/diagnostics/collect/evidence_writer.h"
#include "installer/diagnostics/collect/installed_evidence.h"
#include "installer/model/validators.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_boot_list(std::string_view text) {
  for (const std::string& id : zox::boot_ids_newest_first(text)) check(zox::is_hex_of_length(id, 32));
}

void check_package(std::string_view text) {
  auto line = zox::package_line(text);
  if (!line) return;
  check(line->ends_with('\n'));
  for (std::string_view one : zox::split_text(std::string_view(*line).substr(0, line->size() - 1), '\n')) {
    auto fields = zox::split_text(one, ' ');
    check(fields.size() == 2 && zox::is_safe_package_text(fields[0]) && zox::is_safe_package_text(fields[1]));
  }
}

void check_options(std::string_view text) {
  const std::string reduced = zox::reduced_boot_options(text);
  if (reduced.empty()) return;
  check(reduced.ends_with('\n'));
  for (std::string_view line : zox::split_text(std::string_view(reduced).substr(0, reduced.size() - 1), '\n')) {
    check(line == "root=gpt-auto" || line == "rw" || line == "ro" || line == "quiet" ||
          line == "systemd.unit=graphical.target" || line == "[omitted boot argument]");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_boot_list(text); break;
    case 1: check_package(text); break;
    default: check_options(text); break;
  }
  return 0;
}
