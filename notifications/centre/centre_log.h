#pragma once
// The notification centre's journal lines: "zox-notifications event=..."
// followed by key=value fields, priority 6 for what happened and 4 for
// failures. A line is composed in a fixed buffer; one that does not fit is
// not logged at all rather than cut.

#include <initializer_list>
#include <string_view>

namespace zox {

inline constexpr int kCentreInfo = 6;
inline constexpr int kCentreWarning = 4;
inline constexpr size_t kCentreLineCapacity = 768;

// Joins "zox-notifications event=" and the pieces and sends the line.
void centre_log(int priority, std::initializer_list<std::string_view> pieces) noexcept;

void log_ui_exit() noexcept;

}  // namespace zox
