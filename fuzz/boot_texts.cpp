// deps: zox_install
// Feeds arbitrary bytes to the checks that guard what the boot files take
// from outside: the live medium's authorized_keys file, its kernel console
// options and a Windows volume id. Nothing may crash, and whatever passes
// must keep the shape the boot loader relies on: a loader entry of exactly
// three lines, a GRUB menu whose only variable part is the nine-byte id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/install/boot_files.h"
#include "installer/model/boot_texts.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

size_t count_of(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

void check_keys(std::string_view text) {
  auto keys = zox::check_authorized_keys(text);
  if (!keys) return;
  check(*keys >= 1 && *keys <= zox::kProvisioningKeysMax);
  // A trailing comment never changes the verdict.
  auto again = zox::check_authorized_keys(std::string(text) + "\n# trailing comment\n");
  check(again && *again == *keys);
}

void check_console(std::string_view text) {
  zox::LoaderEntryOptions options{false, zox::HardwareProfile::nvidia, text};
  zox::TargetIdentity identity;
  identity.fs_uuid = "0fc63daf-8483-4772-8e79-3d69d8477de4";
  identity.esp_partuuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
  identity.present = true;
  auto entry = zox::build_loader_entry(options, identity);
  check(entry.has_value() == zox::validate_console_options(text).has_value());
  if (!entry) return;
  check(count_of(*entry, '\n') == 3 && entry->back() == '\n');
  check(entry->find(text) != std::string::npos);
  check(entry->find_first_of(std::string_view("\t\r\0", 3)) == std::string::npos);
}

void check_grub(std::string_view text) {
  auto menu = zox::build_grub_config(text);
  if (!menu) return;
  check(text.size() == 9);
  auto reference = zox::build_grub_config("0000-0000");
  check(reference && reference->size() == menu->size());
  check(menu->find(text) != std::string::npos && count_of(*menu, '\n') == count_of(*reference, '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_keys(text);
  check_console(text);
  check_grub(text);
  return 0;
}
