/*
 * Parses the entry lines efibootmgr prints ("BootXXXX* label", a tab, then a device path) and
 * builds the one it should print for the installed system's own entry. The text after the tab is
 * split into HD arguments and a loader, and the arguments into exactly five fields: partition
 * number, scheme, UUID, start and size. match_entry_route checks those fields one by one against
 * an ESP row and names the first that differs. parse_hd_route keeps them as an HdRoute for
 * route_on_partition. own_device_path and own_entry_text write the canonical form that both checks
 * accept. Every view returned points into the entry's text, so that text must outlive it.
 */
#include "installer/firmware/boot_policy.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

// Indexed by a 4-bit nibble (0..15) in BootNumberText, so boot numbers always come out upper-case.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The digit check refuses signs, spaces and empty text before from_chars runs, and a value past 64
// bits fails through from_chars' out-of-range error. For example "1" gives 1, while "" and "one"
// give none.
std::optional<uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty() || !is_all_digits(text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A text shorter than the prefix is refused before the compare. The compare ignores ASCII case
// only, so "hd(" and "/FILE(" are accepted.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The five comma-separated HD arguments; none for any other count.
std::optional<std::array<std::string_view, 5>> hd_fields(std::string_view arguments) noexcept {
  std::array<std::string_view, 5> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t comma = arguments.find(',');
    // The first four fields must end at a comma and the fifth must not. For "1,GPT,x,0x800" the
    // fourth pass finds no comma before the last field, and for six fields the fifth pass still
    // finds one; both give none. Only the last field may take the rest of the text.
    if ((comma == std::string_view::npos) != (i == fields.size() - 1)) return std::nullopt;
    fields[i] = arguments.substr(0, comma);
    if (comma != std::string_view::npos) arguments.remove_prefix(comma + 1);
  }
  return fields;
}

// Both views point into the entry's text.
struct EntryRoute {
  std::array<std::string_view, 5> fields;
  std::string_view loader;
};

// Tab split, then device-path split, then five fields; any failure gives none, which
// match_entry_route reports as malformed. No field is parsed here.
std::optional<EntryRoute> entry_route_fields(const FirmwareEntry& entry) noexcept {
  auto path = entry_device_path(entry);
  if (!path) return std::nullopt;
  auto parts = split_device_path(*path);
  if (!parts) return std::nullopt;
  auto fields = hd_fields(parts->hd_arguments);
  if (!fields) return std::nullopt;
  return EntryRoute{*fields, parts->loader};
}

// to_chars in base 16 writes lower-case digits with no prefix or padding, and 16 chars hold any
// 64-bit value. For example 2048 becomes "800".
void append_lower_hex(std::string& out, uint64_t value) {
  char digits[16];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, end);
}

// Lowers ASCII letters only; every other byte is kept.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// These names go into log lines such as detail=...; a value outside the enum falls through to
// "unknown", as in the other two name functions.
std::string_view route_mismatch_name(RouteMismatch reason) noexcept {
  switch (reason) {
    case RouteMismatch::inactive: return "inactive";
    case RouteMismatch::malformed: return "malformed";
    case RouteMismatch::partition: return "partition";
    case RouteMismatch::scheme: return "scheme";
    case RouteMismatch::partuuid: return "partuuid";
    case RouteMismatch::start: return "start";
    case RouteMismatch::size: return "size";
    case RouteMismatch::loader: return "loader";
  }
  return "unknown";
}

std::string_view preservation_fault_name(PreservationFault fault) noexcept {
  switch (fault) {
    case PreservationFault::current: return "current";
    case PreservationFault::next: return "next";
    case PreservationFault::timeout: return "timeout";
    case PreservationFault::prior_missing: return "prior_missing";
    case PreservationFault::prior_changed: return "prior_changed";
  }
  return "unknown";
}

std::string_view cleanup_reason_name(CleanupReason reason) noexcept {
  switch (reason) {
    case CleanupReason::duplicate: return "duplicate";
    case CleanupReason::fallback: return "fallback";
    case CleanupReason::removed_target: return "removed_target";
  }
  return "unknown";
}

