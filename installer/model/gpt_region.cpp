/*
 * Compares two GPT regions as places on disk, folding ASCII case in the PARTUUID text.
 */
#include "installer/model/gpt_region.h"

namespace zox {
namespace {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool partition_identity_equal(const GptRegion& a, const GptRegion& b) noexcept {
  if (a.start != b.start || a.size != b.size) return false;
  if ((a.is_partition != 0) != (b.is_partition != 0)) return false;
  if (a.is_partition != 0 && a.entry != b.entry) return false;
  // All 36 bytes are compared, so two gaps with all-zero PARTUUIDs are equal here.
  for (size_t i = 0; i < kPartuuidTextSize; ++i) {
    if (ascii_lower(a.partuuid[i]) != ascii_lower(b.partuuid[i])) return false;
  }
  return true;
}

}  // namespace zox
