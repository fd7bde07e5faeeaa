#include "installer/log/diagnostic_log.h"

#include "installer/log/diagnostic_queue.h"

namespace zox {

LogNumber::LogNumber(uint64_t value) noexcept {
  do {
    text_[--start_] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

LogNumber::LogNumber(int64_t value) noexcept {
  // The magnitude is taken in unsigned arithmetic so that INT64_MIN works.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    text_[--start_] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text_[--start_] = '-';
}

}  // namespace zox
