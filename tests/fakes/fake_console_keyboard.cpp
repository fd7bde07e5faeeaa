/*
 * Backs the console keyboard ops with one shared FakeConsole. Each function ignores its descriptor
 * and fails with a fixed errno while its refuse flag is set.
 */
#include "tests/fakes/fake_console_keyboard.h"

#include <cerrno>

namespace zox::fakes {
namespace {

int fake_get_mode(int, uint32_t* mode) {
  // The comma expression sets errno and returns -1, leaving *mode untouched.
  if (fake_console().refuse_get) return errno = ENOTTY, -1;
  *mode = fake_console().mode;
  return 0;
}

int fake_set_mode(int, uint32_t mode) {
  if (fake_console().refuse_set) return errno = EINVAL, -1;
  fake_console().mode = mode;
  return 0;
}

int fake_flush_input(int) {
  if (fake_console().refuse_flush) return errno = EIO, -1;
  ++fake_console().flushes;
  return 0;
}

}  // namespace

// A function-local static, made on first use and shared by every caller for the rest of the
// process.
FakeConsole& fake_console() {
  static FakeConsole console;
  return console;
}

constinit const ConsoleKeyboardOps kFakeConsoleKeyboard = {
    .get_mode = fake_get_mode,
    .set_mode = fake_set_mode,
    .flush_input = fake_flush_input,
};

}  // namespace zox::fakes
