#include "installer/engine/connect_validation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <vector>

#include "installer/log/diagnostic_log.h"
#include "installer/model/validators.h"
#include "installer/wifi/network_label.h"
#include "installer/wifi/profile_copy.h"

namespace zox {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

// How long each check may take and how much it may print.
struct ConnectCommandLimits {
  OperationId operation;
  int64_t timeout_ns;
  uint64_t stdout_max;
  uint64_t stderr_max;
};

constexpr ConnectCommandLimits kAddressRoute{OperationId::network_address_route, 17 * kSecondNs, 4096, 16384};
constexpr ConnectCommandLimits kRepositoryConfig{OperationId::network_repository_config, 5 * kSecondNs, 4096, 16384};
constexpr ConnectCommandLimits kNameLookup{OperationId::network_dns, 10 * kSecondNs, 32768, 16384};
constexpr ConnectCommandLimits kHttps{OperationId::network_https, 22 * kSecondNs, 4096, 16384};

// No command reads standard input; the limit only bounds what could be fed.
constexpr uint64_t kStdinMax = 65'536;

// curl's exit statuses that mean the TLS handshake or the certificate
// failed, as opposed to the connection or the transfer.
constexpr std::array<uint32_t, 14> kCurlTlsStatuses = {35, 51, 53, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91};
constexpr uint32_t kCurlCouldNotResolveHost = 6;

constexpr std::string_view kHttpsScheme = "https://";

// How the checks ended: passed, failed at a stage the screens can name
// (with the stage's own name as the cause), or stopped at a stage by an
// error whose name is the cause.
struct Check {
  bool failed = false;
  ConnectValidationStage stage = ConnectValidationStage::https;
  bool by_error = false;
  Error error = Error{};
};

Check passed() { return {}; }
Check stage_failure(ConnectValidationStage stage) { return {.failed = true, .stage = stage}; }

// Association errors are reported at the association stage, except those
// that say the route never came, which the screens show as that.
Check association_failure(Error error) {
  bool route = error == Error::RouteTimeout || error == Error::RouteUnavailable;
  return {.failed = true,
          .stage = route ? ConnectValidationStage::address_route : ConnectValidationStage::association_auth,
          .by_error = true,
          .error = error};
}

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// One command of the checks; its result is freed before this returns, so
// a caller sees only whether it exited 0 and, when asked, its output.
struct CommandOutcome {
  bool ran = false;     // started and ended by itself
  bool success = false; // exited with 0
  SubprocessStatus status = SubprocessStatus::unknown;
  uint32_t code = 0;
  std::string output;
};

CommandOutcome run_check(const CommandRunner& runner, const ConnectCommandLimits& limits,
                         std::vector<std::string> argv, bool keep_output) {
  CommandSpec spec;
  spec.timeout_ns = limits.timeout_ns;
  spec.argv = std::move(argv);
  spec.stdin_max = kStdinMax;
  spec.stdout_max = limits.stdout_max;
  spec.stderr_max = limits.stderr_max;
  spec.operation = limits.operation;
  auto result = runner(spec);
  CommandOutcome outcome;
  if (!result) return outcome;
  outcome.ran = true;
  outcome.status = result->status;
  outcome.code = result->code;
  outcome.success = result->status == SubprocessStatus::exited && result->code == 0;
  if (keep_output) {
    try {
      outcome.output.assign(result->stdout.view());
    } catch (const std::bad_alloc&) {
      outcome.ran = false;
    }
  }
  free_command_result(*result);
  return outcome;
}

// The association and the profile it wrote (the steps that need the
// passphrase). The passphrase is wiped by the caller on every path.
class Association {
 public:
  Association(const ConnectValidationContext& context, const IwdNetworkRecord& network)
      : context_(context), network_(network) {}

  Result<WifiProfileRef> join(Secret* passphrase) {
    const SystemInventory& system = *context_.system;
    ProfileSnapshot before = TRY(snapshot());
    std::string_view security = wifi_security_id_word(network_.security);
    diagnostic_log(DiagnosticLevel::info, {"wifi=connection_started security=", security});
    const WifiConnector& connector = system.wifi_connector;
    auto joined = connector.connect(*connector.context, system.station_path, network_, passphrase,
                                    kWifiConnectTimeoutUs, context_.cancel);
    if (!joined) {
      diagnostic_log(DiagnosticLevel::error, {"wifi=connection_failed security=", security,
                                              " cause=", log_error(joined.error())});
      return fail(joined.error());
    }
    diagnostic_log(DiagnosticLevel::info, {"wifi=connection_completed security=", security});
    ProfileSnapshot after = TRY(snapshot());
    TRY(check_profile_snapshot(before));
    TRY(check_profile_snapshot(after));
    return find_profile_delta(before, after);
  }

 private:
  Result<ProfileSnapshot> snapshot() const {
    const ProfileSnapshotter& snapshotter = context_.system->profile_snapshotter;
    return snapshotter.snapshot(snapshotter.context, kLiveIwdDirectory);
  }

