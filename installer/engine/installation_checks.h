#pragma once
// The small checks of an installation run, apart from the run itself so that
// each can be proven alone: the live system's accounts against the user's
// choice, what systemd-repart reported against what it was asked, the FAT
// volume id for a new ESP, and the sysfs path udevadm is pointed at.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/process/command_runner.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/repart_json.h"

namespace zox {

// The live medium's own account: the installed system takes it over when the
// user keeps its name, and it must carry the ids the copied image expects.
inline constexpr std::string_view kLiveAccount = "zox";
inline constexpr std::string_view kLiveAccountId = "1000";

// The new account must not clash with an account or group the copied system
// already has: both lookups must answer "not found" (getent's status 2).
// AccountAlreadyExists when either finds it, AccountQueryFailed for any
// other answer; nothing is asked for the live account's own name.
[[nodiscard]] Result<void> check_account_free(const CommandRunner& runner, std::string_view username);

// The live account exists with user and group id 1000. InvalidSourceAccount.
[[nodiscard]] Result<void> check_source_account(const CommandRunner& runner);

// The one partition of the result with this type (without regard to case);
// null when none or several have it.
const RepartPartition* find_repart_partition(const std::vector<RepartPartition>& partitions,
                                             std::string_view type_guid) noexcept;

// The same partitions in the same order: type and UUID without regard to
// case, entry number, node, offset, size and activity.
bool repart_partitions_equal(const std::vector<RepartPartition>& a, const std::vector<RepartPartition>& b) noexcept;

// "/sys/class/block/" and the kernel name.
std::string sysfs_block_path(std::string_view kname);

// Where random bytes come from; tests put a fixed source in.
struct RandomSource {
  void* context = nullptr;
  Result<void> (*fill)(void* context, std::span<uint8_t> out) = nullptr;
};
RandomSource system_random_source() noexcept;

using FatVolumeId = std::array<char, 8>;  // uppercase hexadecimal digits

// The 32-bit id written as 8 uppercase hexadecimal digits.
FatVolumeId fat_volume_id_text(uint32_t id) noexcept;

// A FAT volume id for a new ESP that no FAT file system of the inventory
// carries: a random start, counted up (past 0, which FAT does not use) while
// it collides, within `attempts` candidates. FatIdUnavailable when every
// candidate collides; the random source's errors.
[[nodiscard]] Result<FatVolumeId> choose_fat_volume_id(const DiskInventory& inventory, RandomSource random,
                                                       uint64_t attempts);

// One candidate more than the inventory has partitions, so that at least one
// candidate cannot collide. Overflow.
[[nodiscard]] Result<uint64_t> fat_id_attempts(const DiskInventory& inventory);

}  // namespace zox
