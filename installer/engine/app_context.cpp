#include "installer/engine/app_context.h"

#include "installer/engine/installer_engine.h"

namespace zox {

AppContext::AppContext() = default;

// The engine holds views into the inventory, so it goes first.
AppContext::~AppContext() {
  engine.reset();
  inventory.reset();
}

}  // namespace zox
