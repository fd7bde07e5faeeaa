/*
 * Parses the JSON array printed by systemd-repart into RepartPartition rows and checks the
 * resulting plan. Each element must carry seven fields with usable values, or the whole text is
 * rejected. The ESP and x86-64 root types are mapped to fixed GUID text so that the plan check can
 * compare them exactly. The plan check enforces one root to be created, with ESPs and other
 * partitions either created or left unchanged depending on the mode; the node check ties every row
 * to the target device.
 */
#include "installer/storage/repart_json.h"

#include <algorithm>

#include "installer/blockdev/lsblk_json.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// systemd-repart names the types it knows ("esp", "linux-generic", "swap",
// "root-x86-64", ...) and prints GUID text only for the others. The two
// types the plan is about become their GUIDs; every other name is kept and
// counts as some other partition.
std::optional<std::string> normalised_type(std::string_view type) {
  // Both a name and GUID text in any case map to the same constant, so check_repart_plan's exact
  // comparisons catch upper-case output too.
  if (type == "esp" || equal_ignoring_ascii_case(type, kEspTypeGuid)) return std::string(kEspTypeGuid);
  if (type == "root-x86-64" || equal_ignoring_ascii_case(type, kRootX86TypeGuid))
    return std::string(kRootX86TypeGuid);
  // Other UUID text is kept as printed, without case folding.
  if (is_uuid_text(type)) return std::string(type);
  bool is_name = !type.empty() && std::ranges::all_of(type, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (is_name) return std::string(type);
  // Any type that is neither UUID text nor a lower-case name fails the element, and so the whole
  // parse.
  return std::nullopt;
}

std::optional<RepartPartition> read_partition(const JsonValue& object) {
  if (!object.is_object()) return std::nullopt;
  auto type = json_string(object, "type");
  auto uuid = json_string(object, "uuid");
  auto node = json_string(object, "node");
  auto activity = json_string(object, "activity");
  auto partno = json_u64(object, "partno");
  auto offset = json_u64(object, "offset");
  auto raw_size = json_u64(object, "raw_size");
  // A missing or wrongly typed field rejects the element; the next line also rejects an empty node
  // or activity and a raw_size of 0.
  if (!type || !uuid || !node || !activity || !partno || !offset || !raw_size) return std::nullopt;
  auto normalised = normalised_type(*type);
  if (!normalised || !is_uuid_text(*uuid) || node->empty() || activity->empty() || *raw_size == 0)
    return std::nullopt;
  return RepartPartition{
      .type = std::move(*normalised),
      .uuid = std::string(*uuid),
      .partno = *partno,
      .node = std::string(*node),
      .offset = *offset,
      .raw_size = *raw_size,
      .activity = std::string(*activity),
  };
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_partition_of(std::string_view node, std::string_view target) {
  if (!node.starts_with(target)) return false;
  std::string_view rest = node.substr(target.size());
  // /dev/nvme0n1 names its partitions /dev/nvme0n1p3, /dev/sda names /dev/sda3.
  if (target.back() >= '0' && target.back() <= '9') {
    if (!rest.starts_with('p')) return false;
    rest.remove_prefix(1);
  }
  return is_digits(rest);
}

}  // namespace

Result<std::vector<RepartPartition>> parse_repart_json(std::string_view text) {
  auto parsed = parse_json_text(text);
  // Invalid JSON, a non-array value and an empty array all give InvalidRepartJson.
  if (!parsed || !parsed->is_array() || parsed->empty()) return fail(Error::InvalidRepartJson);
  std::vector<RepartPartition> partitions;
  partitions.reserve(parsed->size());
  // One bad element rejects the whole plan, so no partial list is ever returned.
  for (const JsonValue& element : *parsed) {
    auto partition = read_partition(element);
    if (!partition) return fail(Error::InvalidRepartJson);
    partitions.push_back(std::move(*partition));
  }
  return partitions;
}

// In free-space mode every non-root row must be "unchanged", at least one ESP must exist and the
// root must be created, e.g. [esp unchanged, basic data unchanged, root create]. Otherwise the
// plan must be exactly an ESP and a root, both "create". The root's raw_size must be at least
// required_bytes in both modes.
Result<void> check_repart_plan(const std::vector<RepartPartition>& partitions, bool free_space,
                               uint64_t required_bytes) {
  size_t roots = 0;
  size_t esps = 0;
  for (const RepartPartition& partition : partitions) {
    if (partition.type == kRootX86TypeGuid) {
      if (partition.activity != "create" || partition.raw_size < required_bytes)
        return fail(Error::UnsafeRepartPlan);
      ++roots;
    } else if (partition.type == kEspTypeGuid) {
      if (partition.activity != (free_space ? "unchanged" : "create")) return fail(Error::UnsafeRepartPlan);
      ++esps;
    } else if (!free_space || partition.activity != "unchanged") {
      return fail(Error::UnsafeRepartPlan);
    }
  }
  // Roots must number exactly one in both modes; the whole-disk mode also allows only two rows in
  // all.
  bool counts_fit = free_space ? esps >= 1 : (partitions.size() == 2 && esps == 1);
  if (roots != 1 || !counts_fit) return fail(Error::UnsafeRepartPlan);
  return {};
}

Result<void> check_repart_nodes(const std::vector<RepartPartition>& partitions, std::string_view target_device) {
  // Requiring more than "/dev/" keeps target_device non-empty, so is_partition_of can read its
  // last character.
  if (!target_device.starts_with("/dev/") || target_device.size() <= 5) return fail(Error::UnsafeRepartPlan);
  for (const RepartPartition& partition : partitions) {
    // "/dev/sdab1" is not a partition of "/dev/sda", because the rest "b1" is not all digits.
    if (!is_partition_of(partition.node, target_device)) return fail(Error::UnsafeRepartPlan);
  }
  return {};
}

}  // namespace zox
