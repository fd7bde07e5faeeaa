#pragma once
// zox-notifications: the full-screen notification centre. One loop on one
// thread: reconnect when due, process the bus, list when due, draw after a
// change, follow the overlay, then wait on the terminal and the bus for at
// most 100 ms and decode the input.

#include "base/result.h"

namespace zox {

[[nodiscard]] Result<void> notify_ui_main();

}  // namespace zox
