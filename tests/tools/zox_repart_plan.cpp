// deps: zox_storage zox_install
// zox-repart-plan: stages a partitioning plan in the real staging area and
// dry-runs it with the real systemd-repart through the real command runner,
// so that a bench script can check the plan against a loop disk. Prints
// key=value lines on standard output; log lines go to standard error.
//
// usage: zox-repart-plan --disk DEV --source DEV --source-bytes N
//          [--free-space] [--encrypt] [--again] [--keep]
//
// --again dry-runs the same attempt a second time and reports whether the
// seed and the result were the same; --keep leaves the attempt in place
// (the script then removes it) instead of discarding it.

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/install/artifact_store.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/storage/repart_plan.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-repart-plan: %s\n", why);
  std::exit(2);
}

std::string seed_of(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv)
    if (arg.starts_with("--seed=")) return arg.substr(7);
  return {};
}

void print_plan(const RepartPlan& plan) {
  std::printf("attempt=%s\nseed=%s\nrequired=%llu\n", plan.attempt.attempt_dir.c_str(),
              seed_of(plan.dry_run_command).c_str(), static_cast<unsigned long long>(plan.required_bytes));
  for (const RepartDefinition& definition : plan.definitions) std::printf("definition=%s\n", definition.path.c_str());
  if (plan.key_file) std::printf("key_file=%s\n", plan.key_file->path.c_str());
  for (const RepartPartition& p : plan.partitions)
    std::printf("partition type=%s uuid=%s partno=%llu node=%s offset=%llu raw_size=%llu activity=%s\n",
                p.type.c_str(), p.uuid.c_str(), static_cast<unsigned long long>(p.partno), p.node.c_str(),
                static_cast<unsigned long long>(p.offset), static_cast<unsigned long long>(p.raw_size),
                p.activity.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  DiskEntry disk;
  std::string source;
  uint64_t source_bytes = 0;
  bool free_space = false, encrypt = false, again = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--disk") disk.path = value();
    else if (arg == "--source") source = value();
    else if (arg == "--source-bytes") source_bytes = std::strtoull(std::string(value()).c_str(), nullptr, 10);
    else if (arg == "--free-space") free_space = true;
    else if (arg == "--encrypt") encrypt = true;
    else if (arg == "--again") again = true;
    else if (arg == "--keep") keep = true;
    else usage("unknown argument");
  }

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  CommandRunner runner = system_command_runner();
  ArtifactStore store = real_artifact_store();
  int status = 0;
  auto plan = prepare_repart_plan(runner, store, disk, free_space, encrypt, source_bytes, source);
  if (!plan) {
    std::printf("error=%s\n", std::string(error_name(plan.error())).c_str());
    status = 1;
  } else {
    print_plan(*plan);
    if (again) {
      auto seed = repart_seed(plan->attempt.attempt_dir);
      auto second = run_repart_dry_run(runner, plan->dry_run_command, free_space, plan->required_bytes, disk.path);
      std::printf("same_seed=%s\n", seed && *seed == seed_of(plan->dry_run_command) ? "yes" : "no");
      std::printf("same_result=%s\n", second && *second == plan->partitions ? "yes" : "no");
    }
    if (!keep) store.discard_attempt(store.context, plan->attempt);
  }
  std::fflush(stdout);
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return status;
}
