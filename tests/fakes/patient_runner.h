#pragma once
// The system's command runner with its deadlines moved into a generous
// range, for tests inside the simulated live medium. There, lsblk, blkid and
// cryptsetup are Python shims around the real tools, and on a machine shared
// by many builds one of them can take longer than the few seconds the
// product allows a real tool on real hardware. Those tests check what the
// product makes of the answers, not how fast the bench gives them; tests of
// the deadlines themselves use the plain runner or the scripted one.

#include <cstdint>

#include "installer/process/command_runner.h"

namespace zox::fakes {

inline constexpr int64_t kPatientTimeoutNs = 300'000'000'000;

// Runs commands as system_command_runner() does, each with at least
// kPatientTimeoutNs to finish; a longer deadline is kept.
CommandRunner patient_system_runner() noexcept;

// Runs commands as system_command_runner() does, each with at most
// kPatientTimeoutNs: a bench tool that never answers then fails as Timeout,
// named in the log, well inside a script's own time limit, where the
// product's ten-minute discovery deadline would outlast the script.
CommandRunner bounded_system_runner() noexcept;

}  // namespace zox::fakes
