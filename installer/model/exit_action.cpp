/*
 * Maps command-line arguments to installer modes, and maps modes and exit actions to their logged
 * names and process exit statuses.
 */
#include "installer/model/exit_action.h"

namespace zox {

std::optional<InstallerMode> parse_installer_mode(std::string_view argument) noexcept {
  if (argument == "--media") return InstallerMode::media;
  if (argument == "--demo") return InstallerMode::demo;
  if (argument == "--debug") return InstallerMode::debug;
  return std::nullopt;
}

std::string_view installer_mode_name(InstallerMode mode) noexcept {
  switch (mode) {
    case InstallerMode::media: return "media";
    case InstallerMode::demo: return "demo";
    case InstallerMode::debug: return "debug";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stored byte.
  return "unknown";
}

std::string_view exit_action_name(ExitAction action) noexcept {
  switch (action) {
    case ExitAction::none: return "none";
    case ExitAction::exit: return "exit";
    case ExitAction::enter_live_system: return "enter_live_system";
    case ExitAction::restart: return "restart";
    case ExitAction::service_stopped: return "service_stopped";
  }
  return "unknown";
}

uint8_t exit_action_code(ExitAction action) noexcept {
  switch (action) {
    case ExitAction::none: return 0;
    case ExitAction::exit: return 12;
    case ExitAction::enter_live_system: return 10;
    case ExitAction::restart: return 11;
    // none and service_stopped both map to 0, so the status alone does not tell them apart.
    case ExitAction::service_stopped: return 0;
  }
  return 0;
}

}  // namespace zox
