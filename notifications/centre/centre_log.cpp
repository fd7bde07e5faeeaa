/*
 * Builds one journal line in a stack buffer from a fixed prefix and the given pieces, then hands
 * it to sd_journal_print; a line that would overflow is dropped whole.
 */
#include "notifications/centre/centre_log.h"

#include <systemd/sd-journal.h>

#include <array>
#include <cstring>

namespace zox {

void centre_log(int priority, std::initializer_list<std::string_view> pieces) noexcept {
  static constexpr std::string_view kPrefix = "zox-notifications event=";
  std::array<char, kCentreLineCapacity> line;
  size_t used = 0;
  auto append = [&](std::string_view piece) {
    // One byte stays for the terminating NUL.
    if (piece.size() >= line.size() - used) return false;
    std::memcpy(line.data() + used, piece.data(), piece.size());
    used += piece.size();
    return true;
  };
  if (!append(kPrefix)) return;
  for (std::string_view piece : pieces) {
    if (!append(piece)) return;
  }
  // With 768 bytes, pieces fit while used stays at most 767, which leaves line[used] free for the
  // NUL.
  line[used] = '\0';
  // The line is passed as the argument of "%s", so percent signs in pieces are printed literally.
  sd_journal_print(priority, "%s", line.data());
}

void log_ui_exit() noexcept { centre_log(kCentreInfo, {"ui_exit"}); }

}  // namespace zox
