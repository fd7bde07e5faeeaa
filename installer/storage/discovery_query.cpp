/*
 * Runs one capped system query through the runner and returns its standard output only when the
 * command exited with code zero.
 */
#include "installer/storage/discovery_query.h"

namespace zox {

Result<std::string> run_discovery_query(const CommandRunner& runner, DiscoveryQuery query) {
  CommandSpec spec{
      .timeout_ns = query.timeout_ns,
      .argv = std::move(query.argv),
      .stdin_max = query.stdin_max,
      .stdout_max = query.stdout_max,
      .stderr_max = query.stderr_max,
      .operation = query.operation,
  };
  CommandResult result = TRY(runner(spec));
  bool succeeded = result.status == SubprocessStatus::exited && result.code == 0;
  // stdout is copied before free_command_result releases the result; a signal or non-zero code
  // then yields on_failure.
  std::string output = succeeded ? std::string(result.stdout.view()) : std::string();
  free_command_result(result);
  if (!succeeded) return fail(query.on_failure);
  return output;
}

}  // namespace zox
