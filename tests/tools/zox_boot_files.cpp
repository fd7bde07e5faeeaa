// deps: zox_install
// zox-boot-files: writes and verifies the boot files of a mounted target as
// the installation does, with the real command runner, so that a bench
// script can look at the ESP it leaves. Prints "configure=" and "verify="
// with "ok" or the error's name; the log lines go to standard error.
//
// usage: zox-boot-files --root DIR --esp DIR --uki PATH [--configure]
//          [--verify SHA256] [--grub] [--windows ID] [--record-windows ID]
//          [--fs-uuid U --esp-partuuid U [--luks-uuid U]] [--nvidia]
//          [--software] [--console TEXT] [--forbid-foreign-esp]

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/install/boot_files.h"
#include "installer/log/diagnostic_queue.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-boot-files: %s\n", why);
  std::exit(2);
}

void report(const char* step, const Result<void>& done) {
  std::printf("%s=%s\n", step, done ? "ok" : std::string(error_name(done.error())).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  InstallerContext context;
  context.runner = system_command_runner();
  context.console_options = "console=tty0";
  TargetIdentity identity;
  BootFilesTarget target;
  std::string_view uki;
  std::optional<std::string_view> windows;
  std::optional<std::string_view> verify_sha;
  bool configure = false;
  bool forbid = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--root")
      target.root_directory = value();
    else if (arg == "--esp")
      target.esp_directory = value();
    else if (arg == "--uki")
      uki = value();
    else if (arg == "--configure")
      configure = true;
    else if (arg == "--verify")
      verify_sha = value();
    else if (arg == "--grub")
      target.grub = true;
    else if (arg == "--windows")
      windows = value();
    else if (arg == "--record-windows") {
      context.retry.present = 1;
      context.retry.windows_esp_uuid = std::string(value());
    } else if (arg == "--fs-uuid")
      identity.fs_uuid = value(), identity.present = true;
    else if (arg == "--esp-partuuid")
      identity.esp_partuuid = value();
    else if (arg == "--luks-uuid")
      identity.luks_uuid = std::string(value());
    else if (arg == "--nvidia")
      target.hardware = HardwareProfile::nvidia;
    else if (arg == "--software")
      context.software_mode = 1;
    else if (arg == "--console")
      context.console_options = value();
    else if (arg == "--forbid-foreign-esp")
      forbid = true;
    else
      usage("unknown argument");
  }
  target.identity = &identity;

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  int status = 0;
  if (configure) {
    auto done = configure_boot(context, target, uki, forbid, windows);
    report("configure", done);
    if (!done) status = 1;
  }
  if (verify_sha && status == 0) {
    auto done = verify_boot_files(context, target, *verify_sha);
    report("verify", done);
    if (!done) status = 1;
  }
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return status;
}
