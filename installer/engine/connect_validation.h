#pragma once
// Proving that a chosen Wi-Fi network gives an installation what it needs:
// an association through iwd, an address and a route, a working name lookup
// and a verified HTTPS answer from the distribution's package repository.
// It also tells which iwd profile file the association wrote, so that the
// installation can copy exactly that file. Runs on the backend worker inside
// one poll of the engine; its progress and outcome leave as events.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/engine/engine_reporting.h"
#include "installer/engine/request_copy.h"
#include "installer/engine/system_inventory.h"
#include "installer/model/backend_event.h"
#include "installer/model/choice_entry.h"
#include "installer/model/wifi_profile.h"
#include "installer/process/command_runner.h"

namespace zox {

// What a successful association leaves for later requests and for the
// installation. Both are replaced by the next successful association.
struct WifiConnectionRecord {
  // The id of the joined network's row (a view of the row's own id, which
  // lives as long as the system inventory).
  std::optional<std::string_view> connected_network;
  // The profile file the association created or changed, as the snapshot
  // after it saw the file.
  std::optional<WifiProfileRef> profile;
};

// What the validation reads: the engine's runner and reporting, the network
// rows the screens chose from, and the Wi-Fi side of the system inventory
// (records, station, connector, snapshotter).
struct ConnectValidationContext {
  CommandRunner runner;
  EngineReporting* reporting = nullptr;
  std::span<const ChoiceEntry> networks;
  const SystemInventory* system = nullptr;
  // Ends the association's wait as the runner's flag ends the commands.
  const std::atomic<uint8_t>* cancel = nullptr;
};

// Runs the whole check for `request` and queues its events: connect_status
// for each phase begun, then one network_ready or connect_result. The
// request's passphrase reads all zeros when this returns, whatever the
// outcome. An error means that not even the closing event could be queued.
[[nodiscard]] Result<void> run_connect_validation(const ConnectValidationContext& context,
                                                  OwnedNetworkChoice& request, WifiConnectionRecord& record);

// INFO "connect_validation=stage name=PHASE" and a connect_status event.
[[nodiscard]] Result<void> report_connect_phase(EngineReporting& reporting, ConnectPhase phase);
// ERROR "connect_validation=result failure=STAGE cause=CAUSE" and a
// connect_result event.
[[nodiscard]] Result<void> report_connect_failure(EngineReporting& reporting, ConnectValidationStage stage,
                                                  std::string_view cause);

// The repository address printed by pacman-conf, checked: one https address
// with a plain host (no port, no user information) and a path, not ending
// in "/". Answers the address the HTTPS check fetches (the address and
// "/core.db") and the host, or nothing when the text breaks a rule.
struct RepositoryAddress {
  std::string test_address;
  std::string host;
};
std::optional<RepositoryAddress> parse_repository_address(std::string_view printed);

// What a finished curl says about the connection: nothing for a 2xx answer,
// else the failing stage.
std::optional<ConnectValidationStage> curl_outcome_stage(SubprocessStatus status, uint32_t code,
                                                         std::string_view output) noexcept;

}  // namespace zox
