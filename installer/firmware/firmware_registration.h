#pragma once
// The installed system's firmware boot entry and boot order. One efibootmgr
// command at a time, each followed by a fresh read of the whole firmware
// state that must show exactly the requested change and nothing else moved;
// every mismatch is logged before its error is returned. The registration is
// resumable through the policy's two progress flags, so a retried boot setup
// repeats only what is missing.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/firmware/boot_policy.h"
#include "installer/firmware/firmware_state.h"
#include "installer/model/gpt_partition.h"
#include "installer/process/command_runner.h"

namespace zox {

// One changing efibootmgr command. It succeeds on exit status 0 without a
// signal and with standard error empty or exactly `accepted_error` (the
// warnings the command is known to print); anything else is
// FirmwareRegistrationIncomplete. Runner errors pass through.
[[nodiscard]] Result<void> run_firmware_command(const CommandRunner& runner, OperationId operation,
                                                std::vector<std::string> argv, std::string_view accepted_error);

// Whether the entry is the own route. A mismatch logs its reason and both the
// expected and the actual entry as hex; a match with another label or a
// differently written device path logs a cosmetic warning.
bool verify_own_entry(std::string_view phase, const FirmwareEntry& entry, const GptPartition& esp,
                      bool grub_windows);

// Whether BootCurrent, BootNext and Timeout are as at review and every entry
// of the review is still there with the same text; the first fault is logged.
bool check_preservation(const FirmwareState& review, const FirmwareState& current, std::string_view phase);

// Creates (or reuses) the own entry on the ESP row of `disk_path`, sets the
// boot order the policy asks for, then removes obsolete entries. A failed
// clean-up only logs a warning.
[[nodiscard]] Result<void> register_firmware_entry(BootPolicy& policy, const CommandRunner& runner,
                                                   std::string_view disk_path, const GptPartition& esp);

// Removes the policy's stale routes and the duplicates and fallbacks of the
// own route on the own ESP, one at a time, confirming each removal by a fresh
// read. With `expected`, the firmware must first still be exactly that.
[[nodiscard]] Result<void> cleanup_firmware_entries(const BootPolicy& policy, const CommandRunner& runner,
                                                    const GptPartition& esp, const FirmwareState* expected);

}  // namespace zox
