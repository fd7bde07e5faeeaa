/*
 * Finds the installed systems the diagnostics may open, on every disk but the live medium's.
 * discover_candidates first asks lsblk which device backs the live root and has the sysfs walker
 * turn it into leaf disks. It then parses one full lsblk tree twice: into disk records, and as raw
 * JSON for the in-use checks. Each disk's partitions go through is_candidate, and choose_esp picks
 * an ESP for the whole disk. reverify_selected_source repeats discovery and compares the result
 * with the inventory kept in the session, so discovery must have filled that inventory first.
 */
#include "installer/diagnostics/collect/candidates.h"

#include <algorithm>

#include "installer/blockdev/disk_records.h"
#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// Only the device backing the volatile root is listed, with just the fields needed to identify it.
const std::vector<std::string> kLiveRootCommand = {"/usr/bin/lsblk", "--json", "--nodeps", "--output",
                                                   "MAJ:MIN,PATH,DISK-SEQ,PTUUID", "/run/systemd/volatile-root"};
// --bytes makes SIZE an exact byte count, which candidate_label turns into GiB.
const std::vector<std::string> kTreeCommand = {
    "/usr/bin/lsblk", "--json", "--bytes", "--tree", "--output",
    "NAME,KNAME,PATH,MAJ:MIN,TYPE,SIZE,MODEL,SERIAL,WWN,RO,RM,DISK-SEQ,PTTYPE,PTUUID,PARTTYPE,PARTUUID,PARTLABEL,"
    "START,LOG-SEC,FSTYPE,FSVER,UUID,LABEL,MOUNTPOINTS"};

// The type GUIDs are compared ignoring ASCII case, so upper- and lower-case hex digits both match.
bool is_root_type(const PartitionEntry& p) noexcept { return equal_ignoring_ascii_case(p.parttype, kRootX86_64Type); }
bool is_esp_type(const PartitionEntry& p) noexcept { return equal_ignoring_ascii_case(p.parttype, kEspType); }

// Linear search of the top-level nodes; a disk with no node is skipped by discover_candidates.
const JsonValue* find_node(const JsonValue& blockdevices, std::string_view kname) {
  for (const JsonValue& node : blockdevices) {
    if (json_string(node, "kname") == kname) return &node;
  }
  return nullptr;
}

// The disk's EFI system partition, kept only when the disk leaves no doubt
// which one the installed system boots from.
std::optional<PartitionEntry> choose_esp(const DiskEntry& disk, const JsonValue& node) {
  // Every root-type and ESP-type partition is counted; esp remembers the last vfat ESP seen.
  size_t roots = 0;
  size_t esps = 0;
  const PartitionEntry* esp = nullptr;
  for (const PartitionEntry& p : disk.partitions) {
    if (is_root_type(p)) ++roots;
    if (!is_esp_type(p)) continue;
    ++esps;
    if (p.fstype == "vfat") esp = &p;
  }
  // The rule is exactly one root, exactly one ESP, and that ESP must be vfat. For example, two
  // ESPs give no ESP even when one of them is vfat, though the root candidate is still offered.
  if (roots != 1 || esps != 1 || esp == nullptr) return std::nullopt;
  // Further checks on the ESP's shape; an ESP that is in use is dropped as well.
  if (!is_dev_path(esp->path) || !is_maj_min(esp->maj_min) || !is_uuid_text(esp->partuuid) || esp->start == 0 ||
      esp->size == 0 || partition_in_use(node, esp->kname))
    return std::nullopt;
  return *esp;
}

// Every condition must hold; any zero number, malformed path or id, or the ZOXLOGS label rejects
// the partition.
bool is_candidate(const DiskEntry& disk, const PartitionEntry& p, const JsonValue& node) {
  return !partition_in_use(node, p.kname) && disk.disk_seq != 0 && is_maj_min(disk.maj_min) && disk.log_sec != 0 &&
         is_maj_min(p.maj_min) && p.start != 0 && p.size != 0 && is_uuid_text(p.partuuid) && is_root_type(p) &&
         p.label != "ZOXLOGS" && is_dev_path(disk.path) && is_dev_path(p.path);
}

// The size is truncated to whole GiB by shifting right 30 bits, so 536870912000 bytes gives
// "/dev/sda2 - 500 GiB - plain / unverified".
std::string candidate_label(const PartitionEntry& p) {
  std::string_view state = "partial / unsupported";
  if (p.fstype == "crypto_LUKS") {
    state = "locked / unverified";
  } else if (p.fstype == "ext4") {
    state = "plain / unverified";
  }
  std::string label = p.path;
  label += " - ";
  label += std::to_string(p.size >> 30);
  label += " GiB - ";
  label += state;
  return label;
}

void add_candidates(CandidateInventory& inventory, const DiskEntry& disk, const JsonValue& node) {
  std::optional<PartitionEntry> esp = choose_esp(disk, node);
  // Nothing on the live medium's own disks is ever offered, nor on a disk
  // that something of an earlier run still holds.
  if (contains_string(inventory.leaf_disks, disk.kname) || disk.reason == kReasonHeldByEarlierRun) return;
  for (const PartitionEntry& p : disk.partitions) {
    if (!is_candidate(disk, p, node)) continue;
    // One candidate per qualifying partition; each carries its own copy of the disk record and the
    // same ESP choice, and locked is 1 only for LUKS.
    inventory.candidates.push_back(DebugCandidate{.disk = disk,
                                                  .partition = p,
                                                  .label = candidate_label(p),
                                                  .esp = esp,
                                                  .locked = p.fstype == "crypto_LUKS" ? uint8_t{1} : uint8_t{0}});
  }
}

