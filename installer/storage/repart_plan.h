#pragma once
// The partitioning plan for systemd-repart: definition files staged in a
// private attempt directory, the three command lines that use them (dry run,
// prepare, execute) and the result of a dry run that must show exactly the
// partitions the installer expects before anything is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/model/artifact_store.h"
#include "installer/model/disk_entry.h"
#include "installer/process/command_runner.h"
#include "installer/storage/repart_json.h"

namespace zox {

struct RepartDefinition {
  std::string path;  // definitions directory + "/00-esp.conf" or "/10-root.conf"
  std::string content;
  uint16_t mode = kPrivateFileMode;
};

struct RepartKeyFile {
  std::string path;
  uint16_t mode = kPrivateFileMode;
};

struct RepartPlan {
  std::vector<RepartDefinition> definitions;  // 00-esp.conf first when present
  std::optional<RepartKeyFile> key_file;      // exactly when the root is encrypted
  std::vector<std::string> dry_run_command;
  std::optional<std::vector<std::string>> prepare_command;  // absent for a free-space plan
  std::vector<std::string> execute_command;
  std::vector<RepartPartition> partitions;  // the verified dry run, in output order
  uint64_t required_bytes = 0;
  AttemptPaths attempt;
};

enum class RepartPhase : uint8_t { dry_run = 0, prepare = 1, execute = 2 };

inline constexpr std::string_view kRepartProgram = "/usr/bin/systemd-repart";

// The new ESP: 1 GiB of vfat.
std::string esp_definition_text();
// The new root: at least `required_bytes`, a block copy of the live source,
// optionally encrypted with the attempt's key file (a whole disk also lets
// the encrypted volume pass discards).
std::string root_definition_text(uint64_t required_bytes, std::string_view source_device, bool encrypt,
                                 bool free_space);

// The 8-4-4-4-12 form of 32 hexadecimal digits.
std::string format_uuid_text(std::string_view hex32);

// A version 4 UUID made from the SHA-256 of the attempt directory's path, so
// that every run over one attempt places the partitions the same way.
[[nodiscard]] Result<std::string> repart_seed(std::string_view attempt_dir);

// The systemd-repart command line of one phase. UnsafeRepartPlan when the
// target is no device path.
[[nodiscard]] Result<std::vector<std::string>> build_repart_command(const AttemptPaths& attempt,
                                                                    std::string_view target_device,
                                                                    bool free_space, std::string_view seed,
                                                                    RepartPhase phase);

// Stages the definitions in a new attempt, dry-runs them against the target
// and checks the result. Any failure after the attempt exists discards it.
// Errors of the size computation and of the store; RepartDryRunFailed,
// InvalidRepartJson, UnsafeRepartPlan; the runner's errors.
[[nodiscard]] Result<RepartPlan> prepare_repart_plan(const CommandRunner& runner, const ArtifactStore& store,
                                                     const DiskEntry& target, bool free_space, bool encrypt,
                                                     uint64_t source_size, std::string_view source_device);

// Runs a dry-run command line and returns its checked partitions.
[[nodiscard]] Result<std::vector<RepartPartition>> run_repart_dry_run(const CommandRunner& runner,
                                                                      const std::vector<std::string>& argv,
                                                                      bool free_space, uint64_t required_bytes,
                                                                      std::string_view target_device);

}  // namespace zox
