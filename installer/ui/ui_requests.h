#pragma once
// The screens' side of the backend conversation. Every request is built from
// the UiModel and either refused at once or answered later by events; no
// request blocks. Requests carry views of the screens' own fields: no secret
// is copied for a request, and the backend copies what it keeps before the
// call returns.

#include "installer/model/backend_requests.h"
#include "installer/model/inventory_snapshot.h"
#include "installer/ui/ui_model.h"

namespace zox {

// Sends the chosen Wi-Fi network and its passphrase; "connecting" shows until
// the answer arrives.
void connect_selected_wifi(UiModel& model) noexcept;

// Opens summary with an empty plan and asks for a review of the chosen target.
void request_plan_review(UiModel& model) noexcept;

// Asks to retry only the boot setup after a failure; the encryption
// passphrase is wiped afterwards in every case.
void retry_boot_setup_request(UiModel& model) noexcept;

// The Enter action of the summary's "Install Zox": validates the request,
// then starts the installation.
void begin_installation_request(UiModel& model) noexcept;

// Applies at most one backend event (or one finished diagnostics task) to
// the model. True when something was applied; the main loop calls it again
// until it answers false.
bool poll_backend_events(UiModel& model) noexcept;

// Zero-fills the plan the summary shows.
void clear_plan(UiModel& model) noexcept;

// The install target chosen on the disk screen (free space only), or null.
const InstallTarget* chosen_install_target(const UiModel& model, const InventorySnapshot& snapshot) noexcept;

// The installation request as the model stands: every text a view of a
// field or of a snapshot row. Rows that do not exist give empty texts, which
// the backend's validation refuses.
InstallRequest build_install_request(UiModel& model, const InventorySnapshot& snapshot) noexcept;

}  // namespace zox