// False when the disk is missing from either inventory or when its two records differ.
bool same_disk_in_both(const CandidateInventory& kept, const CandidateInventory& fresh, std::string_view kname) {
  auto before = find_device_by_name(kept.disks, kname);
  auto after = find_device_by_name(fresh.disks, kname);
  return before && after && block_device_record_equal(*before, *after);
}

}  // namespace

bool is_dev_path(std::string_view text) noexcept {
  constexpr std::string_view prefix = "/dev/";
  // Requires at least one character after the prefix, so "/dev/" alone fails; '/' is not in the
  // allowed set, so nested paths fail too.
  if (!text.starts_with(prefix) || text.size() < prefix.size() + 1) return false;
  return std::all_of(text.begin() + prefix.size(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '-';
  });
}

// Any shape the code does not expect counts as in use, so a doubt never produces a candidate.
bool partition_in_use(const JsonValue& disk, std::string_view kname) {
  if (has_mountpoints(disk)) return true;
  const JsonValue* children = json_object_field(disk, "children");
  if (children == nullptr || !children->is_array()) return true;
  const JsonValue* partition = nullptr;
  for (const JsonValue& child : *children) {
    // A child that is not a plain partition marks the whole disk in use.
    if (json_string(child, "type") != "part") return true;
    // Only the first child with a matching kname is kept.
    if (partition == nullptr && json_string(child, "kname") == kname) partition = &child;
  }
  if (partition == nullptr) return true;
  return subtree_is_mounted(*partition) || has_holder_children(*partition);
}

Result<CandidateInventory> discover_candidates(DebugSession& session) {
  // The sysfs walker is required; without it discovery stops with NotSupported before running any
  // command.
  if (session.sysfs_walker.leaf_devices == nullptr) return fail(Error::NotSupported);
  CandidateInventory inventory;
  {
    CaptureBuffer live = TRY(run_debug_command(session, OperationId::debug_inventory, kLiveRootCommand,
                                               std::nullopt, Cancellable::yes));
    inventory.live_root = TRY(parse_source_device_json(live.view()));
  }
  // Maps the live root's MAJ:MIN to its leaf disks; an empty answer means the live medium is
  // unknown, so nothing can be excluded.
  inventory.leaf_disks = TRY(session.sysfs_walker(inventory.live_root.maj_min));
  if (inventory.leaf_disks.empty()) return fail(Error::SourceMediaNotResolved);

  CaptureBuffer tree_text =
      TRY(run_debug_command(session, OperationId::debug_inventory, kTreeCommand, std::nullopt, Cancellable::yes));
  inventory.disks = TRY(parse_lsblk_tree(tree_text.view(), inventory.leaf_disks, 0));
  // Every leaf disk must appear in the tree, or the exclusion in add_candidates could miss one.
  for (const std::string& leaf : inventory.leaf_disks) {
    if (!find_device_by_name(inventory.disks, leaf)) return fail(Error::SourceMediaNotResolved);
  }

  // The same captured text is parsed a second time as raw JSON for the in-use checks.
  JsonValue tree = TRY(parse_json_text(tree_text.view()));
  const JsonValue* blockdevices = json_object_field(tree, "blockdevices");
  if (blockdevices == nullptr || !blockdevices->is_array()) return fail(Error::InvalidLsblkJson);
  for (const DiskEntry& disk : inventory.disks) {
    const JsonValue* node = find_node(*blockdevices, disk.kname);
    if (node != nullptr) add_candidates(inventory, disk, *node);
  }
  return inventory;
}

// kept refers to the session's inventory, which the fresh discovery here does not replace.
Result<void> reverify_selected_source(DebugSession& session, const DebugCandidate& candidate) {
  const CandidateInventory& kept = session.inventory;
  CandidateInventory fresh = TRY(discover_candidates(session));
  // The live root must have the same path, MAJ:MIN and disk sequence number, and its leaf disk
  // list must be the same.
  if (fresh.live_root.path != kept.live_root.path || fresh.live_root.maj_min != kept.live_root.maj_min ||
      fresh.live_root.disk_seq != kept.live_root.disk_seq || fresh.leaf_disks != kept.leaf_disks)
    return fail(Error::IdentityChanged);
  for (const std::string& leaf : kept.leaf_disks) {
    if (!same_disk_in_both(kept, fresh, leaf)) return fail(Error::IdentityChanged);
  }
  auto disk_now = find_device_by_name(fresh.disks, candidate.disk.kname);
  // The candidate's own disk is compared with its fresh record, so a change to that disk since the
  // choice was made is caught.
  if (!disk_now || !block_device_record_equal(*disk_now, candidate.disk)) return fail(Error::IdentityChanged);
  return {};
}

}  // namespace zox
