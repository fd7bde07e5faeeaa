/*
 * Turns lsblk JSON text into disk entries for the disk screen, and into the one record for the
 * source device. parse_lsblk_tree reads each top-level "disk" node and its "part" children. It
 * then judges each disk on identity, the source-disk list, devices published by
 * publish_held_devices, mounts, holders and size; the first failing check gives the reason shown,
 * and a disk without a reason is eligible. A last pass withdraws every disk whose non-empty id
 * another disk shares. The json_* accessors accept the several shapes a field may take and give
 * nullopt for anything else.
 */
#include "installer/blockdev/lsblk_json.h"

#include "installer/blockdev/held_devices.h"

#include <algorithm>

#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// ASCII-only tests, so the answer does not depend on the locale the way <cctype> can.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Cap in bytes for shown device texts and for a whole disk id.
constexpr size_t kDeviceTextLimit = 96;
// Sizes in labels are divided down by this and rounded down: 500107862016 bytes gives 465 GiB.
constexpr uint64_t kGiB = 1ull << 30;

// Digits only, with no sign or blanks; empty text or a value past 2^64-1 gives nullopt instead of
// a wrapped number.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return value;
}

std::string text_or_empty(std::optional<std::string_view> text) {
  return text ? std::string(*text) : std::string();
}

bool is_whitespace_free(std::string_view text) {
  return text.find_first_of(" \t\n\v\f\r") == std::string_view::npos;
}

// A /dev/ path whose name keeps to the characters kernel device names use.
bool is_plain_device_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/dev/";
  // "/dev/" alone has no name after the prefix and is refused.
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return false;
  return std::all_of(path.begin() + kPrefix.size(), path.end(), [](char c) {
    return is_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
  });
}

// Partitions of a disk node; children that are not "part" are left to
// has_holder_children.
Result<std::vector<PartitionEntry>> read_partitions(const JsonValue& disk) {
  // A disk with no "children" member yields an empty list, not an error.
  std::vector<PartitionEntry> partitions;
  const JsonValue* children = json_object_field(disk, "children");
  if (children == nullptr) return partitions;
  // A non-array "children" member, or a child without a string "type", fails the whole listing.
  if (!children->is_array()) return fail(Error::InvalidLsblkJson);
  for (const JsonValue& child : *children) {
    std::optional<std::string_view> type = json_string(child, "type");
    if (!type) return fail(Error::InvalidLsblkJson);
    if (*type != "part") continue;
    std::optional<uint64_t> size = json_u64(child, "size");
    // Only the size is required here. Other missing fields are left empty or zero, so
    // partitions_have_identity later marks the disk as lacking identity instead of failing the
    // listing.
    if (!size) return fail(Error::InvalidLsblkJson);
    // Unlike a disk, a partition whose "ro" member is missing or unreadable counts as writable.
    std::optional<bool> read_only = json_read_only_flag(child);
    partitions.push_back(PartitionEntry{
        .kname = text_or_empty(json_string(child, "kname")),
        .path = text_or_empty(json_string(child, "path")),
        .maj_min = text_or_empty(json_string(child, "maj:min")),
        .size = *size,
        .start = json_u64(child, "start").value_or(0),
        .parttype = text_or_empty(json_string_or_null(child, "parttype")),
        .partuuid = text_or_empty(json_string_or_null(child, "partuuid")),
        .fstype = text_or_empty(json_string_or_null(child, "fstype")),
        .fsver = text_or_empty(json_string_or_null(child, "fsver")),
        .uuid = text_or_empty(json_string_or_null(child, "uuid")),
        .label = text_or_empty(json_string_or_null(child, "label")),
        .partlabel = text_or_empty(json_string_or_null(child, "partlabel")),
        .read_only = static_cast<uint8_t>(read_only.value_or(false) ? 1 : 0),
    });
  }
  return partitions;
}

std::string disk_label(const JsonValue& disk, std::string_view path, uint64_t size) {
  // A missing or empty model becomes "disk". Model and path go through sanitize_device_text,
  // because the label is shown on screen.
  std::string label = sanitize_device_text(json_optional_string(disk, "model").value_or("disk"));
  label += " - ";
  label += std::to_string(size / kGiB);
  label += " GiB - ";
  label += sanitize_device_text(path);
  return label;
}

