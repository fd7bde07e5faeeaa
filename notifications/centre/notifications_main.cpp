// zox-notifications: the terminal notification centre. It takes no
// arguments.

#include <cstdio>
#include <string>

#include "notifications/centre/centre_loop.h"

int main() {
  auto outcome = zox::notify_ui_main();
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n", std::string(zox::error_name(outcome.error())).c_str());
    return 1;
  }
  return 0;
}
