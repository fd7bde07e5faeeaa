#include "platform/audio/sound_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

#include "base/clock.h"
#include "tests/fakes/paced_audio_device.h"
#include "tests/fakes/reference_decode.h"

namespace zox {
namespace {

constexpr const char* kShortClip = "tests/data/audio/short_clip.mp3";
constexpr const char* kLongClip = "installer/ui/assets/soundtrack.mp3";

// Pulls `frames` frames through the device callback as the device would.
std::vector<float> pull(SoundPlayer& player, uint32_t frames, uint32_t channels = 2) {
  std::vector<float> out(size_t{frames} * channels, 7.0f);
  audio_device_callback(&player, out.data(), frames, channels);
  return out;
}

bool all_zero(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

// A player on the test device playing one file, fed the way an owner feeds
// it: what the queue takes, then the end of the input.
class SoundPlayerTest : public ::testing::Test {
 protected:
  // A manual device runs no thread.
  void start(const char* file, PacedDeviceSettings settings) {
    bytes = read_source_file(file);
    ASSERT_FALSE(bytes.empty());
    paced_device_configure(settings);
    player = SoundPlayer::create(paced_audio_device).value();
    ASSERT_TRUE(player->start_device());
    ASSERT_TRUE(player->set_volume(1.0f));
    handle = player->create_stream().value();
    feed();
  }

  void feed() {
    if (fed < bytes.size()) fed += player->feed(handle, std::span(bytes).subspan(fed)).value();
    if (fed == bytes.size() && !input_complete) input_complete = player->finish_input(handle).has_value();
  }

  SoundStream& stream() {
    std::lock_guard lock(player->mutex);
    SoundStream* found = player->find_stream(handle);
    if (found == nullptr) throw std::runtime_error("no current stream");
    return *found;
  }

  // Manual device with a stream that has decoded its first second.
  void start_playable() {
    start(kShortClip, {.run_thread = false});
    ASSERT_TRUE(input_complete);
    SoundStream& s = stream();
    uint64_t deadline = monotonic_ms() + 20000;
    while (s.ring.available_read() < s.start_threshold && monotonic_ms() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(s.ring.available_read(), s.start_threshold);
  }

  std::vector<uint8_t> bytes;
  std::unique_ptr<SoundPlayer> player;
  uint32_t handle = 0;
  size_t fed = 0;
  bool input_complete = false;
};

// Every stereo frame but digital silence, in order. An underrun inserts
// silence while the decoder catches up, and how often that happens depends
// on how busy the machine is, not on the player; with the silence taken out
// of both sides, the order of what was heard must still be exact.
std::vector<float> audible_frames(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f && samples[i + 1] == 0.0f) continue;
    out.push_back(samples[i]);
    out.push_back(samples[i + 1]);
  }
  return out;
}

// The device hears exactly what the mpg123 program decodes: after the
// prebuffer every frame follows in order, none lost, none repeated. Pauses
// for underruns are allowed here (the pause itself is checked below with a
// starved decoder); keeping ahead of the device is a matter of speed.
TEST_F(SoundPlayerTest, DeviceReceivesWhatMpg123Decodes) {
  std::vector<float> reference = mpg123_reference_decode(kLongClip);
  ASSERT_FALSE(reference.empty());
  const uint64_t reference_frames = reference.size() / 2;
  // Room for the whole file and however much silence a slow build plays
  // before the first second is decoded or while it catches up.
  start(kLongClip, {.period_frames = 480, .speedup = 16, .capture_frames = reference_frames + 120 * 48000});
  PacedDeviceState& device = paced_device_state();
  // The whole file fits the byte queue, so the first feed took all of it.
  // Nothing takes the player lock from here on: holding it while the device
  // asked would cost a silent period, which is the design.
  ASSERT_TRUE(input_complete);
  SoundStream& s = stream();
  uint64_t deadline = monotonic_ms() + 120000;
  while (s.frames_played.load() < reference_frames && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint64_t played = s.frames_played.load();
  player.reset();  // joins the device thread
  EXPECT_EQ(played, reference_frames);

  std::vector<float> heard = audible_frames(device.captured);
  std::vector<float> expected = audible_frames(reference);
  ASSERT_GE(heard.size(), expected.size());
  float worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(heard[i] - expected[i]));
  EXPECT_LE(worst, 1e-5f);
  // After the last frame of the file the device hears silence only.
  EXPECT_EQ(heard.size(), expected.size());
}

// When the ring runs dry the stream pauses (one underrun, silence) until
// another second is decoded, then goes on where it stopped: not a frame is
// lost or repeated. The test starves the decoder by holding its stream lock.
TEST_F(SoundPlayerTest, AnUnderrunPausesWithoutLosingFrames) {
  std::vector<float> reference = mpg123_reference_decode(kLongClip);
  ASSERT_FALSE(reference.empty());
  start(kLongClip, {.run_thread = false});
  SoundStream& s = stream();
  auto wait_for_second = [&] {
    uint64_t deadline = monotonic_ms() + 10000;
    while (s.ring.available_read() < s.resume_threshold && monotonic_ms() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s.ring.available_read() >= s.resume_threshold;
  };
  std::vector<float> heard;
  auto listen = [&](uint32_t frames) {
    std::vector<float> out = pull(*player, frames);
    heard.insert(heard.end(), out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(wait_for_second());
  {
    std::unique_lock starve(s.mutex);
    // Whatever the decoder holds already still lands in the ring; then it
    // waits for this lock.
    uint32_t settled = 0;
    for (int i = 0; i < 200 && settled != s.ring.available_read(); ++i) {
      settled = s.ring.available_read();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (s.underruns.load() == 0 && heard.size() < 2 * 4 * 48000) listen(4800);
    EXPECT_EQ(s.underruns.load(), 1u);
    EXPECT_EQ(s.load_state(), SoundStreamState::buffering);
    EXPECT_TRUE(all_zero(listen(4800)));
  }
  ASSERT_TRUE(wait_for_second());
  EXPECT_FALSE(all_zero(listen(4800)));
  EXPECT_EQ(s.load_state(), SoundStreamState::playing);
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

// An ended stream starts again from its first byte: a new decoder, the
// input fed again from the start, and frames once more.
TEST_F(SoundPlayerTest, ARestartedStreamDecodesItsInputAgain) {
  start_playable();
  SoundStream& s = stream();
  uint64_t deadline = monotonic_ms() + 20000;
  while (!s.decoded_to_end.load() && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(s.decoded_to_end.load());
  for (int i = 0; i < 1000 && player->stream_state(handle).value() != SoundStreamState::ended; ++i) {
    pull(*player, 4800);
  }
  ASSERT_EQ(player->stream_state(handle).value(), SoundStreamState::ended);
  EXPECT_EQ(player->feed(handle, bytes).error(), Error::Unavailable);

  ASSERT_TRUE(player->restart_stream(handle));
  EXPECT_EQ(s.queue.available_read(), 0u);
  EXPECT_FALSE(s.decoded_to_end.load());
  fed = 0;
  input_complete = false;
  feed();
  EXPECT_TRUE(input_complete);
  deadline = monotonic_ms() + 20000;
  while (s.decoder_starts.load() < 2 && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.decoder_starts.load(), 2u);
  deadline = monotonic_ms() + 20000;
  while (s.ring.available_read() < s.resume_threshold && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(all_zero(pull(*player, 480)));
  EXPECT_EQ(s.load_state(), SoundStreamState::playing);
}

TEST_F(SoundPlayerTest, AStoppedStreamCannotRestart) {
  start(kShortClip, {.run_thread = false});
  stream().stop_requested.store(true);
  EXPECT_EQ(player->restart_stream(handle).error(), Error::Unavailable);
  EXPECT_EQ(player->stream_state(handle).value(), SoundStreamState::failed);
  EXPECT_EQ(player->restart_stream(handle + 256).error(), Error::InvalidId);
}

TEST_F(SoundPlayerTest, CallbackPlaysSilenceWhileThePlayerLockIsHeld) {
  start_playable();
  SoundStream& s = stream();
  std::vector<float> out(960, 7.0f);
  {
    std::lock_guard held(player->mutex);
    // The device thread would call from elsewhere; it must not wait.
    std::thread device([&] { audio_device_callback(player.get(), out.data(), 480, 2); });
    device.join();
  }
  EXPECT_TRUE(all_zero(out));
  EXPECT_EQ(s.frames_played.load(), 0u);
  EXPECT_FALSE(all_zero(pull(*player, 480)));
  EXPECT_EQ(s.frames_played.load(), 480u);
}

TEST_F(SoundPlayerTest, VolumeIsClampedToZeroToFour) {
  start(kShortClip, {.run_thread = false});
  struct Case {
    float asked;
    float stored;
  };
  for (Case c : {Case{5.0f, 4.0f}, Case{-1.0f, 0.0f}, Case{2.5f, 2.5f}, Case{NAN, 0.0f}, Case{4.0f, 4.0f}}) {
    EXPECT_TRUE(player->set_volume(c.asked));
    EXPECT_EQ(player->volume, c.stored) << c.asked;
    EXPECT_EQ(player->engine.volume(), c.stored) << c.asked;
  }
}

TEST_F(SoundPlayerTest, HandlesCarryTheirSlotsGeneration) {
  start(kShortClip, {.run_thread = false});
  EXPECT_EQ(handle, 1u * 256 + 1);
  {
    std::lock_guard lock(player->mutex);
    EXPECT_NE(player->find_stream(handle), nullptr);
    for (uint32_t bad : {0u, 1u, 255u, 2u * 256 + 1, 1u * 256 + 2, 1u * 256 + 33, 1u * 256}) {
      EXPECT_EQ(player->find_stream(bad), nullptr) << bad;
    }
  }
  // A new stream takes the next slot; stopping one moves its slot on, so
  // the old handle no longer finds anything.
  uint32_t second = player->create_stream().value();
  EXPECT_EQ(second, 1u * 256 + 2);
  player->stop_sound(second);
  EXPECT_EQ(player->generations[1], 2u);
  EXPECT_EQ(player->stream_state(second).error(), Error::InvalidId);
  second = player->create_stream().value();
  EXPECT_EQ(second, 2u * 256 + 2);
  player->stop_sound(second);

  // The largest generation retires its slot instead of wrapping to 0.
  player->generations[1] = kLargestGeneration;
  second = player->create_stream().value();
  EXPECT_EQ(second, kLargestGeneration * 256 + 2);
  player->stop_sound(second);
  EXPECT_EQ(player->generations[1], 0u);
  second = player->create_stream().value();
  EXPECT_EQ(second, 1u * 256 + 3);
  player->stop_sound(second);

  // With every other slot retired, nothing is free.
  for (uint32_t slot = 1; slot < kSoundSlots; ++slot) player->generations[slot] = 0;
  EXPECT_EQ(player->create_stream().error(), Error::NoSpaceLeft);
}

TEST_F(SoundPlayerTest, AllSlotsTakenRefusesAnotherStream) {
  start(kShortClip, {.run_thread = false});
  for (uint32_t i = 1; i < kSoundSlots; ++i) ASSERT_TRUE(player->create_stream()) << i;
  EXPECT_EQ(player->create_stream().error(), Error::NoSpaceLeft);
  // Destroying the player stops every remaining stream and thread.
}

TEST_F(SoundPlayerTest, EndedFailedAndStoppedAreFinal) {
  start(kShortClip, {.run_thread = false});
  SoundStream& s = stream();
  for (SoundStreamState final_state :
       {SoundStreamState::ended, SoundStreamState::failed, SoundStreamState::stopped}) {
    s.state.store(static_cast<uint32_t>(final_state));
    EXPECT_FALSE(audio_sound_set_state(s, SoundStreamState::playing));
    EXPECT_EQ(s.load_state(), final_state);
  }
  s.state.store(static_cast<uint32_t>(SoundStreamState::buffering));
  EXPECT_TRUE(audio_sound_set_state(s, SoundStreamState::playing));
}

// A stream in a final state, or one whose input is complete, takes no bytes.
TEST_F(SoundPlayerTest, AStreamThatTakesNoMoreInputRefusesBytes) {
  start(kShortClip, {.run_thread = false});
  ASSERT_TRUE(input_complete);
  EXPECT_EQ(player->feed(handle, bytes).error(), Error::Unavailable);
  EXPECT_EQ(player->feed(handle + 256, bytes).error(), Error::InvalidId);
  uint32_t second = player->create_stream().value();
  {
    std::lock_guard lock(player->mutex);
    player->find_stream(second)->state.store(static_cast<uint32_t>(SoundStreamState::failed));
  }
  EXPECT_EQ(player->feed(second, bytes).error(), Error::Unavailable);
  EXPECT_EQ(player->finish_input(second).error(), Error::Unavailable);
}

TEST(SoundPlayerDevice, EachFailureIsTheTablesErrorAndLeavesNoDevice) {
  for (PacedDeviceSettings settings : {PacedDeviceSettings{.fail_context = true},
                                       PacedDeviceSettings{.fail_device = true},
                                       PacedDeviceSettings{.fail_start = true}}) {
    paced_device_configure(settings);
    auto player = SoundPlayer::create(paced_audio_device).value();
    EXPECT_EQ(player->start_device().error(), Error::NoDevice);
    EXPECT_EQ(player->device, nullptr);
    EXPECT_FALSE(player->running.load());
    EXPECT_FALSE(paced_device_state().running.load());
    EXPECT_EQ(paced_device_state().callback, nullptr);
  }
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
  auto player = SoundPlayer::create(paced_audio_device).value();
  ASSERT_TRUE(player->start_device());
  EXPECT_EQ(player->output_channels, c.channels);
  ConstantSource source{c.left, c.right};
  Sound sound;
  {
    std::lock_guard lock(player->mutex);
    ASSERT_TRUE(player->engine.sound_init(sound, {&source, &ConstantSource::kOps}, &player->group));
    ASSERT_TRUE(player->engine.sound_start(sound));
  }
  ASSERT_TRUE(player->set_volume(c.volume));
  // More frames than one mixing chunk, so the chunking is covered.
  std::vector<float> out = pull(*player, 2500, c.channels);
  for (size_t frame = 0; frame < 2500; ++frame) {
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      ASSERT_FLOAT_EQ(out[frame * c.channels + ch], c.frame[ch]) << "frame " << frame << " channel " << ch;
    }
  }
  std::lock_guard lock(player->mutex);
  player->engine.sound_uninit(sound);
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
  auto player = SoundPlayer::create(paced_audio_device).value();
  std::fill(out.begin(), out.end(), 7.0f);
  audio_device_callback(player.get(), out.data(), 480, 2);  // device never started
  EXPECT_TRUE(all_zero(out));
}

}  // namespace
}  // namespace zox