// The first ')' ends the arguments, so the arguments can never contain one, and they are bytes 3
// up to that ')'.
std::optional<DevicePathParts> split_device_path(std::string_view device_path) noexcept {
  if (!starts_with_ignoring_case(device_path, "HD(")) return std::nullopt;
  size_t close = device_path.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  DevicePathParts parts;
  parts.hd_arguments = device_path.substr(3, close - 3);
  std::string_view rest = device_path.substr(close + 1);
  // The File form is tried first. If "/File(" has no closing ')', the result is none and the slash
  // form is not tried. Anything after that ')' (efibootmgr may print optional data there) is
  // ignored.
  if (starts_with_ignoring_case(rest, "/File(")) {
    rest.remove_prefix(6);
    size_t end = rest.find(')');
    if (end == std::string_view::npos) return std::nullopt;
    parts.loader = rest.substr(0, end);
    return parts;
  }
  // The slash form needs at least one loader byte: "HD(1)/" is refused, as is "HD(1)x/\a", whose
  // next byte is not '/'.
  if (rest.size() < 2 || rest.front() != '/') return std::nullopt;
  parts.loader = rest.substr(1);
  return parts;
}

// "Boot0003* " is ten bytes. The first tab must be at index 10 or later, and a tab inside those
// ten bytes refuses the entry even if another tab follows.
std::optional<std::string_view> entry_device_path(const FirmwareEntry& entry) noexcept {
  std::string_view text = entry.text;
  size_t tab = text.find('\t');
  if (tab == std::string_view::npos || tab < 10) return std::nullopt;
  return text.substr(tab + 1);
}

