#pragma once
// One row of a list that the screens choose from (keymaps, Wi-Fi networks,
// disks). The texts are views; who owns them depends on the list.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zox {

struct ChoiceEntry {
  // The value handed back to the backend when the row is chosen.
  std::string_view id;
  std::string_view label;
  // For a disk, the reason it cannot be chosen; absent in the other lists.
  std::optional<std::string_view> detail;
  // 1 for a Wi-Fi network that needs a passphrase.
  uint8_t needs_passphrase = 0;
};

// The first row whose id equals `id` byte for byte, or null.
const ChoiceEntry* find_by_id(std::span<const ChoiceEntry> rows, std::string_view id) noexcept;

}  // namespace zox
