#pragma once
// The renderer keeps two cell buffers: the current one mirrors what the
// terminal shows, the next one is what the program draws for the coming
// frame. render_frame writes only the difference, inside one synchronized
// update, with a single write of the whole frame.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/runtime.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/escape.h"
#include "tui/render/output_writer.h"
#include "tui/render/terminal_caps.h"

namespace zox {

// Cells of the current buffer hold this after creation and resize, so the
// next frame rewrites every cell even without force.
inline constexpr CellChar kSentinelChar = 0x0A00;

struct CursorRequest {
  uint32_t column = 1;  // 1-based
  uint32_t row = 1;     // 1-based
  Color color = kColorOpaqueWhite;
  bool visible = true;
  CursorStyle style = CursorStyle::default_style;
  bool blink = false;
  PointerShape pointer = PointerShape::default_shape;
};

// What was last sent to the terminal; an empty optional means unknown.
struct TerminalCursorRecord {
  std::optional<std::pair<uint32_t, uint32_t>> position;
  std::optional<std::array<uint8_t, 3>> color;
  std::optional<std::pair<CursorStyle, bool>> style;
  std::optional<bool> visible;
  std::optional<PointerShape> pointer = PointerShape::default_shape;
};

enum class FrameResult : uint8_t { written = 0, failed = 2 };

// Destroying the renderer frees everything it holds, zero-filled (its frames
// may have shown a password), and writes nothing to the terminal.
struct Renderer {
  Renderer() = default;
  ~Renderer() { writer.wipe(); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  CellBufferPtr current;
  CellBufferPtr next;
  uint32_t width = 0;
  uint32_t height = 0;
  GraphemePool* grapheme_pool = nullptr;
  TerminalCaps caps;
  OutputWriter writer;
  Palette palette{};
  NearestColorCache nearest;
  Color clear_color = kColorTransparent;
  CursorRequest cursor;
  TerminalCursorRecord record;
  bool first_frame = true;
  bool needs_full_redraw = false;
};

using RendererPtr = std::unique_ptr<Renderer>;

// InvalidDimensions for a zero size, OutOfMemory when a buffer or the frame
// buffer cannot be had; nothing is left behind on failure.
[[nodiscard]] Result<RendererPtr> renderer_create(uint32_t width, uint32_t height, GraphemePool& graphemes,
                                                  LinkPool* links, const EnvMap* env, OutputSink sink);
// Same, with capabilities the caller detected already.
[[nodiscard]] Result<RendererPtr> renderer_create_with_caps(uint32_t width, uint32_t height,
                                                            GraphemePool& graphemes, LinkPool* links,
                                                            const TerminalCaps& caps, OutputSink sink);

[[nodiscard]] Result<void> renderer_resize(Renderer& renderer, uint32_t width, uint32_t height);

FrameResult render_frame(Renderer& renderer, bool force);

}  // namespace zox
