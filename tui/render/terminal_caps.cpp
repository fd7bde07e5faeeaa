/*
 * Builds a TerminalCaps from environment variables in a fixed order where later steps overwrite
 * earlier ones: the ghostty width rule, multiplexer detection, name and version from TERM_PROGRAM,
 * colour support, platform width overrides, the ghostty rule again, then the ZOXTUI_FORCE_*
 * overrides and hyperlink support. Text comparisons are ASCII-only, and names and versions are
 * copied into fixed arrays, truncated to their size.
 */
#include "tui/render/terminal_caps.h"

#include <cstring>
#include <optional>

namespace zox {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (equal_ignoring_case(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

template <size_t N>
void store_text(std::array<char, N>& buffer, uint8_t& length, std::string_view text) {
  size_t n = text.size() < N ? text.size() : N;
  std::memcpy(buffer.data(), text.data(), n);
  length = static_cast<uint8_t>(n);
}

// Digits only, with no sign or spaces; it accumulates in 64 bits and rejects as soon as the value
// passes UINT32_MAX, so "99999999999" fails instead of wrapping.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A 1.3.0 pre-release counts only in the git-describe form "N.g<hex>".
bool is_describe_suffix(std::string_view suffix) {
  // For "12.gdeadbeef", the count "12" is all digits and the hash "gdeadbeef" is 'g' plus at least
  // one hex digit; a second dot, an empty count or a bare "g" is rejected.
  size_t dot = suffix.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view count = suffix.substr(0, dot);
  std::string_view hash = suffix.substr(dot + 1);
  if (hash.find('.') != std::string_view::npos) return false;
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (hash.size() < 2 || hash[0] != 'g') return false;
  for (char c : hash.substr(1))
    if (!is_hex_digit(c)) return false;
  return true;
}

bool version_accepted(std::string_view version) {
  size_t dash = version.find('-');
  std::string_view core = version.substr(0, dash);
  std::optional<std::string_view> suffix;
  if (dash != std::string_view::npos) suffix = version.substr(dash + 1);

  std::string_view parts[3];
  size_t count = 0;
  bool well_formed = true;
  size_t start = 0;
  for (;;) {
    size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (count == 3) {
      well_formed = false;
      break;
    }
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (well_formed && count == 3) {
    auto major = parse_u32(parts[0]);
    auto minor = parse_u32(parts[1]);
    auto patch = parse_u32(parts[2]);
    if (major && minor && patch) {
      if (*major > 1 || (*major == 1 && *minor >= 4)) return true;
      if (*major == 1 && *minor == 3) {
        if (!suffix || *patch != 0) return true;
        if (is_describe_suffix(*suffix)) return true;
      }
    }
  }
  // Tip builds: 0.0.0-YYYYMMDD.<hash> from the day explicit widths arrived.
  if (version.size() >= 15 && version.substr(0, 6) == "0.0.0-" && version[14] == '.') {
    uint32_t date = 0;
    for (size_t i = 6; i < 14; ++i) {
      char c = version[i];
      if (c < '0' || c > '9') return false;
      date = date * 10 + static_cast<uint32_t>(c - '0');
    }
    return date >= 20260224;
  }
  return false;
}

// Inside tmux or screen the width method falls back to wcwidth and the cursor is repositioned
// after each cluster; the zellij branch sets only the multiplexer.
void enter_multiplexer(TerminalCaps& caps, Multiplexer kind) {
  caps.multiplexer = kind;
  caps.width_method = 0;
  caps.reposition_after_cluster = true;
}

}  // namespace

bool term_name_supports_hyperlinks(std::string_view text) {
  for (std::string_view name : {"ghostty", "kitty", "wezterm", "alacritty", "iterm"})
    if (contains_ignoring_case(text, name)) return true;
  return false;
}

// Resetting a 3 to 1 first lets the second run undo the first when a multiplexer was found in
// between, so under zellij the width ends at 1, while tmux and screen have already set 0. The
// second run also restores 3 after TERMUX_VERSION or VHS_RECORD forced 0.
void ghostty_explicit_width_check(TerminalCaps& caps, const EnvMap& env) {
  if (caps.width_method == 3) caps.width_method = 1;
  if (caps.multiplexer != Multiplexer::none) return;
  auto program = env.get("TERM_PROGRAM");
  auto version = env.get("TERM_PROGRAM_VERSION");
  if (!program || !equal_ignoring_case(*program, "ghostty") || !version) return;
  if (version_accepted(*version)) caps.width_method = 3;
}

TerminalCaps detect_terminal_caps(const EnvMap* env_ptr) {
  TerminalCaps caps;
  if (env_ptr == nullptr) return caps;
  const EnvMap& env = *env_ptr;
  auto term = env.get("TERM");

  ghostty_explicit_width_check(caps, env);

  // These variables are checked before TERM, so TERM's prefix and its alacritty match count only
  // when no TMUX, ZELLIJ* or STY variable is set.
  if (env.contains("TMUX")) {
    enter_multiplexer(caps, Multiplexer::tmux);
  } else if (env.contains("ZELLIJ") || env.contains("ZELLIJ_SESSION_NAME") ||
             env.contains("ZELLIJ_PANE_ID")) {
    caps.multiplexer = Multiplexer::zellij;
    if (caps.terminal_name_len == 0) store_text(caps.terminal_name, caps.terminal_name_len, "Zellij");
  } else if (env.contains("STY")) {
    enter_multiplexer(caps, Multiplexer::screen);
  } else if (term) {
    if (term->starts_with("tmux"))
      enter_multiplexer(caps, Multiplexer::tmux);
    else if (term->starts_with("screen"))
      enter_multiplexer(caps, Multiplexer::screen);
    if (term->find("alacritty") != std::string_view::npos) caps.reposition_after_cluster = true;
  }

  if (term && contains_ignoring_case(*term, "256color")) caps.ansi256 = true;

  auto program = env.get("TERM_PROGRAM");
  // Under zellij, TERM_PROGRAM is neither stored nor checked for tmux, so the name stays "Zellij";
  // the width overrides below still read it.
  if (program && caps.multiplexer != Multiplexer::zellij) {
    store_text(caps.terminal_name, caps.terminal_name_len, *program);
    if (*program == "tmux") enter_multiplexer(caps, Multiplexer::tmux);
    if (auto version = env.get("TERM_PROGRAM_VERSION"))
      store_text(caps.terminal_version, caps.terminal_version_len, *version);
  }
  if (program) {
    if (*program == "vscode") caps.width_method = 1;
    if (*program == "Apple_Terminal") caps.width_method = 0;
    if (*program == "Alacritty") caps.reposition_after_cluster = true;
  }

  if (env.contains("ALACRITTY_SOCKET") || env.contains("ALACRITTY_LOG")) {
    caps.reposition_after_cluster = true;
    if (caps.terminal_name_len == 0) store_text(caps.terminal_name, caps.terminal_name_len, "Alacritty");
  }

  if (auto colorterm = env.get("COLORTERM"); colorterm && (*colorterm == "truecolor" || *colorterm == "24bit")) {
    caps.rgb = true;
    caps.ansi256 = true;
  }
  if (env.contains("WT_SESSION")) {
    caps.rgb = true;
    caps.ansi256 = true;
  }

  if (env.contains("TERMUX_VERSION")) caps.width_method = 0;
  if (env.contains("VHS_RECORD")) caps.width_method = 0;

  ghostty_explicit_width_check(caps, env);

  // These are applied last among the width rules and in this order, so when several are set the
  // later one wins: NOZWJ over UNICODE over WCWIDTH.
  if (env.contains("ZOXTUI_FORCE_WCWIDTH")) caps.width_method = 0;
  if (env.contains("ZOXTUI_FORCE_UNICODE")) caps.width_method = 1;
  if (env.contains("ZOXTUI_FORCE_NOZWJ")) caps.width_method = 2;

  if (auto forced = env.get("ZOXTUI_FORCE_EXPLICIT_WIDTH")) {
    // Only these exact spellings change the flag; any other value, such as "TRUE", leaves it as it
    // was.
    if (*forced == "true" || *forced == "1") caps.explicit_width = true;
    if (*forced == "false" || *forced == "0") caps.explicit_width = false;
  }

  if (term && term_name_supports_hyperlinks(*term)) {
    caps.hyperlinks = true;
  } else if ((env.contains("WSL_DISTRO_NAME") || env.contains("WSL_INTEROP")) && env.contains("WT_SESSION") &&
             term && term->starts_with("xterm")) {
    caps.hyperlinks = true;
  }
  return caps;
}

}  // namespace zox
