/*
 * Tests the boot file code against a scripted runner instead of real tools. The Fixture answers
 * every command with exit 0 unless a rule matches. It gives every sha256sum the same digest, so
 * source and copy always agree. It scripts the three commands that probe and read the medium's key
 * file. check_authorized_keys is tested directly on texts; the configure_boot tests inspect the
 * recorded calls for their argv, operation, deadline and input sizes.
 */
#include "installer/install/boot_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "installer/install/command_layer.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH2e0kQ1n2r7pX5m6qG7c3v0bYbq8m4bWcE8pQ7n9KxZ anna@host";
const std::string kHash(64, 'a');

// A normal exit with `code`, with the reply's default status, and `out` as its standard output.
ScriptedReply exits(uint32_t code, std::string out = {}) {
  ScriptedReply reply;
  reply.code = code;
  reply.stdout_text = std::move(out);
  return reply;
}

// A run ended by a signal; probe_exit ignores the code since the status is not exited.
ScriptedReply killed() {
  ScriptedReply reply;
  reply.status = SubprocessStatus::signal;
  reply.code = 9;
  return reply;
}

std::string repeat_lines(std::string_view line, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text.append(line).push_back('\n');
  return text;
}

TEST(AuthorizedKeys, ChecksEveryLineAndTheCount) {
  struct Case {
    std::string name;
    std::string text;
    Error expected;  // None: valid
  };
  // "ssh-rsa " is 8 bytes, so the line is exactly kProvisioningLineMax (16384) bytes; one more "A"
  // makes 16385.
  const std::string long_key = "ssh-rsa " + std::string(kProvisioningLineMax - 8, 'A');
  const Case cases[] = {
      {"one key", std::string(kEd25519), Error::None},
      {"comments, blanks, CRLF and tabs",
       "# keys\n\n  \t\r\n" + std::string(kEd25519) + "\r\n\tssh-rsa\tAAAA\n", Error::None},
      {"both security-key types",
       "sk-ssh-ed25519@openssh.com AAAAGnNr comment\nsk-ecdsa-sha2-nistp256@openssh.com AAAA+/==\n",
       Error::None},
      {"every ecdsa size", "ecdsa-sha2-nistp256 AAAA\necdsa-sha2-nistp384 AAAA\necdsa-sha2-nistp521 AAAA\n",
       Error::None},
      {"a comment longer than a line may be", "#" + std::string(20000, 'x') + "\n" + std::string(kEd25519),
       Error::None},
      {"a line of exactly the limit", long_key, Error::None},
      {"64 keys", repeat_lines(kEd25519, 64), Error::None},
      {"empty", "", Error::NoKeys},
      {"only comments and blanks", "# none yet\n\n   \n#ssh-ed25519 AAAA\n", Error::NoKeys},
      {"65 keys", repeat_lines(kEd25519, 65), Error::TooManyKeys},
      {"a line one past the limit", long_key + "A", Error::LineTooLong},
      {"unknown type", "ssh-dss AAAAB3NzaC1kc3M=\n", Error::InvalidKey},
      {"security key without the vendor suffix", "sk-ssh-ed25519 AAAA\n", Error::InvalidKey},
      {"type alone", "ssh-ed25519\n", Error::InvalidKey},
      {"type and blanks", "ssh-ed25519  \t\n", Error::InvalidKey},
      {"key of three bytes", "ssh-ed25519 AAA\n", Error::InvalidKey},
      {"key outside base64", "ssh-ed25519 AAAA-BBB\n", Error::InvalidKey},
      {"options before the type", "command=\"/bin/sh\" " + std::string(kEd25519), Error::InvalidKey},
      {"a bad line after good ones", std::string(kEd25519) + "\nnot a key\n", Error::InvalidKey},
  };
  for (const auto& c : cases) {
    auto checked = check_authorized_keys(c.text);
    // gtest builds the streamed message only on failure, so checked.error() is read only when
    // there is an error.
    if (c.expected == Error::None)
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << error_name(checked.error());
    else
      EXPECT_EQ(error_name(checked ? Error::None : checked.error()), error_name(c.expected)) << c.name;
  }
}

