// deps: zox_render
// Test-only command over the text layer, so that outside checks (Node's
// Intl.Segmenter, terminals) can compare their answers with ours.
//
//   zox-text-probe segment [--method N]      cluster boundaries of each stdin line
//   zox-text-probe width [--method N] [--tab N]  width of each stdin line
//   zox-text-probe table-stats               sizes and counts of the built-in tables
//   zox-text-probe categories                General_Category of every code point, as ranges
//   zox-text-probe wrap --mode none|char|word --width N [--method N]
//                                            virtual lines of stdin, each between | marks
//   zox-text-probe draw --width W --height H [--mode M] [--scroll-x N] [--scroll-y N]
//                                            stdin drawn into a W x H cell grid, as text
//
// Lines are split at LF; the LF itself is not part of the line. Boundaries are
// printed as byte offsets, 0 and the line length included.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_dump.h"
#include "tui/render/text_view_draw.h"
#include "tui/text/grapheme_break.h"
#include "tui/text/text_buffer.h"
#include "tui/text/text_buffer_view.h"
#include "tui/text/unicode_props.h"
#include "tui/text/width.h"

namespace {

using namespace zox;

// Indexed in categories by the GeneralCategory value cast to uint8_t, so these names must follow
// that enum's order.
constexpr const char* kCategoryNames[] = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

// Indexed in table_stats for every value below kGraphemeBreakClassCount, so it needs at least that
// many names, in the order of the break class enum.
constexpr const char* kClassNames[] = {
    "Other", "Control", "Prepend", "CR", "LF", "Regional_Indicator", "SpacingMark", "L", "V", "T",
    "LV", "LVT", "ZWJ", "ZWNJ", "Extended_Pictographic", "Emoji_Modifier_Base", "Emoji_Modifier",
    "Extend", "InCB_Linker", "InCB_Consonant",
};

// Returns exit status 2 so that main and draw can return its result directly after the text is
// printed.
int usage() {
  std::fputs(
      "usage: zox-text-probe segment [--method N]\n"
      "       zox-text-probe width [--method N] [--tab N]\n"
      "       zox-text-probe table-stats\n"
      "       zox-text-probe categories\n"
      "       zox-text-probe wrap --mode none|char|word --width N [--method N]\n"
      "       zox-text-probe draw --width W --height H [--mode none|char|word]\n"
      "                           [--scroll-x N] [--scroll-y N] [--method N]\n",
      stderr);
  return 2;
}

// Settings shared by every command. A width or height of 0 means unset, which draw rejects; the
// method and tab width defaults apply when no flag gives them.
struct Options {
  WidthMethod method = WidthMethod::unicode;
  uint8_t tab_width = 2;
  WrapMode mode = WrapMode::none;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t scroll_x = 0;
  uint32_t scroll_y = 0;
};

bool parse_mode(std::string_view name, WrapMode& mode) {
  if (name == "none") {
    mode = WrapMode::none;
  } else if (name == "char") {
    mode = WrapMode::character;
  } else if (name == "word") {
    mode = WrapMode::word;
  } else {
    return false;
  }
  return true;
}

// Reads flag/value pairs from argv[2] on. A flag in last place, an unknown flag, a value with
// trailing characters such as 12x, or a value outside its range (--tab 300) fails the whole parse.
// Any flag is accepted for any command.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 2; i < argc; i++) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--mode") {
      if (!parse_mode(argv[i + 1], options.mode)) return false;
      i++;
      continue;
    }
    char* end = nullptr;
    long value = std::strtol(argv[i + 1], &end, 10);
    if (*end != '\0') return false;
    // Values 0 to 3 are cast straight to WidthMethod, so they must match that enum's numbering.
    if (arg == "--method" && value >= 0 && value <= 3) {
      options.method = static_cast<WidthMethod>(value);
    } else if (arg == "--tab" && value >= 0 && value <= 255) {
      options.tab_width = static_cast<uint8_t>(value);
    } else if (arg == "--width" && value >= 0 && value <= 100000) {
      options.width = static_cast<uint32_t>(value);
    } else if (arg == "--height" && value >= 0 && value <= 100000) {
      options.height = static_cast<uint32_t>(value);
    } else if (arg == "--scroll-x" && value >= 0 && value <= 100000) {
      options.scroll_x = static_cast<uint32_t>(value);
    } else if (arg == "--scroll-y" && value >= 0 && value <= 100000) {
      options.scroll_y = static_cast<uint32_t>(value);
    } else {
      return false;
    }
    i++;
  }
  return true;
}

