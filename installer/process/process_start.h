#pragma once
// What the installer's modes receive of the process: its environment map and
// its arguments. The screens read terminal-related variables from it.

#include <string>
#include <vector>

#include "base/runtime.h"

namespace zox {

struct ProcessStart {
  EnvMap env;
  std::vector<std::string> args;
};

}  // namespace zox
