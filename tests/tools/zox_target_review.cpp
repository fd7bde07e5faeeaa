// deps: zox_storage zox_install zox_fakes_process
// zox-target-review: reviews a target, or runs one of the review's ESP
// probes, with the real command runner, sysfs walk, staging area and
// firmware reader, so that a bench script can check the plan and the probes
// against loop disks and the firmware simulator. The runner's deadlines are
// raised to a generous floor: the bench's tools are slow Python shims on a
// loaded machine, and the scripts check the plans, not how fast they come. Prints key=value lines on
// standard output ("error=NAME" when it failed); log lines go to standard
// error.
//
// usage: zox-target-review review --disk-id ID [--free-space (--area-entry E | --gap START)]
//          [--encrypt] [--keep-existing] [--minimum BYTES] [--keep-attempt] [--pause FILE]
//        zox-target-review manager --disk-id ID --number HHHH
//        zox-target-review windows --disk-id ID [--area-entry E]
//        zox-target-review selected --disk-id ID --area-entry E
//
// --area-entry takes the partition of that 0-based table entry as the area,
// --gap the free region libfdisk lists at sector START. --pause creates FILE once the
// inventory the user would have chosen from is taken, and waits until the
// script removed it before the review reads the disks again.

#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/install/artifact_store.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/storage/boot_probes.h"
#include "installer/storage/disk_checks.h"
#include "installer/storage/target_review.h"
#include "tests/fakes/patient_runner.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-target-review: %s\n", why);
  std::exit(2);
}

std::string numbers_text(const std::vector<uint16_t>& numbers) {
  std::string out;
  for (uint16_t number : numbers) {
    if (!out.empty()) out += ',';
    write_boot_number(out, number);
  }
  return out;
}

std::string partuuid_text(const std::array<char, kPartuuidTextSize>& partuuid) {
  return {partuuid.data(), partuuid.size()};
}

int print_error(Error error) {
  std::printf("error=%s\n", std::string(error_name(error)).c_str());
  return 1;
}

void print_row(const char* name, const PlanRow& row) {
  std::printf("%s number=%llu start=%llu size=%llu partuuid=%s\n", name, static_cast<unsigned long long>(row.number),
              static_cast<unsigned long long>(row.start), static_cast<unsigned long long>(row.size),
              partuuid_text(row.partuuid).c_str());
}

void print_summary(const PlanSummary& s, const TargetPlan& plan) {
  std::printf("plan_id=%llu ready=%u status=%u free_space=%u encrypt=%u keep_existing=%u\n",
              static_cast<unsigned long long>(s.plan_id), s.ready, s.status, s.free_space, s.encrypt,
              s.keep_existing);
  std::printf("sector_size=%llu area_start=%llu area_sectors=%llu replaces_partition=%u preserved=%llu\n",
              static_cast<unsigned long long>(s.sector_size), static_cast<unsigned long long>(s.area_start),
              static_cast<unsigned long long>(s.area_sectors), s.replaces_partition,
              static_cast<unsigned long long>(s.preserved_partitions));
  print_row("esp", s.esp);
  print_row("root", s.root);
  std::printf("windows_route=%u grub_windows=%u removes_stale_routes=%u\n", s.windows_route, s.grub_windows,
              s.removes_stale_routes);
  const BootPolicy& boot = plan.boot;
  std::string boot_number;
  write_boot_number(boot_number, boot.boot_number);
  std::printf("boot_number=%s selected=%s stale=%s entry_ready=%u order_ready=%u present=%u\n", boot_number.c_str(),
              numbers_text(boot.selected_routes).c_str(), numbers_text(boot.stale_routes).c_str(), boot.entry_ready,
              boot.order_ready, boot.present);
  std::printf("windows_esp_uuid=%s edit_present=%u repart_plan=%u\n",
              boot.windows_esp_uuid ? boot.windows_esp_uuid->c_str() : "", plan.edit_present,
              plan.repart_plan.has_value() ? 1 : 0);
}

