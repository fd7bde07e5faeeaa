/*
 * Appends text pieces and decimal numbers to a writer's fixed span, failing with NoSpaceLeft on
 * overflow.
 */
#include "installer/ui/fixed_text.h"

#include <cstring>

namespace zox {

Result<void> TextWriter::write(std::string_view piece) noexcept {
  if (piece.size() > storage_.size() - used_) return fail(Error::NoSpaceLeft);
  if (!piece.empty()) std::memcpy(storage_.data() + used_, piece.data(), piece.size());
  used_ += piece.size();
  return {};
}

Result<void> TextWriter::write_decimal(uint64_t value) noexcept {
  char digits[20];
  size_t start = sizeof digits;
  // Fills from the end backwards: 305 stores 5, 0, then 3; zero still gives one digit.
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return write({digits + start, sizeof digits - start});
}

}  // namespace zox
