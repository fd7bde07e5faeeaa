// deps: zox_storage
// Feeds arbitrary text to the reader of systemd-repart's dry-run output and
// checks what it accepts: nothing may crash, every partition has UUID text,
// a node, an activity and a size, and the plan and node checks answer for
// whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/model/target_texts.h"
#include "installer/storage/repart_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto partitions = zox::parse_repart_json(text);
  if (!partitions) {
    check(partitions.error() == zox::Error::InvalidRepartJson);
    return 0;
  }
  check(!partitions->empty());
  for (const zox::RepartPartition& p : *partitions) {
    check(zox::is_uuid_text(p.uuid) && !p.node.empty() && !p.activity.empty() && p.raw_size != 0 && !p.type.empty());
  }
  for (bool free_space : {false, true}) (void)zox::check_repart_plan(*partitions, free_space, 1u << 20);
  (void)zox::check_repart_nodes(*partitions, "/dev/nvme0n1");
  return 0;
}
