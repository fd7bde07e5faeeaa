#pragma once
// The six installation stages of the stage line; each screen names its own
// stage in its traits.

#include <cstdint>
#include <string_view>

namespace zox {

inline constexpr uint8_t kInstallStepCount = 6;

struct InstallStep {
  std::string_view wide;    // "01 LIVE"
  std::string_view narrow;  // "LIVE"
};

InstallStep install_step(uint8_t stage) noexcept;

}  // namespace zox
