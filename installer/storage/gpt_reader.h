#pragma once
// Reading a disk's GPT through libfdisk without changing it: the partitions
// with their entries, types, names and attribute bits, the free gaps and the
// geometry. The target list, the target review and the installation run read
// disks this way. A table libfdisk would want to repair or ask about is never
// accepted: any question or warning while reading makes it unusable.

#include <libfdisk/libfdisk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/gpt_partition.h"

namespace zox {

// One open libfdisk context. It stays where it was opened: libfdisk's ask
// callback points at it.
struct GptHandle {
  GptHandle() = default;
  GptHandle(const GptHandle&) = delete;
  GptHandle& operator=(const GptHandle&) = delete;

  struct ContextUnref {
    void operator()(fdisk_context* context) const noexcept { fdisk_unref_context(context); }
  };
  std::unique_ptr<fdisk_context, ContextUnref> context;
  // Set when libfdisk asked or warned about anything while reading.
  uint8_t asked = 0;
};

// libfdisk's ask callback; its data is the GptHandle. Informational messages
// are answered; anything else marks the handle, warnings are let pass and
// questions refused.
int fdisk_ask_handler(fdisk_context* context, fdisk_ask* ask, void* data);

// Opens the disk at `path` read-only, or through `fd` (read-write, the
// caller's exclusively opened target) when given, and checks that it carries
// a healthy, non-hybrid GPT. FdiskFailed, UnsupportedTable, PendingGptRepair,
// OutOfMemory. On an error the handle holds nothing.
[[nodiscard]] Result<void> open_gpt_readonly(GptHandle& handle, std::string_view path,
                                             std::optional<int> fd = std::nullopt);

struct GptLayout {
  std::string disk_guid;
  uint64_t sector_size = 0;
  uint64_t total_sectors = 0;
  uint64_t first_lba = 0;
  uint64_t last_lba = 0;
  uint64_t table_entries = 0;
  std::vector<GptPartition> partitions;  // by entry
  std::vector<GptRegion> free_regions;   // in libfdisk's order
};

// FdiskFailed, UnsupportedTable, InvalidTable, OutOfMemory.
[[nodiscard]] Result<GptLayout> read_gpt_layout(GptHandle& handle);

// Two table entries for a new ESP and root: `replaced` (the entry of a
// partition that gives way) and the lowest unused one, or without it the two
// lowest unused. InsufficientGptSlots when the table has no room.
[[nodiscard]] Result<std::array<uint64_t, 2>> find_free_gpt_entries(const GptLayout& layout,
                                                                    std::optional<uint64_t> replaced = std::nullopt);

inline constexpr std::string_view kReasonProtectedAttributes = "Protected GPT attributes";
inline constexpr std::string_view kReasonReservedType = "Reserved, boot, recovery or unsupported partition";

// Why a partition may not be replaced, or nothing: any attribute bit (bit 63
// aside on an x86-64 root partition), or a type other than the data types
// that may give way.
std::optional<std::string_view> protected_partition_reason(const GptPartition& partition) noexcept;

// LVM, RAID, ZFS, bcache and swap members, without regard to letter case.
bool is_container_fstype(std::string_view fstype) noexcept;

}  // namespace zox
