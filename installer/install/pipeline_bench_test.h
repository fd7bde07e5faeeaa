/*
 * Gives each pipeline test the same scripted installation for /dev/vdb, optionally a raw copy and
 * encrypted. Bench wires fixed random bytes and a stepping clock into the context. Its run() adds
 * default runner replies after the test's own, then calls prepare_install_target. Hooks logs every
 * phase and progress report as text and can fail a chosen one. The remaining helpers check argv
 * for secrets and count log lines.
 */
#pragma once
// The scripted installation shared by the pipeline's tests: a plan, a
// runner that answers the preparation's reads, fixed random bytes and a
// clock that advances 7.25 ms per reading, and hooks that record every
// report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/firmware/boot_policy.h"
#include "installer/install/target_preparation.h"
#include "tests/fakes/scripted_runner.h"

namespace zox {
namespace pipeline_test {

using fakes::ScriptedReply;
using fakes::ScriptedRunner;

// The identifier the run is expected to draw from Io::random's fixed bytes; the target root and
// mapper names below embed it.
constexpr std::string_view kId = "000102030405060708090a0b0c0d0e0f";
const std::string kRoot = "/run/zox/target-000102030405060708090a0b0c0d0e0f";
const std::string kEsp = kRoot + "/boot";
const std::string kMapper = "zox-target-000102030405060708090a0b0c0d0e0f";
const std::string kMapperPath = "/dev/mapper/" + kMapper;
constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::string_view kUserPassword = "user secret 1";
constexpr std::string_view kRootPassword = "root secret 2";
constexpr uint64_t kSourceBytes = 8ull << 30;
const std::string kFsUuid = "11111111-2222-3333-4444-555555555555";
const std::string kLuksUuid = "66666666-7777-8888-9999-aaaaaaaaaaaa";
const std::string kPartuuid = "bbbbbbbb-cccc-dddd-eeee-ffffffffffff";

inline ScriptedReply exits(uint32_t code, std::string out = {}, std::string err = {}) {
  ScriptedReply reply;
  reply.code = code;
  reply.stdout_text = std::move(out);
  reply.stderr_text = std::move(err);
  return reply;
}

// Mimics dd's closing statistics, which the bench supplies on standard error; only the byte count
// varies, so with kSourceBytes it reports 8589934592 bytes.
inline std::string dd_report(uint64_t bytes) {
  return "2048+0 records in\n2048+0 records out\n" + std::to_string(bytes) +
         " bytes (8.6 GB, 8.0 GiB) copied, 41.2 s, 208 MB/s\n";
}

struct Io {
  uint64_t now = 5'000'000'000;
  static Result<void> random(void*, std::span<uint8_t> out) {
    // Byte i is i, so a 16-byte draw is always 0x00 through 0x0f.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return {};
  }
  // Returns the value before advancing, so the first reading is exactly 5'000'000'000 and the next
  // one is 5'007'250'000.
  static uint64_t clock(void* context) {
    auto* io = static_cast<Io*>(context);
    uint64_t value = io->now;
    io->now += 7'250'000;  // 7.25 ms per reading
    return value;
  }
};

struct Hooks {
  std::vector<std::string> events;
  Error fail_on_progress = Error::None;
  WorkItem fail_item = WorkItem::validation;
  std::optional<InstallPhase> fail_stage;  // answered with EventQueueFull
  static Result<void> stage(void* context, InstallPhase phase) {
    auto* hooks = static_cast<Hooks*>(context);
    hooks->events.push_back("phase " + std::to_string(static_cast<int>(phase)));
    // The phase is logged before the failure check, so a failing stage still appears in events.
    if (hooks->fail_stage == phase) return fail(Error::EventQueueFull);
    return {};
  }
  static Result<void> progress(void* context, WorkItem item, bool done) {
    auto* hooks = static_cast<Hooks*>(context);
    hooks->events.push_back(std::string(work_item_name(item)) + (done ? " done" : " begun"));
    // Fails only when fail_on_progress is set and the item matches, for both begun and done
    // reports; the default fail_item matters only then.
    if (hooks->fail_on_progress != Error::None && item == hooks->fail_item) return fail(hooks->fail_on_progress);
    return {};
  }
  InstallerHooks table() { return {this, &Hooks::stage, &Hooks::progress}; }
};

struct Bench {
  ScriptedRunner script;
  Io io;
  Hooks hooks;
  InstallerContext context;
  BootPolicy policy;
  InstallPlan plan;
  Bench(bool raw_copy, bool encrypt) {
    // No pause is given, so the pipeline never waits in these tests.
    context.io = {&io, &Io::random, &Io::clock};
    context.runner = script.runner();
    // Any command not scripted below exits 0 with no output.
    script.otherwise(exits(0));
    plan.target_device = "/dev/vdb2";
    plan.esp_device = "/dev/vdb1";
    plan.hostname = "zox-box";
    plan.timezone = "Europe/Berlin";
    plan.keymap = "de-latin1";
    plan.username = "anna";
    plan.user_password = kUserPassword;
    plan.root_password = kRootPassword;
    plan.explicit_boot = 1;
    policy.present = 1;
    plan.boot_policy = &policy;
    plan.disk_path = "/dev/vdb";
    plan.esp_partition.region.partuuid = partuuid_from(kPartuuid);
    if (encrypt) {
      plan.encrypt = 1;
      plan.luks_passphrase = kPassphrase;
    }
    if (raw_copy) {
      plan.raw_copy = 1;
      plan.source_device = "/dev/vda";
      plan.source_bytes = kSourceBytes;
      plan.target_capacity = 16ull << 30;
      std::memcpy(plan.esp_volume_id, "1A2B3C4D", 8);
    }
  }
  // The usual answers, given after a test's own: the runner answers one argv
  // with its replies in turn, so a test's reply comes first.
  void script_defaults() {
    bool encrypt = plan.encrypt != 0;
    if (plan.raw_copy) {
      // Reports the target as 16 MiB smaller than plan.target_capacity: 17179869184 - 16777216 =
      // 17163091968 bytes. With encryption, the size is asked of the mapper, not the partition.
      script.on({"/usr/bin/blockdev", "--getsize64", encrypt ? kMapperPath : "/dev/vdb2"},
                exits(0, std::to_string(plan.target_capacity - (16ull << 20)) + "\n"));
      script.on_prefix({"/usr/bin/dd"}, exits(0, {}, dd_report(kSourceBytes)));
      // Answered only for raw copies, matching the esp_volume_id the constructor sets.
      script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID", "/dev/vdb1"},
                exits(0, "1a2b-3c4d\n"));
    }
    script.on({"/usr/bin/blkid", "--probe", "--output", "value", "--match-tag", "UUID",
               encrypt ? kMapperPath : "/dev/vdb2"},
              exits(0, kFsUuid + "\n"));
    script.on({"/usr/bin/cryptsetup", "luksUUID", "/dev/vdb2"}, exits(0, kLuksUuid + "\n"));
  }
  Result<PreparedTarget> run() {
    script_defaults();
    return prepare_install_target(context, plan, hooks.table());
  }
};

// Fails on any argument containing one of the three secrets, even as a substring, so secrets must
// reach commands by other ways, such as standard input.
inline void expect_no_secret_in_argv(const ScriptedRunner& script) {
  for (const auto& argv : script.argvs())
    for (const std::string& arg : argv)
      for (std::string_view secret : {kPassphrase, kUserPassword, kRootPassword})
        EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
}

// Counts lines that contain text anywhere, e.g. how often a work item shows up in Hooks::events.
inline size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

using Argvs = std::vector<Argv>;

}  // namespace pipeline_test
}  // namespace zox
