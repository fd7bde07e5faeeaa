// deps: zox_install
// zox-prepare-target: prepares a target as the installation does, with the
// real command runner, so that a bench script can look at the disks, mounts
// and mappings it leaves. Prints key=value lines on standard output; the log
// lines go to standard error through the real log queue. The passphrase and
// passwords come from the environment (ZOX_PASSPHRASE), never from argv.
//
// usage: zox-prepare-target --target DEV --esp DEV [--raw-copy --source DEV
//          --source-bytes N --capacity N --volume-id XXXXXXXX]
//          [--explicit-boot --partuuid UUID [--disk DEV --esp-start S
//          --esp-size Z]] [--user NAME] [--voice]
//          [--profile FILE [--profile-mode OCTAL]]
//          [--cleanup | --configure | --install [--retries]]
//
// --configure also configures and verifies the system and leaves it mounted;
// --install runs the whole installation. With --profile, a stand-in for the
// Wi-Fi side copies FILE into the target's profile directory (as root, with
// the mode given, 0600 by default). With --explicit-boot the boot policy is
// the review's as it would be made now: the firmware read at start, the own
// entry at the lowest free number in front, no route kept. With --retries,
// after the installation every line on standard input is one boot setup
// retry of the same process: "retry" without a passphrase, "retry-passphrase
// TEXT" with TEXT; each answers "retry=" and "retry_status=" lines.

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/firmware/boot_policy.h"
#include "installer/firmware/firmware_state.h"
#include "installer/install/installation.h"
#include "installer/install/system_configuration.h"
#include "installer/install/system_verification.h"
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

struct ProfileSource {
  std::string path;
  std::string mode = "0600";
  std::string installed;  // the copy's path, for its mode
};

// Copies the file with install(1) through the command layer's runner, as the
// Wi-Fi side's copy would leave it.
Result<void> copy_profile(void* context, std::string_view directory, const WifiProfileRef& profile) {
  auto* source = static_cast<ProfileSource*>(context);
  std::string destination = std::string(directory) + "/" + profile.file_name;
  CommandSpec spec;
  spec.argv = {"/usr/bin/install", "--mode=" + source->mode, "--owner=root", "--group=root", source->path,
               destination};
  spec.timeout_ns = 30'000'000'000;
  spec.stdout_max = 4096;
  spec.stderr_max = 4096;
  CommandResult result = TRY(subprocess_run(spec));
  bool ok = result.status == SubprocessStatus::exited && result.code == 0;
  free_command_result(result);
  if (!ok) return fail(Error::CommandFailed);
  return {};
}

void print_retry_status(const InstallerContext& context) {
  RetryStatus retry = retry_status(context);
  std::printf("retry_status=%d %d %d\n", retry.boot_files_ready, retry.retry_possible, retry.passphrase_required);
  std::fflush(stdout);
}

// One retry per line on standard input until it ends.
void run_retries(InstallerContext& context, const InstallerHooks& hooks) {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string_view request(line);
    if (request.ends_with('\n')) request.remove_suffix(1);
    std::optional<std::string_view> passphrase;
    constexpr std::string_view kWith = "retry-passphrase ";
    if (request.starts_with(kWith)) passphrase = request.substr(kWith.size());
    else if (request != "retry") usage("unknown retry request");
    auto retried = retry_boot_setup(context, passphrase, hooks);
    std::printf("retry=%s\n", retried ? "ok" : std::string(error_name(retried.error())).c_str());
    print_retry_status(context);
  }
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
  bool configure = false;
  bool install = false;
  bool retries = false;
  ProfileSource profile_source;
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
    else if (arg == "--disk") plan.disk_path = value();
    else if (arg == "--esp-start") plan.esp_partition.region.start = number();
    else if (arg == "--esp-size") plan.esp_partition.region.size = number();
    else if (arg == "--retries") retries = true;
    else if (arg == "--cleanup") cleanup = true;
    else if (arg == "--configure") configure = true;
    else if (arg == "--install") install = true;
    else if (arg == "--user") plan.username = value();
    else if (arg == "--voice") plan.voice_enabled = 1;
    else if (arg == "--profile") profile_source.path = value();
    else if (arg == "--profile-mode") profile_source.mode = value();
    else usage("unknown argument");
  }
  if (const char* passphrase = std::getenv("ZOX_PASSPHRASE")) {
    plan.encrypt = 1;
    plan.luks_passphrase = std::string_view(passphrase);
  }

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  WifiProfileRef profile;
  if (!profile_source.path.empty()) {
    struct stat info {};
    if (::stat(profile_source.path.c_str(), &info) != 0) usage("no profile file");
    std::string_view path = profile_source.path;
    profile.file_name = std::string(path.substr(path.rfind('/') + 1));
    profile.entry.name = profile.file_name;
    profile.entry.size = static_cast<uint64_t>(info.st_size);
    profile.entry.mode = 0600;
    profile.entry.kind = ProfileEntryKind::regular;
    plan.wifi_profile = profile;
    plan.has_wifi_profile = 1;
  }
  InstallerContext context;
  context.runner = system_command_runner();
  context.profile_copier = {&profile_source, &copy_profile};
  // What the media run reads from the live system's kernel command line.
  context.console_options = "console=tty0";
  InstallerHooks hooks{nullptr, &print_stage, &print_progress};
  BootPolicy policy;
  if (plan.explicit_boot) {
    plan.esp_partition.region.is_partition = 1;
    auto review = read_firmware_state(context.runner);
    if (!review) usage("the firmware state cannot be read");
    policy.firmware = std::move(*review);
    auto number = first_free_boot_number(policy.firmware);
    if (!number) usage("the firmware has no free boot number");
    policy.boot_number = *number;
    policy.present = 1;
    plan.boot_policy = &policy;
  }
  if (install) {
    auto installed = execute_install(context, plan, hooks);
    std::printf("install=%s\n", installed ? "ok" : std::string(error_name(installed.error())).c_str());
    print_retry_status(context);
    if (retries) run_retries(context, hooks);
    if (queue) diagnostic_queue_shutdown(std::move(*queue));
    return installed ? 0 : 1;
  }
  auto target = prepare_install_target(context, plan, hooks);
  if (target && configure) {
    auto configured = [&]() -> Result<void> {
      std::string live_id = TRY(configure_target_system(context, plan, *target, hooks));
      BootSource source = TRY(find_boot_source(context));
      std::printf("source_uki=%s\n", source.uki_path.c_str());
      return verify_installed_system(context, plan, *target, live_id, source.profile);
    }();
    if (!configured) target = fail(recover_target(context, target->mounts, configured.error()));
  }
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
