// deps: zox_blockdev
// Feeds arbitrary text to both lsblk readers. Nothing may crash; an eligible
// disk has no reason and a safe identity, a GPT-ready disk is eligible, and a
// label holds printable bytes only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "installer/blockdev/lsblk_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zox::parse_source_device_json(text);
  const std::vector<std::string> source = {"sdb"};
  auto disks = zox::parse_lsblk_tree(text, source, 1u << 20);
  if (!disks) return 0;
  for (const zox::DiskEntry& disk : *disks) {
    check(disk.eligible == (disk.reason ? 0 : 1));
    check(disk.gpt_ready == 0 || disk.eligible == 1);
    if (disk.eligible) check(zox::is_safe_disk_id(disk.id) && disk.kname != "sdb");
    for (char c : disk.label) check(c >= 0x20 && c <= 0x7e);
  }
  return 0;
}
