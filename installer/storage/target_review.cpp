/*
 * Re-checks a chosen disk against a fresh inventory and the live source. Then it plans either a
 * libfdisk edit of a free area or a systemd-repart layout of the whole disk, and derives boot
 * decisions from the firmware entries and the ESPs. review_target_plan does the common checks: it
 * confirms the disk, probes the source size and block size, reads the firmware state and tests
 * whether efivars is writable. It then hands over to review_free_space or review_whole_disk, which
 * fill the plan, the summary and a BootFindings. Finally it turns those findings into the plan's
 * BootPolicy and stamps the summary with a new plan_id. Every step returns at its first failure
 * through TRY, and any plan fields set before that failure stay set.
 */
#include "installer/storage/target_review.h"

#include <algorithm>

#include "installer/blockdev/lsblk_json.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"
#include "installer/storage/boot_probes.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/partition_edit.h"
#include "installer/storage/source_probe.h"

namespace zox {

namespace {

// Timeout for the test -w probe of efivars.
constexpr int64_t kEfivarsCheckTimeoutNs = 10'000'000'000;
// These are passed to fdisk_align_lba: the area's start is rounded up and its end rounded down.
constexpr int kAlignUp = 1;    // libfdisk's FDISK_ALIGN_UP
constexpr int kAlignDown = 2;  // libfdisk's FDISK_ALIGN_DOWN

bool same_text(std::string_view a, std::string_view b) noexcept { return equal_ignoring_ascii_case(a, b); }

// Either optional may be empty; a number matches if it is the running boot or the next boot.
bool is_current_or_next(const FirmwareState& state, uint16_t number) noexcept {
  return (state.boot_current && *state.boot_current == number) || (state.boot_next && *state.boot_next == number);
}

// What the boot decisions found, for the summary and the review line.
struct BootFindings {
  // Boot routes on the reviewed disk, as collect_disk_boot_routes found them.
  // find_verified_manager tries them in this order.
  std::vector<uint16_t> selected;
  // Firmware entries the installation plans to remove.
  std::vector<uint16_t> stale;
  bool supported_manager = false;
  // This starting value is kept by the whole-disk review. The free-space review overwrites it with
  // the Windows result.
  uint8_t windows_route = kWindowsRouteVerifiedUnused;
  // Set to 1 only when a Windows loader was verified and no supported boot manager was.
  uint8_t grub_windows = 0;
  // The Windows ESP that verify_windows_loader confirmed, if any.
  std::optional<std::string> windows_esp_uuid;
};

// The disk as the user saw it, and the same disk read again now.
struct ReviewedDisk {
  // The entry comes from the inventory the user chose from.
  const DiskEntry* chosen = nullptr;
  // current is the same disk id found in fresh, the inventory read again in review_target_plan.
  // fresh points at a local of that function, so a ReviewedDisk is valid only during that call.
  const DiskEntry* current = nullptr;
  const DiskInventory* fresh = nullptr;
};

// The first selected route whose ESP really holds its boot manager.
Result<bool> find_verified_manager(const ProbeRunner& probe, const FirmwareState& firmware,
                                   const std::vector<uint16_t>& selected, const ReviewedDisk& disk) {
  // Returns true at the first route whose ESP holds its manager, so the order of selected decides
  // the winner. A number missing from the firmware state fails as FirmwareChanged, an ESP that
  // cannot be resolved fails as TargetChanged, and routes to unsupported loaders are skipped.
  for (uint16_t number : selected) {
    const FirmwareEntry* entry = find_firmware_entry(firmware, number);
    if (entry == nullptr) return fail(Error::FirmwareChanged);
    HdRoute route = parse_hd_route(*entry);
    if (!route.present || !is_supported_manager_loader(route.loader)) continue;
    const PartitionEntry* partition = resolve_entry_esp(route, disk.current->id, disk.fresh->disks);
    if (partition == nullptr) return fail(Error::TargetChanged);
    // Only a writable vfat partition with the ESP type GUID is probed for the manager. Any other
    // target is logged and skipped.
    if (same_text(partition->parttype, kEspTypeGuid) && same_text(partition->fstype, "vfat") &&
        !partition->read_only) {
      if (TRY(probe_boot_manager(probe, number, route.loader, disk.current->id, *partition))) return true;
      continue;
    }
    diagnostic_log(DiagnosticLevel::warn,
                   {"boot_policy=manager_route_unsupported_storage id=", BootNumberText(number),
                    " loader=", route.loader, " partuuid=", partition->partuuid, " type=", partition->parttype,
                    " filesystem=", partition->fstype, " read_only=", log_bool(partition->read_only != 0)});
  }
  return false;
}

// The area must be where the user saw it in the fresh table, and free to
// give way.
Result<void> find_area(const GptLayout& layout, const GptRegion& area) {
  // A gap must match one of the table's free regions. A partition must match one of its partitions
  // and must also have no protection reason.
  if (!area.is_partition) {
    for (const GptRegion& gap : layout.free_regions)
      if (partition_identity_equal(gap, area)) return {};
    return fail(Error::TargetChanged);
  }
  for (const GptPartition& partition : layout.partitions) {
    if (!partition_identity_equal(partition.region, area)) continue;
    if (protected_partition_reason(partition)) return fail(Error::ProtectedPartition);
    return {};
  }
  return fail(Error::TargetChanged);
}

struct PlannedPlaces {
  uint64_t esp_start = 0;
  uint64_t esp_sectors = 0;
  uint64_t root_start = 0;
  uint64_t root_sectors = 0;
};

// The ESP at the aligned start of the area and the root behind it up to the
// aligned end, big enough for the live source.
Result<PlannedPlaces> plan_places(fdisk_context* context, const GptRegion& area, uint64_t sector_size,
                                  uint64_t source_bytes, bool encrypt) {
  uint64_t end = 0;
  // end is one past the area's last sector, because it is start plus size.
  if (__builtin_add_overflow(area.start, area.size, &end)) return fail(Error::Overflow);
  PlannedPlaces places;
  places.esp_start = fdisk_align_lba(context, area.start, kAlignUp);
  uint64_t usable_end = fdisk_align_lba(context, end, kAlignDown);
  if (sector_size == 0) return fail(Error::DivisionByZero);
  // A sector size that does not divide the 1 GiB ESP exactly is refused rather than rounded.
  // 512-byte sectors give 2,097,152 ESP sectors, and 4096-byte sectors give 262,144.
  if (kPlannedEspBytes % sector_size != 0) return fail(Error::UnexpectedRemainder);
  places.esp_sectors = kPlannedEspBytes / sector_size;
  uint64_t esp_end = 0;
  if (__builtin_add_overflow(places.esp_start, places.esp_sectors, &esp_end)) return fail(Error::Overflow);
  places.root_start = fdisk_align_lba(context, esp_end, kAlignUp);
  // Alignment must not push the ESP before the area, or the end past it, and it must leave the
  // root at least one sector after its aligned start.
  if (places.esp_start < area.start || usable_end > end || places.root_start < places.esp_start ||
      usable_end <= places.root_start)
    return fail(Error::InsufficientSpace);
  places.root_sectors = usable_end - places.root_start;
  uint64_t root_bytes = 0;
  if (__builtin_mul_overflow(places.root_sectors, sector_size, &root_bytes)) return fail(Error::Overflow);
  // The required size comes from the source size, the encryption choice and the disk's grain. It
  // is compared in bytes, so the sector count is multiplied out first.
  uint64_t required = TRY(required_target_size(source_bytes, encrypt, fdisk_get_grain_size(context)));
  if (root_bytes < required) return fail(Error::InsufficientSpace);
  return places;
}

// number is the 1-based row shown to the user; callers pass the table entry index plus one.
void fill_row(PlanRow& row, uint64_t number, uint64_t start, uint64_t size, std::string_view partuuid) {
  row.number = number;
  row.start = start;
  row.size = size;
  row.partuuid = partuuid_from(partuuid);
}

Result<void> review_free_space(const ProbeRunner& probe, const ReviewRequest& request,
                               const ReviewedDisk& disk, const FirmwareState& firmware, TargetPlan& plan,
                               PlanSummary& summary, BootFindings& boot) {
  // A free-space review needs an area; without one it fails as NoSelectedArea.
  if (!request.region) return fail(Error::NoSelectedArea);
  const GptRegion& area = *request.region;
  const DiskEntry& current = *disk.current;

  GptHandle handle;
  // The table is opened read-only; the later edit is only tried on this handle.
  TRY(open_gpt_readonly(handle, current.path));
  GptLayout layout = TRY(read_gpt_layout(handle));
  uint64_t disk_bytes = 0;
  if (__builtin_mul_overflow(layout.total_sectors, layout.sector_size, &disk_bytes)) return fail(Error::Overflow);
  // The table as read now must match the listed disk in GUID, sector size, byte size and partition
  // count. Any difference means the disk is not the one the user saw.
  if (!same_text(layout.disk_guid, current.ptuuid) || layout.sector_size != current.log_sec ||
      disk_bytes != current.size || layout.partitions.size() != current.partitions.size())
    return fail(Error::IdentityChanged);
  // An area that may never give way is refused for that reason first: the
  // mapping below also refuses a read-only partition, but as a changed
  // identity, which would send the user looking for a change that never
  // happened. Every partition is still mapped before anything is planned.
  if (area.is_partition) {
    for (const DiskEntry& listed : disk.fresh->disks)
      for (const PartitionEntry& partition : listed.partitions)
        if ((partition.read_only || is_container_fstype(partition.fstype) || partition.label == kLogPartitionLabel) &&
            same_text(partition.partuuid, area.partuuid_text()))
          return fail(Error::ProtectedPartition);
  }
  // Every partition in the table must map to a device of the current disk before anything is
  // planned.
  for (const GptPartition& partition : layout.partitions)
    TRY(find_partition_device(current, partition, layout.sector_size));
  TRY(find_area(layout, area));

  PlannedPlaces places =
      TRY(plan_places(handle.context.get(), area, layout.sector_size, plan.source_bytes, request.encrypt != 0));
  // When a partition gives way, its own entry slot may be reused for a new row.
  std::optional<uint64_t> replaced;
  if (area.is_partition) replaced = area.entry;
  // entries[0] goes to the ESP and entries[1] to the root, here and in the summary rows.
  auto entries = TRY(find_free_gpt_entries(layout, replaced));

  // New PARTUUIDs are drawn on every review, so two reviews of the same area never share row
  // identities.
  std::string esp_uuid = TRY(random_uuid_text());
  std::string root_uuid = TRY(random_uuid_text());
  FreeSpaceEdit edit;
  edit.area = area;
  edit.esp = {{places.esp_start, places.esp_sectors, entries[0], 1, partuuid_from(esp_uuid)},
              std::string(kEspTypeGuid), std::string(kPlannedEspName), 0};
  edit.root = {{places.root_start, places.root_sectors, entries[1], 1, partuuid_from(root_uuid)},
               std::string(kRootX86TypeGuid), std::string(kPlannedRootName), kPlannedRootAttributes};
  edit.source_size = plan.source_bytes;
  edit.encrypt = request.encrypt != 0;
  edit.reviewed = std::move(layout);
  // The reviewed layout is moved into the plan only after the edit succeeds on the read-only
  // handle.
  TRY(apply_partition_edit(handle, edit));
  plan.area = area;
  plan.esp_partition = edit.esp;
  plan.root_partition = edit.root;
  plan.encrypt = request.encrypt;
  plan.layout = std::move(edit.reviewed);
  plan.edit_present = 1;

  // Only routes tied to the selected area are collected.
  boot.selected = TRY(collect_disk_boot_routes(firmware, disk.fresh->disks, current.id, &area));
  boot.supported_manager = TRY(find_verified_manager(probe, firmware, boot.selected, disk));

  summary.sector_size = plan.layout.sector_size;
  summary.area_start = area.start;
  summary.area_sectors = area.size;
  fill_row(summary.esp, entries[0] + 1, places.esp_start, places.esp_sectors, esp_uuid);
  fill_row(summary.root, entries[1] + 1, places.root_start, places.root_sectors, root_uuid);
  summary.replaces_partition = area.is_partition;
  // Replacing a partition removes exactly one row from the count of preserved partitions.
  summary.preserved_partitions = plan.layout.partitions.size() - (area.is_partition ? 1 : 0);

  if (area.is_partition) {
    // A failed stale-route check is logged and leaves stale empty. Only Canceled stops the review.
    auto stale = verify_selected_esp_route(probe, firmware, current, disk.fresh->disks, area);
    if (stale) {
      boot.stale = std::move(*stale);
    } else if (stale.error() == Error::Canceled) {
      return fail(Error::Canceled);
    } else {
      diagnostic_log(DiagnosticLevel::warn, {"firmware=selected_cleanup_skipped cause=", log_error(stale.error())});
    }
  }

  // No candidate gives Absent, and an unusable candidate gives Unverified. A verified loader gives
  // VerifiedUnused next to a supported manager; without one, it sets grub_windows and gives Used.
  WindowsCandidate windows = TRY(find_windows_candidates(firmware, current, disk.fresh->disks, &area));
  if (windows.kind == WindowsKind::none) {
    boot.windows_route = kWindowsRouteAbsent;
  } else if (windows.kind == WindowsKind::unusable) {
    boot.windows_route = kWindowsRouteUnverified;
  } else {
    boot.windows_esp_uuid = TRY(verify_windows_loader(probe, windows));
    if (!boot.windows_esp_uuid) {
      boot.windows_route = kWindowsRouteUnverified;
    } else if (boot.supported_manager) {
      boot.windows_route = kWindowsRouteVerifiedUnused;
    } else {
      boot.grub_windows = 1;
      boot.windows_route = kWindowsRouteUsed;
    }
  }
  return {};
}

// The firmware entries that start a boot manager from an ESP of the disk
// that a whole-disk installation wipes, bar the running and the next boot.
std::vector<uint16_t> whole_disk_stale_routes(const FirmwareState& firmware, std::string_view disk_id,
                                              std::span<const DiskEntry> disks) {
  // If any disk lacks a sector size or partition identities, no route is reported stale at all.
  std::vector<uint16_t> stale;
  for (const DiskEntry& disk : disks)
    if (disk.log_sec == 0 || !partitions_have_identity(disk.partitions)) return stale;
  for (const FirmwareEntry& entry : firmware.entries) {
    auto route = boot_manager_of_entry(entry);
    // Entries that start no boot manager are skipped, and so are the running boot and the next
    // boot.
    if (!route || is_current_or_next(firmware, entry.number)) continue;
    // A fallback entry counts only when another entry with a non-fallback manager points at the
    // same GPT region.
    if (route->kind == BootManagerKind::fallback) {
      bool beside_manager = std::ranges::any_of(firmware.entries, [&](const FirmwareEntry& other) {
        auto other_route = boot_manager_of_entry(other);
        return &other != &entry && other_route && other_route->kind != BootManagerKind::fallback &&
               same_gpt_region(*other_route, *route);
      });
      if (!beside_manager) continue;
    }
    // An entry is stale only if its ESP resolves to a partition on the disk being wiped.
    if (resolve_entry_esp(parse_hd_route(entry), disk_id, disks) != nullptr) stale.push_back(entry.number);
  }
  return stale;
}

Result<void> review_whole_disk(const ReviewContext& context, const ReviewedDisk& disk, const ReviewRequest& request,
                               const FirmwareState& firmware, TargetPlan& plan, PlanSummary& summary,
                               BootFindings& boot) {
  // A null area collects the routes of the whole disk.
  boot.selected = TRY(collect_disk_boot_routes(firmware, disk.fresh->disks, disk.current->id, nullptr));
  plan.repart_plan = TRY(prepare_repart_plan(context.runner, context.store, *disk.current, false,
                                             request.encrypt != 0, plan.source_bytes,
                                             context.inventory->source.path));
  const std::vector<RepartPartition>& partitions = plan.repart_plan->partitions;
  // The dry run must yield exactly two partitions, each with a full-length UUID text: one of ESP
  // type and one of root type. Two of the same type leave the other pointer null and fail.
  if (partitions.size() != 2) return fail(Error::InvalidRepartOutput);
  const RepartPartition* esp = nullptr;
  const RepartPartition* root = nullptr;
  for (const RepartPartition& partition : partitions) {
    if (partition.uuid.size() != kPartuuidTextSize) return fail(Error::InvalidRepartOutput);
    if (same_text(partition.type, kEspTypeGuid)) esp = &partition;
    if (same_text(partition.type, kRootX86TypeGuid)) root = &partition;
  }
  if (esp == nullptr || root == nullptr) return fail(Error::InvalidRepartOutput);
  // The summary rows take repart's partition number plus one, its offset and its raw size.
  fill_row(summary.esp, esp->partno + 1, esp->offset, esp->raw_size, esp->uuid);
  fill_row(summary.root, root->partno + 1, root->offset, root->raw_size, root->uuid);
  boot.stale = whole_disk_stale_routes(firmware, disk.current->id, disk.fresh->disks);
  boot.windows_route = kWindowsRouteVerifiedUnused;
  return {};
}

}  // namespace

bool is_supported_manager_loader(std::string_view loader) noexcept {
  if (same_text(loader, kSystemdBootLoader)) return true;
  constexpr std::string_view kHead = "\\EFI\\";
  constexpr std::string_view kTail = "\\grubx64.efi";
  if (loader.size() <= kHead.size() + kTail.size()) return false;
  if (!same_text(loader.substr(0, kHead.size()), kHead) ||
      !same_text(loader.substr(loader.size() - kTail.size()), kTail))
    return false;
  std::string_view directory = loader.substr(kHead.size(), loader.size() - kHead.size() - kTail.size());
  return std::ranges::all_of(directory, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Result<PlanSummary> review_target_plan(const ReviewContext& context, const ReviewRequest& request,
                                       TargetPlan& plan) {
  const bool free_space = request.free_space != 0;
  const DiskEntry* chosen = find_disk(*context.inventory, request.disk_id);
  if (chosen == nullptr) return fail(Error::TargetDisappeared);
  // Every target must be eligible, and a free-space target must also be ready for GPT.
  if (!chosen->eligible || (free_space && !chosen->gpt_ready)) return fail(Error::UnsafeTarget);

  // The inventory is read again and compared with the one the user chose from, so a swapped or
  // edited disk is refused.
  DiskInventory fresh = TRY(collect_disk_inventory(context.runner, context.walker, context.minimum_bytes));
  const DiskEntry* current = find_disk(fresh, request.disk_id);
  if (current == nullptr) return fail(Error::TargetDisappeared);
  if (!inventory_unchanged(*context.inventory, fresh) || !disk_still_usable(*current, *chosen, free_space))
    return fail(Error::IdentityChanged);
  // The source size is stored before the block-size check. It stays in the plan if that check
  // fails.
  plan.source_bytes = TRY(probe_source_device(context.runner, *context.inventory));
  // The copy keeps the live root's block size; larger sectors could not
  // mount it, so such a disk is refused before anything is planned.
  TRY(check_sector_size_fits(current->log_sec, TRY(probe_source_block_size(context.runner, *context.inventory))));

  FirmwareState firmware = TRY(read_firmware_state(context.runner));
  ProbeRunner probe{context.runner, context.cancel};
  // test -w checks that efivars is writable before anything is planned; the plan adds a firmware
  // entry later.
  TRY(run_review_command(probe, OperationId::firmware_read, {"/usr/bin/test", "-w", "/sys/firmware/efi/efivars"},
                         kEfivarsCheckTimeoutNs));

  PlanSummary summary{};
  summary.free_space = request.free_space;
  summary.encrypt = request.encrypt;
  summary.keep_existing = request.boot_order == BootOrder::keep_existing ? 1 : 0;
  BootFindings boot;
  // disk points at the local fresh inventory, so it must not outlive this call.
  ReviewedDisk disk{chosen, current, &fresh};
  if (free_space) {
    TRY(review_free_space(probe, request, disk, firmware, plan, summary, boot));
  } else {
    TRY(review_whole_disk(context, disk, request, firmware, plan, summary, boot));
  }

  bool keep_existing = summary.keep_existing != 0;
  diagnostic_log(DiagnosticLevel::info,
                 {"boot_policy=review disk=", current->id, " mode=", free_space ? "free_space" : "full_disk",
                  " strategy=", boot.grub_windows ? "zox_grub_windows" : "direct_systemd_boot",
                  " selected_routes=", LogNumber(static_cast<uint64_t>(boot.selected.size())),
                  " supported_manager=", log_bool(boot.supported_manager),
                  " windows_verified=", log_bool(boot.windows_esp_uuid.has_value()),
                  " choice=", keep_existing ? "keep_existing" : "zox_first"});
  // Keeping the existing boot order needs at least one existing route on this disk to keep.
  if (keep_existing && boot.selected.empty()) return fail(Error::NoExistingBootDefault);
  // The free boot number is taken from the firmware state before that state moves into the policy.
  uint16_t boot_number = TRY(first_free_boot_number(firmware));

  BootPolicy& policy = plan.boot;
  policy.firmware = std::move(firmware);
  policy.selected_routes = std::move(boot.selected);
  policy.stale_routes = std::move(boot.stale);
  policy.boot_number = boot_number;
  policy.keep_existing = summary.keep_existing;
  policy.grub_windows = boot.grub_windows;
  // Both flags start at zero in every new plan.
  policy.entry_ready = 0;
  policy.order_ready = 0;
  policy.windows_esp_uuid = std::move(boot.windows_esp_uuid);
  policy.present = 1;

  summary.removes_stale_routes = policy.stale_routes.empty() ? 0 : 1;
  summary.windows_route = boot.windows_route;
  summary.grub_windows = boot.grub_windows;
  // Incremented only here, after every check has passed, so plan_id counts successful reviews.
  summary.plan_id = ++plan.plan_id;
  summary.ready = 1;
  summary.status = kPlanStatusReady;
  plan.disk_id = std::string(request.disk_id);
  plan.options = {request.region, request.free_space, request.encrypt, request.boot_order};
  plan.present = 1;
  return summary;
}

}  // namespace zox
