#pragma once
// What the renderer knows of the terminal, read once from the environment at
// start-up. Neither full-screen program queries the terminal itself.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/runtime.h"

namespace zox {

enum class Multiplexer : uint8_t { none = 0, tmux = 1, zellij = 2, screen = 3 };

struct TerminalCaps {
  std::array<char, 64> terminal_name{};
  uint8_t terminal_name_len = 0;
  std::array<char, 32> terminal_version{};
  uint8_t terminal_version_len = 0;
  bool rgb = false;
  bool ansi256 = false;
  // 0 wcwidth, 1 unicode, 2 unicode without ZWJ joining, 3 explicit width.
  uint8_t width_method = 1;
  bool explicit_width = false;
  bool hyperlinks = false;
  bool reposition_after_cluster = false;
  Multiplexer multiplexer = Multiplexer::none;

  std::string_view name() const { return {terminal_name.data(), terminal_name_len}; }
  std::string_view version() const { return {terminal_version.data(), terminal_version_len}; }
};

// Never fails; without an environment every field keeps its default.
TerminalCaps detect_terminal_caps(const EnvMap* env);

// The ghostty version rule: a version that draws clusters at the width it is
// told makes the width method explicit; run twice by the detection.
void ghostty_explicit_width_check(TerminalCaps& caps, const EnvMap& env);

// Whether the text names a terminal known to show OSC 8 links, ignoring case.
bool term_name_supports_hyperlinks(std::string_view text);

}  // namespace zox
