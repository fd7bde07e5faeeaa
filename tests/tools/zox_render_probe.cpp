// deps: zox_render
// Test-only: draws the scenes of a small scene file into a renderer over a
// pipe-like sink (standard output) and writes the frame bytes, so outside
// checks can feed them to another terminal. --print-caps prints what the
// capability detection makes of the current environment.
//
// Scene file, one command per line ("#" starts a comment):
//   size W H                    the terminal size (first line)
//   fg COLOR | bg COLOR         the pen: #rrggbb, #rrggbbaa, default, p:N
//   attr NAMES                  bold,dim,italic,underline,blink,inverse,hidden,strike or none
//   text X Y TEXT               TEXT to the end of the line; \xHH and \u{H..} escapes
//   box X Y W H [TITLE]         a box in the pen's colours
//   fill X Y W H                a rectangle in the pen's background
//   cursor X Y | cursor hidden  the cursor request (1-based)
//   frame                       render what was drawn since the last frame

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/runtime.h"
#include "tui/render/cell_buffer_draw.h"
#include "tui/render/renderer.h"
#include "tui/text/utf8.h"

namespace zox {
namespace {


std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'u' && text[i + 2] == '{') {
      size_t close = text.find('}', i);
      uint32_t cp = static_cast<uint32_t>(std::strtoul(text.substr(i + 3, close - i - 3).c_str(), nullptr, 16));
      char bytes[4];
      out.append(bytes, utf8_encode(cp, bytes));
      i = close;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Color parse_color(const std::string& word) {
  if (word == "default") return color_terminal_default();
  if (word.rfind("p:", 0) == 0) return color_palette(static_cast<uint8_t>(std::atoi(word.c_str() + 2)));
  if (word.size() >= 7 && word[0] == '#') {
    auto channel = [&](size_t at) { return static_cast<uint8_t>(std::strtoul(word.substr(at, 2).c_str(), nullptr, 16)); };
    uint8_t alpha = word.size() >= 9 ? channel(7) : 255;
    return color_rgba(channel(1), channel(3), channel(5), alpha);
  }
  std::fprintf(stderr, "bad colour: %s\n", word.c_str());
  std::exit(2);
}

TextAttributes parse_attributes(const std::string& list) {
  static const std::pair<const char*, TextAttributes> kNames[] = {
      {"bold", kAttrBold},     {"dim", kAttrDim},         {"italic", kAttrItalic}, {"underline", kAttrUnderline},
      {"blink", kAttrBlink},   {"inverse", kAttrInverse}, {"hidden", kAttrHidden}, {"strike", kAttrStrikethrough}};
  TextAttributes attributes = 0;
  std::stringstream words(list);
  std::string word;
  while (std::getline(words, word, ','))
    for (const auto& [name, bit] : kNames)
      if (word == name) attributes |= bit;
  return attributes;
}

void print_caps() {
  auto env = EnvMap::parse(environ);
  TerminalCaps caps = detect_terminal_caps(env ? &*env : nullptr);
  std::printf("rgb=%s\nansi256=%s\nwidth_method=%u\nexplicit_width=%s\nhyperlinks=%s\n"
              "reposition_after_cluster=%s\nmultiplexer=%u\nterminal_name=%.*s\nterminal_version=%.*s\n",
              caps.rgb ? "true" : "false", caps.ansi256 ? "true" : "false", caps.width_method,
              caps.explicit_width ? "true" : "false", caps.hyperlinks ? "true" : "false",
              caps.reposition_after_cluster ? "true" : "false", static_cast<unsigned>(caps.multiplexer),
              static_cast<int>(caps.name().size()), caps.name().data(), static_cast<int>(caps.version().size()),
              caps.version().data());
}

int run(int argc, char** argv) {
  std::string scene_path;
  long frames_wanted = -1;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--print-caps") {
      print_caps();
      return 0;
    } else if (arg == "--frames" && i + 1 < argc) {
      frames_wanted = std::atol(argv[++i]);
    } else if (arg == "--force") {
      force = true;
    } else {
      scene_path = arg;
    }
  }
  if (scene_path.empty()) {
    std::fprintf(stderr, "usage: zox-render-probe [--frames N] [--force] SCENE | --print-caps\n");
    return 2;
  }
  std::ifstream in(scene_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", scene_path.c_str());
    return 2;
  }
  auto env = EnvMap::parse(environ);
  GraphemePool graphemes;
  LinkPool links;
  FdSink sink{STDOUT_FILENO};
  RendererPtr renderer;
  Color fg = kColorOpaqueWhite, bg = color_terminal_default();
  TextAttributes attributes = 0;
  long frames = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "size") {
      uint32_t w, h;
      words >> w >> h;
      auto made = renderer_create(w, h, graphemes, &links, env ? &*env : nullptr, fd_sink(sink));
      if (!made) {
        std::fprintf(stderr, "renderer: %s\n", std::string(error_name(made.error())).c_str());
        return 1;
      }
      renderer = std::move(*made);
      continue;
    }
    if (!renderer) {
      std::fprintf(stderr, "the scene must start with size\n");
      return 2;
    }
    CellBuffer& next = *renderer->next;
    if (command == "fg") {
      std::string w;
      words >> w;
      fg = parse_color(w);
    } else if (command == "bg") {
      std::string w;
      words >> w;
      bg = parse_color(w);
    } else if (command == "attr") {
      std::string w;
      words >> w;
      attributes = w == "none" ? 0 : parse_attributes(w);
    } else if (command == "text") {
      uint32_t x, y;
      words >> x >> y;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      (void)buffer_draw_text(next, unescape(rest), x, y, fg, bg, attributes);
    } else if (command == "box") {
      uint32_t x, y, w, h;
      words >> x >> y >> w >> h;
      std::string title;
      std::getline(words, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      std::optional<std::string_view> top;
      std::string unescaped = unescape(title);
      if (!unescaped.empty()) top = unescaped;
      (void)buffer_draw_box(next, x, y, w, h, fg, bg, fg, top, std::nullopt, TitleAlignment::left, 1.0f);
    } else if (command == "fill") {
      uint32_t x, y, w, h;
      words >> x >> y >> w >> h;
      buffer_fill_rect(next, x, y, w, h, bg);
    } else if (command == "cursor") {
      std::string first;
      words >> first;
      if (first == "hidden") {
        renderer->cursor.visible = false;
      } else {
        renderer->cursor.visible = true;
        renderer->cursor.column = static_cast<uint32_t>(std::atoi(first.c_str()));
        words >> renderer->cursor.row;
      }
    } else if (command == "frame") {
      if (frames_wanted >= 0 && frames >= frames_wanted) break;
      render_frame(*renderer, force);
      ++frames;
    } else {
      std::fprintf(stderr, "unknown command: %s\n", command.c_str());
      return 2;
    }
  }
  return sink.failed ? 1 : 0;
}

}  // namespace
}  // namespace zox

int main(int argc, char** argv) { return zox::run(argc, argv); }
