#include "installer/ui/screen_bodies.h"

namespace zox {

// Stand-in until the bodies of the screens are written: the frame, header,
// stage line and footer are drawn around an empty panel.
Result<BodyCursor> draw_screen_body(CellBuffer& buffer, const ScreenGeometry& geometry, UiModel& model,
                                    const FrameContext& frame) {
  (void)buffer;
  (void)geometry;
  (void)model;
  (void)frame;
  return BodyCursor{};
}

}  // namespace zox
