// deps: zox_install
// zox-prepare-target: prepares a target as the installation does, with the
// real command runner, so that a bench script can look at the disks, mounts
// and mappings it leaves. Prints key=value lines on standard output; the log
// lines go to standard error through the real log queue. The passphrase and
// passwords come from the environment (ZOX_PASSPHRASE), never from argv.
//
// usage: zox-prepare-target --target DEV --esp DEV [--raw-copy --source DEV
//          --source-bytes N --capacity N --volume-id XXXXXXXX]
//          [--explicit-boot --partuuid UUID] [--cleanup]

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/install/target_preparation.h"
#include "installer/log/diagnostic_queue.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-prepare-target: %s\n", why);
  std::exit(2);
}

Result<void> print_stage(void*, InstallPhase phase) {
  std::printf("stage=%d\n", static_cast<int>(phase));
  return {};
}

Result<void> print_progress(void*, WorkItem item, bool done) {
  std::printf("progress=%s %s\n", std::string(work_item_name(item)).c_str(), done ? "done" : "begun");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  InstallPlan plan;
  plan.hostname = "zox-bench";
  plan.timezone = "Europe/Berlin";
  plan.keymap = "us";
  plan.username = "anna";
  plan.user_password = "bench user password";
  plan.root_password = "bench root password";
  bool cleanup = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    auto number = [&]() -> uint64_t {
      std::string_view text = value();
      char* end = nullptr;
      uint64_t n = std::strtoull(text.data(), &end, 10);
      if (end == text.data() || *end != '\0') usage("bad number");
      return n;
    };
    if (arg == "--target") plan.target_device = value();
    else if (arg == "--esp") plan.esp_device = value();
    else if (arg == "--raw-copy") plan.raw_copy = 1;
    else if (arg == "--source") plan.source_device = value();
    else if (arg == "--source-bytes") plan.source_bytes = number();
    else if (arg == "--capacity") plan.target_capacity = number();
    else if (arg == "--volume-id") {
      std::string_view id = value();
      if (id.size() != 8) usage("volume id needs 8 characters");
      std::memcpy(plan.esp_volume_id, id.data(), 8);
    } else if (arg == "--explicit-boot") plan.explicit_boot = 1;
    else if (arg == "--partuuid") plan.esp_partition.region.partuuid = partuuid_from(value());
    else if (arg == "--cleanup") cleanup = true;
    else usage("unknown argument");
  }
  if (const char* passphrase = std::getenv("ZOX_PASSPHRASE")) {
    plan.encrypt = 1;
    plan.luks_passphrase = std::string_view(passphrase);
  }

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  InstallerContext context;
  context.runner = system_command_runner();
  InstallerHooks hooks{nullptr, &print_stage, &print_progress};
  auto target = prepare_install_target(context, plan, hooks);
  int status = 0;
  if (!target) {
    std::printf("error=%s\n", std::string(error_name(target.error())).c_str());
    status = 1;
  } else {
    std::printf("root_directory=%s\nesp_directory=%s\nroot_device=%s\n", target->mounts.root_directory.c_str(),
                target->mounts.esp_directory.c_str(), target->root_device.c_str());
    if (target->identity.present) {
      std::printf("fs_uuid=%s\nesp_partuuid=%s\n", target->identity.fs_uuid.c_str(),
                  target->identity.esp_partuuid.c_str());
      if (target->identity.luks_uuid) std::printf("luks_uuid=%s\n", target->identity.luks_uuid->c_str());
    }
    std::fflush(stdout);
    if (cleanup) {
      auto cleaned = cleanup_target(context, target->mounts, &hooks);
      std::printf("cleanup=%s\n", cleaned ? "ok" : std::string(error_name(cleaned.error())).c_str());
      if (!cleaned) status = 1;
    }
  }
  std::fflush(stdout);
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return status;
}
