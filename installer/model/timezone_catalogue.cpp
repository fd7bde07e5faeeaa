/*
 * Finds a time zone by exact name through a linear scan; the sort order is not used.
 */
#include "installer/model/timezone_catalogue.h"

namespace zox {

const TimezoneEntry* find_timezone(const TimezoneCatalogue& catalogue, std::string_view name) noexcept {
  for (const TimezoneEntry& entry : catalogue.entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace zox