  static bool same_entry(const ProfileEntry& a, const ProfileEntry& b) noexcept {
    return a.kind == b.kind && a.uid == b.uid && a.mode == b.mode && a.device == b.device && a.inode == b.inode &&
           a.size == b.size && a.mtime_ns == b.mtime_ns;
  }

  // The one profile file of the network's kind that is new or differs from
  // what was there before the association. When iwd changed none, because
  // it was already connected to the network or knew it from earlier in this
  // session, the profile is the file iwd keeps under this network's own
  // name, if there is one.
  Result<WifiProfileRef> find_profile_delta(const ProfileSnapshot& before, const ProfileSnapshot& after) const {
    std::optional<std::string_view> suffix = iwd_profile_suffix(network_.security);
    if (!suffix) return fail(Error::UnsupportedSecurity);
    const ProfileEntry* found = nullptr;
    for (const ProfileEntry& entry : after.entries) {
      if (!entry.name.ends_with(*suffix)) continue;
      auto earlier = std::find_if(before.entries.begin(), before.entries.end(),
                                  [&](const ProfileEntry& old) { return old.name == entry.name; });
      if (earlier != before.entries.end() && same_entry(*earlier, entry)) continue;
      if (found != nullptr) return fail(Error::AmbiguousProfileDelta);
      found = &entry;
    }
    if (found == nullptr) found = TRY(kept_profile(after));
    if (found == nullptr) return fail(Error::ProfileDeltaNotFound);
    try {
      return WifiProfileRef{.entry = *found, .file_name = found->name};
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }

  // The entry of the file iwd keeps for exactly this network, or null.
  Result<const ProfileEntry*> kept_profile(const ProfileSnapshot& after) const {
    std::optional<std::string> name;
    try {
      name = iwd_profile_file_name(network_.ssid, network_.security);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    if (!name) return nullptr;
    auto kept = std::find_if(after.entries.begin(), after.entries.end(),
                             [&](const ProfileEntry& entry) { return entry.name == *name; });
    return kept == after.entries.end() ? nullptr : &*kept;
  }

  const ConnectValidationContext& context_;
  const IwdNetworkRecord& network_;
};

// Steps that need the network: association (unless this network is already
// joined), then address and route, repository address, name lookup, HTTPS.
class Validation {
 public:
  Validation(const ConnectValidationContext& context, OwnedNetworkChoice& request, WifiConnectionRecord& record)
      : context_(context), reporting_(*context.reporting), request_(request), record_(record) {}

  // The checks' outcome, or the error of a phase report that could not be
  // queued.
  Result<Check> run(const ChoiceEntry& row) {
    diagnostic_log(DiagnosticLevel::info, {"connect_validation=start mode=wifi"});
    if (record_.connected_network != row.id) {
      TRY(report_connect_phase(reporting_, ConnectPhase::association_auth));
      Check association = associate(row);
      // The passphrase has served its purpose, whatever the outcome.
      request_.wifi_passphrase.clear();
      if (association.failed) return association;
    }
    TRY(report_connect_phase(reporting_, ConnectPhase::address_route));
    CommandOutcome route = run_check(
        context_.runner, kAddressRoute,
        {"/usr/lib/systemd/systemd-networkd-wait-online", "--any", "--timeout=15"}, false);
    if (!route.success) return stage_failure(ConnectValidationStage::address_route);

    CommandOutcome config = run_check(context_.runner, kRepositoryConfig,
                                      {"/usr/bin/pacman-conf", "--repo", "core", "Server"}, true);
    if (!config.success) return stage_failure(ConnectValidationStage::https);
    std::optional<RepositoryAddress> repository = parse_repository_address(config.output);
    if (!repository) return stage_failure(ConnectValidationStage::https);

    TRY(report_connect_phase(reporting_, ConnectPhase::dns));
    // "--" first: a host that begins with "-" is a name, never an option.
    CommandOutcome lookup =
        run_check(context_.runner, kNameLookup, {"/usr/bin/getent", "ahosts", "--", repository->host}, true);
    if (!lookup.success || trim(lookup.output).empty()) return stage_failure(ConnectValidationStage::dns);

    TRY(report_connect_phase(reporting_, ConnectPhase::https));
    CommandOutcome fetch = run_check(
        context_.runner, kHttps,
        {"/usr/bin/curl", "--disable", "--silent", "--show-error", "--proto", "=https", "--connect-timeout", "8",
         "--max-time", "20", "--output", "/dev/null", "--write-out", "%{http_code}", repository->test_address},
        true);
    if (!fetch.ran) return stage_failure(ConnectValidationStage::https);
    if (auto stage = curl_outcome_stage(fetch.status, fetch.code, fetch.output))
      return stage_failure(*stage);
    return passed();
  }

 private:
  Check associate(const ChoiceEntry& row) {
    const SystemInventory* system = context_.system;
    if (system == nullptr || !system->wifi_connector.present || system->wifi_connector.context == nullptr ||
        system->station_path.empty())
      return association_failure(Error::WifiUnavailable);
    auto record = std::find_if(system->network_records.begin(), system->network_records.end(),
                               [&](const IwdNetworkRecord& r) { return r.id == row.id; });
    if (record == system->network_records.end()) return association_failure(Error::InvalidNetwork);

    Secret* passphrase = nullptr;
    if (record->security == WifiSecurity::psk) {
      if (!is_valid_wifi_passphrase(request_.wifi_passphrase.view()))
        return association_failure(Error::InvalidPassphrase);
      passphrase = &request_.wifi_passphrase;
    } else if (record->security == WifiSecurity::open && !request_.wifi_passphrase.empty()) {
      return association_failure(Error::UnexpectedPassphrase);
    }

    Association association(context_, *record);
    auto profile = association.join(passphrase);
    if (!profile) return association_failure(profile.error());
    record_.profile = std::move(*profile);
    record_.connected_network = row.id;
    return passed();
  }

  const ConnectValidationContext& context_;
  EngineReporting& reporting_;
  OwnedNetworkChoice& request_;
  WifiConnectionRecord& record_;
};

// The request's passphrase is wiped on every way out of the validation.
struct PassphraseWipe {
  Secret& secret;
  ~PassphraseWipe() { secret.clear(); }
};

// A report that could not be queued ends the validation at stage https, so
// the screens still learn that it is over; only when that too cannot be
// queued does the poll fail.
Result<void> report_unqueued(EngineReporting& reporting, Error error) {
  diagnostic_log(DiagnosticLevel::error, {"connect_validation=result failure=https cause=", log_error(error)});
  if (!reporting.emit(BackendEvent::connect_result(ConnectValidationStage::https))) return fail(Error::BackendFailure);
  return {};
}

}  // namespace

Result<void> report_connect_phase(EngineReporting& reporting, ConnectPhase phase) {
  diagnostic_log(DiagnosticLevel::info, {"connect_validation=stage name=", connect_phase_name(phase)});
  return reporting.emit(BackendEvent::connect_status(phase));
}

Result<void> report_connect_failure(EngineReporting& reporting, ConnectValidationStage stage, std::string_view cause) {
  diagnostic_log(DiagnosticLevel::error, {"connect_validation=result failure=", connect_validation_stage_name(stage),
                                          " cause=", cause});
  return reporting.emit(BackendEvent::connect_result(stage));
}

std::optional<RepositoryAddress> parse_repository_address(std::string_view printed) {
  std::string_view address = trim(printed);
  if (!address.starts_with(kHttpsScheme) || address.size() <= kHttpsScheme.size()) return std::nullopt;
  // A blank or a line end means more than one address was printed; a query
  // or fragment would change what is fetched.
  if (address.find_first_of(" \t\r\n?#") != std::string_view::npos) return std::nullopt;
  if (address.ends_with('/')) return std::nullopt;
  std::string_view rest = address.substr(kHttpsScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  // No user information and no port: the host alone is what name lookup
  // proves and what curl then reaches.
  if (host.find_first_of("@:") != std::string_view::npos) return std::nullopt;
  try {
    RepositoryAddress out;
    out.host.assign(host);
    out.test_address.reserve(address.size() + 8);
    out.test_address.append(address).append("/core.db");
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<ConnectValidationStage> curl_outcome_stage(SubprocessStatus status, uint32_t code,
                                                         std::string_view output) noexcept {
  if (status != SubprocessStatus::exited) return ConnectValidationStage::https;
  if (code == kCurlCouldNotResolveHost) return ConnectValidationStage::dns;
  if (std::find(kCurlTlsStatuses.begin(), kCurlTlsStatuses.end(), code) != kCurlTlsStatuses.end())
    return ConnectValidationStage::tls;
  if (code != 0) return ConnectValidationStage::https;
  uint16_t http = 0;
  auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), http);
  if (output.empty() || error != std::errc() || end != output.data() + output.size())
    return ConnectValidationStage::https;
  if (http >= 200 && http <= 299) return std::nullopt;
  return ConnectValidationStage::http_status;
}

Result<void> run_connect_validation(const ConnectValidationContext& context, OwnedNetworkChoice& request,
                                    WifiConnectionRecord& record) {
  PassphraseWipe wipe{request.wifi_passphrase};
  EngineReporting& reporting = *context.reporting;
  const ChoiceEntry* row = find_by_id(context.networks, request.network_id);
  Result<void> reported;
  if (row == nullptr) {
    // The list changed since the screens chose from it.
    reported = report_connect_failure(reporting, ConnectValidationStage::association_auth, "network_changed");
  } else {
    Validation validation(context, request, record);
    auto outcome = validation.run(*row);
    if (!outcome) return report_unqueued(reporting, outcome.error());
    if (!outcome->failed) {
      diagnostic_log(DiagnosticLevel::info, {"connect_validation=result success mode=wifi"});
      // Success has no fallback of its own: the screens wait for this event.
      if (auto ready = reporting.emit(BackendEvent::network_ready()); !ready)
        return report_unqueued(reporting, ready.error());
      return {};
    }
    const Check& failure = *outcome;
    std::string_view cause =
        failure.by_error ? log_error(failure.error) : connect_validation_stage_name(failure.stage);
    reported = report_connect_failure(reporting, failure.stage, cause);
  }
  if (!reported) return report_unqueued(reporting, reported.error());
  return {};
}

}  // namespace zox
