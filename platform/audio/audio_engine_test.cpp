/*
 * Tests the mixing engine with a source that repeats one stereo frame. The fixture sets up an
 * engine at two channels and 48 kHz with one group at full volume. The tests cover mixing under
 * the sound, group and master volumes across more than one chunk, and a sound stopping at the end
 * of its source and starting again. They also cover refusal of mismatched formats, bad volumes and
 * sounds past kMaxSounds, and an engine that was never initialised refusing work.
 */
#include "platform/audio/audio_engine.h"

#include <gtest/gtest.h>

#include <vector>

namespace zox {
namespace {

// A source of a constant stereo frame, ending after `length` frames.
struct ConstantSource {
  float left = 0.5f;
  float right = -0.25f;
  uint64_t length = UINT64_MAX;
  uint64_t given = 0;
  AudioFormat format{2, 48000};

  static Result<DataSourceRead> read(void* context, float* out, uint64_t frames) {
    auto& self = *static_cast<ConstantSource*>(context);
    // The remaining count is length minus given. With the default length of UINT64_MAX the source
    // does not end within any test, and once given reaches length every read yields 0 frames.
    uint64_t n = std::min(frames, self.length - self.given);
    for (uint64_t i = 0; i < n; ++i) {
      out[2 * i] = self.left;
      out[2 * i + 1] = self.right;
    }
    self.given += n;
    // The end is reported on the same read that delivers the last frame. For example, with length
    // 100 a first read of 1024 returns 100 frames with at_end true.
    return DataSourceRead{n, self.given == self.length};
  }
  static AudioFormat get_format(void* context) { return static_cast<ConstantSource*>(context)->format; }
  // All instances share one static table, and source() pairs it with this object, so a
  // ConstantSource must outlive any sound built on it.
  static constexpr DataSourceOps kOps{read, get_format};
  DataSource source() { return {this, &kOps}; }
};

class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.init({2, 48000}));
    ASSERT_TRUE(engine.group_init(group, "default", 1.0f));
  }
  std::vector<float> pull(uint64_t frames) {
    // The buffer starts at 9.0 so any frame the engine leaves unwritten shows up as 9 rather than
    // passing as silence.
    std::vector<float> out(frames * 2, 9.0f);
    auto got = engine.read_pcm_frames(out.data(), frames);
    // value_or(0) turns an error into a count mismatch instead of an exception.
    EXPECT_EQ(got.value_or(0), frames);
    return out;
  }
  AudioEngine engine;
  SoundGroup group;
};

TEST_F(AudioEngineTest, MixesPlayingSoundsUnderEveryVolume) {
  ConstantSource a;
  ConstantSource b{.left = 0.25f, .right = 0.25f};
  Sound sa, sb;
  ASSERT_TRUE(engine.sound_init(sa, a.source(), &group));
  ASSERT_TRUE(engine.sound_init(sb, b.source(), nullptr));
  ASSERT_TRUE(engine.sound_start(sa));
  ASSERT_TRUE(engine.sound_start(sb));
  group.volume.store(0.5f);
  ASSERT_TRUE(engine.set_volume(2.0f));
  std::vector<float> out = pull(3000);  // more than one mixing chunk
  for (size_t i = 0; i < 3000; ++i) {
    // Left: sa gives 0.5 × group 0.5 = 0.25, plus sb's 0.25 with no group, makes 0.5, times master
    // 2 gives 1.0. Right: -0.125 + 0.25 = 0.125, times 2 gives 0.25.
    ASSERT_FLOAT_EQ(out[2 * i], 2.0f * (0.5f * 0.5f + 0.25f)) << i;
    ASSERT_FLOAT_EQ(out[2 * i + 1], 2.0f * (0.5f * -0.25f + 0.25f)) << i;
  }
  ASSERT_TRUE(engine.sound_stop(sb));
  // With sb stopped only sa remains: 0.5 × 0.5 × 2 = 0.5.
  EXPECT_FLOAT_EQ(pull(1)[0], 0.5f);
}

TEST_F(AudioEngineTest, ASoundStopsAtTheEndOfItsSourceAndStartsAgain) {
  ConstantSource a{.length = 100};
  Sound sound;
  ASSERT_TRUE(engine.sound_init(sound, a.source(), &group));
  ASSERT_TRUE(engine.sound_start(sound));
  std::vector<float> out = pull(150);
  EXPECT_FLOAT_EQ(out[2 * 99], 0.5f);
  // Frame 100 is the first past the source's 100 frames.
  EXPECT_FLOAT_EQ(out[2 * 100], 0.0f);  // silence after the end, never stale data
  EXPECT_TRUE(sound.at_end.load());
  EXPECT_FALSE(sound.playing.load());
  // Resetting given rewinds the source. Starting the sound again must then clear at_end.
  a.given = 0;
  ASSERT_TRUE(engine.sound_start(sound));
  EXPECT_FALSE(sound.at_end.load());
  EXPECT_FLOAT_EQ(pull(1)[0], 0.5f);
}

TEST_F(AudioEngineTest, RefusesWhatItCannotPlay) {
  ConstantSource mono{.format = {1, 48000}};
  ConstantSource other_rate{.format = {2, 44100}};
  Sound sound;
  EXPECT_EQ(engine.sound_init(sound, mono.source(), &group).error(), Error::NotSupported);
  EXPECT_EQ(engine.sound_init(sound, other_rate.source(), &group).error(), Error::NotSupported);
  EXPECT_EQ(engine.set_volume(-0.1f).error(), Error::InvalidArgument);
  EXPECT_EQ(engine.set_volume(std::numeric_limits<float>::quiet_NaN()).error(), Error::InvalidArgument);
  EXPECT_FLOAT_EQ(engine.volume(), 1.0f);

  // The first kMaxSounds entries fill the table and the extra one gets BufferFull. Uninitialising
  // slot 3 must free room for it.
  std::vector<ConstantSource> sources(AudioEngine::kMaxSounds + 1);
  std::vector<Sound> sounds(AudioEngine::kMaxSounds + 1);
  for (uint32_t i = 0; i < AudioEngine::kMaxSounds; ++i) {
    ASSERT_TRUE(engine.sound_init(sounds[i], sources[i].source(), &group));
  }
  EXPECT_EQ(engine.sound_init(sounds.back(), sources.back().source(), &group).error(), Error::BufferFull);
  engine.sound_uninit(sounds[3]);
  EXPECT_TRUE(engine.sound_init(sounds.back(), sources.back().source(), &group));
}

TEST(AudioEngine, UnusedEngineRefusesWork) {
  AudioEngine engine;
  float out[2];
  // Without init there is no mix buffer, so reading and setting the volume both fail.
  EXPECT_FALSE(engine.read_pcm_frames(out, 1).has_value());
  EXPECT_FALSE(engine.set_volume(1.0f).has_value());
  EXPECT_EQ(AudioEngine().init({0, 48000}).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace zox
