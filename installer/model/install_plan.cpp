/*
 * Gives each hardware profile its printable name, with unknown for any value outside the three
 * enumerators.
 */
#include "installer/model/install_plan.h"

namespace zox {

std::string_view hardware_profile_name(HardwareProfile profile) noexcept {
  switch (profile) {
    case HardwareProfile::intel: return "intel";
    case HardwareProfile::amd: return "amd";
    case HardwareProfile::nvidia: return "nvidia";
  }
  return "unknown";
}

}  // namespace zox
