/*
 * Tests for the soundtrack path on the paced test device: set-up and its failures, feeding the
 * compressed bytes, restarting at the end, mute, the unavailable state, and reset. The helpers act
 * for the two outside parties. service_until calls audio_service_stream the way the main loop's
 * frames do, and pull calls the device callback directly, as the device thread would. With
 * run_thread off, the device runs no thread, so only the test's pulls consume frames. TearDown
 * resets the control after every fixture test, even one that stopped on a failed ASSERT.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "installer/ui/audio_control.h"
#include "tests/fakes/paced_audio_device.h"
#include "tests/fakes/reference_decode.h"

namespace zox {
namespace {

constexpr const char* kShortClip = "tests/data/audio/short_clip.mp3";
constexpr const char* kSoundtrack = "installer/ui/assets/soundtrack.mp3";

// Services the control like the main loop's frames until `done` holds or
// the time is up.
template <typename Done>
bool service_until(AudioControl& control, Done done, uint64_t timeout_ms = 20000) {
  // The deadline is checked before each service, so a condition that already holds returns true
  // without servicing. Past timeout_ms (20 s by default) the helper returns false.
  uint64_t deadline = monotonic_ms() + timeout_ms;
  while (!done()) {
    if (monotonic_ms() > deadline) return false;
    audio_service_stream(control);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

SoundStream& current_stream(AudioControl& control) {
  // The lookup runs under the player mutex. A handle that finds no stream throws, which fails the
  // calling test.
  std::lock_guard lock(control.player->mutex);
  SoundStream* stream = control.player->find_stream(control.sound);
  if (stream == nullptr) throw std::runtime_error("no current stream");
  return *stream;
}

// Pulls `frames` frames through the device callback as the device would.
std::vector<float> pull(AudioControl& control, uint32_t frames) {
  // The buffer starts at 7.0f, so a sample the callback never wrote cannot pass for silence. Two
  // channels means 480 frames fill 960 floats.
  std::vector<float> out(size_t{frames} * 2, 7.0f);
  audio_device_callback(control.player.get(), out.data(), frames, 2);
  return out;
}

bool all_zero(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

class SoundtrackTest : public ::testing::Test {
 protected:
  void TearDown() override { audio_stop_and_reset(control); }

  // The soundtrack set-up on the test device over `file`; a manual device
  // runs no thread.
  void start(const char* file, PacedDeviceSettings settings) {
    soundtrack = read_source_file(file);
    ASSERT_FALSE(soundtrack.empty());
    paced_device_configure(settings);
    audio_start_soundtrack(control, paced_audio_device, soundtrack);
    ASSERT_EQ(control.state, AudioState::on);
  }

  // Manual device with a stream that has decoded its first second.
  void start_playable() {
    start(kShortClip, {.run_thread = false});
    SoundStream& stream = current_stream(control);
    // Waits until the ring holds start_threshold frames, so the first pull comes after the
    // prebuffer and can expect sound.
    ASSERT_TRUE(service_until(control, [&] { return stream.ring.available_read() >= stream.start_threshold; }));
  }

  std::vector<uint8_t> soundtrack;
  AudioControl control;
};

TEST_F(SoundtrackTest, AnEndedStreamStartsAgainFromTheFirstByte) {
  // With a device thread at speedup 32, the short clip reaches its end quickly and again after
  // each restart.
  start(kShortClip, {.speedup = 32});
  ASSERT_TRUE(service_until(control, [&] { return control.restarts >= 3; }));
  EXPECT_EQ(control.state, AudioState::on);
  SoundStream& stream = current_stream(control);
  // One decoder start per pass (the newest thread counts itself once its
  // decoder is open; no service runs meanwhile, so no further restart).
  uint64_t deadline = monotonic_ms() + 5000;
  // One decoder start for the first pass plus one per restart: with 3 restarts the count settles
  // at 4.
  while (stream.decoder_starts.load() < control.restarts + 1 && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stream.decoder_starts.load(), control.restarts + 1);
  // Each restart feeds again from byte 0, so fed_bytes ends equal to the file size rather than a
  // running total.
  ASSERT_TRUE(service_until(control, [&] { return control.input_complete; }));
  EXPECT_EQ(control.fed_bytes, soundtrack.size());
}

TEST_F(SoundtrackTest, FeedsTheWholeSoundtrackAndPlaysAfterThePrebuffer) {
  start_playable();
  EXPECT_EQ(control.fed_bytes, soundtrack.size());
  EXPECT_TRUE(control.input_complete);
  EXPECT_FALSE(all_zero(pull(control, 480)));
  EXPECT_EQ(current_stream(control).load_state(), SoundStreamState::playing);
}

// A soundtrack larger than the byte queue goes over in several frames.
TEST_F(SoundtrackTest, ALargerSoundtrackIsFedOverSeveralFrames) {
  std::vector<uint8_t> clip = read_source_file(kShortClip);
  std::vector<uint8_t> looped;
  while (looped.size() <= kByteQueueSize) looped.insert(looped.end(), clip.begin(), clip.end());
  paced_device_configure({.speedup = 32});
  audio_start_soundtrack(control, paced_audio_device, looped);
  ASSERT_EQ(control.state, AudioState::on);
  EXPECT_EQ(control.fed_bytes, kByteQueueSize);
  EXPECT_FALSE(control.input_complete);
  ASSERT_TRUE(service_until(control, [&] { return control.input_complete; }));
  EXPECT_EQ(control.fed_bytes, looped.size());
  EXPECT_EQ(control.state, AudioState::on);
}

TEST_F(SoundtrackTest, MuteGivesZerosAndUnmuteRestoresTheVolumeExactly) {
  start_playable();
  // control.volume is the level mute saves. The checks compare floats exactly, so unmute must
  // restore 0.7 with no rounding.
  control.volume = 0.7f;
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::muted);
  EXPECT_EQ(control.player->volume, 0.0f);
  // 4800 frames is a tenth of a second at 48000 Hz.
  EXPECT_TRUE(all_zero(pull(control, 4800)));
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::on);
  EXPECT_EQ(control.player->volume, 0.7f);
  EXPECT_EQ(control.player->engine.volume(), 0.7f);
  EXPECT_FALSE(all_zero(pull(control, 480)));
}

TEST_F(SoundtrackTest, MuteKeyWithoutAudioChangesNothing) {
  // With no player the toggle has nothing to mute, so the state stays unavailable.
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_EQ(control.player, nullptr);
}

TEST_F(SoundtrackTest, AHandleWhoseSlotMovedOnMakesAudioUnavailable) {
  start(kShortClip, {.run_thread = false});
  {
    std::lock_guard lock(control.player->mutex);
    // Moving slot 0's generation makes the stored handle stale. The next service finds no stream,
    // fails, and clears the player, so a second service has nothing to do and returns false.
    control.player->generations[0] = 2;
  }
  EXPECT_TRUE(audio_service_stream(control));  // stream_status_failed -4
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_EQ(control.player, nullptr);
  EXPECT_FALSE(audio_service_stream(control));
}

TEST_F(SoundtrackTest, AFailedOrStoppedStreamMakesAudioUnavailable) {
  // Every pass starts a new player, because the previous pass left the control with no player.
  for (SoundStreamState final_state : {SoundStreamState::failed, SoundStreamState::stopped}) {
    start(kShortClip, {.run_thread = false});
    current_stream(control).state.store(static_cast<uint32_t>(final_state));
    EXPECT_TRUE(audio_service_stream(control));
    EXPECT_EQ(control.state, AudioState::unavailable);
    EXPECT_EQ(control.player, nullptr);
  }
}

TEST(SoundtrackSetUp, AnyDeviceFailureLeavesAudioUnavailable) {
  // One failure for each device set-up step: context, device and start.
  for (PacedDeviceSettings settings : {PacedDeviceSettings{.fail_context = true},
                                       PacedDeviceSettings{.fail_device = true},
                                       PacedDeviceSettings{.fail_start = true}}) {
    paced_device_configure(settings);
    AudioControl control;
    audio_start_soundtrack(control, paced_audio_device);
    EXPECT_EQ(control.state, AudioState::unavailable);
    EXPECT_EQ(control.player, nullptr);
    EXPECT_EQ(control.sound, 0u);
    // A failed set-up must not leave the device running.
    EXPECT_FALSE(paced_device_state().running.load());
    EXPECT_FALSE(audio_service_stream(control));
    audio_stop_and_reset(control);
  }
}

TEST(SoundtrackSetUp, StopAndResetRestoresTheInitialControl) {
  paced_device_configure({.run_thread = false});
  AudioControl control;
  audio_start_soundtrack(control, paced_audio_device);
  ASSERT_EQ(control.state, AudioState::on);
  control.volume = 0.25f;
  audio_stop_and_reset(control);
  AudioControl fresh;
  EXPECT_EQ(control.player, nullptr);
  EXPECT_EQ(control.sound, 0u);
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_EQ(control.volume, 1.0f);
  EXPECT_EQ(control.fed_bytes, 0u);
  // Reset also returns the soundtrack span to the default a fresh control holds.
  EXPECT_EQ(control.soundtrack.data(), fresh.soundtrack.data());
  EXPECT_EQ(control.soundtrack.size(), fresh.soundtrack.size());
}

TEST(Soundtrack, EmbeddedBytesAreTheCommittedFile) {
  std::vector<uint8_t> file = read_source_file(kSoundtrack);
  std::span<const uint8_t> embedded = soundtrack_bytes();
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
  // An ID3v2.4 tag in front of the first frame.
  ASSERT_GE(embedded.size(), 10u);
  // Ten bytes is the length of an ID3v2 header; the check covers the marker and its major version
  // byte.
  EXPECT_EQ(std::string(embedded.begin(), embedded.begin() + 4), std::string("ID3\x04", 4));
}

TEST(AudioState, NamesAreTheLogNames) {
  EXPECT_EQ(audio_state_name(AudioState::on), "on");
  EXPECT_EQ(audio_state_name(AudioState::muted), "muted");
  EXPECT_EQ(audio_state_name(AudioState::unavailable), "unavailable");
}

}  // namespace
}  // namespace zox
