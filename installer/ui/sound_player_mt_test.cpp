#include "installer/ui/sound_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/clock.h"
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
  uint64_t deadline = monotonic_ms() + timeout_ms;
  while (!done()) {
    if (monotonic_ms() > deadline) return false;
    audio_service_stream(control);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

SoundStream& current_stream(AudioControl& control) {
  std::lock_guard lock(control.player->mutex);
  SoundStream* stream = audio_find_stream(*control.player, control.sound);
  if (stream == nullptr) throw std::runtime_error("no current stream");
  return *stream;
}

// Pulls `frames` frames through the device callback as the device would.
std::vector<float> pull(AudioControl& control, uint32_t frames, uint32_t channels = 2) {
  std::vector<float> out(size_t{frames} * channels, 7.0f);
  audio_device_callback(control.player, out.data(), frames, channels);
  return out;
}

bool all_zero(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

class SoundPlayerTest : public ::testing::Test {
 protected:
  void TearDown() override { audio_stop_and_reset(control); }

  // A player on the test device over `file`; a manual device runs no thread.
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
    ASSERT_TRUE(service_until(control, [&] { return stream.ring.available_read() >= stream.start_threshold; }));
  }

  std::vector<uint8_t> soundtrack;
  AudioControl control;
};

// The device hears exactly what the mpg123 program decodes: the stream
// starts after its prebuffer of silence, then every frame follows in order.
TEST_F(SoundPlayerTest, DeviceReceivesWhatMpg123Decodes) {
  std::vector<float> reference = mpg123_reference_decode(kSoundtrack);
  ASSERT_FALSE(reference.empty());
  const uint64_t reference_frames = reference.size() / 2;
  // Room for the whole file and however much silence a slow build plays
  // before the first second is decoded.
  start(kSoundtrack, {.period_frames = 480, .speedup = 16, .capture_frames = reference_frames + 60 * 48000});
  PacedDeviceState& device = paced_device_state();
  // The whole file fits the byte queue, so set-up fed all of it. The loop
  // stays away from here on: a frame that held the player lock while the
  // device asked would cost a silent period, which is the design.
  ASSERT_TRUE(control.input_complete);
  SoundStream& stream = current_stream(control);
  uint64_t deadline = monotonic_ms() + 60000;
  while (stream.frames_played.load() < reference_frames && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint64_t underruns = stream.underruns.load();
  audio_stop_and_reset(control);  // joins the device thread

  const std::vector<float>& captured = device.captured;
  auto first_sound = [](const std::vector<float>& samples) {
    return std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }) - samples.begin();
  };
  ptrdiff_t offset = first_sound(captured) - first_sound(reference);
  ASSERT_GE(offset, 0);
  ASSERT_LE(offset + static_cast<ptrdiff_t>(reference.size()), static_cast<ptrdiff_t>(captured.size()));
  EXPECT_EQ(underruns, 0u);
  float worst = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    worst = std::max(worst, std::fabs(captured[static_cast<size_t>(offset) + i] - reference[i]));
  }
  EXPECT_LE(worst, 1e-5f);
}

