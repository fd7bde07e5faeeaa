#pragma once
// The commands discovery and the engine's checks run to ask the live system
// what it has: no standard input, capped output, and unless said otherwise
// the long discovery deadline.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "installer/process/command_runner.h"

namespace zox {

inline constexpr int64_t kDiscoveryTimeoutNs = 600'000'000'000;
inline constexpr uint64_t kDiscoveryStderrMax = 16384;

struct DiscoveryQuery {
  std::vector<std::string> argv;
  OperationId operation = OperationId::test_fixture;
  uint64_t stdout_max = 0;
  uint64_t stderr_max = kDiscoveryStderrMax;
  int64_t timeout_ns = kDiscoveryTimeoutNs;
  // Standard input stays /dev/null whatever its limit.
  uint64_t stdin_max = 0;
  // What a non-zero exit or a signal is reported as.
  Error on_failure = Error::CommandFailed;
};

// The command's standard output. The runner's own error when it could not
// run the command, `on_failure` when the command failed.
[[nodiscard]] Result<std::string> run_discovery_query(const CommandRunner& runner, DiscoveryQuery query);

}  // namespace zox
