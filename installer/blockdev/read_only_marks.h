#pragma once
// The read-only flags that this installer switched on, one mark a device in
// the runtime directory. A flag is marked before it is set and the mark goes
// when the flag is cleared, so a run killed in between leaves a mark behind:
// the next start clears exactly those flags and never one that an
// administrator set.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime_dir.h"

namespace zox {

// "read-only-<major>-<minor>", holding the device's disk sequence number.
inline constexpr std::string_view kReadOnlyMarkPrefix = "read-only-";

struct ReadOnlyMark {
  std::string maj_min;
  uint64_t disk_seq = 0;
  bool operator==(const ReadOnlyMark&) const = default;
};

// Writes the mark (to a temporary name, then renamed over), creating the
// runtime directory when absent. InvalidRequest for a malformed device
// number.
[[nodiscard]] Result<void> record_read_only_mark(const ReadOnlyMark& mark,
                                                 std::string_view runtime_dir = kRuntimeDir);
// Removes the mark; one that is not there is no error.
[[nodiscard]] Result<void> forget_read_only_mark(std::string_view maj_min,
                                                 std::string_view runtime_dir = kRuntimeDir);
// Every well-formed mark, in no particular order; a runtime directory that
// does not exist holds none. Malformed entries of that prefix are skipped.
[[nodiscard]] Result<std::vector<ReadOnlyMark>> list_read_only_marks(std::string_view runtime_dir = kRuntimeDir);
// A mark's temporary file (its name after a dot), left by a run killed
// between writing the mark and renaming it into place. The flag it was
// written for was never switched on: the file is all there is to remove.
bool is_unfinished_read_only_mark(std::string_view name);

}  // namespace zox
