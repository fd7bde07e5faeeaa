#include "installer/app/entry_point.h"

#include <cstdio>

namespace zox {

int installer_main(int argc, char** argv, char** envp) {
  std::fputs("Usage: zox-installer (--media|--demo|--debug)\n", stderr);
  return 1;
}

}  // namespace zox
