#pragma once
// Comparisons of GPT tables read at review time with tables read again just
// before (or after) the disk is changed: nothing may have moved in between.

#include <cstdint>

#include "installer/model/gpt_partition.h"
#include "installer/model/gpt_region.h"
#include "installer/storage/gpt_reader.h"

namespace zox {

// The new ESP and root partition to be added into a free area of a disk,
// with the table they were planned against.
struct FreeSpaceEdit {
  GptLayout reviewed;
  GptRegion area;
  GptPartition esp;
  GptPartition root;
  uint64_t source_size = 0;
  bool encrypt = false;
};

// Same place (partition_identity_equal), type text and name, same attributes.
bool gpt_partition_equal(const GptPartition& a, const GptPartition& b) noexcept;

// Same header and every partition equal, in order.
bool gpt_layout_equal(const GptLayout& a, const GptLayout& b) noexcept;

// Whether `current` is exactly the reviewed table with the edit's two
// partitions added (and the replaced partition, if any, gone).
// UnsafeLayout, PreservedPartitionChanged or Overflow.
[[nodiscard]] Result<void> check_layout_against_gpt(const FreeSpaceEdit& edit,
                                                    const GptLayout& current);

}  // namespace zox