struct Fixture {
  ScriptedRunner script;
  InstallerContext context;
  TargetIdentity identity;
  BootFilesTarget target;
  // The medium's key file: how `test -f` and `test -L` end and what `cat`
  // prints. By default there is none.
  explicit Fixture(ScriptedReply regular = exits(1), ScriptedReply link = exits(1),
                   ScriptedReply read = exits(0, std::string(kEd25519) + "\n")) {
    // Any command without a rule exits 0 with no output.
    script.otherwise(exits(0));
    // A prefix rule, so every sha256sum call gets the same digest.
    script.on_prefix({"/usr/bin/sha256sum"}, exits(0, kHash + " *file\n"));
    script.on({"/usr/bin/test", "-f", "/boot/provision/authorized_keys"}, std::move(regular));
    script.on({"/usr/bin/test", "-L", "/boot/provision/authorized_keys"}, std::move(link));
    script.on({"/usr/bin/cat", "/boot/provision/authorized_keys"}, std::move(read));
    context.runner = script.runner();
    context.console_options = "console=tty0";
    target.root_directory = "/run/zox/target-1";
    target.esp_directory = "/run/zox/target-1/boot";
    // The target points at the fixture's own identity, so the loader entry names the root by UUID.
    target.identity = &identity;
  }
};

// The operation and deadline of each command are what the log and the
// runner's limits go by; no real tool shows them, so the sequence is
// checked against the scripted runner.
TEST(ConfigureBoot, RunsEveryCommandUnderItsOperationAndDeadline) {
  // `test -f` succeeds while `test -L` keeps its default exit 1, so the medium has a regular key
  // file and provisioning runs.
  Fixture f(exits(0));
  f.target.grub = true;
  ASSERT_TRUE(configure_boot(f.context, f.target, "/boot/EFI/Zox/zox.efi", false, "1A2B-3C4D"));
  using O = OperationId;
  // Shorthands for the short and long deadlines in the table below.
  constexpr int64_t s = kCommandTimeoutNs;
  constexpr int64_t l = kLongCommandTimeoutNs;
  const std::string esp = "/run/zox/target-1/boot";
  struct Expected {
    Argv argv;
    OperationId operation;
    int64_t timeout;
  };
  const std::vector<Expected> expected = {
      {{"/usr/bin/bootctl", "--root=/run/zox/target-1", "--esp-path=/boot", "--install-source=image",
        "--variables=no", "--entry-token=machine-id", "--make-entry-directory=no", "install"},
       O::target_boot_configure,
       s},
      {{"/usr/bin/grub-install", "--target=x86_64-efi", "--efi-directory=" + esp, "--boot-directory=" + esp,
        "--bootloader-id=Zox", "--no-nvram"},
       O::target_boot_configure,
       l},
      {{"/usr/bin/install", "--directory", "--mode=0755", esp + "/EFI/Zox"}, O::target_boot_configure, s},
      {{"/usr/bin/install", "--mode=0644", "/boot/EFI/Zox/zox.efi", esp + "/EFI/Zox/zox.efi.new"},
       O::target_boot_copy,
       l},
      {{"/usr/bin/sha256sum", "--binary", "/boot/EFI/Zox/zox.efi"}, O::target_file_hash, l},
      {{"/usr/bin/sha256sum", "--binary", esp + "/EFI/Zox/zox.efi.new"}, O::target_file_hash, l},
      {{"/usr/bin/sync", esp + "/EFI/Zox/zox.efi.new"}, O::target_boot_copy, s},
      {{"/usr/bin/mv", "--force", esp + "/EFI/Zox/zox.efi.new", esp + "/EFI/Zox/zox.efi"},
       O::target_boot_copy,
       s},
      {{"/usr/bin/test", "-f", "/boot/provision/authorized_keys"}, O::target_provisioning_probe, s},
      {{"/usr/bin/test", "-L", "/boot/provision/authorized_keys"}, O::target_provisioning_probe, s},
      {{"/usr/bin/cat", "/boot/provision/authorized_keys"}, O::target_provisioning_read, s},
      {{"/usr/bin/install", "--directory", "--mode=0700", esp + "/provision"}, O::target_boot_configure, s},
      {{"/usr/bin/install", "--mode=0600", "/dev/stdin", esp + "/provision/authorized_keys"},
       O::target_policy_write,
       s},
      {{"/usr/bin/install", "--directory", "--mode=0755", esp + "/loader/entries"},
       O::target_boot_configure,
       s},
      {{"/usr/bin/install", "--mode=0644", "/dev/stdin", esp + "/loader/entries/zox.conf"},
       O::target_policy_write,
       s},
      {{"/usr/bin/install", "--mode=0644", "/dev/stdin", esp + "/loader/loader.conf"},
       O::target_policy_write,
       s},
      {{"/usr/bin/install", "--mode=0644", "/dev/stdin", esp + "/grub/grub.cfg.new"},
       O::target_policy_write,
       s},
      {{"/usr/bin/sync", esp + "/grub/grub.cfg.new"}, O::target_boot_copy, s},
      {{"/usr/bin/mv", "--force", esp + "/grub/grub.cfg.new", esp + "/grub/grub.cfg"},
       O::target_boot_copy,
       s},
  };
  auto calls = f.script.calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].argv, expected[i].argv) << i;
    EXPECT_EQ(calls[i].operation, expected[i].operation) << i;
    EXPECT_EQ(calls[i].timeout_ns, expected[i].timeout) << i;
  }
  // The key file is read whole up to its cap; more stops the reader.
  EXPECT_EQ(calls[10].stdout_max, kProvisioningFileMax);
  EXPECT_TRUE(calls[10].stop_at_stdout_max);
  EXPECT_EQ(calls[12].stdin_length, std::optional<size_t>(kEd25519.size() + 1));
}

