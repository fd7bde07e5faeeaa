#pragma once
// The screens' handle on the soundtrack. The main loop owns one AudioControl
// for its whole run: set-up starts the player, every frame services it, the
// mute key toggles it and every exit path stops it. Audio never stops the
// screens: any failure makes it unavailable for the rest of the run.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/audio/audio_device.h"
#include "platform/audio/sound_player.h"

namespace zox {

// Two bits; the names are the ones the log lines use.
enum class AudioState : uint8_t { on = 0, muted = 1, unavailable = 2 };

// "on", "muted" or "unavailable".
std::string_view audio_state_name(AudioState state) noexcept;

// The MP3 soundtrack carried in the program's read-only data.
std::span<const uint8_t> soundtrack_bytes() noexcept;

struct AudioControl {
  std::unique_ptr<SoundPlayer> player;
  std::span<const uint8_t> soundtrack = soundtrack_bytes();
  uint64_t fed_bytes = 0;   // bytes handed to the current stream
  uint64_t restarts = 0;    // times the stream started again from byte 0
  uint32_t sound = 0;       // handle of the playing stream, 0 for none
  float volume = 1.0f;      // restored when unmuting
  bool input_complete = false;
  AudioState state = AudioState::unavailable;
};

// Set-up: fills `control` with its defaults, creates the player, its engine,
// the "default" group, the playback device and the soundtrack stream. Never
// fails; each failure logs its warn line and leaves the state `unavailable`.
// Ends with the "audio=initialized state=" line. `device` is the system's
// playback device and `soundtrack` the embedded one unless a test hands in
// its own.
void audio_start_soundtrack(AudioControl& control,
                            const AudioDeviceOps& device = system_audio_device,
                            std::span<const uint8_t> soundtrack = soundtrack_bytes()) noexcept;

// Once per frame: feeds compressed bytes, restarts an ended stream, and turns
// any failure into `unavailable`. True when the AudioState changed, so the
// caller logs "audio=state_changed state=" and redraws.
bool audio_service_stream(AudioControl& control) noexcept;

// Hands soundtrack bytes to the current stream, at most a queue's worth per
// call, and marks its input complete once all are handed over. False when
// the stream is missing or refuses input.
bool audio_feed_stream_bytes(AudioControl& control) noexcept;

// Stops the current sound and shuts the player down. The control's player
// and handle become empty.
void audio_shutdown_player(AudioControl& control) noexcept;

// Shuts the player down; the state becomes `unavailable` for good.
void audio_mark_unavailable(AudioControl& control) noexcept;

// Shuts the player down and resets `control` to its initial values (no
// player, state `unavailable`). Every exit path of the main loop calls it.
void audio_stop_and_reset(AudioControl& control) noexcept;

// The mute key: with a player and audio available, toggles between `on`
// (the control's volume) and `muted` (volume 0); a refused volume makes audio
// unavailable. Always logs "audio=mute_toggled state=" with the new state.
void audio_toggle_mute(AudioControl& control) noexcept;

}  // namespace zox
