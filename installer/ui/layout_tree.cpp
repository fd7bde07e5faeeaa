/*
 * Builds the installer's eight-node flex layout tree with its fixed styles, owns it, and turns a
 * laid-out node's place into whole terminal cells. layout_tree_create allocates the config, then
 * the root, then the logo and panel under the root, then the panel's five children in order; any
 * failed step returns OutOfMemory. On that return the local tree is destroyed, so its destructor
 * releases whatever it already holds. Moves go through swap, so a moved-from tree holds only
 * nulls, and yoga_absolute_position feeds summed offsets through to_cells.
 */
#include "installer/ui/layout_tree.h"

#include <cmath>
#include <new>
#include <utility>

namespace zox {
namespace {

// A layout value as a cell count; anything below 0 or not a number is 0.
uint32_t to_cells(double value) {
  // The negated test also catches NaN, because every comparison with NaN is false: -5 and NaN both
  // give 0.
  if (!(value > 0.0)) return 0;
  // Saturates, because casting a double beyond the uint32_t range to uint32_t is undefined.
  if (value >= 4294967295.0) return UINT32_MAX;
  // Truncates toward zero, so 2.9 becomes 2.
  return static_cast<uint32_t>(value);
}

// Appends at child_count, so children end up in the order they are added; a node whose insertion
// fails is freed here and null is returned.
FlexNode* add_child(LayoutTree& tree, FlexNode& parent) {
  FlexNode* child = flex_node_new(*tree.config);
  if (child != nullptr && !flex_node_insert_child(parent, *child, parent.child_count)) {
    flex_node_free_recursive(child);
    child = nullptr;
  }
  return child;
}

}  // namespace

Result<LayoutTree> layout_tree_create() {
  LayoutTree tree;
  tree.config = new (std::nothrow) FlexConfig{.point_scale_factor = 1.0f};
  if (tree.config == nullptr) return fail(Error::OutOfMemory);
  tree.root = flex_node_new(*tree.config);
  if (tree.root == nullptr) return fail(Error::OutOfMemory);
  FlexNode** panel_children[] = {&tree.help_row, &tree.field_box, &tree.status_box, &tree.connect_box,
                                 &tree.body};
  // Short-circuiting stops at the first failure, so add_child is never handed *tree.panel while
  // panel is null.
  bool made = (tree.logo = add_child(tree, *tree.root)) != nullptr &&
              (tree.panel = add_child(tree, *tree.root)) != nullptr;
  for (FlexNode** child : panel_children) made = made && (*child = add_child(tree, *tree.panel)) != nullptr;
  if (!made) return fail(Error::OutOfMemory);

  FlexStyle& root = tree.root->style;
  root.align_items = FlexAlign::center;
  root.justify_content = FlexJustify::center;
  flex_set_padding(*tree.root, FlexEdge::top, 2);
  flex_set_padding(*tree.root, FlexEdge::bottom, 1);

  tree.logo->style.width = flex_points(46);
  tree.logo->style.height = flex_points(12);
  tree.logo->style.display = FlexDisplay::none;

  FlexStyle& panel = tree.panel->style;
  panel.justify_content = FlexJustify::center;
  panel.width = flex_percent(100);
  flex_set_border_all(*tree.panel, 1);
  flex_set_padding_all(*tree.panel, 1);
  // One empty row between each pair of the panel's children.
  panel.row_gap = 1;

  tree.help_row->style.height = flex_points(1);
  tree.field_box->style.height = flex_points(3);
  tree.status_box->style.height = flex_points(3);
  tree.connect_box->style.height = flex_points(3);
  return tree;
}

LayoutTree::~LayoutTree() {
  flex_node_free_recursive(root);
  delete config;
}

// This tree starts with all nulls, so the swap leaves `other` owning nothing.
LayoutTree::LayoutTree(LayoutTree&& other) noexcept { swap(other); }

LayoutTree& LayoutTree::operator=(LayoutTree&& other) noexcept {
  // The tree held so far goes with `taken`.
  LayoutTree taken(std::move(other));
  // On a self-move, `taken` takes everything and this swap hands it straight back, so nothing is
  // freed.
  swap(taken);
  return *this;
}

void LayoutTree::swap(LayoutTree& other) noexcept {
  std::swap(config, other.config);
  std::swap(root, other.root);
  std::swap(logo, other.logo);
  std::swap(panel, other.panel);
  std::swap(help_row, other.help_row);
  std::swap(field_box, other.field_box);
  std::swap(status_box, other.status_box);
  std::swap(connect_box, other.connect_box);
  std::swap(body, other.body);
}

CellRect yoga_absolute_position(const FlexNode& node) {
  double x = 0.0;
  double y = 0.0;
  // Starts at the node itself and climbs to the root. In the test, the panel's own top of 11 plus
  // the root's 0 gives 11, and the body's 4 plus 11 gives 15.
  for (const FlexNode* at = &node; at != nullptr; at = at->parent) {
    x += at->layout.left;
    y += at->layout.top;
  }
  // The sum is converted only once, so a negative ancestor offset can cancel a positive child one
  // before clamping. Width and height are converted on their own: 2.9 gives 2 and -1 gives 0.
  return {to_cells(x), to_cells(y), to_cells(node.layout.width), to_cells(node.layout.height)};
}

}  // namespace zox