TEST(ConfigureBoot, ProvisioningProbeOutcomes) {
  struct Case {
    const char* name;
    ScriptedReply regular;
    ScriptedReply link;
    ScriptedReply read;
    Error expected;
  };
  // A file at the cap is kEd25519.size() + 1 + 1 + (65536 - kEd25519.size() - 2) = 65536 bytes,
  // exactly kProvisioningFileMax. It is accepted, while 65537 bytes are refused. A `test -L` exit
  // of 2 counts as unsafe because only exit 1 means no link.
  const Case cases[] = {
      {"no keys on the medium", exits(1), exits(1), exits(0), Error::None},
      {"test -f fails otherwise", exits(2), exits(1), exits(0), Error::ProvisioningProbeFailed},
      {"test -f killed", killed(), exits(1), exits(0), Error::ProvisioningProbeFailed},
      {"a symbolic link", exits(0), exits(0), exits(0), Error::UnsafeProvisioningSource},
      {"test -L fails otherwise", exits(0), exits(2), exits(0), Error::UnsafeProvisioningSource},
      {"test -L killed", exits(0), killed(), exits(0), Error::ProvisioningProbeFailed},
      {"the read fails", exits(0), exits(1), exits(1), Error::CommandFailed},
      {"a file past the cap", exits(0), exits(1), exits(0, std::string(kProvisioningFileMax + 1, '#')),
       Error::FileTooLarge},
      {"a file at the cap", exits(0), exits(1),
       exits(0, std::string(kEd25519) + "\n#" + std::string(kProvisioningFileMax - kEd25519.size() - 2, 'x')),
       Error::None},
  };
  for (const auto& c : cases) {
    Fixture f(c.regular, c.link, c.read);
    auto done = configure_boot(f.context, f.target, "/boot/EFI/Zox/zox.efi", false, std::nullopt);
    EXPECT_EQ(error_name(done ? Error::None : done.error()), error_name(c.expected)) << c.name;
    bool copied = false;
    // Creating the provision directory is the only command whose last argument ends in
    // "/provision".
    for (const auto& argv : f.script.argvs()) copied = copied || argv.back().ends_with("/provision");
    // Keys are copied only when configure_boot succeeded and the medium had a regular file.
    EXPECT_EQ(copied, c.expected == Error::None && c.regular.code == 0) << c.name;
  }
}

TEST(ConfigureBoot, AForbiddenEspRunsNothing) {
  Fixture f;
  EXPECT_EQ(configure_boot(f.context, f.target, "/boot/EFI/Zox/zox.efi", true, std::nullopt).error(),
            Error::ForeignEspWriteForbidden);
  // Not a single command was run.
  EXPECT_TRUE(f.script.calls().empty());
}

TEST(ConfigureBoot, ACopyThatHashesDifferentlyIsNotMovedIntoPlace) {
  Fixture f;
  // This rule for the copy gives it a different digest, while the source keeps the prefix rule's
  // digest.
  f.script.on({"/usr/bin/sha256sum", "--binary", "/run/zox/target-1/boot/EFI/Zox/zox.efi.new"},
              exits(0, std::string(64, 'b') + " *zox.efi.new\n"));
  EXPECT_EQ(configure_boot(f.context, f.target, "/boot/EFI/Zox/zox.efi", false, std::nullopt).error(),
            Error::UkiVerificationFailed);
  // configure_boot stopped at the mismatch, so neither the image nor anything later was moved.
  for (const auto& argv : f.script.argvs()) EXPECT_NE(argv.front(), "/usr/bin/mv");
}

}  // namespace
}  // namespace zox
