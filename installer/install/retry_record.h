#pragma once
// The record a failed boot setup leaves so that only the boot setup can be
// retried later, without installing again.

#include <cstdint>
#include <optional>
#include <string>

#include "installer/firmware/boot_policy.h"
#include "installer/model/gpt_partition.h"
#include "installer/model/install_plan.h"

namespace zox {

// Why a boot setup may be retried: 0 not at all; 1 it failed with a timeout
// or a cancel; 2 the boot files were ready and the firmware variables were
// not writable.
enum class RetryCause : uint8_t { not_retryable = 0, interrupted = 1, efivars_readonly = 2 };

// Everything a boot setup retry needs, filled by the pipeline after a failed
// boot phase of a raw-copy installation with an explicit boot identity.
//
// The record owns its copy of the reviewed boot policy rather than pointing
// at the review's: the engine may discard or redo its review while the record
// waits for a retry, and the registration writes the policy's progress (the
// own entry's number, entry and order done), which a retry must resume from.
struct RetryRecord {
  std::string root_device;
  std::string esp_device;
  std::string source_uki_path;
  std::string source_uki_sha256;  // 64 lowercase hexadecimal digits
  std::string fs_uuid;
  std::optional<std::string> luks_uuid;  // present exactly when encrypted
  std::string esp_partuuid;
  std::string disk_path;
  GptPartition esp_partition;
  BootPolicy boot_policy;
  std::optional<std::string> windows_esp_uuid;
  uint8_t has_windows = 0;
  HardwareProfile hardware_profile = HardwareProfile::intel;
  uint8_t boot_files_ready = 0;
  RetryCause cause = RetryCause::not_retryable;
  uint8_t disabled = 0;
  uint8_t present = 0;
};

}  // namespace zox
