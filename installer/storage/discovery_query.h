#pragma once
// The commands discovery runs to ask the live system what it has: each with
// the long discovery deadline, no standard input and capped output.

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
  // What a non-zero exit or a signal is reported as.
  Error on_failure = Error::CommandFailed;
};

// The command's standard output. The runner's own error when it could not
// run the command, `on_failure` when the command failed.
[[nodiscard]] Result<std::string> run_discovery_query(const CommandRunner& runner, DiscoveryQuery query);

}  // namespace zox
