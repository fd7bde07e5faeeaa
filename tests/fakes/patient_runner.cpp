/*
 * Both runners copy the spec, clamp its timeout_ns against kPatientTimeoutNs (300 s), raising it
 * with max or lowering it with min, and pass the copy to system_command_runner(); the context
 * pointer goes unused.
 */
#include "tests/fakes/patient_runner.h"

#include <algorithm>

namespace zox::fakes {
namespace {

Result<CommandResult> run_patiently(void*, const CommandSpec& spec) {
  CommandSpec patient = spec;
  patient.timeout_ns = std::max(spec.timeout_ns, kPatientTimeoutNs);
  return system_command_runner()(patient);
}

Result<CommandResult> run_bounded(void*, const CommandSpec& spec) {
  CommandSpec bounded = spec;
  bounded.timeout_ns = std::min(spec.timeout_ns, kPatientTimeoutNs);
  return system_command_runner()(bounded);
}

}  // namespace

CommandRunner patient_system_runner() noexcept { return CommandRunner{nullptr, run_patiently}; }

CommandRunner bounded_system_runner() noexcept { return CommandRunner{nullptr, run_bounded}; }

}  // namespace zox::fakes