// Calls each(line) for every LF-terminated line of standard input (a last
// line without LF included).
template <typename Each>
void for_each_input_line(Each each) {
  std::string input;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
  std::string_view rest = input;
  // All of stdin is read before splitting. For example, "a\n\nb\n" yields "a", "" and "b", with no
  // empty line after the final LF, and empty input yields no lines.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    each(rest.substr(0, end));
    // With no LF left, substr has already passed the rest of the input as the last line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

int segment(const Options& options) {
  std::string out;
  for_each_input_line([&](std::string_view line) {
    GraphemeWalker walker(line, options.tab_width, options.method);
    GraphemeCluster cluster;
    // Each line starts with boundary 0, and each cluster adds its end offset. So "ab" prints "0 1
    // 2" when each letter is its own cluster, and an empty line prints "0".
    out += '0';
    while (walker.next(cluster)) {
      out += ' ';
      out += std::to_string(cluster.byte_offset + cluster.byte_len);
    }
    out += '\n';
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int width(const Options& options) {
  std::string out;
  for_each_input_line([&](std::string_view line) {
    out += std::to_string(
        text_width(line, options.tab_width, is_printable_ascii(line), options.method));
    out += '\n';
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int table_stats() {
  uint32_t zero_width = 0;
  uint32_t classes[kGraphemeBreakClassCount] = {};
  // Walks all 0x110000 code points, counting the zero-width ones and tallying each grapheme break
  // class by its enum value.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
    zero_width += unicode_zero_width_flag(cp);
    classes[static_cast<uint8_t>(unicode_grapheme_break_class(cp))]++;
  }
  std::printf("props_blocks %u\n", unicode_tables::props_block_count);
  // Each second-stage block holds 256 entries, so the size is the stage-one array plus blocks ×
  // 256 × sizeof(UnicodeProps). The zero-width tables below use one byte per entry.
  std::printf("props_bytes %zu\n", sizeof(unicode_tables::props_stage1) +
                                       unicode_tables::props_block_count * 256 * sizeof(UnicodeProps));
  std::printf("zero_width_blocks %u\n", unicode_tables::zero_width_block_count);
  std::printf("zero_width_bytes %zu\n",
              sizeof(unicode_tables::zero_width_stage1) + unicode_tables::zero_width_block_count * 256);
  std::printf("break_table_bytes %zu\n", sizeof(unicode_tables::grapheme_break_table));
  std::printf("zero_width_code_points %u\n", zero_width);
  for (unsigned i = 0; i < kGraphemeBreakClassCount; i++) {
    std::printf("class %s %u\n", kClassNames[i], classes[i]);
  }
  return 0;
}

int categories() {
  uint32_t start = 0;
  auto current = unicode_general_category(0);
  // Runs one step past 0x10FFFF so the cp == 0x110000 check flushes the last open range. A range
  // is printed only when the category changes, so a table with U+0000..U+001F as Cc and U+0020 as
  // Zs starts with "0 1F Cc".
  for (uint32_t cp = 1; cp <= 0x110000; cp++) {
    auto category = cp <= 0x10FFFF ? unicode_general_category(cp) : GeneralCategory::Cn;
    if (cp == 0x110000 || category != current) {
      std::printf("%X %X %s\n", start, cp - 1, kCategoryNames[static_cast<uint8_t>(current)]);
      start = cp;
      current = category;
    }
  }
  return 0;
}

// Takes stdin as one text, unlike for_each_input_line. Only one final LF is dropped, so "a\n\n"
// becomes "a\n" and keeps an empty last line.
std::string read_stdin() {
  std::string text;
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, stdin)) > 0) text.append(block, n);
  // The final line feed ends the last line rather than starting an empty one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A buffer and a view over stdin's text; the text must outlive them.
struct ProbeView {
  // Members are destroyed in reverse order, so the view goes before the buffer it reads, and the
  // buffer goes before the pools it was created with.
  GraphemePool graphemes;
  LinkPool links;
  TextBufferPtr buffer;
  TextBufferViewPtr view;
};

// Builds the buffer over the probe's pools with the chosen width method, loads the text, then
// makes a view with the chosen wrap mode. Any failed step returns false, and the caller exits with
// 1; setting the viewport is left to the caller.
bool make_view(const Options& options, const std::string& text, ProbeView& probe) {
  auto buffer = text_buffer_create(std::pmr::new_delete_resource(), probe.graphemes, probe.links,
                                   options.method);
  if (!buffer) return false;
  probe.buffer.reset(*buffer);
  probe.buffer->tab_width = options.tab_width;
  if (!text_buffer_set_text(*probe.buffer, text)) return false;
  auto view = text_view_create(std::pmr::new_delete_resource(), *probe.buffer);
  if (!view) return false;
  probe.view.reset(*view);
  text_view_set_wrap_mode(*probe.view, options.mode);
  return true;
}

int wrap(const Options& options) {
  const std::string text = read_stdin();
  ProbeView probe;
  if (!make_view(options, text, probe)) return 1;
  TextViewport viewport;
  viewport.width = options.width;
  // The height is the largest uint32_t so the viewport never bounds the number of rows laid out.
  viewport.height = UINT32_MAX;
  viewport.sets_wrap_width = true;
  text_view_set_viewport(*probe.view, viewport);
  text_view_update_lines(*probe.view);
  const MemRegistry& registry = probe.buffer->registry;
  for (const VirtualLine& line : probe.view->virtual_lines) {
    // The | marks make a virtual line's leading and trailing spaces visible. Its bytes are
    // gathered chunk by chunk from each segment's bytes in the buffer's registry.
    std::string out = "|";
    for (const VirtualChunk& chunk : virtual_line_chunks(*probe.view, line))
      out += text_chunk_bytes(*chunk.segment, registry).substr(chunk.byte_start, chunk.byte_len);
    out += "|\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

int draw(const Options& options) {
  // A zero-sized grid is rejected with exit status 2 before stdin is read.
  if (options.width == 0 || options.height == 0) return usage();
  const std::string text = read_stdin();
  ProbeView probe;
  if (!make_view(options, text, probe)) return 1;
  BufferOptions buffer_options;
  buffer_options.grapheme_pool = &probe.graphemes;
  buffer_options.link_pool = &probe.links;
  buffer_options.width_method = options.method;
  auto cells = buffer_init(options.width, options.height, buffer_options);
  if (!cells) return 1;
  // Cleared first so that cells the text does not reach have known content in the dump.
  buffer_clear(**cells, kColorOpaqueBlack);
  TextViewport viewport{options.scroll_x, options.scroll_y, options.width, options.height,
                        /* sets_wrap_width= */ true};
  text_view_set_viewport(*probe.view, viewport);
  text_view_draw(**cells, *probe.view, 0, 0);
  const std::string grid = buffer_text(**cells);
  std::fwrite(grid.data(), 1, grid.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  Options options;
  // Options are parsed before the command is checked, so a bad flag ends in usage for every
  // command; an unknown command also returns 2.
  if (!parse_options(argc, argv, options)) return usage();
  if (command == "segment") return segment(options);
  if (command == "width") return width(options);
  if (command == "table-stats") return table_stats();
  if (command == "categories") return categories();
  if (command == "wrap") return wrap(options);
  if (command == "draw") return draw(options);
  return usage();
}
