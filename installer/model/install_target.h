#pragma once
// One row of the install target list: a partition or a free gap of a GPT
// disk, with the reason when it cannot be chosen.

#include <optional>
#include <string_view>

#include "installer/model/gpt_region.h"

namespace zox {

struct InstallTarget {
  std::string_view disk_id;  // the id of the disk's row
  std::string_view title;
  std::string_view detail;   // up to three lines separated by line feeds
  GptRegion region;
  // Absent when the target may be chosen.
  std::optional<std::string_view> reason;
};

}  // namespace zox
