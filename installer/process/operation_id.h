#pragma once
// The purposes under which the installer runs external programs. Every
// command carries one; the runner prints its name after "operation=" so a log
// line says why a program ran, not only which.

#include <cstdint>
#include <string_view>

namespace zox {

enum class OperationId : uint8_t {
  inventory_keymaps = 0,
  inventory_timezones,
  inventory_tzdb_version,
  inventory_utc_clock,
  inventory_timezone_clock,
  network_address_route,
  network_repository_config,
  network_dns,
  network_https,
  source_device_query,
  storage_inventory,
  account_preflight,
  shared_esp_prepare,
  shared_esp_check,
  shared_esp_mount,
  shared_esp_collision_check,
  shared_esp_capacity,
  shared_esp_unmount,
  shared_esp_remove_directory,
  repart_plan,
  repart_prepare,
  repart_settle,
  repart_execute,
  selected_source,
  selected_wipe,
  selected_format,
  selected_copy,
  firmware_read,
  firmware_create,
  firmware_order,
  firmware_delete,
  selected_zox_esp_prepare,
  selected_zox_esp_mount,
  selected_zox_esp_check,
  selected_zox_esp_read,
  selected_zox_esp_unmount,
  selected_zox_esp_remove_directory,
  windows_esp_prepare,
  windows_esp_mount,
  windows_loader_check,
  windows_esp_unmount,
  windows_esp_remove_directory,
  boot_manager_esp_prepare,
  boot_manager_esp_mount,
  boot_manager_loader_check,
  boot_manager_esp_unmount,
  boot_manager_esp_remove_directory,
  target_prepare_directory,
  target_open_encryption,
  target_filesystem_check,
  target_filesystem_identity,
  target_filesystem_resize,
  target_mount_root,
  target_prepare_esp,
  target_mount_esp,
  target_identity_read,
  target_identity_remove,
  target_firstboot,
  target_profile_prepare,
  target_account_configure,
  target_password_configure,
  target_policy_write,
  target_units_configure,
  target_live_payload_remove,
  target_hardware_profile,
  target_boot_source_find,
  target_file_hash,
  target_boot_probe,
  target_boot_configure,
  target_boot_copy,
  target_provisioning_probe,
  target_provisioning_read,
  target_verify,
  target_sync_root,
  target_sync_esp,
  target_unmount_esp,
  target_unmount_root,
  target_close_encryption,
  target_remove_directory,
  debug_inventory,
  debug_protect,
  debug_crypto_metadata,
  debug_unlock,
  debug_mount,
  debug_collect,
  debug_export,
  debug_cleanup,
  test_fixture,
  startup_release_unmount,
  startup_release_close,
};

inline constexpr unsigned operation_id_count = 90;

// The member's name; a value outside the enumeration (after masking to the
// seven stored bits) reads as "unknown" rather than indexing past the table.
std::string_view operation_name(OperationId id) noexcept;

// Looks a name up; false when no member carries it.
bool operation_from_name(std::string_view name, OperationId* out) noexcept;

// The four time-zone queries of discovery run hundreds of times in a row and
// log nothing when they succeed.
constexpr bool operation_is_quiet(OperationId id) noexcept {
  return id >= OperationId::inventory_timezones && id <= OperationId::inventory_timezone_clock;
}

}  // namespace zox
