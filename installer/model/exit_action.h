#pragma once
// The installer's modes and what its screens ask the process to do at the end.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zox {

enum class InstallerMode : uint8_t { media = 0, demo = 1, debug = 2 };

// The mode named by a command-line argument, compared byte for byte.
std::optional<InstallerMode> parse_installer_mode(std::string_view argument) noexcept;
std::string_view installer_mode_name(InstallerMode mode) noexcept;

enum class ExitAction : uint8_t {
  none = 0,
  exit = 1,
  enter_live_system = 2,
  restart = 3,
  service_stopped = 4,
};

// The word logged in "lifecycle=exit action=" lines.
std::string_view exit_action_name(ExitAction action) noexcept;
// The process exit status of --media for the action.
uint8_t exit_action_code(ExitAction action) noexcept;

}  // namespace zox
