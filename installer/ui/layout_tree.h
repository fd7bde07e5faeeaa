#pragma once
// The layout tree of the installer's screens: made once when the screens
// start, restyled and laid out for every frame, freed with its owner. Eight
// nodes: the root holds the logo box and the panel; the panel holds the help
// row, field box, status box and connect box of the text-field screens and
// the body of every other screen.

#include <cstdint>

#include "base/result.h"
#include "platform/flex/flex_node.h"

namespace zox {

// Owns its configuration and nodes: the destructor frees every node from the
// root down, then the configuration. A moved-from tree owns nothing.
struct LayoutTree {
  LayoutTree() = default;
  ~LayoutTree();
  LayoutTree(LayoutTree&& other) noexcept;
  LayoutTree& operator=(LayoutTree&& other) noexcept;
  LayoutTree(const LayoutTree&) = delete;
  LayoutTree& operator=(const LayoutTree&) = delete;

  FlexConfig* config = nullptr;
  FlexNode* root = nullptr;
  FlexNode* logo = nullptr;
  FlexNode* panel = nullptr;
  FlexNode* help_row = nullptr;
  FlexNode* field_box = nullptr;
  FlexNode* status_box = nullptr;
  FlexNode* connect_box = nullptr;
  FlexNode* body = nullptr;

 private:
  void swap(LayoutTree& other) noexcept;
};

// A node's place in terminal cells.
struct CellRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend constexpr bool operator==(const CellRect&, const CellRect&) = default;
};

// The tree with its fixed styles. OutOfMemory when a node cannot be had;
// nothing is left allocated then.
[[nodiscard]] Result<LayoutTree> layout_tree_create();

// The node's rectangle for drawing: the sum of its own and its ancestors'
// rounded offsets (a negative or NaN sum counts as 0) and its rounded size,
// each truncated to whole cells.
CellRect yoga_absolute_position(const FlexNode& node);

}  // namespace zox
