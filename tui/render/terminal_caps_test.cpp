/*
 * Feeds environment maps to detect_terminal_caps and checks the results: the defaults, the ghostty
 * version rule and how multiplexers and overrides interact with it, and a table of single-variable
 * effects on colour, width method, names and hyperlinks.
 */
#include "tui/render/terminal_caps.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

// Builds the map from pairs and passes its address, so an empty list tests an empty environment
// rather than the null one checked separately.
TerminalCaps detect(std::vector<std::pair<std::string, std::string>> vars) {
  auto env = EnvMap::from_pairs(std::move(vars));
  EXPECT_TRUE(env.has_value());
  return detect_terminal_caps(&*env);
}

TEST(TerminalCaps, Defaults) {
  TerminalCaps caps = detect({});
  EXPECT_FALSE(caps.rgb);
  EXPECT_FALSE(caps.ansi256);
  EXPECT_EQ(caps.width_method, 1);
  EXPECT_FALSE(caps.hyperlinks);
  EXPECT_FALSE(caps.explicit_width);
  EXPECT_FALSE(caps.reposition_after_cluster);
  EXPECT_EQ(detect_terminal_caps(nullptr).width_method, 1);
}

TEST(TerminalCaps, GhosttyVersions) {
  for (const char* version : {"1.4.0", "2.0.0", "1.3.0", "1.3.2-rc1", "1.3.0-12.gdeadbeef", "0.0.0-20260224.abc"})
    EXPECT_EQ(detect({{"TERM_PROGRAM", "ghostty"}, {"TERM_PROGRAM_VERSION", version}}).width_method, 3) << version;
  // Rejected: a 1.3.0 suffix not in describe form or with a non-hex or empty hash, versions below
  // 1.3, cores with an empty, missing or extra part, a tip build below the cutoff, and a major
  // that overflows 32 bits.
  for (const char* version : {"1.3.0-dev", "1.3.0-12.gxyz", "1.3.0-12.g", "1.2.9", "1..4.0", "0.0.0-20260223.abc",
                              "1.4", "1.4.0.1", "99999999999.0.0"})
    EXPECT_EQ(detect({{"TERM_PROGRAM", "ghostty"}, {"TERM_PROGRAM_VERSION", version}}).width_method, 1) << version;
  EXPECT_EQ(detect({{"TERM_PROGRAM", "GHOSTTY"}, {"TERM_PROGRAM_VERSION", "1.4.0"}}).width_method, 3);
  // tmux sets wcwidth after the first ghostty check, and the second check sees a multiplexer;
  // under zellij the second check turns the 3 back into 1.
  EXPECT_EQ(detect({{"TERM_PROGRAM", "ghostty"}, {"TERM_PROGRAM_VERSION", "1.4.0"}, {"TMUX", "x"}}).width_method, 0);
  EXPECT_EQ(detect({{"TERM_PROGRAM", "ghostty"}, {"TERM_PROGRAM_VERSION", "1.4.0"}, {"ZELLIJ", "0"}}).width_method, 1);
  // TERMUX_VERSION forces 0, but the second ghostty check runs after it and sets 3 again.
  EXPECT_EQ(detect({{"TERM_PROGRAM", "ghostty"}, {"TERM_PROGRAM_VERSION", "1.4.0"}, {"TERMUX_VERSION", "1"}})
                .width_method,
            3);
}

TEST(TerminalCaps, Table) {
  auto caps = detect({{"TERM", "xterm-256color"}});
  EXPECT_TRUE(caps.ansi256);
  EXPECT_FALSE(caps.rgb);

  // With both set, NOZWJ is applied after UNICODE, so 2 wins.
  caps = detect({{"ZOXTUI_FORCE_UNICODE", ""}, {"ZOXTUI_FORCE_NOZWJ", ""}});
  EXPECT_EQ(caps.width_method, 2);

  EXPECT_FALSE(detect({{"ZOXTUI_FORCE_EXPLICIT_WIDTH", "yes"}}).explicit_width);
  EXPECT_FALSE(detect({{"ZOXTUI_FORCE_EXPLICIT_WIDTH", "TRUE"}}).explicit_width);
  EXPECT_TRUE(detect({{"ZOXTUI_FORCE_EXPLICIT_WIDTH", "1"}}).explicit_width);
  EXPECT_FALSE(detect({{"COLORTERM", "TrueColor"}}).rgb);
  EXPECT_TRUE(detect({{"COLORTERM", "24bit"}}).rgb);

  caps = detect({{"TERM", "screen.xterm-256color"}});
  EXPECT_EQ(caps.multiplexer, Multiplexer::screen);
  EXPECT_EQ(caps.width_method, 0);
  EXPECT_TRUE(caps.reposition_after_cluster);
  EXPECT_TRUE(caps.ansi256);

  // TERM is matched against lowercase "alacritty" case-sensitively here, unlike the hyperlink
  // names.
  EXPECT_FALSE(detect({{"TERM", "xterm-Alacritty"}}).reposition_after_cluster);
  EXPECT_TRUE(detect({{"TERM", "alacritty"}}).reposition_after_cluster);
  EXPECT_TRUE(detect({{"TERM_PROGRAM", "Alacritty"}}).reposition_after_cluster);
  EXPECT_TRUE(detect({{"TERM", "xterm-kitty"}}).hyperlinks);
  EXPECT_TRUE(detect({{"TERM", "xterm-256color"}, {"WT_SESSION", "1"}, {"WSL_INTEROP", "/x"}}).hyperlinks);
  EXPECT_FALSE(detect({{"TERM", "vt100"}, {"WT_SESSION", "1"}, {"WSL_INTEROP", "/x"}}).hyperlinks);

  caps = detect({{"ZELLIJ_PANE_ID", "3"}, {"TERM_PROGRAM", "WezTerm"}});
  EXPECT_EQ(caps.multiplexer, Multiplexer::zellij);
  EXPECT_EQ(caps.name(), "Zellij");
  caps = detect({{"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "3.3a"}});
  EXPECT_EQ(caps.multiplexer, Multiplexer::tmux);
  EXPECT_EQ(caps.version(), "3.3a");
  EXPECT_EQ(detect({{"TERM_PROGRAM", "Apple_Terminal"}}).width_method, 0);
  EXPECT_EQ(detect({{"STY", ""}}).multiplexer, Multiplexer::screen);
  caps = detect({{"ALACRITTY_LOG", "/tmp/x"}});
  EXPECT_EQ(caps.name(), "Alacritty");
}

}  // namespace
}  // namespace zox
