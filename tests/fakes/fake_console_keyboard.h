#pragma once
// A virtual console for the keyboard-mode code: it holds a mode, counts the
// input flushes and can refuse any of the three requests.

#include <cstdint>

#include "installer/console/console_keyboard.h"

namespace zox::fakes {

struct FakeConsole {
  uint32_t mode = 3;  // K_UNICODE, what a console starts in
  int flushes = 0;
  bool refuse_get = false;
  bool refuse_set = false;
  bool refuse_flush = false;
};

// The one console the table below talks to; tests reset it as they need.
FakeConsole& fake_console();

extern const ConsoleKeyboardOps kFakeConsoleKeyboard;

}  // namespace zox::fakes
