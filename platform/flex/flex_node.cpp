/*
 * Lays out a tree of nodes as one column: each shown child is stacked top to bottom with a row
 * gap, sized from its own style or its content, and placed at the start or centred.
 * flex_calculate_layout sizes the root from the given space, then layout_children recurses down
 * the tree placing each child inside its parent's padding and border, and finally round_layout
 * snaps every box to the grid set by the config's scale factor. Hidden nodes and all their
 * descendants get an empty layout. A node owns its children, and flex_node_free_recursive frees
 * them together.
 */
#include "platform/flex/flex_node.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

namespace zox {
namespace {

constexpr size_t kLeft = static_cast<size_t>(FlexEdge::left);
constexpr size_t kTop = static_cast<size_t>(FlexEdge::top);
constexpr size_t kRight = static_cast<size_t>(FlexEdge::right);
constexpr size_t kBottom = static_cast<size_t>(FlexEdge::bottom);

bool shown(const FlexNode& node) { return node.style.display != FlexDisplay::none; }

float leading_inset(const FlexStyle& style, size_t edge) { return style.padding[edge] + style.border[edge]; }
float inset_x(const FlexStyle& style) { return leading_inset(style, kLeft) + leading_inset(style, kRight); }
float inset_y(const FlexStyle& style) { return leading_inset(style, kTop) + leading_inset(style, kBottom); }

// A percent of an unknown size is unknown, as is anything that is not a
// finite number.
std::optional<float> resolve(FlexValue value, std::optional<float> owner) {
  // For 50 percent of an owner of 300 this gives 150; an infinite or NaN result also gives
  // nullopt.
  float v = 0.0f;
  switch (value.unit) {
    case FlexUnit::undefined: return std::nullopt;
    case FlexUnit::points: v = value.value; break;
    case FlexUnit::percent:
      if (!owner) return std::nullopt;
      v = value.value * *owner / 100.0f;
      break;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A box is never smaller than its own padding and border, and a maximum
// width caps the rest.
float bound_width(const FlexNode& node, float width, std::optional<float> owner) {
  // The inset floor comes after the cap, so it wins: padding 8 and border 1 on each side give an
  // inset of 18, and a width of 10 under a max of 12 ends up 18.
  if (auto max = resolve(node.style.max_width, owner)) width = std::min(width, *max);
  return std::max(width, inset_x(node.style));
}

float bound_height(const FlexNode& node, float height) { return std::max(height, inset_y(node.style)); }

// The width a node takes when nothing stretches it: its widest child's,
// counting only sizes that do not depend on this node's own width.
float content_width(const FlexNode& node) {
  float widest = 0.0f;
  for (size_t i = 0; i < node.child_count; ++i) {
    const FlexNode& child = *node.children[i];
    if (!shown(child)) continue;
    // Measured with no owner, so a percent width or max width counts as unset and the child falls
    // back to its own content width, recursively.
    float w = resolve(child.style.width, std::nullopt).value_or(content_width(child));
    widest = std::max(widest, bound_width(child, w, std::nullopt));
  }
  return widest + inset_x(node.style);
}

float content_height(const FlexNode& node);

float child_height(const FlexNode& child) {
  return bound_height(child, resolve(child.style.height, std::nullopt).value_or(content_height(child)));
}

float content_height(const FlexNode& node) {
  float total = 0.0f;
  size_t count = 0;
  for (size_t i = 0; i < node.child_count; ++i) {
    const FlexNode& child = *node.children[i];
    if (!shown(child)) continue;
    total += child_height(child);
    ++count;
  }
  // Gaps go only between shown children: three of them with row_gap 4 add 8.
  if (count > 1) total += node.style.row_gap * static_cast<float>(count - 1);
  return total + inset_y(node.style);
}

float child_width(const FlexNode& child, float inner_width, FlexAlign align) {
  std::optional<float> width = resolve(child.style.width, inner_width);
  if (!width) {
    // Without a width of its own, a stretched child fills the inner width; otherwise it takes its
    // content width, but never more than the inner width.
    width = align == FlexAlign::stretch ? inner_width : std::min(content_width(child), inner_width);
  }
  return bound_width(child, *width, inner_width);
}

void clear_layout(FlexNode& node) {
  node.layout = FlexLayout{};
  for (size_t i = 0; i < node.child_count; ++i) clear_layout(*node.children[i]);
}

// Places the children of a node whose size is already set.
void layout_children(FlexNode& node) {
  const FlexStyle& style = node.style;
  float inner_width = node.layout.width - inset_x(style);
  float inner_height = node.layout.height - inset_y(style);

  float used = 0.0f;
  size_t count = 0;
  for (size_t i = 0; i < node.child_count; ++i) {
    FlexNode& child = *node.children[i];
    if (!shown(child)) {
      clear_layout(child);
      continue;
    }
    child.layout.width = child_width(child, inner_width, style.align_items);
    // Heights are never stretched: each comes from the child's own height or its content, whatever
    // the parent's inner height.
    child.layout.height = child_height(child);
    used += child.layout.height;
    ++count;
  }
  if (count > 1) used += style.row_gap * static_cast<float>(count - 1);

  // Centring may push children above the top when they do not fit; that is
  // the flexbox rule, and callers choose the start where it matters.
  float top = leading_inset(style, kTop);
  // With an inner height of 100 and children using 60, the first starts 20 below the top inset;
  // using 140, 20 above it.
  if (style.justify_content == FlexJustify::center) top += (inner_height - used) / 2.0f;
  for (size_t i = 0; i < node.child_count; ++i) {
    FlexNode& child = *node.children[i];
    if (!shown(child)) continue;
    child.layout.left = leading_inset(style, kLeft);
    if (style.align_items == FlexAlign::center) child.layout.left += (inner_width - child.layout.width) / 2.0f;
    child.layout.top = top;
    top += child.layout.height + style.row_gap;
    // Recurses only after this child's width and height are set, since its inner box is computed
    // from them.
    layout_children(child);
  }
}

// Round half up, with a little slack so that values a float step away from
// a whole number count as that number.
double round_to_grid(double value, double scale) {
  constexpr double kSlack = 0.0001;
  double scaled = value * scale;
  double whole = std::floor(scaled);
  double fraction = scaled - whole;
  // With scale 2, 10.26 scales to 20.52 and rounds to 21, giving 10.5; because of the slack, a
  // fraction of 0.49995 already rounds up.
  if (fraction < kSlack) {
    scaled = whole;
  } else if (fraction > 1.0 - kSlack) {
    scaled = whole + 1.0;
  } else {
    scaled = whole + (fraction >= 0.5 - kSlack ? 1.0 : 0.0);
  }
  return scaled / scale;
}

void round_layout(FlexNode& node, double scale, double parent_left, double parent_top) {
  FlexLayout exact = node.layout;
  double left = parent_left + exact.left;
  double top = parent_top + exact.top;
  node.layout.left = static_cast<float>(round_to_grid(exact.left, scale));
  node.layout.top = static_cast<float>(round_to_grid(exact.top, scale));
  // Size comes from rounding both absolute edges and subtracting, so adjacent boxes meet without
  // gaps; at scale 1, a left of 0.4 with width 0.4 rounds to edges 0 and 1, so the width is 1.
  node.layout.width = static_cast<float>(round_to_grid(left + exact.width, scale) - round_to_grid(left, scale));
  node.layout.height = static_cast<float>(round_to_grid(top + exact.height, scale) - round_to_grid(top, scale));
  // Children get this node's unrounded absolute position, so rounding error does not build up down
  // the tree.
  for (size_t i = 0; i < node.child_count; ++i) round_layout(*node.children[i], scale, left, top);
}

}  // namespace

FlexNode* flex_node_new(const FlexConfig& config) {
  // The node keeps a pointer to config, so the config must outlive it.
  FlexNode* node = new (std::nothrow) FlexNode{};
  if (node != nullptr) node->config = &config;
  return node;
}

void flex_node_free_recursive(FlexNode* node) {
  if (node == nullptr) return;
  for (size_t i = 0; i < node->child_count; ++i) flex_node_free_recursive(node->children[i]);
  delete node;
}

bool flex_node_insert_child(FlexNode& parent, FlexNode& child, size_t index) {
  // Fails when the parent is full, the index is past the end, or the child already has a parent;
  // an index equal to the count appends.
  if (parent.child_count == kFlexMaxChildren || index > parent.child_count || child.parent != nullptr) {
    return false;
  }
  // Shifts the children from index onward one place to the right to open the slot.
  for (size_t i = parent.child_count; i > index; --i) parent.children[i] = parent.children[i - 1];
  parent.children[index] = &child;
  ++parent.child_count;
  child.parent = &parent;
  return true;
}

void flex_set_padding(FlexNode& node, FlexEdge edge, float value) {
  node.style.padding[static_cast<size_t>(edge)] = value;
}

void flex_set_padding_all(FlexNode& node, float value) { node.style.padding.fill(value); }

void flex_set_border_all(FlexNode& node, float value) { node.style.border.fill(value); }

void flex_calculate_layout(FlexNode& root, float width, float height) {
  root.layout = FlexLayout{};
  if (!shown(root)) {
    clear_layout(root);
    return;
  }
  // A root with no width of its own takes the given width, and a percent width resolves against
  // it.
  root.layout.width = bound_width(root, resolve(root.style.width, width).value_or(width), width);
  root.layout.height = bound_height(root, resolve(root.style.height, height).value_or(height));
  layout_children(root);
  float scale = root.config != nullptr ? root.config->point_scale_factor : 1.0f;
  // A scale of zero or less leaves the layout unrounded.
  if (scale > 0.0f) round_layout(root, scale, 0.0, 0.0);
}

}  // namespace zox