// The area: a partition by its table entry, or a free region by its start.
std::optional<GptRegion> pick_area(const DiskEntry& disk, std::optional<uint64_t> entry, std::optional<uint64_t> gap) {
  if (!entry && !gap) return std::nullopt;
  GptHandle handle;
  if (!open_gpt_readonly(handle, disk.path)) usage("cannot read the disk's GPT");
  auto layout = read_gpt_layout(handle);
  if (!layout) usage("cannot read the disk's layout");
  if (gap) {
    for (const GptRegion& region : layout->free_regions)
      if (region.start == *gap) return region;
    usage("no such gap");
  }
  for (const GptPartition& partition : layout->partitions)
    if (partition.region.entry == *entry) return partition.region;
  usage("no such entry");
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (argc < 2) usage("missing mode");
  std::string_view mode = argv[1];

  std::string disk_id;
  std::string pause;
  std::optional<uint64_t> area_entry;
  std::optional<uint64_t> gap;
  uint16_t number = 0;
  uint64_t minimum = kMinimumTargetBytes;
  bool free_space = false, encrypt = false, keep_existing = false, keep_attempt = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--disk-id") disk_id = value();
    else if (arg == "--area-entry") area_entry = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--gap") gap = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--number") number = static_cast<uint16_t>(std::strtoul(value().c_str(), nullptr, 16));
    else if (arg == "--pause") pause = value();
    else if (arg == "--minimum") minimum = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--free-space") free_space = true;
    else if (arg == "--encrypt") encrypt = true;
    else if (arg == "--keep-existing") keep_existing = true;
    else if (arg == "--keep-attempt") keep_attempt = true;
    else usage("unknown argument");
  }

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  CommandRunner runner = fakes::patient_system_runner();
  SysfsContext sysfs;
  int status = 0;
  auto inventory = collect_disk_inventory(runner, make_sysfs_walker(sysfs), minimum);
  if (!inventory) {
    status = print_error(inventory.error());
  } else if (const DiskEntry* disk = find_disk(*inventory, disk_id); disk == nullptr) {
    status = print_error(Error::TargetDisappeared);
  } else {
    std::optional<GptRegion> area = pick_area(*disk, area_entry, gap);
    ProbeRunner probe{runner, nullptr};
    if (!pause.empty()) {
      std::ofstream(pause).put('\n');
      for (int tries = 0; tries < 1200 && ::access(pause.c_str(), F_OK) == 0; ++tries) ::usleep(50'000);
    }
    if (mode == "review") {
      ArtifactStore store = real_artifact_store();
      ReviewContext context{runner, make_sysfs_walker(sysfs), store, minimum, &*inventory, nullptr};
      ReviewRequest request{disk_id, area, free_space ? uint8_t{1} : uint8_t{0}, encrypt ? uint8_t{1} : uint8_t{0},
                            keep_existing ? BootOrder::keep_existing : BootOrder::zox_first};
      TargetPlan plan;
      auto summary = review_target_plan(context, request, plan);
      if (!summary) status = print_error(summary.error());
      else print_summary(*summary, plan);
      if (plan.repart_plan) {
        if (keep_attempt) std::printf("attempt=%s\n", plan.repart_plan->attempt.attempt_dir.c_str());
        else store.discard_attempt(store.context, plan.repart_plan->attempt);
      }
    } else if (mode == "manager") {
      auto firmware = read_firmware_state(runner);
      if (!firmware) return print_error(firmware.error());
      const FirmwareEntry* entry = find_firmware_entry(*firmware, number);
      if (entry == nullptr) usage("no such entry");
      HdRoute route = parse_hd_route(*entry);
      const PartitionEntry* partition = resolve_entry_esp(route, disk_id, inventory->disks);
      if (partition == nullptr) {
        std::printf("resolved=none\n");
      } else {
        auto present = probe_boot_manager(probe, number, route.loader, disk_id, *partition);
        if (!present) status = print_error(present.error());
        else std::printf("loader=%s\n", *present ? "present" : "missing");
      }
    } else if (mode == "windows") {
      auto firmware = read_firmware_state(runner);
      if (!firmware) return print_error(firmware.error());
      auto candidate = find_windows_candidates(*firmware, *disk, inventory->disks, area ? &*area : nullptr);
      if (!candidate) return print_error(candidate.error());
      std::printf("kind=%u\n", static_cast<unsigned>(candidate->kind));
      if (candidate->kind == WindowsKind::verified) {
        auto volume = verify_windows_loader(probe, *candidate);
        if (!volume) status = print_error(volume.error());
        else std::printf("volume_id=%s\n", *volume ? (*volume)->c_str() : "none");
      }
    } else if (mode == "selected") {
      auto firmware = read_firmware_state(runner);
      if (!firmware) return print_error(firmware.error());
      if (!area) usage("selected needs --area-entry");
      auto stale = verify_selected_esp_route(probe, *firmware, *disk, inventory->disks, *area);
      if (!stale) status = print_error(stale.error());
      else std::printf("stale=%s\n", numbers_text(*stale).c_str());
    } else {
      usage("unknown mode");
    }
  }
  std::fflush(stdout);
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return status;
}
