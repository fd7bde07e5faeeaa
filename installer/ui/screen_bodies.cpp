#include "installer/ui/screen_bodies.h"

#include "installer/ui/body_parts.h"
#include "installer/ui/scoped_scissor.h"

namespace zox {

Result<BodyCursor> draw_screen_body(CellBuffer& buffer, const ScreenGeometry& geometry, UiModel& model,
                                    const FrameContext& frame) {
  const CellRect& body = geometry.body;
  if (body.width == 0 || body.height == 0) return BodyCursor{};
  // Nothing a body draws may leave its rectangle; the scissor goes again on
  // every way out, also after a failed draw.
  ScopedScissor scissor(buffer);
  TRY(scissor.push(body.x, body.y, body.width, body.height));
  switch (model.screen) {
    case Screen::summary: TRY(draw_summary_body(buffer, body, model)); break;
    case Screen::progress: TRY(draw_progress_body(buffer, body, model, frame)); break;
    case Screen::complete:
    case Screen::failure: TRY(draw_result_body(buffer, body, model)); break;
    case Screen::debug_discover:
    case Screen::debug_select:
    case Screen::debug_confirm:
    case Screen::debug_progress:
    case Screen::debug_result: TRY(draw_debug_body(buffer, body, model, frame)); break;
    default: return draw_setup_body(buffer, body, model, frame);
  }
  return BodyCursor{};
}

}  // namespace zox
