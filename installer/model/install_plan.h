#pragma once
// What the installation run hands the installation pipeline: the plan of one
// installation, the hooks through which the pipeline reports its phases and
// work items, and the table of pipeline operations that the engine calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/model/gpt_partition.h"
#include "installer/model/retry_status.h"
#include "installer/model/wifi_profile.h"
#include "installer/model/work_items.h"

namespace zox {

// The reviewed boot decisions; defined with the firmware entries. The
// pipeline only reads them: it registers the firmware entry on a copy of its
// own, so the review's plan is never written by an installation.
struct BootPolicy;

// The graphics variant of the live medium (two bits where stored).
enum class HardwareProfile : uint8_t { intel = 0, amd = 1, nvidia = 2 };
std::string_view hardware_profile_name(HardwareProfile profile) noexcept;

// The pipeline's stage reports: phase p begins installation stage 5 + p.
enum class InstallPhase : uint8_t {
  target_open_check_resize_mount = 0,
  identity_profile_system_files = 1,
  accounts_policies_units = 2,
  boot_configuration = 3,
  verification = 4,
  target_sync_cleanup = 5,
};

// One installation's plan. It only borrows: every text points into the
// engine's request clone, the review or the run's own results, which outlive
// the call. The secrets are views of Secret buffers owned by the engine.
struct InstallPlan {
  WifiProfileRef wifi_profile;  // valid when has_wifi_profile
  uint8_t has_wifi_profile = 0;
  std::string_view target_device;  // root partition
  std::string_view esp_device;
  std::optional<std::string_view> luks_passphrase;  // secret
  std::string_view hostname;
  std::string_view timezone;
  std::string_view keymap;
  std::string_view username;
  std::string_view user_password;  // secret
  std::string_view root_password;  // secret
  // Raw-copy form only; all zero otherwise.
  std::string_view source_device;
  uint64_t source_bytes = 0;
  uint64_t target_capacity = 0;
  char esp_volume_id[8] = {};  // uppercase hexadecimal digits
  uint8_t raw_copy = 0;
  // Boot identity; valid when explicit_boot, all zero otherwise.
  std::string_view disk_path;
  GptPartition esp_partition;
  const BootPolicy* boot_policy = nullptr;
  std::optional<std::string_view> windows_esp_uuid;
  uint8_t has_windows = 0;
  uint8_t explicit_boot = 0;
  uint8_t voice_enabled = 0;
  uint8_t foreign_esp_write_forbidden = 0;
  uint8_t encrypt = 0;
};

// The engine's callbacks, called on the worker thread while the pipeline
// runs. `progress` may be absent; `stage` is always called. An error of
// either counts as a failed step.
struct InstallerHooks {
  void* context = nullptr;
  Result<void> (*stage)(void* context, InstallPhase phase) = nullptr;
  Result<void> (*progress)(void* context, WorkItem item, bool completed) = nullptr;
};

// The pipeline's operations as the engine sees them; discovery fills the
// table with the installer context.
struct InstallerBackend {
  void* context = nullptr;
  Result<void> (*install)(void* context, const InstallPlan& plan,
                          const InstallerHooks& hooks) = nullptr;
  // The passphrase when the target is encrypted (secret). Only the progress
  // hook is used.
  Result<void> (*retry_boot_setup)(void* context, std::optional<std::string_view> passphrase,
                                   const InstallerHooks& hooks) = nullptr;
  RetryStatus (*retry_status)(void* context) = nullptr;
  void (*clear_retry_state)(void* context) = nullptr;
  // Reads and checks what the pipeline will read from the live medium, so
  // that the run can fail on it before the first write.
  Result<void> (*check_live_source)(void* context) = nullptr;
};

}  // namespace zox
