#pragma once
// One partition of a GPT as libfdisk reads it: its area and entry, its type,
// name and attribute bits.

#include <cstdint>
#include <string>

#include "installer/model/gpt_region.h"

namespace zox {

struct GptPartition {
  GptRegion region;       // is_partition 1
  std::string type_guid;  // UUID text
  std::string name;       // empty when the entry has none
  uint64_t attributes = 0;
};

}  // namespace zox
