#pragma once
// Adding the new ESP and root partition to a free area of a GPT disk through
// libfdisk, in memory only. The review applies the edit to a context opened
// read-only to prove it valid; the installation applies it to the writable
// context of the exclusively opened disk and writes the table itself.

#include "base/result.h"
#include "installer/storage/gpt_reader.h"
#include "installer/storage/layout_checks.h"

namespace zox {

// Removes the replaced partition (when the area is one) and adds the
// edit's two partitions at their planned entries, places, identities, names
// and attributes. Nothing is written. TargetChanged when the table is no
// longer the reviewed one; UnsafeLayout when an entry is taken, libfdisk
// chose another entry or asked anything; FdiskFailed, InvalidTable,
// OutOfMemory; the errors of check_layout_against_gpt.
[[nodiscard]] Result<void> apply_partition_edit(GptHandle& handle, const FreeSpaceEdit& edit);

}  // namespace zox
