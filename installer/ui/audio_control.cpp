#include "installer/ui/audio_control.h"

#include <algorithm>
#include <cmath>

#include "installer/log/diagnostic_log.h"
#include "installer/ui/sound_player.h"

extern "C" {
extern const uint8_t zox_soundtrack_begin[];
extern const uint64_t zox_soundtrack_size;
}

namespace zox {
namespace {

void warn_status(std::string_view line, int32_t status) {
  diagnostic_log(DiagnosticLevel::warn, {line, LogNumber(status)});
}

void log_state_line(std::string_view line, AudioState state) {
  DiagnosticLevel level = state == AudioState::unavailable ? DiagnosticLevel::warn : DiagnosticLevel::info;
  diagnostic_log(level, {line, audio_state_name(state)});
}

}  // namespace

std::string_view audio_state_name(AudioState state) noexcept {
  switch (state) {
    case AudioState::on: return "on";
    case AudioState::muted: return "muted";
    case AudioState::unavailable: return "unavailable";
  }
  return "unavailable";
}

std::span<const uint8_t> soundtrack_bytes() noexcept {
  return {zox_soundtrack_begin, static_cast<size_t>(zox_soundtrack_size)};
}

int32_t audio_set_volume(SoundPlayer* player, float volume) noexcept {
  if (player == nullptr) return -1;
  // NaN has no place between 0 and 4; silence is the safe reading of it.
  float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 4.0f);
  std::lock_guard lock(player->mutex);
  if (!player->engine.set_volume(clamped)) return -5;
  player->volume = clamped;
  return 0;
}

void audio_mark_unavailable(AudioControl& control) noexcept {
  audio_shutdown_player(control);
  control.state = AudioState::unavailable;
}

void audio_stop_and_reset(AudioControl& control) noexcept {
  audio_shutdown_player(control);
  control = AudioControl{};
}

void audio_start_soundtrack(AudioControl& control, const AudioDeviceOps& device,
                            std::span<const uint8_t> soundtrack) noexcept {
  control = AudioControl{};
  control.soundtrack = soundtrack;
  [&] {
    control.player = audio_create_player(device);
    if (control.player == nullptr) {
      diagnostic_log(DiagnosticLevel::warn, {"audio=engine_creation_failed"});
      audio_mark_unavailable(control);
      return;
    }
    if (int32_t status = audio_start_device(*control.player); status != 0) {
      diagnostic_log(DiagnosticLevel::warn,
                     {"audio=device_start_failed mode=", "hardware", " status=", LogNumber(status)});
      audio_mark_unavailable(control);
      return;
    }
    if (int32_t status = audio_set_volume(control.player, control.volume); status != 0) {
      warn_status("audio=volume_initialization_failed status=", status);
      audio_mark_unavailable(control);
      return;
    }
    uint32_t handle = 0;
    if (int32_t status = audio_create_stream(*control.player, &handle); status != 0) {
      warn_status("audio=stream_creation_failed status=", status);
      audio_mark_unavailable(control);
      return;
    }
    control.sound = handle;
    control.state = AudioState::on;
    audio_service_stream(control);
  }();
  log_state_line("audio=initialized state=", control.state);
}

bool audio_service_stream(AudioControl& control) noexcept {
  if (control.state == AudioState::unavailable) return false;
  const AudioState before = control.state;
  auto changed = [&] { return control.state != before; };

  if (!audio_feed_stream_bytes(control)) {
    diagnostic_log(DiagnosticLevel::warn, {"audio=stream_write_failed"});
    audio_mark_unavailable(control);
    return changed();
  }
  if (control.player == nullptr) return changed();

  // -1: no handle; -4: a handle whose slot has moved on.
  int32_t lookup_status = 0;
  SoundStreamState state = SoundStreamState::idle;
  {
    std::lock_guard lock(control.player->mutex);
    SoundStream* stream = control.sound == 0 ? nullptr : audio_find_stream(*control.player, control.sound);
    if (stream == nullptr) {
      lookup_status = control.sound == 0 ? -1 : -4;
    } else {
      state = stream->load_state();
    }
  }
  if (lookup_status != 0) {
    warn_status("audio=stream_status_failed status=", lookup_status);
    audio_mark_unavailable(control);
    return changed();
  }
  if (state == SoundStreamState::failed || state == SoundStreamState::stopped) {
    warn_status("audio=stream_terminated state=", static_cast<int32_t>(state));
    audio_mark_unavailable(control);
    return changed();
  }
  if (state == SoundStreamState::ended) {
    if (int32_t status = audio_restart_stream(control); status != 0) {
      warn_status("audio=stream_restart_failed status=", status);
      audio_mark_unavailable(control);
      return changed();
    }
    if (!audio_feed_stream_bytes(control)) {
      diagnostic_log(DiagnosticLevel::warn, {"audio=stream_write_failed"});
      audio_mark_unavailable(control);
    }
  }
  return changed();
}

void audio_toggle_mute(AudioControl& control) noexcept {
  if (control.player != nullptr && control.state != AudioState::unavailable) {
    bool muted = control.state == AudioState::muted;
    if (audio_set_volume(control.player, muted ? control.volume : 0.0f) != 0) {
      audio_mark_unavailable(control);
    } else {
      control.state = muted ? AudioState::on : AudioState::muted;
    }
  }
  diagnostic_log(DiagnosticLevel::info, {"audio=mute_toggled state=", audio_state_name(control.state)});
}

}  // namespace zox