Result<DiskEntry> read_disk(const JsonValue& disk, std::span<const std::string> source_disks,
                            uint64_t minimum_bytes) {
  std::optional<std::string_view> kname = json_string(disk, "kname");
  std::optional<std::string_view> path = json_string(disk, "path");
  std::optional<uint64_t> size = json_u64(disk, "size");
  std::optional<bool> read_only = json_read_only_flag(disk);
  // A disk without kname, path, size or a readable "ro" flag fails the whole listing.
  if (!kname || !path || !size || !read_only) return fail(Error::InvalidLsblkJson);

  DiskEntry entry;
  entry.path = std::string(*path);
  entry.kname = std::string(*kname);
  entry.size = *size;
  entry.maj_min = text_or_empty(json_string(disk, "maj:min"));
  // A missing disk-seq or log-sec stays 0, and either makes the identity check below fail.
  entry.disk_seq = json_u64(disk, "disk-seq").value_or(0);
  entry.ptuuid = text_or_empty(json_string_or_null(disk, "ptuuid"));
  entry.log_sec = json_u64(disk, "log-sec").value_or(0);
  entry.partitions = TRY(read_partitions(disk));
  // A wwn is preferred over a serial. With neither, the id stays empty, fails is_safe_disk_id, and
  // the disk gets the identity reason.
  if (auto wwn = json_optional_string(disk, "wwn")) {
    entry.id = "wwn:" + std::string(*wwn);
  } else if (auto serial = json_optional_string(disk, "serial")) {
    entry.id = "serial:" + std::string(*serial);
  }
  entry.label = disk_label(disk, entry.path, entry.size);

  // The PTUUID may be absent (an unpartitioned disk), but if present it must be UUID text.
  bool identity = is_maj_min(entry.maj_min) && entry.disk_seq != 0 && entry.log_sec != 0 &&
                  (entry.ptuuid.empty() || is_uuid_text(entry.ptuuid)) &&
                  partitions_have_identity(entry.partitions) && is_safe_disk_id(entry.id) &&
                  is_plain_device_path(entry.path);
  bool source = contains_string(source_disks, entry.kname);
  bool held = subtree_is_held(disk);
  bool mounted = subtree_is_mounted(disk);
  bool holder = has_holder_children(disk);
  bool too_small = entry.size < minimum_bytes;

  // The first test that holds gives the reason, so a source disk that is also mounted is shown as
  // the source disk.
  if (source) {
    entry.reason = std::string(kReasonSourceDisk);
  } else if (held) {
    entry.reason = std::string(kReasonHeldByEarlierRun);
  } else if (*read_only) {
    entry.reason = std::string(kReasonReadOnly);
  } else if (mounted) {
    entry.reason = std::string(kReasonMounted);
  } else if (holder) {
    entry.reason = std::string(kReasonHolder);
  } else if (!identity) {
    entry.reason = std::string(kReasonIdentity);
  } else if (too_small) {
    entry.reason = std::string(kReasonTooSmall);
  }
  entry.eligible = entry.reason ? 0 : 1;
  std::optional<std::string_view> pttype = json_optional_string(disk, "pttype");
  // Only an eligible disk whose partition table type is "gpt" and which has a PTUUID counts as
  // GPT-ready.
  entry.gpt_ready = entry.eligible != 0 && pttype == "gpt" && !entry.ptuuid.empty() ? 1 : 0;
  return entry;
}

}  // namespace

// With exceptions off, bad syntax yields a discarded value, which is turned into JsonSyntaxError.
Result<JsonValue> parse_json_text(std::string_view text) {
  JsonValue value = JsonValue::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(Error::JsonSyntaxError);
  return value;
}

