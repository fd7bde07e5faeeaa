/*
 * Plays the embedded soundtrack through a SoundPlayer, all of it driven by one AudioControl that
 * holds the player, the stream handle, the feed position and the state. audio_start_soundtrack
 * resets the control and then runs a short-circuit chain of steps: create the player, start the
 * device, set the volume, create the stream. Once that is done, audio_service_stream runs every
 * frame to feed bytes and to restart a stream that has ended. Any failure along the way logs one
 * warn line and calls audio_mark_unavailable, which shuts the player down. After that, servicing
 * returns at once and the mute key only logs.
 */
#include "installer/ui/audio_control.h"

#include "installer/log/diagnostic_log.h"

extern "C" {
// C linkage lets these two symbols for the linked-in data match by their plain names;
// soundtrack_bytes turns them into a span.
extern const uint8_t zox_soundtrack_begin[];
extern const uint64_t zox_soundtrack_size;
}

namespace zox {
namespace {

// The status numbers the log lines carry for the player's errors: -1 for a
// stream that cannot be made or restarted as asked, -5 for the engine's
// refusal, -2 for what the system refused (a slot, memory, a thread).
int32_t stream_status(Error error) noexcept {
  // Any Error value not listed here falls to the default, so for example a memory refusal maps to
  // -2.
  switch (error) {
    case Error::InvalidArgument:
    case Error::InvalidId:
    case Error::Unavailable:
      return -1;
    case Error::AudioEngineRefused:
      return -5;
    default:
      return -2;
  }
}

void warn_status(std::string_view line, int32_t status) {
  diagnostic_log(DiagnosticLevel::warn, {line, LogNumber(status)});
}

void log_state_line(std::string_view line, AudioState state) {
  // Only an unavailable state is logged as a warning, which is why the set-up test expects "WARN
  // audio=initialized state=unavailable".
  DiagnosticLevel level = state == AudioState::unavailable ? DiagnosticLevel::warn : DiagnosticLevel::info;
  diagnostic_log(level, {line, audio_state_name(state)});
}

// The set-up steps, in order. Each logs its own failure and leaves audio
// unavailable; false stops the set-up.

bool create_player(AudioControl& control, const AudioDeviceOps& device) {
  auto player = SoundPlayer::create(device);
  if (!player) {
    diagnostic_log(DiagnosticLevel::warn, {"audio=engine_creation_failed"});
    audio_mark_unavailable(control);
    return false;
  }
  // Later steps dereference control.player, so they run only after this has returned true, as the
  // && chain in audio_start_soundtrack ensures.
  control.player = std::move(*player);
  return true;
}

bool start_device(AudioControl& control) {
  if (auto started = control.player->start_device(); !started) {
    // The status is the negated error code, for example minus error_code(Error::NoDevice) when no
    // device is found; the mode is always the literal "hardware".
    diagnostic_log(DiagnosticLevel::warn, {"audio=device_start_failed mode=", "hardware", " status=",
                                           LogNumber(-static_cast<int32_t>(error_code(started.error())))});
    audio_mark_unavailable(control);
    return false;
  }
  return true;
}

bool set_first_volume(AudioControl& control) {
  if (!control.player->set_volume(control.volume)) {
    // The logged status is a fixed -5 rather than one taken from the refused call.
    warn_status("audio=volume_initialization_failed status=", -5);
    audio_mark_unavailable(control);
    return false;
  }
  return true;
}

bool create_soundtrack_stream(AudioControl& control) {
  auto handle = control.player->create_stream();
  if (!handle) {
    warn_status("audio=stream_creation_failed status=", stream_status(handle.error()));
    audio_mark_unavailable(control);
    return false;
  }
  control.sound = *handle;
  // The state becomes on only here; until then it keeps the unavailable value from the reset, so
  // the initialized line reports unavailable after any earlier failure.
  control.state = AudioState::on;
  return true;
}

// Starts an ended soundtrack again from its first byte.
bool restart_soundtrack(AudioControl& control) {
  if (auto restarted = control.player->restart_stream(control.sound); !restarted) {
    warn_status("audio=stream_restart_failed status=", stream_status(restarted.error()));
    audio_mark_unavailable(control);
    return false;
  }
  // Zeroing fed_bytes makes the next feed start at byte 0, and clearing input_complete makes
  // finish_input run again once that pass is fully fed.
  control.fed_bytes = 0;
  control.input_complete = false;
  control.restarts += 1;
  return true;
}

bool feed_or_give_up(AudioControl& control) {
  // A missing player or an empty soundtrack also counts as success here, so neither one marks
  // audio unavailable.
  if (audio_feed_stream_bytes(control)) return true;
  diagnostic_log(DiagnosticLevel::warn, {"audio=stream_write_failed"});
  audio_mark_unavailable(control);
  return false;
}

}  // namespace

std::string_view audio_state_name(AudioState state) noexcept {
  switch (state) {
    case AudioState::on: return "on";
    case AudioState::muted: return "muted";
    case AudioState::unavailable: return "unavailable";
  }
  // This is reached only by a value cast into the uint8_t enum that matches no named case.
  return "unavailable";
}

std::span<const uint8_t> soundtrack_bytes() noexcept {
  return {zox_soundtrack_begin, static_cast<size_t>(zox_soundtrack_size)};
}

void audio_shutdown_player(AudioControl& control) noexcept {
  // A sound is stopped only when a player exists; after this the player is destroyed and handle 0
  // means no stream.
  if (control.player != nullptr) control.player->stop_sound(control.sound);
  control.player.reset();
  control.sound = 0;
}

void audio_mark_unavailable(AudioControl& control) noexcept {
  audio_shutdown_player(control);
  control.state = AudioState::unavailable;
}

void audio_stop_and_reset(AudioControl& control) noexcept {
  audio_shutdown_player(control);
  // The reset also restores soundtrack to soundtrack_bytes(), volume to 1.0 and state to
  // unavailable.
  control = AudioControl{};
}

void audio_start_soundtrack(AudioControl& control, const AudioDeviceOps& device,
                            std::span<const uint8_t> soundtrack) noexcept {
  audio_stop_and_reset(control);
  // The span is assigned after the reset because the reset would otherwise replace a test's span
  // with the embedded one.
  control.soundtrack = soundtrack;
  if (create_player(control, device) && start_device(control) && set_first_volume(control) &&
      create_soundtrack_stream(control)) {
    // The first service hands over the first bytes right away; its return value is not needed,
    // because the state line follows anyway.
    audio_service_stream(control);
  }
  log_state_line("audio=initialized state=", control.state);
}

bool audio_feed_stream_bytes(AudioControl& control) noexcept {
  if (control.player == nullptr || control.soundtrack.empty()) return true;
  if (control.fed_bytes < control.soundtrack.size()) {
    // feed may take fewer bytes than it was offered. For example, with a 10000-byte soundtrack and
    // 4096 bytes taken, fed_bytes becomes 4096 and the next frame offers the remaining 5904.
    auto taken = control.player->feed(control.sound, control.soundtrack.subspan(control.fed_bytes));
    if (!taken) return false;
    control.fed_bytes += *taken;
    // A full queue: the rest waits for the next frame.
    if (control.fed_bytes < control.soundtrack.size()) return true;
  }
  // The flag makes finish_input run once per pass, and only after every byte has been handed over.
  if (!control.input_complete) {
    if (!control.player->finish_input(control.sound)) return false;
    control.input_complete = true;
  }
  return true;
}

bool audio_service_stream(AudioControl& control) noexcept {
  if (control.state == AudioState::unavailable) return false;
  const AudioState before = control.state;
  // before is on or muted here and give_up sets unavailable, so give_up always returns true.
  auto give_up = [&](std::string_view line, int32_t number) {
    warn_status(line, number);
    audio_mark_unavailable(control);
    return control.state != before;
  };

  if (!feed_or_give_up(control)) return control.state != before;
  // This path changes no state, so it returns false.
  if (control.player == nullptr) return control.state != before;
  if (control.sound == 0) return give_up("audio=stream_status_failed status=", -1);
  auto state = control.player->stream_state(control.sound);
  // A handle whose slot has moved on.
  if (!state) return give_up("audio=stream_status_failed status=", -4);
  // The logged number is the enum's numeric value; the tests expect 4 for failed and 5 for
  // stopped.
  if (*state == SoundStreamState::failed || *state == SoundStreamState::stopped) {
    return give_up("audio=stream_terminated state=", static_cast<int32_t>(*state));
  }
  // An ended stream restarts and is fed from byte 0 in the same frame. If the restart or the feed
  // fails, it has already been logged and marked unavailable.
  if (*state == SoundStreamState::ended && restart_soundtrack(control)) feed_or_give_up(control);
  return control.state != before;
}

void audio_toggle_mute(AudioControl& control) noexcept {
  if (control.player != nullptr && control.state != AudioState::unavailable) {
    bool muted = control.state == AudioState::muted;
    // Unmuting restores control.volume. Muting leaves that field untouched and sets the player's
    // volume to 0, so each press swaps on and muted.
    if (!control.player->set_volume(muted ? control.volume : 0.0f)) {
      audio_mark_unavailable(control);
    } else {
      control.state = muted ? AudioState::on : AudioState::muted;
    }
  }
  // This logs even when nothing was toggled, for example after audio became unavailable.
  diagnostic_log(DiagnosticLevel::info, {"audio=mute_toggled state=", audio_state_name(control.state)});
}

}  // namespace zox
