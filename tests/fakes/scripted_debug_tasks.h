#pragma once
// Scripted diagnostics work for the task machinery and the --debug dialogue:
// two installed systems (the first one encrypted), a log partition that
// answers or not, and an export that moves through the stages at a chosen
// pace, honours cancel and reports a clean or unclean clean-up.

#include <string>

#include "installer/diagnostics/debug_session.h"

namespace zox::fakes {

struct DebugScript {
  Error discover_error = Error::None;
  bool logs_available = true;
  int stage_ms = 300;
  bool cleanup_fails = false;
  // A second system whose label is too long for a listed line.
  bool overlong_label = false;
  // The passphrase the encrypted system opens with; another one gives
  // UnlockFailed before anything is collected.
  std::string passphrase = "correct horse";
};

DebugScript& debug_script();

extern const DebugTaskOps kScriptedDebugTasks;

inline constexpr const char* kScriptedLockedLabel = "/dev/vdb2 - 465 GiB - locked / unverified";
inline constexpr const char* kScriptedPlainLabel = "/dev/vdc2 - 100 GiB - plain / unverified";
inline constexpr const char* kScriptedZipName = "zox-debug-0123456789abcdef0123456789abcdef.zip";
inline constexpr const char* kScriptedDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace zox::fakes
