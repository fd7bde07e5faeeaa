/*
 * Scripts the answers a whole installation expects from the scripted runner, so pipeline tests can
 * run execute_install end to end. The constants are the texts those answers are built from.
 * pipeline_test_review fills a BootPolicy the way a firmware review would, and script_boot_answers
 * queues the hash and efibootmgr answers for the boot setup. Install extends Bench with a Wi-Fi
 * profile copier double and the configuration answers. install() scripts those answers and runs
 * the installation, and two helpers slice the recorded commands for assertions.
 */
#pragma once
// A whole installation over the scripted runner, shared by the pipeline's
// tests: the answers of a target that was configured as asked, boot files
// that hash as written and a firmware that takes the entry and the order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "installer/firmware/boot_policy.h"
#include "installer/firmware/firmware_state.h"
#include "installer/install/installation.h"
#include "installer/install/pipeline_bench_test.h"
#include "installer/install/system_configuration.h"
#include "installer/model/boot_texts.h"
#include "installer/model/sha256.h"

namespace zox {
namespace pipeline_test {

const std::string kLiveId = "0123456789abcdef0123456789abcdef";
const std::string kTargetId = "fedcba9876543210fedcba9876543210";
const std::string kUki = "/boot/EFI/Zox/zox-linux.efi";
// 64 characters, the length of a SHA-256 hex digest. The source UKI and every copied boot binary
// answer with it, so the proofs match.
const std::string kUkiHash(64, 'a');
const std::string kFstabFile = kRoot + "/etc/fstab";
constexpr std::string_view kConsole = "console=tty0";
// Parsed by the review and also returned by the first efibootmgr answer, so the review and the
// firmware agree.
constexpr std::string_view kReviewFirmware = "BootOrder: 0000\nBoot0000* Other\tPciRoot(0x0)\n";

// A review that saw one other entry, 0000, in the order; the own entry is
// to be 0001 behind it.
inline void pipeline_test_review(BootPolicy& policy) {
  policy.present = 1;
  policy.firmware = *parse_firmware_state(kReviewFirmware);
  // Number 1 matches own_entry_text(1, ...) in script_boot_answers.
  policy.boot_number = 1;
}

// Boot files that hash as written and a firmware that takes the entry and
// the order.
inline void script_boot_answers(ScriptedRunner& script, const GptPartition& esp, bool encrypt) {
  // Exit 1 answers that no authorized_keys file exists on the live medium.
  script.on({"/usr/bin/test", "-f", "/boot/provision/authorized_keys"}, exits(1));
  for (std::string path : {kEsp + "/EFI/Zox/zox.efi.new", kEsp + "/EFI/Zox/zox.efi",
                           kRoot + "/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                           kEsp + "/EFI/systemd/systemd-bootx64.efi"})
    script.on({"/usr/bin/sha256sum", "--binary", path}, exits(0, kUkiHash + " *" + path + "\n"));
  TargetIdentity identity{kFsUuid, std::nullopt, kPartuuid, true};
  if (encrypt) identity.luks_uuid = kLuksUuid;
  // The expected hash comes from the same builder as the installed entry. It matches only with the
  // amd profile and kConsole, which the variant answers and script_boot_done supply.
  Result<std::string> entry = build_loader_entry({false, HardwareProfile::amd, kConsole}, identity);
  ASSERT_TRUE(entry);
  script.on({"/usr/bin/sha256sum", "--binary", kEsp + "/loader/entries/zox.conf"},
            exits(0, *sha256_hex(*entry) + " *x\n"));
  script.on({"/usr/bin/sha256sum", "--binary", kEsp + "/loader/loader.conf"},
            exits(0, *sha256_hex(kLoaderConfText) + " *x\n"));
  std::string own = *own_entry_text(1, esp, false);
  // Three answers to the same command: the reviewed state, then with the own entry added, then
  // with 0001 behind 0000 in the order.
  script.on({"/usr/bin/efibootmgr"}, exits(0, std::string(kReviewFirmware)));
  script.on({"/usr/bin/efibootmgr"}, exits(0, std::string(kReviewFirmware) + own + "\n"));
  script.on({"/usr/bin/efibootmgr"}, exits(0, "BootOrder: 0000,0001\nBoot0000* Other\tPciRoot(0x0)\n" + own + "\n"));
}

struct ProfileDouble {
  std::vector<std::string> copies;
  Error error = Error::None;
  static Result<void> copy(void* context, std::string_view directory, const WifiProfileRef& profile) {
    auto* self = static_cast<ProfileDouble*>(context);
    // The copy is recorded before any scripted error is returned, so tests see the attempt even
    // when it fails.
    self->copies.push_back(std::string(directory) + " " + profile.file_name);
    if (self->error != Error::None) return fail(self->error);
    return {};
  }
};

// A whole installation over the scripted runner: the answers of a target
// that was configured as asked.
struct Install : Bench {
  ProfileDouble profiles;
  WifiProfileRef profile;
  explicit Install(bool encrypt = false, std::string_view user = "ada") : Bench(true, encrypt) {
    plan.username = user;
    context.profile_copier = {&profiles, &ProfileDouble::copy};
    profile.file_name = "Home.psk";
    profile.entry.name = "Home.psk";
    // Size 71 matches the size in the scripted stat answer for the installed profile.
    profile.entry.size = 71;
    plan.wifi_profile = profile;
    plan.has_wifi_profile = 1;
  }
  void script_configured() {
    std::string user(plan.username);
    auto chroot = [&](std::vector<std::string> tail) {
      // Prefixes a command with chroot into kRoot, as the configuration checks run inside the
      // target.
      Argv argv = {"/usr/bin/chroot", kRoot};
      argv.insert(argv.end(), tail.begin(), tail.end());
      return argv;
    };
    script.on({"/usr/bin/head", "--lines=1", "/etc/machine-id"}, exits(0, kLiveId + "\n"));
    // The live and target machine IDs differ on purpose, since both are read and passed on to
    // verification.
    script.on({"/usr/bin/head", "--lines=1", kRoot + "/etc/machine-id"}, exits(0, kTargetId + "\n"));
    script.on(chroot({"/usr/bin/id", "--user", user}), exits(0, "1000\n"));
    script.on(chroot({"/usr/bin/id", "--groups", "--name", user}), exits(0, user + " wheel audio video\n"));
    script.on(chroot({"/usr/bin/getent", "passwd", user}),
              exits(0, user + ":x:1000:1000::/home/" + user + ":/usr/bin/fish\n"));
    script.on(chroot({"/usr/bin/getent", "shadow", user}), exits(0, user + ":$6$salt$hash:19000:0:99999:7:::\n"));
    script.on(chroot({"/usr/bin/getent", "shadow", "root"}), exits(0, "root:$6$salt$hash:19000::::::\n"));
    script.on_prefix({"/usr/bin/systemctl", "--root=" + kRoot, "is-enabled"}, exits(0, "enabled\n"));
    TargetIdentity identity{kFsUuid, std::nullopt, kPartuuid, true};
    if (plan.encrypt) identity.luks_uuid = kLuksUuid;
    // The fstab hash comes from the same text builder and identity, including the LUKS UUID when
    // encrypting.
    std::string fstab_hash = *sha256_hex(*installed_fstab_text(identity));
    script.on({"/usr/bin/sha256sum", "--binary", kFstabFile}, exits(0, fstab_hash + " *" + kFstabFile + "\n"));
    script.on({"/usr/bin/head", "--lines=1", "/etc/zox/variant"}, exits(0, "amd\n"));
    script.on({"/usr/bin/head", "--lines=1", kRoot + "/etc/zox/variant"}, exits(0, "amd\n"));
    // The find answer names kUki as the boot source.
    script.on_prefix({"/usr/bin/find", "/boot/EFI/Zox"}, exits(0, kUki + "\n"));
    script.on({"/usr/bin/sha256sum", "--binary", kUki}, exits(0, kUkiHash + " *" + kUki + "\n"));
    // The answer gives owner 0, mode 600 and size 71 for the copied profile.
    script.on({"/usr/bin/stat", "--format=%u:%a:%s", kRoot + "/var/lib/iwd/Home.psk"}, exits(0, "0:600:71\n"));
  }
  void review_firmware() { pipeline_test_review(policy); }
  void script_boot_done() {
    // The console must be set before the loader entry hash is scripted against kConsole.
    context.console_options = kConsole;
    review_firmware();
    script_boot_answers(script, plan.esp_partition, plan.encrypt != 0);
  }
  Result<void> install() {
    // Boot answers are not scripted here; tests that reach the boot setup call script_boot_done
    // first.
    script_configured();
    script_defaults();
    return execute_install(context, plan, hooks.table());
  }
  // The commands from the first firmware read on.
  Argvs from_firmware() const {
    Argvs all = script.argvs();
    // If no efibootmgr command was recorded, find returns end and the slice is empty.
    auto begin = std::find(all.begin(), all.end(), Argv{"/usr/bin/efibootmgr"});
    return Argvs(begin, all.end());
  }
  // The commands after the target was mounted, up to the boot source.
  Argvs configuration() const {
    Argvs all = script.argvs();
    auto begin = std::find(all.begin(), all.end(), Argv{"/usr/bin/head", "--lines=1", "/etc/machine-id"});
    // The variant read itself is excluded; if it is missing, the slice runs to the last command.
    auto end = std::find(begin, all.end(), Argv{"/usr/bin/head", "--lines=1", "/etc/zox/variant"});
    return Argvs(begin, end);
  }
};

}  // namespace pipeline_test
}  // namespace zox
