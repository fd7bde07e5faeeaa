#pragma once
// Reading lsblk's JSON: the live root's device and the tree of every block
// device, turned into DiskEntry records with their identity, eligibility and
// the reason a disk may not be installed to. The installer's discovery and
// the offline diagnostics share these readers, so each is its own function.
// Nothing here throws: the JSON is parsed without exceptions and every member
// is read only after its type was checked.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/disk_entry.h"

namespace zox {

using JsonValue = nlohmann::json;

// JsonSyntaxError when the text is not one JSON value.
[[nodiscard]] Result<JsonValue> parse_json_text(std::string_view text);

// The member value, or null when the value is no object or lacks the key.
const JsonValue* json_object_field(const JsonValue& value, std::string_view key) noexcept;
// The member's text when it is a string.
std::optional<std::string_view> json_string(const JsonValue& object, std::string_view key) noexcept;
// As json_string, with an empty string absent too.
std::optional<std::string_view> json_optional_string(const JsonValue& object, std::string_view key) noexcept;
// The member's text when it is a string, empty when it is null.
std::optional<std::string_view> json_string_or_null(const JsonValue& object, std::string_view key) noexcept;
// A non-negative integer, or a string of decimal digits that fits 64 bits.
std::optional<uint64_t> json_u64(const JsonValue& object, std::string_view key) noexcept;
// "ro" as lsblk versions write it: a boolean, 0 or 1, or the strings "0",
// "1", "false", "true" in any letter case. Anything else is absent.
std::optional<bool> json_read_only_flag(const JsonValue& object) noexcept;

// Whether a device node has mount points; a missing member counts as mounted.
bool has_mountpoints(const JsonValue& node) noexcept;
// Whether the node or anything below it is mounted; a "children" member that
// is not an array counts as mounted.
bool subtree_is_mounted(const JsonValue& node);
// Whether the node or anything below it is a device that an earlier run
// still holds (held_devices.h). Children that cannot be read are left to
// subtree_is_mounted, which refuses them.
bool subtree_is_held(const JsonValue& node);
// Whether anything but plain partitions sits on the disk.
bool has_holder_children(const JsonValue& disk) noexcept;

// Digits, one colon, digits.
bool is_maj_min(std::string_view text) noexcept;
bool contains_string(std::span<const std::string> list, std::string_view text) noexcept;
// Every partition has a kernel name, a /dev/ path, a device number, a
// non-zero size and start, and UUID texts for type and PARTUUID.
bool partitions_have_identity(std::span<const PartitionEntry> partitions) noexcept;
// At most the first 96 bytes, every byte outside 0x20..0x7E as "?".
std::string sanitize_device_text(std::string_view text);

// A disk id that can be relied on: "wwn:" or "serial:" and a value of
// printable bytes without blanks, 96 bytes in all at most.
bool is_safe_disk_id(std::string_view id) noexcept;

// The reasons a disk is not offered, in the order they are decided.
inline constexpr std::string_view kReasonSourceDisk = "Installer source / live-root ancestor";
inline constexpr std::string_view kReasonHeldByEarlierRun = "Held by an earlier installer run";
inline constexpr std::string_view kReasonReadOnly = "Read-only device";
inline constexpr std::string_view kReasonMounted = "Mounted filesystem or active swap";
inline constexpr std::string_view kReasonHolder = "Active storage holder";
inline constexpr std::string_view kReasonIdentity = "Incomplete or unsafe device identity";
inline constexpr std::string_view kReasonTooSmall = "Device is too small";
inline constexpr std::string_view kReasonDuplicate = "Duplicate device identity";

// lsblk --json --nodeps of one device: exactly one device with its number,
// path, disk sequence number and PTUUID. JsonSyntaxError or
// InvalidSourceDeviceJson.
[[nodiscard]] Result<SourceDevice> parse_source_device_json(std::string_view text);

// lsblk --json --tree: one DiskEntry per disk in lsblk order, judged against
// the names of the disks below the live root and the minimum size (0 for the
// diagnostics). JsonSyntaxError or InvalidLsblkJson.
[[nodiscard]] Result<std::vector<DiskEntry>> parse_lsblk_tree(std::string_view text,
                                                              std::span<const std::string> source_disks,
                                                              uint64_t minimum_bytes);

}  // namespace zox