// A non-object or a missing key gives nullptr; callers use this for optional members.
const JsonValue* json_object_field(const JsonValue& value, std::string_view key) noexcept {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> json_string(const JsonValue& object, std::string_view key) noexcept {
  const JsonValue* member = json_object_field(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  // The view points into the JsonValue, so it is valid only while that value lives.
  return std::string_view(*member->get_ptr<const JsonValue::string_t*>());
}

std::optional<std::string_view> json_optional_string(const JsonValue& object, std::string_view key) noexcept {
  std::optional<std::string_view> text = json_string(object, key);
  // An empty string counts as absent, so "" never becomes a model, wwn or serial.
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string_view> json_string_or_null(const JsonValue& object, std::string_view key) noexcept {
  const JsonValue* member = json_object_field(object, key);
  // An explicit null gives an empty view, but a missing member still gives nullopt, so callers can
  // require a key yet allow null.
  if (member != nullptr && member->is_null()) return std::string_view();
  return json_string(object, key);
}

// An unsigned number, a non-negative integer or a decimal string is accepted. A negative number, a
// float, a bool or a malformed string gives nullopt.
std::optional<uint64_t> json_u64(const JsonValue& object, std::string_view key) noexcept {
  const JsonValue* member = json_object_field(object, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) return *member->get_ptr<const JsonValue::number_unsigned_t*>();
  if (member->is_number_integer()) {
    int64_t value = *member->get_ptr<const JsonValue::number_integer_t*>();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  if (member->is_string()) return parse_decimal_u64(*member->get_ptr<const JsonValue::string_t*>());
  return std::nullopt;
}

// Accepts a bool, the numbers 0 and 1, and the strings "0", "1", "true" and "false" in any letter
// case. Anything else, such as 2 or "yes", gives nullopt.
std::optional<bool> json_read_only_flag(const JsonValue& object) noexcept {
  const JsonValue* member = json_object_field(object, "ro");
  if (member == nullptr) return std::nullopt;
  if (member->is_boolean()) return *member->get_ptr<const JsonValue::boolean_t*>();
  if (member->is_number_unsigned()) {
    uint64_t value = *member->get_ptr<const JsonValue::number_unsigned_t*>();
    if (value <= 1) return value == 1;
    return std::nullopt;
  }
  if (member->is_number_integer()) {
    int64_t value = *member->get_ptr<const JsonValue::number_integer_t*>();
    if (value == 0 || value == 1) return value == 1;
    return std::nullopt;
  }
  if (member->is_string()) {
    std::string_view text = *member->get_ptr<const JsonValue::string_t*>();
    if (text == "1" || equal_ignoring_ascii_case(text, "true")) return true;
    if (text == "0" || equal_ignoring_ascii_case(text, "false")) return false;
  }
  return std::nullopt;
}

// When in doubt, this answers mounted: a missing member or an unknown type counts as mounted.
// null, "" and an array holding only nulls and empty strings count as not mounted; ["/boot"] or
// [5] count as mounted.
bool has_mountpoints(const JsonValue& node) noexcept {
  const JsonValue* member = json_object_field(node, "mountpoints");
  if (member == nullptr) return true;
  if (member->is_null()) return false;
  if (member->is_string()) return !member->get_ptr<const JsonValue::string_t*>()->empty();
  if (member->is_array()) {
    for (const JsonValue& element : *member) {
      if (element.is_null()) continue;
      if (!element.is_string() || !element.get_ptr<const JsonValue::string_t*>()->empty()) return true;
    }
    return false;
  }
  return true;
}

namespace {

// Whether the node or anything below it passes the test; a "children" member
// that is not an array answers `malformed`.
template <typename Test>
bool subtree_has(const JsonValue& node, bool malformed, Test test) {
  // Depth first with a stack of our own: the tree comes from outside and may
  // nest deeper than the thread's stack would allow recursion.
  std::vector<const JsonValue*> pending{&node};
  // Each node is tested before its children, and the walk stops at the first node that passes.
  while (!pending.empty()) {
    const JsonValue* current = pending.back();
    pending.pop_back();
    if (test(*current)) return true;
    const JsonValue* children = json_object_field(*current, "children");
    if (children == nullptr) continue;
    if (!children->is_array()) {
      if (malformed) return true;
      continue;
    }
    // Children are pushed in reverse, so they pop off in document order.
    for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
  }
  return false;
}

}  // namespace

bool subtree_is_mounted(const JsonValue& node) {
  // A malformed "children" member counts as a mount, which keeps such a disk from being offered.
  return subtree_has(node, true, [](const JsonValue& current) { return has_mountpoints(current); });
}

bool subtree_is_held(const JsonValue& node) {
  // A node without a string "maj:min" is simply not held, and malformed children are passed over
  // here, since subtree_is_mounted already refuses them.
  return subtree_has(node, false, [](const JsonValue& current) {
    std::optional<std::string_view> maj_min = json_string(current, "maj:min");
    return maj_min && is_held_device(*maj_min);
  });
}

// Any child that is not a "part", or a partition with anything below it, means something else sits
// on the disk. A partition may carry an empty "children" array; a non-array "children" member
// counts as a holder.
bool has_holder_children(const JsonValue& disk) noexcept {
  const JsonValue* children = json_object_field(disk, "children");
  if (children == nullptr) return false;
  if (!children->is_array()) return true;
  for (const JsonValue& child : *children) {
    std::optional<std::string_view> type = json_string(child, "type");
    if (!type || *type != "part") return true;
    const JsonValue* grandchildren = json_object_field(child, "children");
    if (grandchildren != nullptr && !(grandchildren->is_array() && grandchildren->empty())) return true;
  }
  return false;
}

// Splits at the first colon, so "8:1:2" fails the digit test on "1:2". Leading zeros pass, so
// "259:00" is well formed even though it differs from "259:0" as text.
bool is_maj_min(std::string_view text) noexcept {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  return std::all_of(text.begin(), text.begin() + colon, is_digit) &&
         std::all_of(text.begin() + colon + 1, text.end(), is_digit);
}

bool contains_string(std::span<const std::string> list, std::string_view text) noexcept {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An empty partition list passes; each partition needs a start past sector 0, a non-zero size, and
// UUID texts for type and PARTUUID.
bool partitions_have_identity(std::span<const PartitionEntry> partitions) noexcept {
  return std::all_of(partitions.begin(), partitions.end(), [](const PartitionEntry& p) {
    return !p.kname.empty() && p.path.starts_with("/dev/") && is_maj_min(p.maj_min) && p.size != 0 &&
           p.start != 0 && is_uuid_text(p.parttype) && is_uuid_text(p.partuuid);
  });
}

std::string sanitize_device_text(std::string_view text) {
  // Truncates to 96 bytes first, then replaces every byte outside printable ASCII with '?', so
  // each byte of a multi-byte UTF-8 character becomes its own '?'.
  std::string out(text.substr(0, kDeviceTextLimit));
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return out;
}

bool is_safe_disk_id(std::string_view id) noexcept {
  // The id ends up in log fields and in request matching, where a blank or a
  // line break would split it.
  std::string_view value;
  if (id.starts_with("wwn:")) {
    value = id.substr(4);
  } else if (id.starts_with("serial:")) {
    value = id.substr(7);
  } else {
    return false;
  }
  // The limit covers the whole id, prefix included, while the empty test covers only the part
  // after the prefix.
  if (value.empty() || id.size() > kDeviceTextLimit) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // 0x21 to 0x7E leaves out the blank as well as control and non-ASCII bytes.
    return byte >= 0x21 && byte <= 0x7E;
  });
}

Result<SourceDevice> parse_source_device_json(std::string_view text) {
  JsonValue root = TRY(parse_json_text(text));
  const JsonValue* devices = json_object_field(root, "blockdevices");
  // The listing must hold exactly one device; none or several are refused.
  if (devices == nullptr || !devices->is_array() || devices->size() != 1) return fail(Error::InvalidSourceDeviceJson);
  const JsonValue& device = devices->front();
  std::optional<std::string_view> maj_min = json_string(device, "maj:min");
  std::optional<std::string_view> path = json_string(device, "path");
  // ptuuid must be present, but null is taken as an empty PTUUID.
  std::optional<std::string_view> ptuuid = json_string_or_null(device, "ptuuid");
  if (!maj_min || !path || !ptuuid) return fail(Error::InvalidSourceDeviceJson);
  if (!is_maj_min(*maj_min)) return fail(Error::InvalidSourceDeviceJson);
  if (!ptuuid->empty() && !is_uuid_text(*ptuuid)) return fail(Error::InvalidSourceDeviceJson);
  // Only the prefix and the absence of whitespace are checked here, which is looser than
  // is_plain_device_path for disks.
  if (!path->starts_with("/dev/") || *path == "/dev/" || !is_whitespace_free(*path))
    return fail(Error::InvalidSourceDeviceJson);
  return SourceDevice{
      .maj_min = std::string(*maj_min),
      .path = std::string(*path),
      .disk_seq = json_u64(device, "disk-seq").value_or(0),
      .ptuuid = std::string(*ptuuid),
  };
}

Result<std::vector<DiskEntry>> parse_lsblk_tree(std::string_view text, std::span<const std::string> source_disks,
                                                uint64_t minimum_bytes) {
  JsonValue root = TRY(parse_json_text(text));
  const JsonValue* devices = json_object_field(root, "blockdevices");
  if (devices == nullptr || !devices->is_array()) return fail(Error::InvalidLsblkJson);
  std::vector<DiskEntry> disks;
  for (const JsonValue& device : *devices) {
    // A node without a string "type" compares unequal to "disk" and is skipped, like loop or rom
    // devices.
    if (json_string(device, "type") != "disk") continue;
    // One unreadable disk fails the whole listing.
    disks.push_back(TRY(read_disk(device, source_disks, minimum_bytes)));
  }
  // Two disks claiming one identity cannot be told apart later; neither is
  // offered, whatever else was said about them.
  for (size_t i = 0; i < disks.size(); ++i) {
    for (size_t j = i + 1; j < disks.size(); ++j) {
      // Disks without an id are never paired. Three disks sharing one id are each marked, as every
      // pair is visited.
      if (disks[i].id.empty() || disks[i].id != disks[j].id) continue;
      for (DiskEntry* disk : {&disks[i], &disks[j]}) {
        disk->eligible = 0;
        disk->gpt_ready = 0;
        disk->reason = std::string(kReasonDuplicate);
      }
    }
  }
  return disks;
}

}  // namespace zox
