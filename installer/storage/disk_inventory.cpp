/*
 * Builds the inventory in a fixed order. First lsblk is asked for the live root's device, then the
 * walker turns that device number into the disks below it. Next lsblk's full tree is parsed with
 * those disks and the size floor, and the choices come last. Each step needs the result of the one
 * before. Any failure returns at once through TRY, so a partly built inventory is never returned.
 */
#include "installer/storage/disk_inventory.h"

#include <algorithm>

#include "installer/blockdev/lsblk_json.h"
#include "installer/storage/discovery_query.h"

namespace zox {

Result<DiskInventory> collect_disk_inventory(const CommandRunner& runner, const SysfsWalker& walker,
                                             uint64_t minimum_bytes) {
  DiskInventory inventory;
  std::string source_json = TRY(run_discovery_query(
      runner, {.argv = {"/usr/bin/lsblk", "--json", "--nodeps", "--output", "MAJ:MIN,PATH,DISK-SEQ,PTUUID",
                        "/run/systemd/volatile-root"},
               .operation = OperationId::source_device_query,
               .stdout_max = 16384,
               .stderr_max = 16384,
               .on_failure = Error::SourceDeviceQueryFailed}));
  inventory.source = TRY(parse_source_device_json(source_json));
  inventory.source_disks = TRY(walker(inventory.source.maj_min));
  // A root that resolves to no disk could not be kept off the choices, so collection stops.
  if (inventory.source_disks.empty()) return fail(Error::SourceMediaNotResolved);

  std::string tree_json = TRY(run_discovery_query(
      runner, {.argv = {"/usr/bin/lsblk", "--json", "--bytes", "--tree", "--output",
                        "NAME,KNAME,PATH,MAJ:MIN,TYPE,SIZE,MODEL,SERIAL,WWN,RO,RM,DISK-SEQ,PTTYPE,PTUUID,PARTTYPE,"
                        "PARTUUID,PARTLABEL,START,LOG-SEC,FSTYPE,FSVER,UUID,LABEL,MOUNTPOINTS"},
               .operation = OperationId::storage_inventory,
               .stdout_max = 2097152,
               .stderr_max = 65536,
               .on_failure = Error::LsblkFailed}));
  // The parser gets the source disk names and the floor. The test shows it gives the live disk and
  // any undersized disk a reason text.
  inventory.disks = TRY(parse_lsblk_tree(tree_json, inventory.source_disks, minimum_bytes));
  // Every source disk must also appear in the tree; otherwise it could not be recognised and left
  // out of the choices.
  for (const std::string& name : inventory.source_disks) {
    bool listed = std::any_of(inventory.disks.begin(), inventory.disks.end(),
                              [&](const DiskEntry& disk) { return disk.kname == name; });
    if (!listed) return fail(Error::SourceMediaNotResolved);
  }
  // The disks are final from here on, so the choices may point into them.
  for (const DiskEntry& disk : inventory.disks) {
    // Source disks are matched by kernel name and skipped here, but they stay in disks.
    if (contains_string(inventory.source_disks, disk.kname)) continue;
    std::optional<std::string_view> detail;
    // The detail views the disk's own reason string, just as the choice's label views the disk's
    // label (the test compares their data pointers).
    if (disk.reason) detail = *disk.reason;
    inventory.choices.push_back(ChoiceEntry{.id = disk.id, .label = disk.label, .detail = detail});
  }
  // Moving the inventory moves each vector's buffer, so the entries, and the views the choices
  // hold into them, stay where they are.
  return inventory;
}

}  // namespace zox
