#pragma once
// What the installation run's tests share: a request with owned texts, the
// events as the sink saw them, and a recording pipeline that keeps a copy of
// the plan it was handed, reports through the hooks as the real one does
// and answers what the test asks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/engine/engine_reporting.h"
#include "installer/engine/request_copy.h"
#include "installer/firmware/boot_policy.h"
#include "installer/model/install_plan.h"
#include "tests/fakes/loop_device.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/fakes/test_files.h"

namespace zox::run_test {

inline fakes::ScriptedReply exits(uint32_t code, std::string out = {}) {
  fakes::ScriptedReply reply;
  reply.code = code;
  reply.stdout_text = std::move(out);
  return reply;
}

struct RequestTexts {
  std::string username = "ada";
  std::string disk_id = "serial:NONE";
  std::optional<std::string> encryption;
  bool wifi = false;
  bool free_space = false;
  std::optional<GptRegion> region;

  OwnedInstallRequest owned() const {
    OwnedInstallRequest request;
    request.network.mode = wifi ? NetworkMode::wifi : NetworkMode::wired;
    if (wifi) {
      request.network.network_id = "wifi:home";
      request.network.wifi_passphrase = *Secret::from("correct horse");
    }
    request.keymap = "us";
    request.timezone = "Europe/Berlin";
    request.hostname = "zox-box";
    request.username = username;
    request.user_password = *Secret::from("user secret");
    request.root_password = *Secret::from("root secret");
    request.disk_id = disk_id;
    if (encryption) request.encryption_passphrase = *Secret::from(*encryption);
    request.region = region;
    request.plan_id = 1;
    request.free_space = free_space ? 1 : 0;
    request.voice_enabled = 1;
    return request;
  }
};

// The bench's own /etc is the host's with a private upper layer; the live
// medium's account is added there, as the medium's image carries it.
inline void ensure_live_account() {
  if (read_text("/etc/passwd").find("\nzox:") != std::string::npos) return;
  std::ofstream("/etc/passwd", std::ios::app) << "zox:x:1000:1000:Zox:/home/zox:/bin/sh\n";
  std::ofstream("/etc/group", std::ios::app) << "zox:x:1000:\n";
}

// The SHA-256 of a file or device, by openssl, which uses the processor's
// SHA instructions and hashes a bench disk several times faster than
// sha256sum.
inline std::string sha256_of(const std::string& path) {
  return run_tool({"/usr/bin/openssl", "dgst", "-sha256", "-r", path}).value_or("unreadable").substr(0, 64);
}

// Every event the sink was handed, as a short line.
class EventLog {
 public:
  EventSink sink() { return {this, push, 1}; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<BackendEvent> events;

 private:
  static Result<void> push(void* context, const BackendEvent& event) {
    auto* self = static_cast<EventLog*>(context);
    self->events.push_back(event);
    self->lines_.push_back(describe(event));
    return {};
  }
  static std::string describe(const BackendEvent& event) {
    switch (event.kind) {
      case BackendEventKind::progress:
        return "progress " + std::string(work_item_name(event.payload.progress.item)) +
               (event.payload.progress.completed ? " done" : "");
      case BackendEventKind::stage_step:
        return "step " + std::to_string(event.payload.step);
      default:
        return std::string(backend_event_kind_name(event.kind));
    }
  }
  std::vector<std::string> lines_;
};

// The plan as the pipeline saw it, with owned texts.
struct RecordedPlan {
  std::string target_device;
  std::string esp_device;
  std::optional<std::string> luks_passphrase;
  std::string hostname, timezone, keymap, username, user_password, root_password;
  std::string source_device;
  uint64_t source_bytes = 0;
  uint64_t target_capacity = 0;
  std::string esp_volume_id;
  uint8_t raw_copy = 0;
  std::string disk_path;
  GptPartition esp_partition;
  const BootPolicy* boot_policy = nullptr;
  std::optional<std::string> windows_esp_uuid;
  uint8_t has_windows = 0;
  uint8_t explicit_boot = 0;
  uint8_t voice_enabled = 0;
  uint8_t encrypt = 0;
  uint8_t has_wifi_profile = 0;
  std::optional<WifiProfileRef> wifi_profile;
};

class RecordingInstaller {
 public:
  std::optional<RecordedPlan> plan;
  Error result = Error::None;
  RetryStatus retry;
  // Runs inside install, after the plan is recorded.
  std::function<void(const InstallPlan&)> during;
  // Items the recording pipeline reports through the progress hook.
  std::vector<WorkItem> items = {WorkItem::mount_target, WorkItem::system_files, WorkItem::accounts,
                                 WorkItem::boot, WorkItem::verify, WorkItem::cleanup};

  // The answer of the live medium's check, and how often it was asked.
  Error live_source = Error::None;
  int live_source_checks = 0;

  InstallerBackend table() { return {this, install, nullptr, retry_status, nullptr, check_live_source}; }

 private:
  static Result<void> check_live_source(void* context) {
    auto* self = static_cast<RecordingInstaller*>(context);
    ++self->live_source_checks;
    if (self->live_source != Error::None) return fail(self->live_source);
    return {};
  }
  static Result<void> install(void* context, const InstallPlan& plan, const InstallerHooks& hooks) {
    auto* self = static_cast<RecordingInstaller*>(context);
    RecordedPlan& r = self->plan.emplace();
    r.target_device = plan.target_device;
    r.esp_device = plan.esp_device;
    if (plan.luks_passphrase) r.luks_passphrase = std::string(*plan.luks_passphrase);
    r.hostname = plan.hostname;
    r.timezone = plan.timezone;
    r.keymap = plan.keymap;
    r.username = plan.username;
    r.user_password = plan.user_password;
    r.root_password = plan.root_password;
    r.source_device = plan.source_device;
    r.source_bytes = plan.source_bytes;
    r.target_capacity = plan.target_capacity;
    r.esp_volume_id.assign(plan.esp_volume_id, sizeof plan.esp_volume_id);
    r.raw_copy = plan.raw_copy;
    r.disk_path = plan.disk_path;
    r.esp_partition = plan.esp_partition;
    r.boot_policy = plan.boot_policy;
    if (plan.windows_esp_uuid) r.windows_esp_uuid = std::string(*plan.windows_esp_uuid);
    r.has_windows = plan.has_windows;
    r.explicit_boot = plan.explicit_boot;
    r.voice_enabled = plan.voice_enabled;
    r.encrypt = plan.encrypt;
    r.has_wifi_profile = plan.has_wifi_profile;
    if (plan.has_wifi_profile) r.wifi_profile = plan.wifi_profile;
    if (self->during) self->during(plan);
    for (uint8_t phase = 0; phase <= 5; ++phase) {
      if (auto staged = hooks.stage(hooks.context, static_cast<InstallPhase>(phase)); !staged) return staged;
      if (phase < self->items.size())
        if (auto reported = hooks.progress(hooks.context, self->items[phase], true); !reported) return reported;
    }
    if (self->result != Error::None) return fail(self->result);
    return {};
  }
  static RetryStatus retry_status(void* context) { return static_cast<RecordingInstaller*>(context)->retry; }
};

}  // namespace zox::run_test
