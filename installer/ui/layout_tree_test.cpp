#include "installer/ui/layout_tree.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zox {
namespace {

TEST(LayoutTree, EightNodesInTheirPlaces) {
  auto made = layout_tree_create();
  ASSERT_TRUE(made.has_value());
  LayoutTree tree = std::move(*made);
  ASSERT_EQ(tree.root->child_count, 2u);
  EXPECT_EQ(tree.root->children[0], tree.logo);
  EXPECT_EQ(tree.root->children[1], tree.panel);
  ASSERT_EQ(tree.panel->child_count, 5u);
  const FlexNode* panel_children[] = {tree.help_row, tree.field_box, tree.status_box, tree.connect_box, tree.body};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(tree.panel->children[i], panel_children[i]);
  EXPECT_EQ(tree.logo->style.display, FlexDisplay::none);
  EXPECT_EQ(tree.config->point_scale_factor, 1.0f);

  // Ownership moves whole: the emptied tree frees nothing twice, and the
  // tree it replaces is freed (the sanitizer builds see a leak otherwise).
  LayoutTree other = std::move(*layout_tree_create());
  FlexNode* root = tree.root;
  other = std::move(tree);
  EXPECT_EQ(other.root, root);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.config, nullptr);
}

TEST(LayoutTree, AbsolutePositionSumsRoundedOffsets) {
  auto made = layout_tree_create();
  ASSERT_TRUE(made.has_value());
  LayoutTree tree = std::move(*made);
  tree.panel->style.height = flex_points(20);
  tree.panel->style.max_width = flex_points(76);
  tree.body->style.height = flex_points(13);
  for (FlexNode* node : {tree.help_row, tree.field_box, tree.status_box, tree.connect_box}) {
    node->style.display = FlexDisplay::none;
  }
  // 120 x 40: the panel's exact top is 10.5 and the body's 14.0; their own
  // offsets round to 11 and 4, so the body is drawn from row 15.
  flex_calculate_layout(*tree.root, 120, 40);
  EXPECT_EQ(yoga_absolute_position(*tree.panel), (CellRect{22, 11, 76, 20}));
  EXPECT_EQ(yoga_absolute_position(*tree.body), (CellRect{24, 15, 72, 13}));
}

TEST(LayoutTree, NegativeAndNaNPositionsCountAsZero) {
  FlexConfig config;
  FlexNode parent{.config = &config};
  FlexNode child{.config = &config};
  ASSERT_TRUE(flex_node_insert_child(parent, child, 0));
  parent.layout = {.left = -5, .top = 3, .width = 10, .height = 4};
  child.layout = {.left = 2, .top = std::nanf(""), .width = 2.9f, .height = -1};
  EXPECT_EQ(yoga_absolute_position(child), (CellRect{0, 0, 2, 0}));
}

}  // namespace
}  // namespace zox
