/*
 * Registers the installed system's firmware boot entry by running efibootmgr through a
 * CommandRunner, then sets the boot order and removes stale or duplicate entries. Each step reads
 * the firmware state again after its command and requires that everything the review recorded is
 * unchanged: BootCurrent, BootNext, timeout and each reviewed entry's text. The steps run in a
 * fixed order: settle the own entry (verify it, take over a matching one, or create it), set the
 * boot order, then clean up. The entry_ready and order_ready flags on BootPolicy let a retried
 * call skip finished steps; once order_ready is set, only the clean-up runs. Clean-up failures are
 * logged, not returned.
 */
#include "installer/firmware/firmware_registration.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/random.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/target_texts.h"
#include "installer/model/validators.h"

namespace zox {

namespace {

// Bytes of an entry shown in a dump, and the capacity given to own_entry_text in verify_own_entry;
// an expected line longer than this is logged as kExpectedOverflow instead.
constexpr size_t kDumpMax = 256;
constexpr std::string_view kExpectedOverflow = "[expected entry overflow]";
constexpr std::string_view kEfibootmgr = "/usr/bin/efibootmgr";

// A signal or any other end counts as unclean, as does a nonzero exit code.
bool clean_exit(const CommandResult& result) noexcept {
  return result.status == SubprocessStatus::exited && result.code == 0;
}

// "<key> bytes=N truncated=B hex=..." with at most the first 256 bytes.
void log_entry_dump(std::string_view key, std::string_view text) {
  // Two hex digits per shown byte fill the 512-char buffer. bytes= is still the full size, so a
  // 300-byte text logs bytes=300 truncated=true and 512 hex digits.
  size_t shown = std::min(text.size(), kDumpMax);
  char hex[kDumpMax * 2];
  hex_lower({reinterpret_cast<const uint8_t*>(text.data()), shown}, hex);
  diagnostic_log(DiagnosticLevel::error, {key, " bytes=", LogNumber(static_cast<uint64_t>(text.size())),
                                          " truncated=", log_bool(text.size() > kDumpMax), " hex=",
                                          std::string_view(hex, shown * 2)});
}

void log_preservation_failed(std::string_view phase, std::string_view cause) {
  diagnostic_log(DiagnosticLevel::error, {"firmware=preservation_failed phase=", phase, " cause=", cause});
}

void log_cleanup_skipped(Error error) {
  diagnostic_log(DiagnosticLevel::warn, {"firmware=cleanup_skipped cause=", log_error(error)});
}

// The label: the bytes between the entry's header and its first tab.
std::optional<std::string_view> entry_label(const FirmwareEntry& entry) noexcept {
  std::string_view text = entry.text;
  size_t tab = text.find('\t');
  if (tab == std::string_view::npos || tab < 10) return std::nullopt;
  return text.substr(10, tab - 10);
}

// For example {3, 0x1A} gives "0003,001A", the form passed to --bootorder. The reserve allows four
// digits and a comma for each number.
std::string join_boot_numbers(const std::vector<uint16_t>& numbers) {
  std::string out;
  out.reserve(numbers.size() * 5);
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ',';
    write_boot_number(out, numbers[i]);
  }
  return out;
}

// An entry already there that is the own route: BootCurrent first, then
// BootNext, then the boot order, then every entry as listed.
std::optional<uint16_t> find_reusable_entry(const FirmwareState& state, const GptPartition& esp, bool grub) {
  // A number in BootCurrent, BootNext or the order with no listed entry gives null and is skipped.
  // The label is not compared, so an entry under another label can be taken over.
  auto matches = [&](uint16_t number) {
    const FirmwareEntry* entry = find_firmware_entry(state, number);
    return entry != nullptr && entry_matches_route(*entry, esp, grub);
  };
  if (state.boot_current && matches(*state.boot_current)) return state.boot_current;
  if (state.boot_next && matches(*state.boot_next)) return state.boot_next;
  for (uint16_t number : state.order)
    if (matches(number)) return number;
  for (const FirmwareEntry& entry : state.entries)
    if (entry_matches_route(entry, esp, grub)) return entry.number;
  return std::nullopt;
}

// What efibootmgr warns on standard error when it creates an entry whose
// label others already carry, one line per such entry in listed order.
Result<std::string> same_label_warnings(const FirmwareState& state) {
  std::string warnings;
  for (const FirmwareEntry& entry : state.entries) {
    auto label = entry_label(entry);
    if (!label) return fail(Error::IncompleteFirmwareState);
    if (*label != kOwnLabel) continue;
    warnings.append("efibootmgr: ** Warning ** : ").append(std::string_view(entry.text).substr(0, 8));
    warnings.append(" has same label ").append(kOwnLabel).append("\n");
  }
  return warnings;
}

Result<void> create_own_entry(BootPolicy& policy, const CommandRunner& runner, std::string_view disk_path,
                              const GptPartition& esp, FirmwareState& state) {
  const bool grub = policy.grub_windows;
  // The warnings are computed from the state before the create, since they name the entries that
  // already carried the label.
  std::string accepted = TRY(same_label_warnings(state));
  // --part takes the 1-based number. The order is set later by set_boot_order, not by this
  // command.
  TRY(run_firmware_command(runner, OperationId::firmware_create,
                           {std::string(kEfibootmgr), "--create-only", "--bootnum",
                            std::string(BootNumberText(policy.boot_number)), "--disk", std::string(disk_path),
                            "--part", std::to_string(esp.region.entry + 1), "--loader",
                            std::string(own_loader(grub)), "--label", std::string(kOwnLabel)},
                           accepted));
  // The fresh state replaces the caller's state, so later steps compare against what exists after
  // the create.
  state = TRY(read_firmware_state(runner));
  const FirmwareEntry* own = find_firmware_entry(state, policy.boot_number);
  if (own == nullptr) return fail(Error::FirmwareRegistrationIncomplete);
  if (!verify_own_entry("after_create", *own, esp, grub)) return fail(Error::FirmwareChanged);
  if (!check_preservation(policy.firmware, state, "after_create")) return fail(Error::FirmwareChanged);
  // Set only once the new entry matches and nothing reviewed moved; a retry then takes the verify
  // branch of settle_own_entry.
  policy.entry_ready = 1;
  return {};
}

// The own entry: verified when its number is already there, else an
// existing entry of the own route taken over, else a new one.
Result<void> settle_own_entry(BootPolicy& policy, const CommandRunner& runner, std::string_view disk_path,
                              const GptPartition& esp, FirmwareState& state) {
  const bool grub = policy.grub_windows;
  // The number is already present, typically from an earlier attempt; it is verified but not
  // recreated.
  if (const FirmwareEntry* own = find_firmware_entry(state, policy.boot_number)) {
    if (!verify_own_entry("before_create", *own, esp, grub)) return fail(Error::FirmwareChanged);
    policy.entry_ready = 1;
    return {};
  }
  // A takeover is tried only on the first pass. If entry_ready is set but the number has vanished,
  // a new entry is created under the same number.
  if (!policy.entry_ready) {
    if (auto reused = find_reusable_entry(state, esp, grub)) {
      // The policy's number now points at the taken-over entry; no command runs, and later steps
      // use this number.
      policy.boot_number = *reused;
      policy.entry_ready = 1;
      diagnostic_log(DiagnosticLevel::info, {"firmware=own_entry_reused id=", BootNumberText(*reused)});
      return {};
    }
  }
  return create_own_entry(policy, runner, disk_path, esp, state);
}

// The review's order is planned against the order in the given state. set_boot_order calls this
// twice, before and after writing.
Result<std::vector<uint16_t>> plan_for(const BootPolicy& policy, const FirmwareState& state) {
  return plan_boot_order(policy.firmware.order, state.order, policy.boot_number, policy.keep_existing != 0,
                         policy.selected_routes);
}

Result<void> set_boot_order(BootPolicy& policy, const CommandRunner& runner, const GptPartition& esp,
                            FirmwareState& state) {
  const bool grub = policy.grub_windows;
  std::vector<uint16_t> wanted = TRY(plan_for(policy, state));
  std::string joined = join_boot_numbers(wanted);
  diagnostic_log(DiagnosticLevel::info,
                 {"firmware=order_plan loader=", own_loader(grub), " choice=",
                  policy.keep_existing ? "keep_existing" : "zox_first", " selected_routes=",
                  LogNumber(static_cast<uint64_t>(policy.selected_routes.size())), " wanted=", joined});
  // The write is skipped when the order already matches, as on a retry after the order was set but
  // before order_ready was stored.
  if (!boot_order_equal(state.order, wanted)) {
    TRY(run_firmware_command(runner, OperationId::firmware_order, {std::string(kEfibootmgr), "--bootorder", joined},
                             ""));
    state = TRY(read_firmware_state(runner));
  }

  if (!check_preservation(policy.firmware, state, "after_order")) return fail(Error::FirmwareRegistrationIncomplete);
  const FirmwareEntry* own = find_firmware_entry(state, policy.boot_number);
  if (own == nullptr || !verify_own_entry("after_order", *own, esp, grub))
    return fail(Error::FirmwareRegistrationIncomplete);
  // Planning again from the order read back must reproduce it exactly. This catches a firmware
  // that dropped, added in front of, or reordered numbers, though entries appended at the end
  // still pass.
  std::vector<uint16_t> again = TRY(plan_for(policy, state));
  if (!boot_order_equal(again, state.order)) return fail(Error::FirmwareRegistrationIncomplete);
  policy.order_ready = 1;
  return {};
}

struct Candidate {
  uint16_t number;
  CleanupReason reason;
};

// Linear scan; the lists hold at most a few boot numbers.
bool contains(const std::vector<uint16_t>& numbers, uint16_t number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Stale routes first (unchanged since the review), then the duplicates and
// fallbacks of the own route on the own ESP; never the own entry, nor what
// the firmware booted or boots next.
Result<std::vector<Candidate>> cleanup_candidates(const BootPolicy& policy, const FirmwareState& state,
                                                  const GptPartition& esp) {
  // The own entry, BootCurrent and BootNext are never removed.
  auto protected_number = [&](uint16_t number) {
    return number == policy.boot_number || state.boot_current == number || state.boot_next == number;
  };
  std::vector<Candidate> candidates;
  for (uint16_t number : policy.stale_routes) {
    if (protected_number(number)) continue;
    const FirmwareEntry* now = find_firmware_entry(state, number);
    const FirmwareEntry* then = find_firmware_entry(policy.firmware, number);
    // A stale number missing now or at the review is skipped silently, but one whose text changed
    // aborts the whole clean-up with FirmwareCleanupChanged.
    if (now == nullptr || then == nullptr) continue;
    if (now->text != then->text) return fail(Error::FirmwareCleanupChanged);
    candidates.push_back({number, CleanupReason::removed_target});
  }
  const std::string_view loader = own_loader(policy.grub_windows);
  for (const FirmwareEntry& entry : state.entries) {
    // Stale numbers are skipped here so that no number is listed twice.
    if (protected_number(entry.number) || contains(policy.stale_routes, entry.number)) continue;
    HdRoute route = parse_hd_route(entry);
    // Only GPT routes on exactly this ESP (number, PARTUUID, start and size) are considered. The
    // own loader marks a duplicate, the fallback loader marks a fallback, and entries with any
    // other loader stay.
    if (!route_on_partition(route, esp)) continue;
    if (equal_ignoring_ascii_case(route.loader, loader))
      candidates.push_back({entry.number, CleanupReason::duplicate});
    else if (equal_ignoring_ascii_case(route.loader, kFallbackLoader))
      candidates.push_back({entry.number, CleanupReason::fallback});
  }
  return candidates;
}

// A deletion is confirmed when the new state is the old one without exactly
// that entry (and its place in the order), and nothing else moved.
bool deletion_confirmed(const FirmwareState& before, const FirmwareState& after, uint16_t number) {
  // A number absent before can never count as deleted.
  if (find_firmware_entry(before, number) == nullptr) return false;
  FirmwareState expected = before;
  std::erase_if(expected.entries, [&](const FirmwareEntry& e) { return e.number == number; });
  // For example, a before order {3,4,1} with 1 deleted is expected as {3,4}, with every other
  // entry and field unchanged.
  std::erase(expected.order, number);
  return firmware_state_equal(expected, after);
}

// Runs the delete; true when it did not answer cleanly.
bool run_delete(const CommandRunner& runner, uint16_t number) {
  BootNumberText id(number);
  auto result = runner(firmware_command_spec(OperationId::firmware_delete,
                                             {std::string(kEfibootmgr), "--bootnum", std::string(id),
                                              "--delete-bootnum"}));
  // A runner failure counts as unclean, but the caller still reads the state to see whether the
  // delete happened.
  if (!result) {
    diagnostic_log(DiagnosticLevel::warn,
                   {"firmware=delete_command_failed id=", id, " cause=", log_error(result.error())});
    return true;
  }
  // Any standard-error output counts as unclean, even with exit code 0.
  bool unclean = !clean_exit(*result) || !result->stderr.view().empty();
  free_command_result(*result);
  return unclean;
}

Result<void> remove_entry(const BootPolicy& policy, const CommandRunner& runner, const GptPartition& esp,
                          FirmwareState& state, const Candidate& candidate) {
  // Already gone, as an earlier deletion in this run may have done: nothing to do.
  if (find_firmware_entry(state, candidate.number) == nullptr) return {};
  bool unclean = run_delete(runner, candidate.number);
  FirmwareState after = TRY(read_firmware_state(runner));
  if (!deletion_confirmed(state, after, candidate.number)) {
    // Only an unclean command that left the state exactly as it was counts as a failed delete; any
    // other difference means something else moved.
    if (unclean && firmware_state_equal(state, after)) return fail(Error::FirmwareDeleteFailed);
    return fail(Error::FirmwareCleanupChanged);
  }
  BootNumberText id(candidate.number);
  // The state shows the deletion, so an unclean answer is only warned about.
  if (unclean) diagnostic_log(DiagnosticLevel::warn, {"firmware=delete_command_unconfirmed id=", id});
  const FirmwareEntry* own = find_firmware_entry(after, policy.boot_number);
  if (own == nullptr) return fail(Error::OwnEntryMissing);
  if (!verify_own_entry("after_cleanup", *own, esp, policy.grub_windows)) return fail(Error::FirmwareCleanupChanged);
  diagnostic_log(DiagnosticLevel::info,
                 {"firmware=entry_removed id=", id, " reason=", cleanup_reason_name(candidate.reason)});
  // The next candidate is compared against the state after this deletion.
  state = std::move(after);
  return {};
}

}  // namespace

Result<void> run_firmware_command(const CommandRunner& runner, OperationId operation, std::vector<std::string> argv,
                                  std::string_view accepted_error) {
  // The runner's own failure is passed on unchanged by TRY.
  CommandResult result = TRY(runner(firmware_command_spec(operation, std::move(argv))));
  std::string_view error_output = result.stderr.view();
  // Standard-error output must be empty or exactly the accepted text, and the exit must be clean;
  // anything else gives FirmwareRegistrationIncomplete. The result is freed before returning.
  bool ok = clean_exit(result) && (error_output.empty() || error_output == accepted_error);
  free_command_result(result);
  if (!ok) return fail(Error::FirmwareRegistrationIncomplete);
  return {};
}

bool verify_own_entry(std::string_view phase, const FirmwareEntry& entry, const GptPartition& esp,
                      bool grub_windows) {
  // A route mismatch logs the first reason plus hex dumps of the expected and actual lines, then
  // refuses.
  if (auto mismatch = match_entry_route(entry, esp, grub_windows)) {
    diagnostic_log(DiagnosticLevel::error, {"firmware=preservation_failed phase=", phase,
                                            " cause=own_mismatch detail=", route_mismatch_name(*mismatch)});
    auto expected = own_entry_text(entry.number, esp, grub_windows, kDumpMax);
    log_entry_dump("firmware=own_entry_expected", expected ? std::string_view(*expected) : kExpectedOverflow);
    log_entry_dump("firmware=own_entry_actual", entry.text);
    return false;
  }
  // The route already matches, so a different or missing label, or a path printed in another form
  // such as the slash form, only warns. The path compare ignores case, so letter case alone never
  // warns.
  if (entry_label(entry) != kOwnLabel)
    diagnostic_log(DiagnosticLevel::warn, {"firmware=own_entry_cosmetic phase=", phase, " detail=label"});
  auto path = entry_device_path(entry);
  if (!path || !equal_ignoring_ascii_case(*path, own_device_path(esp, grub_windows)))
    diagnostic_log(DiagnosticLevel::warn, {"firmware=own_entry_cosmetic phase=", phase, " detail=encoding"});
  return true;
}

bool check_preservation(const FirmwareState& review, const FirmwareState& current, std::string_view phase) {
  std::optional<PreservationFault> fault;
  // Tested in order: BootCurrent, BootNext, timeout, then each reviewed entry. Only the first
  // fault is logged.
  if (review.boot_current != current.boot_current) fault = PreservationFault::current;
  else if (review.boot_next != current.boot_next) fault = PreservationFault::next;
  else if (review.timeout != current.timeout) fault = PreservationFault::timeout;
  // Entries added since the review are not faults, and a changed listing order only costs a
  // search.
  for (size_t i = 0; !fault && i < review.entries.size(); ++i) {
    const FirmwareEntry* now = nullptr;
    // Two reads of an unchanged firmware list the entries in the same order,
    // so the same index is tried before the search.
    if (i < current.entries.size() && current.entries[i].number == review.entries[i].number)
      now = &current.entries[i];
    else
      now = find_firmware_entry(current, review.entries[i].number);
    if (now == nullptr) fault = PreservationFault::prior_missing;
    else if (now->text != review.entries[i].text) fault = PreservationFault::prior_changed;
  }
  if (!fault) return true;
  log_preservation_failed(phase, preservation_fault_name(*fault));
  return false;
}

Result<void> register_firmware_entry(BootPolicy& policy, const CommandRunner& runner, std::string_view disk_path,
                                     const GptPartition& esp) {
  // The order is already set, so only the clean-up runs again, with no expected state. Its error
  // is logged, and the call still succeeds.
  if (policy.order_ready) {
    auto cleaned = cleanup_firmware_entries(policy, runner, esp, nullptr);
    if (!cleaned) log_cleanup_skipped(cleaned.error());
    return {};
  }
  // The disk reaches efibootmgr as an argument: only a device path.
  if (!is_device_path(disk_path)) return fail(Error::InvalidBootIdentity);
  FirmwareState state = TRY(read_firmware_state(runner));
  // Nothing is written when the firmware moved since the review.
  if (!check_preservation(policy.firmware, state, "before_create")) return fail(Error::FirmwareChanged);
  TRY(settle_own_entry(policy, runner, disk_path, esp, state));
  TRY(set_boot_order(policy, runner, esp, state));
  // Passing the state from set_boot_order makes the clean-up refuse if anything changed after that
  // last read.
  auto cleaned = cleanup_firmware_entries(policy, runner, esp, &state);
  if (!cleaned) log_cleanup_skipped(cleaned.error());
  return {};
}

Result<void> cleanup_firmware_entries(const BootPolicy& policy, const CommandRunner& runner, const GptPartition& esp,
                                      const FirmwareState* expected) {
  // A null expected state skips the comparison, as on the order_ready path.
  FirmwareState state = TRY(read_firmware_state(runner));
  if (expected != nullptr && !firmware_state_equal(*expected, state)) return fail(Error::FirmwareCleanupChanged);
  const FirmwareEntry* own = find_firmware_entry(state, policy.boot_number);
  if (own == nullptr) return fail(Error::OwnEntryMissing);
  // The own entry must exist and match before any deletion.
  if (!verify_own_entry("before_cleanup", *own, esp, policy.grub_windows)) return fail(Error::OwnEntryChanged);
  std::vector<Candidate> candidates = TRY(cleanup_candidates(policy, state, esp));
  // Candidates go in the order listed, stale routes first, and the first failure stops the
  // remaining deletions.
  for (const Candidate& candidate : candidates) TRY(remove_entry(policy, runner, esp, state, candidate));
  return {};
}

}  // namespace zox
