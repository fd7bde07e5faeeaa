#pragma once
// The words the diagnostics screens compose from the session: what the task
// is doing, how the export ended, and a disk's model text made safe to show.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/ui/fixed_text.h"

namespace zox {

// "Canceling; waiting for readers and cleanup" once cancel is asked, else
// the text of the current stage.
std::string_view debug_activity_text(const DebugSession& session) noexcept;

// "not_started", "partial", "collected" or "canceled".
std::string_view debug_outcome_word(DebugExportOutcome outcome) noexcept;

struct DebugHeadline {
  std::string_view text;
  bool success = false;  // drawn in the success colour, else as a warning
};

DebugHeadline debug_result_headline(const DebugExportResult& result) noexcept;

// A disk model comes from the hardware: at most its first 160 bytes are
// shown, each byte outside printable ASCII as "?", so that no terminal
// control or broken UTF-8 reaches the screen.
inline constexpr size_t kDebugModelTextLimit = 160;
[[nodiscard]] Result<void> printable_model_text(TextWriter& writer, std::string_view model) noexcept;

}  // namespace zox
