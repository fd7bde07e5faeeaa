#pragma once
// The screen of zox-notifications: an optional status line and a column of
// cards, one per listed notification. Drawing records where each card lies so
// that a mouse click can be mapped back to a notification and to what the
// click means (jump to its source, or dismiss it).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tui/render/cell_buffer.h"

namespace zox {

// The centre's copy of one listed notification. The texts are sanitized, so
// they hold no control characters and no line breaks.
struct SnapshotRow {
  uint32_t id = 0;
  std::string summary;  // at most 256 bytes
  std::string body;     // at most 4096 bytes
  bool jumpable = false;
};

inline constexpr uint32_t kMaxListedCards = 32;
inline constexpr uint32_t kCardHeight = 5;

struct RowRect {
  uint32_t id = 0;
  uint32_t top = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  bool jumpable = false;
};

enum class RowAction : uint8_t { jump, dismiss };

struct RowHit {
  uint32_t id = 0;
  RowAction action = RowAction::jump;
  bool valid = false;
  friend constexpr bool operator==(const RowHit&, const RowHit&) = default;
};

struct NotificationListView {
  std::array<RowRect, kMaxListedCards> rects{};
  uint32_t rect_count = 0;
  // Borrowed: the centre points it at a fixed message text.
  std::string_view status_message;
  RowHit pressed;
};

// Forgets the cards, the status message and a pending press.
void reset_list_view(NotificationListView& view) noexcept;

// Draws the whole screen into `buffer` from rows[scroll] on. OutOfMemory when
// the text buffer or its view cannot be had.
[[nodiscard]] Result<void> draw_notification_list(CellBuffer& buffer, GraphemePool& graphemes,
                                                  LinkPool& links,
                                                  std::span<const SnapshotRow> rows,
                                                  uint32_t scroll, NotificationListView& view);

// The card under (x, y) and what a click there means; not valid on a miss.
RowHit hit_test_rows(const NotificationListView& view, uint32_t x, uint32_t y) noexcept;

}  // namespace zox
