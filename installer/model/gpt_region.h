#pragma once
// An area of a GPT disk: an existing partition or a gap between partitions.
// It travels unchanged from the target list through the screens into review
// and installation requests, so it is plain data with its PARTUUID inline.

#include <array>
#include <cstdint>
#include <string_view>

namespace zox {

inline constexpr size_t kPartuuidTextSize = 36;

struct GptRegion {
  uint64_t start = 0;  // first LBA, in the disk's logical sectors
  uint64_t size = 0;   // sectors
  uint64_t entry = 0;  // 0-based GPT entry number; 0 for a gap
  uint8_t is_partition = 0;
  // UUID text of the partition; all zero bytes for a gap.
  std::array<char, kPartuuidTextSize> partuuid{};

  std::string_view partuuid_text() const noexcept { return {partuuid.data(), partuuid.size()}; }
};

// Copies up to 36 bytes of UUID text into an inline PARTUUID field.
constexpr std::array<char, kPartuuidTextSize> partuuid_from(std::string_view text) noexcept {
  std::array<char, kPartuuidTextSize> out{};
  for (size_t i = 0; i < out.size() && i < text.size(); ++i) out[i] = text[i];
  return out;
}

// Whether two regions name the same place: equal start and size, both
// partitions or both gaps, for partitions the same entry, and PARTUUIDs equal
// without regard to ASCII letter case.
bool partition_identity_equal(const GptRegion& a, const GptRegion& b) noexcept;

}  // namespace zox
