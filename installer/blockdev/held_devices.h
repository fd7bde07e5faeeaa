#pragma once
// Devices that an earlier, killed run of this installer still holds because
// their release at start failed (a mount that stayed busy, a volume that
// would not close, a read-only flag that would not clear). A disk with one
// of them, itself or anywhere below it, is not offered, and the disk screen
// says why. Published by the start before discovery begins; read by
// discovery on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace zox {

// Replaces the list; device numbers as "major:minor".
void publish_held_devices(std::vector<std::string> maj_mins);
bool is_held_device(std::string_view maj_min);

}  // namespace zox
