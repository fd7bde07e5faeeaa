/*
 * Tests the column layout by building small trees, laying each out in a given space and checking
 * every node's snapped offset and size. A Tree owns its root through flex_node_free_recursive, so
 * the children linked with add are freed along with it, while a node that was never linked is
 * freed by the test itself. The cases cover stretching, centring, hidden children, the rounding of
 * offsets and sizes, percent widths with a maximum, content-sized groups and the limits on
 * inserting.
 */
#include "platform/flex/flex_node.h"

#include <gtest/gtest.h>

#include <memory>

namespace zox {
namespace {

// The config is declared before the root because members initialize in declaration order and the
// root's initializer reads the config.
struct Tree {
  FlexConfig config;
  std::unique_ptr<FlexNode, void (*)(FlexNode*)> root{flex_node_new(config), &flex_node_free_recursive};

  FlexNode& add(FlexNode& parent) {
    FlexNode* child = flex_node_new(config);
    // Inserting at child_count appends, so children keep the order they were added in.
    EXPECT_TRUE(flex_node_insert_child(parent, *child, parent.child_count));
    return *child;
  }
};

// Floats are compared exactly, since with the default point_scale_factor of 1 every result is
// snapped to a whole point.
void expect_layout(const FlexNode& node, float left, float top, float width, float height) {
  EXPECT_EQ(node.layout.left, left);
  EXPECT_EQ(node.layout.top, top);
  EXPECT_EQ(node.layout.width, width);
  EXPECT_EQ(node.layout.height, height);
}

TEST(FlexNode, StretchesChildrenAcrossAndStacksThemWithGaps) {
  Tree t;
  flex_set_padding_all(*t.root, 1);
  flex_set_border_all(*t.root, 1);
  t.root->style.row_gap = 1;
  FlexNode& a = t.add(*t.root);
  a.style.height = flex_points(3);
  FlexNode& hidden = t.add(*t.root);
  hidden.style.height = flex_points(5);
  hidden.style.display = FlexDisplay::none;
  FlexNode& b = t.add(*t.root);
  b.style.height = flex_points(2);

  // Border 1 plus padding 1 insets the children by 2, so they are 30 - 4 = 26 wide; b sits at 2 +
  // 3 + gap 1 = 6 because the hidden child is skipped.
  flex_calculate_layout(*t.root, 30, 20);
  expect_layout(*t.root, 0, 0, 30, 20);
  expect_layout(a, 2, 2, 26, 3);
  // A hidden child takes neither room nor a gap.
  expect_layout(hidden, 0, 0, 0, 0);
  expect_layout(b, 2, 6, 26, 2);
}

TEST(FlexNode, CentresOnBothAxesAndRoundsOffsetsOnTheirOwn) {
  Tree t;
  t.root->style.justify_content = FlexJustify::center;
  t.root->style.align_items = FlexAlign::center;
  FlexNode& box = t.add(*t.root);
  box.style.width = flex_points(10);
  box.style.height = flex_points(4);
  FlexNode& inner = t.add(box);
  inner.style.height = flex_points(1);
  box.style.justify_content = FlexJustify::center;

  // 21 - 10 leaves 5.5 columns on the left; 9 - 4 leaves 2.5 rows above.
  flex_calculate_layout(*t.root, 21, 9);
  expect_layout(box, 6, 3, 10, 4);
  // Inside, 1.5 rows above the child: its true absolute top is 4.0, but its
  // own offset rounds to 2, so the sum of offsets says 5.
  expect_layout(inner, 0, 2, 10, 1);
}

TEST(FlexNode, SizeIsTheDifferenceOfRoundedAbsoluteEdges) {
  Tree t;
  t.root->style.align_items = FlexAlign::center;
  FlexNode& box = t.add(*t.root);
  box.style.width = flex_points(3.4f);
  box.style.height = flex_points(1);
  // Left 0.8 rounds to 1; the right edge at 4.2 rounds to 4: width 3.
  flex_calculate_layout(*t.root, 5, 1);
  EXPECT_EQ(box.layout.left, 1);
  EXPECT_EQ(box.layout.width, 3);
}

TEST(FlexNode, PercentWidthOfTheInnerWidthCappedByMaximum) {
  struct Case {
    float root_width;
    float padding;
    float max_width;
    float left, width;
  };
  // Left is the root's left padding plus half the slack: 120 - 4 leaves 116 inner columns, capped
  // at 76, so 2 + 40 / 2 = 22; with 81, 77 - 76 leaves 0.5, so 2.5 rounds to 3.
  const Case cases[] = {
      {120, 2, 76, 22, 76},   // capped, centred in 116 columns
      {81, 2, 76, 3, 76},     // 0.5 column of slack rounds up
      {80, 0, 80, 0, 80},     // fills the terminal
      {3, 0, 3, 0, 4},        // never narrower than border and padding
  };
  for (const Case& c : cases) {
    Tree t;
    t.root->style.align_items = FlexAlign::center;
    flex_set_padding(*t.root, FlexEdge::left, c.padding);
    flex_set_padding(*t.root, FlexEdge::right, c.padding);
    FlexNode& panel = t.add(*t.root);
    panel.style.width = flex_percent(100);
    panel.style.max_width = flex_points(c.max_width);
    flex_set_border_all(panel, 1);
    flex_set_padding_all(panel, 1);
    panel.style.height = flex_points(5);
    flex_calculate_layout(*t.root, c.root_width, 10);
    EXPECT_EQ(panel.layout.left, c.left) << c.root_width;
    EXPECT_EQ(panel.layout.width, c.width) << c.root_width;
  }
}

TEST(FlexNode, ContentSizedHeightAndWidth) {
  Tree t;
  t.root->style.align_items = FlexAlign::center;
  FlexNode& group = t.add(*t.root);  // no size of its own
  group.style.row_gap = 2;
  flex_set_padding_all(group, 1);
  FlexNode& a = t.add(group);
  a.style.width = flex_points(6);
  a.style.height = flex_points(1);
  FlexNode& b = t.add(group);
  b.style.width = flex_points(4);
  b.style.height = flex_points(3);

  flex_calculate_layout(*t.root, 20, 20);
  // 1 + 1 + 2 + 3 + 1 rows; 6 + 2 columns, centred.
  expect_layout(group, 6, 0, 8, 8);
  // The group's padding of 1 offsets both children; b's top is 1 + 1 + gap 2 = 4. The children
  // keep their own widths even under the group's default stretch, and the group is centred at (20
  // - 8) / 2 = 6.
  expect_layout(a, 1, 1, 6, 1);
  expect_layout(b, 1, 4, 4, 3);
}

TEST(FlexNode, CentringTooTallChildrenPushesThemAboveTheTop) {
  Tree t;
  t.root->style.justify_content = FlexJustify::center;
  FlexNode& tall = t.add(*t.root);
  tall.style.height = flex_points(12);
  // 8 - 12 leaves -4 rows of slack, half of which puts the child's top at -2.
  flex_calculate_layout(*t.root, 10, 8);
  EXPECT_EQ(tall.layout.top, -2);
}

TEST(FlexNode, InsertRefusesAFullParentAndAnAdoptedChild) {
  Tree t;
  FlexNode* kids[kFlexMaxChildren];
  for (auto*& kid : kids) kid = &t.add(*t.root);
  FlexNode* extra = flex_node_new(t.config);
  // The root is full, so extra stays unlinked and has to be freed by hand below.
  EXPECT_FALSE(flex_node_insert_child(*t.root, *extra, 0));
  // kids[0] has room, but kids[1] already has a parent, so this insert is refused as well.
  EXPECT_FALSE(flex_node_insert_child(*kids[0], *kids[1], 0));
  EXPECT_EQ(t.root->child_count, kFlexMaxChildren);
  flex_node_free_recursive(extra);
}

TEST(FlexNode, InsertAtIndexKeepsOrder) {
  Tree t;
  FlexNode& first = t.add(*t.root);
  FlexNode* middle = flex_node_new(t.config);
  // Inserting at 0 shifts the existing child to index 1.
  ASSERT_TRUE(flex_node_insert_child(*t.root, *middle, 0));
  EXPECT_EQ(t.root->children[0], middle);
  EXPECT_EQ(t.root->children[1], &first);
  EXPECT_EQ(middle->parent, t.root.get());
}

}  // namespace
}  // namespace zox
