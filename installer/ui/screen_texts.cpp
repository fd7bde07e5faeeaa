/*
 * Maps an installation stage from 0 to 5 to its wide and narrow stage-line labels; any larger
 * stage yields an empty pair.
 */
#include "installer/ui/screen_texts.h"

namespace zox {
namespace {

constexpr InstallStep kSteps[kInstallStepCount] = {
    {"01 LIVE", "LIVE"},       {"02 NETWORK", "NETWORK"}, {"03 SYSTEM", "SYSTEM"},
    {"04 ACCOUNT", "ACCOUNT"}, {"05 STORAGE", "STORAGE"}, {"06 APPLY", "APPLY"},
};

}  // namespace

InstallStep install_step(uint8_t stage) noexcept {
  return stage < kInstallStepCount ? kSteps[stage] : InstallStep{};
}

}  // namespace zox
