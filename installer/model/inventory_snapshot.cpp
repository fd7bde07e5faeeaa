/*
 * Keeps the installation step titles in static storage, so the returned span stays valid for the
 * whole program.
 */
#include "installer/model/inventory_snapshot.h"

#include <array>

namespace zox {
namespace {

constexpr std::array<std::string_view, 6> kStepTitles = {
    "Validate installation plan", "Prepare target storage", "Install system files",
    "Configure accounts",         "Configure boot",         "Verify installation",
};

}  // namespace

std::span<const std::string_view> install_step_titles() noexcept { return kStepTitles; }

}  // namespace zox