// When the ring runs dry the stream pauses (one underrun, silence) until
// another second is decoded, then goes on where it stopped: not a frame is
// lost or repeated. The test starves the decoder by holding its stream lock.
TEST_F(SoundPlayerTest, AnUnderrunPausesWithoutLosingFrames) {
  std::vector<float> reference = mpg123_reference_decode(kSoundtrack);
  ASSERT_FALSE(reference.empty());
  start(kSoundtrack, {.run_thread = false});
  SoundStream& stream = current_stream(control);
  auto wait_for_second = [&] {
    uint64_t deadline = monotonic_ms() + 10000;
    while (stream.ring.available_read() < stream.resume_threshold && monotonic_ms() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stream.ring.available_read() >= stream.resume_threshold;
  };
  std::vector<float> heard;
  auto listen = [&](uint32_t frames) {
    std::vector<float> out = pull(control, frames);
    heard.insert(heard.end(), out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(wait_for_second());
  {
    std::unique_lock starve(stream.mutex);
    // Whatever the decoder holds already still lands in the ring; then it
    // waits for this lock.
    uint32_t settled = 0;
    for (int i = 0; i < 200 && settled != stream.ring.available_read(); ++i) {
      settled = stream.ring.available_read();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (stream.underruns.load() == 0 && heard.size() < 2 * 4 * 48000) listen(4800);
    EXPECT_EQ(stream.underruns.load(), 1u);
    EXPECT_EQ(stream.load_state(), SoundStreamState::buffering);
    EXPECT_TRUE(all_zero(listen(4800)));
  }
  ASSERT_TRUE(wait_for_second());
  EXPECT_FALSE(all_zero(listen(4800)));
  EXPECT_EQ(stream.load_state(), SoundStreamState::playing);
  while (heard.size() < reference.size() / 2) listen(4800);

  auto sounding = [](const std::vector<float>& samples, size_t limit) {
    std::vector<float> kept;
    for (size_t i = 0; i < samples.size() && kept.size() < limit; ++i) {
      if (samples[i] != 0.0f) kept.push_back(samples[i]);
    }
    return kept;
  };
  std::vector<float> played = sounding(heard, SIZE_MAX);
  std::vector<float> wanted = sounding(reference, played.size());
  ASSERT_EQ(played.size(), wanted.size());
  ASSERT_GT(played.size(), 2u * 48000);
  float worst = 0;
  for (size_t i = 0; i < played.size(); ++i) worst = std::max(worst, std::fabs(played[i] - wanted[i]));
  EXPECT_LE(worst, 1e-5f);
}

TEST_F(SoundPlayerTest, AnEndedStreamStartsAgainFromTheFirstByte) {
  start(kShortClip, {.speedup = 32});
  ASSERT_TRUE(service_until(control, [&] { return control.restarts >= 3; }));
  EXPECT_EQ(control.state, AudioState::on);
  SoundStream& stream = current_stream(control);
  // One decoder start per pass (the newest thread counts itself once its
  // decoder is open; no service runs meanwhile, so no further restart).
  uint64_t deadline = monotonic_ms() + 5000;
  while (stream.decoder_starts.load() < control.restarts + 1 && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stream.decoder_starts.load(), control.restarts + 1);
  ASSERT_TRUE(service_until(control, [&] { return control.input_complete; }));
  EXPECT_EQ(control.fed_bytes, soundtrack.size());
}

TEST_F(SoundPlayerTest, FeedsTheWholeSoundtrackAndPlaysAfterThePrebuffer) {
  start_playable();
  EXPECT_EQ(control.fed_bytes, soundtrack.size());
  EXPECT_TRUE(control.input_complete);
  EXPECT_FALSE(all_zero(pull(control, 480)));
  EXPECT_EQ(current_stream(control).load_state(), SoundStreamState::playing);
}

TEST_F(SoundPlayerTest, CallbackPlaysSilenceWhileThePlayerLockIsHeld) {
  start_playable();
  SoundStream& stream = current_stream(control);
  std::vector<float> out(960, 7.0f);
  {
    std::lock_guard held(control.player->mutex);
    // The device thread would call from elsewhere; it must not wait.
    std::thread device([&] { audio_device_callback(control.player, out.data(), 480, 2); });
    device.join();
  }
  EXPECT_TRUE(all_zero(out));
  EXPECT_EQ(stream.frames_played.load(), 0u);
  EXPECT_FALSE(all_zero(pull(control, 480)));
  EXPECT_EQ(stream.frames_played.load(), 480u);
}

TEST_F(SoundPlayerTest, MuteGivesZerosAndUnmuteRestoresTheVolumeExactly) {
  start_playable();
  control.volume = 0.7f;
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::muted);
  EXPECT_EQ(control.player->volume, 0.0f);
  EXPECT_TRUE(all_zero(pull(control, 4800)));
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::on);
  EXPECT_EQ(control.player->volume, 0.7f);
  EXPECT_EQ(control.player->engine.volume(), 0.7f);
  EXPECT_FALSE(all_zero(pull(control, 480)));
}

TEST_F(SoundPlayerTest, MuteKeyWithoutAudioChangesNothing) {
  audio_toggle_mute(control);
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_EQ(control.player, nullptr);
}

TEST_F(SoundPlayerTest, VolumeIsClampedToZeroToFour) {
  start(kShortClip, {.run_thread = false});
  struct Case {
    float asked;
    float stored;
  };
  for (Case c : {Case{5.0f, 4.0f}, Case{-1.0f, 0.0f}, Case{2.5f, 2.5f}, Case{NAN, 0.0f}, Case{4.0f, 4.0f}}) {
    EXPECT_EQ(audio_set_volume(control.player, c.asked), 0);
    EXPECT_EQ(control.player->volume, c.stored) << c.asked;
    EXPECT_EQ(control.player->engine.volume(), c.stored) << c.asked;
  }
  EXPECT_EQ(audio_set_volume(nullptr, 1.0f), -1);
}

TEST_F(SoundPlayerTest, HandlesCarryTheirSlotsGeneration) {
  start(kShortClip, {.run_thread = false});
  SoundPlayer& player = *control.player;
  EXPECT_EQ(control.sound, 1u * 256 + 1);
  {
    std::lock_guard lock(player.mutex);
    EXPECT_NE(audio_find_stream(player, control.sound), nullptr);
    for (uint32_t bad : {0u, 1u, 255u, 2u * 256 + 1, 1u * 256 + 2, 1u * 256 + 33, 1u * 256}) {
      EXPECT_EQ(audio_find_stream(player, bad), nullptr) << bad;
    }
  }
  // A new stream takes the next slot; stopping one moves its slot on, so
  // the old handle no longer finds anything.
  uint32_t second = 0;
  ASSERT_EQ(audio_create_stream(player, &second), 0);
  EXPECT_EQ(second, 1u * 256 + 2);
  audio_stop_sound(player, second);
  EXPECT_EQ(player.generations[1], 2u);
  {
    std::lock_guard lock(player.mutex);
    EXPECT_EQ(audio_find_stream(player, second), nullptr);
  }
  ASSERT_EQ(audio_create_stream(player, &second), 0);
  EXPECT_EQ(second, 2u * 256 + 2);
  audio_stop_sound(player, second);

  // The largest generation retires its slot instead of wrapping to 0.
  player.generations[1] = kLargestGeneration;
  ASSERT_EQ(audio_create_stream(player, &second), 0);
  EXPECT_EQ(second, kLargestGeneration * 256 + 2);
  audio_stop_sound(player, second);
  EXPECT_EQ(player.generations[1], 0u);
  ASSERT_EQ(audio_create_stream(player, &second), 0);
  EXPECT_EQ(second, 1u * 256 + 3);
  audio_stop_sound(player, second);

  // With every other slot retired, nothing is free.
  for (uint32_t slot = 1; slot < kSoundSlots; ++slot) player.generations[slot] = 0;
  EXPECT_EQ(audio_create_stream(player, &second), -2);
}

TEST_F(SoundPlayerTest, AllSlotsTakenRefusesAnotherStream) {
  start(kShortClip, {.run_thread = false});
  std::vector<uint32_t> handles;
  for (uint32_t i = 1; i < kSoundSlots; ++i) {
    uint32_t handle = 0;
    ASSERT_EQ(audio_create_stream(*control.player, &handle), 0) << i;
    handles.push_back(handle);
  }
  uint32_t extra = 0;
  EXPECT_EQ(audio_create_stream(*control.player, &extra), -2);
  // The shutdown of the player stops every remaining stream and thread.
}

TEST_F(SoundPlayerTest, AHandleWhoseSlotMovedOnMakesAudioUnavailable) {
  start(kShortClip, {.run_thread = false});
  {
    std::lock_guard lock(control.player->mutex);
    control.player->generations[0] = 2;
  }
  EXPECT_TRUE(audio_service_stream(control));  // stream_status_failed -4
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_EQ(control.player, nullptr);
  EXPECT_FALSE(audio_service_stream(control));
}

TEST_F(SoundPlayerTest, AFailedOrStoppedStreamMakesAudioUnavailable) {
  for (SoundStreamState final_state : {SoundStreamState::failed, SoundStreamState::stopped}) {
    start(kShortClip, {.run_thread = false});
    current_stream(control).state.store(static_cast<uint32_t>(final_state));
    EXPECT_TRUE(audio_service_stream(control));
    EXPECT_EQ(control.state, AudioState::unavailable);
    EXPECT_EQ(control.player, nullptr);
  }
}

TEST_F(SoundPlayerTest, EndedFailedAndStoppedAreFinal) {
  start(kShortClip, {.run_thread = false});
  SoundStream& stream = current_stream(control);
  for (SoundStreamState final_state :
       {SoundStreamState::ended, SoundStreamState::failed, SoundStreamState::stopped}) {
    stream.state.store(static_cast<uint32_t>(final_state));
    EXPECT_FALSE(audio_sound_set_state(stream, SoundStreamState::playing));
    EXPECT_EQ(stream.load_state(), final_state);
  }
  stream.state.store(static_cast<uint32_t>(SoundStreamState::buffering));
  EXPECT_TRUE(audio_sound_set_state(stream, SoundStreamState::playing));
}

TEST(SoundPlayerSetUp, AnyDeviceFailureLeavesAudioUnavailable) {
  for (PacedDeviceSettings settings : {PacedDeviceSettings{.fail_context = true},
                                       PacedDeviceSettings{.fail_device = true},
                                       PacedDeviceSettings{.fail_start = true}}) {
    paced_device_configure(settings);
    AudioControl control;
    audio_start_soundtrack(control, paced_audio_device);
    EXPECT_EQ(control.state, AudioState::unavailable);
    EXPECT_EQ(control.player, nullptr);
    EXPECT_EQ(control.sound, 0u);
    EXPECT_FALSE(paced_device_state().running.load());
    EXPECT_FALSE(audio_service_stream(control));
    audio_stop_and_reset(control);
  }
}

TEST(SoundPlayerSetUp, StopAndResetRestoresTheInitialControl) {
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
  EXPECT_EQ(control.soundtrack.data(), fresh.soundtrack.data());
  EXPECT_EQ(control.soundtrack.size(), fresh.soundtrack.size());
}

// The device's channel layout: the engine's stereo pair mixed down for one
// channel (clamped), copied into the first two of more.
struct ConstantSource {
  float left;
  float right;
  static Result<DataSourceRead> read(void* context, float* out, uint64_t frames) {
    auto& self = *static_cast<ConstantSource*>(context);
    for (uint64_t i = 0; i < frames; ++i) {
      out[2 * i] = self.left;
      out[2 * i + 1] = self.right;
    }
    return DataSourceRead{frames, false};
  }
  static AudioFormat get_format(void*) { return {2, 48000}; }
  static constexpr DataSourceOps kOps{read, get_format};
};

struct ChannelCase {
  const char* name;
  uint32_t channels;
  float left;
  float right;
  float volume;
  std::vector<float> frame;  // what every output frame must hold
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class DeviceChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DeviceChannels, EngineStereoReachesEveryLayout) {
  const ChannelCase& c = GetParam();
  paced_device_configure({.channels = c.channels, .run_thread = false});
  AudioControl control;
  control.player = audio_create_player(paced_audio_device);
  ASSERT_NE(control.player, nullptr);
  ASSERT_EQ(audio_start_device(*control.player), 0);
  EXPECT_EQ(control.player->output_channels, c.channels);
  ConstantSource source{c.left, c.right};
  Sound sound;
  {
    std::lock_guard lock(control.player->mutex);
    ASSERT_TRUE(control.player->engine.sound_init(sound, {&source, &ConstantSource::kOps}, &control.player->group));
    ASSERT_TRUE(control.player->engine.sound_start(sound));
  }
  ASSERT_EQ(audio_set_volume(control.player, c.volume), 0);
  // More frames than one mixing chunk, so the chunking is covered.
  std::vector<float> out = pull(control, 2500, c.channels);
  for (size_t frame = 0; frame < 2500; ++frame) {
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      ASSERT_FLOAT_EQ(out[frame * c.channels + ch], c.frame[ch]) << "frame " << frame << " channel " << ch;
    }
  }
  {
    std::lock_guard lock(control.player->mutex);
    control.player->engine.sound_uninit(sound);
  }
  audio_stop_and_reset(control);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeviceChannels,
    ::testing::Values(ChannelCase{"MonoAverage", 1, 0.5f, -0.25f, 1.0f, {0.125f}},
                      ChannelCase{"MonoClampsHigh", 1, 0.75f, 0.5f, 4.0f, {1.0f}},  // (3 + 2) / 2
                      ChannelCase{"MonoClampsLow", 1, -0.75f, -0.5f, 4.0f, {-1.0f}},
                      ChannelCase{"Stereo", 2, 0.5f, -0.25f, 2.0f, {1.0f, -0.5f}},
                      ChannelCase{"SixChannels", 6, 0.5f, -0.25f, 1.0f, {0.5f, -0.25f, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoundPlayerCallback, NoPlayerOrNotRunningIsSilence) {
  std::vector<float> out(960, 7.0f);
  audio_device_callback(nullptr, out.data(), 480, 2);
  EXPECT_TRUE(all_zero(out));
  audio_device_callback(nullptr, nullptr, 480, 2);  // no buffer: nothing to do

  paced_device_configure({.run_thread = false});
  AudioControl control;
  control.player = audio_create_player(paced_audio_device);
  ASSERT_NE(control.player, nullptr);
  std::fill(out.begin(), out.end(), 7.0f);
  audio_device_callback(control.player, out.data(), 480, 2);  // device never started
  EXPECT_TRUE(all_zero(out));
  audio_stop_and_reset(control);
}

TEST(Soundtrack, EmbeddedBytesAreTheCommittedFile) {
  std::vector<uint8_t> file = read_source_file(kSoundtrack);
  std::span<const uint8_t> embedded = soundtrack_bytes();
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
  // An ID3v2.4 tag in front of the first frame.
  ASSERT_GE(embedded.size(), 10u);
  EXPECT_EQ(std::string(embedded.begin(), embedded.begin() + 4), std::string("ID3\x04", 4));
}

TEST(AudioState, NamesAreTheLogNames) {
  EXPECT_EQ(audio_state_name(AudioState::on), "on");
  EXPECT_EQ(audio_state_name(AudioState::muted), "muted");
  EXPECT_EQ(audio_state_name(AudioState::unavailable), "unavailable");
}

}  // namespace
}  // namespace zox