std::optional<uint64_t> parse_prefixed_hex(std::string_view text) noexcept {
  // Fewer than three bytes means the prefix has no digit, so "0x" alone is refused. from_chars
  // then refuses signs and spaces, fails on more than 64 bits, and every byte must be consumed.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Any failure returns the default record with present 0. All five fields are parsed before the one
// combined check, so it does not record which field was wrong.
HdRoute parse_hd_route(const FirmwareEntry& entry) noexcept {
  HdRoute route;
  if (!entry.active) return route;
  auto fields = entry_route_fields(entry);
  if (!fields) return route;
  const auto& f = fields->fields;
  auto partition = parse_decimal(f[0]);
  auto start = parse_prefixed_hex(f[3]);
  auto size = parse_prefixed_hex(f[4]);
  if (!partition || !equal_ignoring_ascii_case(f[1], "GPT") || !is_uuid_text(f[2]) || !start || !size)
    return route;
  route.partition = *partition;
  route.start = *start;
  route.size = *size;
  route.loader = fields->loader;
  // The UUID's characters are copied lower-cased, so an upper-case and a lower-case print of the
  // same PARTUUID give equal routes.
  for (size_t i = 0; i < route.partuuid.size(); ++i) {
    char c = f[2][i];
    route.partuuid[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  route.present = 1;
  return route;
}

void write_boot_number(std::string& out, uint16_t number) {
  BootNumberText text(number);
  out.append(std::string_view(text));
}

// Writes from the last position backwards, one nibble at a time. For example 0x1A gives
// '0','0','1','A', and 0xFFFF gives "FFFF". No terminator is stored; the view is exactly four
// chars.
BootNumberText::BootNumberText(uint16_t number) noexcept {
  for (int i = 3; i >= 0; --i) {
    text_[i] = kUpperHex[number & 0xF];
    number = static_cast<uint16_t>(number >> 4);
  }
}

std::optional<RouteMismatch> match_entry_route(const FirmwareEntry& entry, const GptPartition& esp,
                                               bool grub_windows) noexcept {
  // Checks run in the enum's order, and each field is parsed only when its turn comes. A start
  // written as "800" therefore reports start, not malformed; only a missing tab, a non-HD path or
  // a count other than five fields is malformed.
  if (!entry.active) return RouteMismatch::inactive;
  auto fields = entry_route_fields(entry);
  if (!fields) return RouteMismatch::malformed;
  const auto& f = fields->fields;
  auto partition = parse_decimal(f[0]);
  // The row's entry index is 0-based while firmware partition numbers are 1-based, so entry 0 must
  // print as partition 1.
  if (!partition || *partition != esp.region.entry + 1) return RouteMismatch::partition;
  if (!equal_ignoring_ascii_case(f[1], "GPT")) return RouteMismatch::scheme;
  // Case is ignored on both the UUID and the loader, so an entry printed with upper-case hex or a
  // mixed-case loader path still matches.
  if (!equal_ignoring_ascii_case(f[2], esp.region.partuuid_text())) return RouteMismatch::partuuid;
  auto start = parse_prefixed_hex(f[3]);
  if (!start || *start != esp.region.start) return RouteMismatch::start;
  auto size = parse_prefixed_hex(f[4]);
  if (!size || *size != esp.region.size) return RouteMismatch::size;
  if (!equal_ignoring_ascii_case(fields->loader, own_loader(grub_windows))) return RouteMismatch::loader;
  return std::nullopt;
}

bool entry_matches_route(const FirmwareEntry& entry, const GptPartition& esp, bool grub_windows) noexcept {
  return !match_entry_route(entry, esp, grub_windows).has_value();
}

// Scheme needs no test because parse_hd_route only sets present for GPT routes; the loader is left
// to the caller, which sorts duplicates from fallbacks by it.
bool route_on_partition(const HdRoute& route, const GptPartition& esp) noexcept {
  return route.present && route.partition == esp.region.entry + 1 &&
         equal_ignoring_ascii_case({route.partuuid.data(), route.partuuid.size()}, esp.region.partuuid_text()) &&
         route.start == esp.region.start && route.size == esp.region.size;
}

// For entry 0 with start 2048 and size 204800, this gives "HD(1,GPT,<lower-case
// uuid>,0x800,0x32000)/File(<loader>)". The loader keeps its case.
std::string own_device_path(const GptPartition& esp, bool grub_windows) {
  std::string out = "HD(";
  out.append(std::to_string(esp.region.entry + 1)).append(",GPT,");
  out.append(lower_case(esp.region.partuuid_text())).append(",0x");
  append_lower_hex(out, esp.region.start);
  out.append(",0x");
  append_lower_hex(out, esp.region.size);
  out.append(")/File(").append(own_loader(grub_windows)).append(")");
  return out;
}

std::optional<std::string> own_entry_text(uint16_t number, const GptPartition& esp, bool grub_windows,
                                          size_t capacity) {
  // '*' marks the entry active, which match_entry_route requires. The size check counts the
  // characters only, with no terminator.
  std::string text = "Boot";
  write_boot_number(text, number);
  text.append("* ").append(kOwnLabel).append("\t").append(own_device_path(esp, grub_windows));
  if (text.size() > capacity) return std::nullopt;
  return text;
}

Result<std::vector<uint16_t>> plan_boot_order(std::span<const uint16_t> review_order,
                                              std::span<const uint16_t> current_order, uint16_t own_number,
                                              bool keep_existing, std::span<const uint16_t> selected_routes) {
  // Refused before any work: keeping existing entries in front needs at least one of them.
  if (keep_existing && selected_routes.empty()) return fail(Error::NoExistingBootDefault);
  BootNumberSet selected;
  for (uint16_t number : selected_routes) selected.insert(number);

  std::vector<uint16_t> wanted;
  wanted.reserve(review_order.size() + current_order.size() + 1);
  // The own number is dropped from the review order and put back at the computed position, so it
  // appears only once even when it was already ordered.
  for (uint16_t number : review_order)
    if (number != own_number) wanted.push_back(number);

  size_t position = wanted.size();
  if (keep_existing) {
    // keep_existing: the insert point is just after the last selected number still ordered. For
    // {3,1,0} with selected {1,0}, the last is 0 at index 2, rend-last is 3, and the result is
    // {3,1,0,own}. With none found, the position stays at the end.
    auto last = std::find_if(wanted.rbegin(), wanted.rend(), [&](uint16_t n) { return selected.contains(n); });
    if (last != wanted.rend()) position = static_cast<size_t>(wanted.rend() - last);
  } else {
    // zox_first: the insert point is the first selected number, so {3,1,0} with {1,0} gives
    // {3,own,1,0}. With none found, find_if returns end and the own number goes last.
    auto first = std::find_if(wanted.begin(), wanted.end(), [&](uint16_t n) { return selected.contains(n); });
    position = static_cast<size_t>(first - wanted.begin());
  }
  wanted.insert(wanted.begin() + static_cast<ptrdiff_t>(position), own_number);

  // Entries that appeared since the review keep their place behind.
  BootNumberSet taken;
  for (uint16_t number : wanted) taken.insert(number);
  // Numbers only in the current order are appended in their current order, and repeats are
  // skipped. A current order of {9,4,3,1,0} thus ends ...,9, even though 9 stood first.
  for (uint16_t number : current_order)
    if (taken.insert(number)) wanted.push_back(number);
  return wanted;
}

}  // namespace zox
