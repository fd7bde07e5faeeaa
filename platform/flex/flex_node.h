#pragma once
// A small flexbox layout: the part of the model the installer's screens use
// and nothing more. Containers stack their children in a column (no rows, no
// wrapping, no grow or shrink); the main axis is justified to the start or
// the centre, the cross axis centred or stretched. Sizes are points, percents
// of the parent's inner width, or the content's size. After a layout every
// node's offset from its parent and its size are snapped to the point grid
// the way Yoga does it: each offset is rounded on its own and a size is the
// difference of the rounded absolute edges, so a node's true absolute
// position and the sum of its ancestors' rounded offsets may differ by one.
//
// Nodes are owned by whoever made them; a parent only links its children.
// One thread; nothing locks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zox {

struct FlexConfig {
  // Layout results are snapped to multiples of 1 / point_scale_factor; 0
  // turns the snapping off. Web defaults are never used: a node lays its
  // children out in a column and stretches them across unless told otherwise.
  float point_scale_factor = 1.0f;
};

enum class FlexUnit : uint8_t { undefined = 0, points = 1, percent = 2 };

struct FlexValue {
  float value = 0.0f;
  FlexUnit unit = FlexUnit::undefined;
};

constexpr FlexValue flex_points(float value) { return {value, FlexUnit::points}; }
constexpr FlexValue flex_percent(float value) { return {value, FlexUnit::percent}; }
inline constexpr FlexValue kFlexUndefined{};

enum class FlexJustify : uint8_t { flex_start = 0, center = 1 };
enum class FlexAlign : uint8_t { stretch = 0, center = 1 };
enum class FlexDisplay : uint8_t { flex = 0, none = 1 };
enum class FlexEdge : uint8_t { left = 0, top = 1, right = 2, bottom = 3 };

struct FlexStyle {
  FlexJustify justify_content = FlexJustify::flex_start;
  FlexAlign align_items = FlexAlign::stretch;
  FlexDisplay display = FlexDisplay::flex;
  std::array<float, 4> padding{};  // by FlexEdge
  std::array<float, 4> border{};   // by FlexEdge
  float row_gap = 0.0f;            // between two shown children
  FlexValue width;                 // percent: of the parent's inner width
  FlexValue max_width;
  FlexValue height;                // points, or undefined for the content's height
};

// Offsets from the parent's outer top-left corner.
struct FlexLayout {
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

inline constexpr size_t kFlexMaxChildren = 8;

struct FlexNode {
  const FlexConfig* config = nullptr;
  FlexStyle style;
  FlexLayout layout;
  FlexNode* parent = nullptr;
  std::array<FlexNode*, kFlexMaxChildren> children{};
  size_t child_count = 0;
};

// A node on the heap, or null when memory is short.
FlexNode* flex_node_new(const FlexConfig& config);
// Frees the node and every node below it.
void flex_node_free_recursive(FlexNode* node);

// Links `child` (which has no parent) at `index` (at most child_count). False
// when the node already has kFlexMaxChildren children or the index is past
// the end; nothing changes then.
bool flex_node_insert_child(FlexNode& parent, FlexNode& child, size_t index);

void flex_set_padding(FlexNode& node, FlexEdge edge, float value);
void flex_set_padding_all(FlexNode& node, float value);
void flex_set_border_all(FlexNode& node, float value);

// Lays out the tree below `root` in a space of width x height points; a root
// without its own size takes the whole space.
void flex_calculate_layout(FlexNode& root, float width, float height);

}  // namespace zox
