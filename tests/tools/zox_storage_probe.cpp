// deps: zox_storage zox_fakes_process
// zox-storage-probe: runs the installer's discovery with the real command
// runner and the real sysfs walk, so that a bench script can compare what it
// found with the kernel and the system tools. A command gets at most five
// minutes (the product allows discovery ten), so a bench tool that hangs
// ends as Timeout inside the script's time limit. Prints one JSON object on
// standard output: {"error": NAME} when the step failed, otherwise the
// step's records. The log lines go to standard error.
//
// usage: zox-storage-probe inventory [MINIMUM_BYTES]
//          the disk inventory and the install targets
//        zox-storage-probe timezones
//          the time zone catalogue
//        zox-storage-probe source
//          the live source device's size, after the inventory found it

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/storage/choice_lists.h"
#include "installer/storage/disk_inventory.h"
#include "installer/storage/install_targets.h"
#include "installer/storage/source_probe.h"
#include "tests/fakes/patient_runner.h"

namespace {

using namespace zox;
using Json = nlohmann::json;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-storage-probe: %s\n", why);
  std::exit(2);
}

Json optional_text(const std::optional<std::string_view>& text) {
  return text ? Json(std::string(*text)) : Json(nullptr);
}

Json disk_json(const DiskEntry& disk) {
  Json partitions = Json::array();
  for (const PartitionEntry& p : disk.partitions) {
    partitions.push_back({{"kname", p.kname}, {"path", p.path}, {"maj_min", p.maj_min}, {"size", p.size},
                          {"start", p.start}, {"partuuid", p.partuuid}, {"read_only", p.read_only}});
  }
  return {{"id", disk.id},         {"label", disk.label},       {"path", disk.path},
          {"kname", disk.kname},   {"size", disk.size},         {"maj_min", disk.maj_min},
          {"disk_seq", disk.disk_seq}, {"ptuuid", disk.ptuuid}, {"log_sec", disk.log_sec},
          {"partitions", partitions},  {"reason", disk.reason ? Json(*disk.reason) : Json(nullptr)},
          {"eligible", disk.eligible}, {"gpt_ready", disk.gpt_ready}};
}

Json inventory_json(const CommandRunner& runner, uint64_t minimum) {
  SysfsContext sysfs;
  auto inventory = collect_disk_inventory(runner, make_sysfs_walker(sysfs), minimum);
  if (!inventory) return {{"error", std::string(error_name(inventory.error()))}};
  Json out;
  out["source"] = {{"maj_min", inventory->source.maj_min}, {"path", inventory->source.path},
                   {"disk_seq", inventory->source.disk_seq}, {"ptuuid", inventory->source.ptuuid}};
  out["source_disks"] = inventory->source_disks;
  out["disks"] = Json::array();
  for (const DiskEntry& disk : inventory->disks) out["disks"].push_back(disk_json(disk));
  out["choices"] = Json::array();
  for (const ChoiceEntry& choice : inventory->choices) {
    out["choices"].push_back({{"id", std::string(choice.id)}, {"label", std::string(choice.label)},
                              {"detail", optional_text(choice.detail)}});
  }
  auto targets = collect_install_targets(*inventory, minimum);
  if (!targets) return {{"error", std::string(error_name(targets.error()))}};
  out["targets"] = Json::array();
  for (const InstallTarget& t : targets->targets) {
    out["targets"].push_back({{"disk_id", std::string(t.disk_id)},
                              {"title", std::string(t.title)},
                              {"start", t.region.start},
                              {"size", t.region.size},
                              {"entry", t.region.entry},
                              {"is_partition", t.region.is_partition},
                              {"partuuid", std::string(t.region.partuuid_text())},
                              {"reason", optional_text(t.reason)}});
  }
  return out;
}

Json timezones_json(const CommandRunner& runner) {
  auto catalogue = build_timezone_catalogue(runner, InventoryLimits{});
  if (!catalogue) return {{"error", std::string(error_name(catalogue.error()))}};
  Json out;
  out["tzdb_version"] = std::string(catalogue->tzdb_version);
  out["utc_clock"] = std::string(catalogue->utc_clock);
  out["zones"] = Json::array();
  for (const TimezoneEntry& e : catalogue->entries) {
    out["zones"].push_back({{"name", std::string(e.name)}, {"date", std::string(e.date)},
                            {"time", std::string(e.time)}, {"utc_offset", std::string(e.utc_offset)},
                            {"abbreviation", std::string(e.abbreviation)}, {"local_minutes", e.local_minutes}});
  }
  return out;
}

Json source_json(const CommandRunner& runner) {
  SysfsContext sysfs;
  auto inventory = collect_disk_inventory(runner, make_sysfs_walker(sysfs), kMinimumTargetBytes);
  if (!inventory) return {{"error", std::string(error_name(inventory.error()))}};
  auto size = probe_source_device(runner, *inventory);
  if (!size) return {{"error", std::string(error_name(size.error()))}};
  return {{"path", inventory->source.path}, {"size", *size}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("usage: zox-storage-probe inventory [MINIMUM_BYTES] | timezones | source");
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  std::string_view mode = argv[1];
  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  CommandRunner runner = fakes::bounded_system_runner();
  Json out;
  if (mode == "inventory") {
    uint64_t minimum = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kMinimumTargetBytes;
    out = inventory_json(runner, minimum);
  } else if (mode == "timezones") {
    out = timezones_json(runner);
  } else if (mode == "source") {
    out = source_json(runner);
  } else {
    usage("unknown mode");
  }
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  std::printf("%s\n", out.dump(1).c_str());
  return 0;
}
