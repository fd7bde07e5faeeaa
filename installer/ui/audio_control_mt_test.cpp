/*
 * Checks the log lines the audio control writes, capturing them while the player runs on a paced
 * fake device configured per case. One parameterised suite runs set-up outcomes and compares every
 * audio line. Another applies a "spoil" function to a control that has just started, so that the
 * next frame service finds one fault. A separate test follows the mute key through on, muted and
 * unavailable. Each test stops and resets the control before it inspects the lines.
 */
#include "installer/ui/audio_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/log_capture.h"
#include "tests/fakes/paced_audio_device.h"

namespace zox {
namespace {

// The audio lines of a capture without the prefix's syslog part:
// "WARN audio=...".
std::vector<std::string> audio_lines(LogCapture& log) {
  std::vector<std::string> audio;
  for (const std::string& line : log.lines()) {
    // This drops everything up to and including the first space; a line without a space is kept
    // whole.
    size_t level = line.find(' ');
    std::string rest = level == std::string::npos ? line : line.substr(level + 1);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    // Only lines that contain "audio=" are kept, so other log output cannot change the
    // comparisons.
    if (rest.find("audio=") != std::string::npos) audio.push_back(rest);
  }
  return audio;
}

std::string no_device_status() {
  // This builds the status the same way start_device does, as a negated error code; all three
  // failing device cases expect this same value.
  return std::to_string(-static_cast<int>(error_code(Error::NoDevice)));
}

struct SetUpCase {
  const char* name;
  PacedDeviceSettings device;
  std::vector<std::string> lines;
};

// PrintTo makes gtest print only the case's name for a parameter.
void PrintTo(const SetUpCase& c, std::ostream* out) { *out << c.name; }

class AudioSetUpLog : public ::testing::TestWithParam<SetUpCase> {};

// Each failure of the set-up is one warn line, and the set-up always ends
// with the state line, a warn line when audio is unavailable.
TEST_P(AudioSetUpLog, LogsTheLinesOfEachOutcome) {
  LogCapture log;
  // The fake is configured before audio_start_soundtrack, so the player built on
  // paced_audio_device sees these settings.
  paced_device_configure(GetParam().device);
  AudioControl control;
  audio_start_soundtrack(control, paced_audio_device);
  // The expected lists contain no line from stopping, so this reset writes no audio line.
  audio_stop_and_reset(control);
  EXPECT_EQ(audio_lines(log), GetParam().lines);
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AudioSetUpLog,
    ::testing::Values(
        SetUpCase{"Playing", {.run_thread = false}, {"INFO audio=initialized state=on"}},
        SetUpCase{"NoSoundSystem",
                  {.fail_context = true},
                  {"WARN audio=device_start_failed mode=hardware status=" + no_device_status(),
                   "WARN audio=initialized state=unavailable"}},
        SetUpCase{"NoDevice",
                  {.fail_device = true},
                  {"WARN audio=device_start_failed mode=hardware status=" + no_device_status(),
                   "WARN audio=initialized state=unavailable"}},
        SetUpCase{"DeviceWillNotStart",
                  {.fail_start = true},
                  {"WARN audio=device_start_failed mode=hardware status=" + no_device_status(),
                   "WARN audio=initialized state=unavailable"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioLog, MuteKeyLogsTheNewStateEveryTime) {
  LogCapture log;
  paced_device_configure({.run_thread = false});
  AudioControl control;
  audio_start_soundtrack(control, paced_audio_device);
  audio_toggle_mute(control);
  audio_toggle_mute(control);
  // After this, the toggle changes nothing but still logs the unavailable state, and at info
  // level.
  audio_mark_unavailable(control);
  audio_toggle_mute(control);
  audio_stop_and_reset(control);
  EXPECT_EQ(audio_lines(log), (std::vector<std::string>{
                                   "INFO audio=initialized state=on",
                                   "INFO audio=mute_toggled state=muted",
                                   "INFO audio=mute_toggled state=on",
                                   "INFO audio=mute_toggled state=unavailable",
                               }));
}

struct ServiceCase {
  const char* name;
  void (*spoil)(AudioControl& control);
  std::string line;
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

class AudioServiceLog : public ::testing::TestWithParam<ServiceCase> {};

// What the frame service finds wrong is one warn line; audio is then
// unavailable and the service reports the change once.
TEST_P(AudioServiceLog, LogsWhyAudioBecameUnavailable) {
  LogCapture log;
  paced_device_configure({.run_thread = false});
  AudioControl control;
  audio_start_soundtrack(control, paced_audio_device);
  // ASSERT stops the test here, so a case never spoils a control whose set-up failed.
  ASSERT_EQ(control.state, AudioState::on);
  GetParam().spoil(control);
  // The first service reports the change; the second returns false because servicing an
  // unavailable control returns at once.
  EXPECT_TRUE(audio_service_stream(control));
  EXPECT_EQ(control.state, AudioState::unavailable);
  EXPECT_FALSE(audio_service_stream(control));
  audio_stop_and_reset(control);
  std::vector<std::string> lines = audio_lines(log);
  // There must be exactly two lines: the initialized line, then the case's warn line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], GetParam().line);
}

void set_state(AudioControl& control, SoundStreamState state) {
  // The player's mutex is held while its stored stream state is changed, just as the StaleHandle
  // case holds it while changing generations.
  std::lock_guard lock(control.player->mutex);
  control.player->find_stream(control.sound)->state.store(static_cast<uint32_t>(state));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AudioServiceLog,
    ::testing::Values(
        ServiceCase{"NoHandle", [](AudioControl& c) { c.sound = 0; }, "WARN audio=stream_status_failed status=-1"},
        ServiceCase{"StaleHandle",
                    [](AudioControl& c) {
                      std::lock_guard lock(c.player->mutex);
                      // Advancing the first slot's generation leaves control.sound naming an older
                      // one, so stream_state fails and -4 is logged.
                      c.player->generations[0] += 1;
                    },
                    "WARN audio=stream_status_failed status=-4"},
        ServiceCase{"StreamFailed", [](AudioControl& c) { set_state(c, SoundStreamState::failed); },
                    "WARN audio=stream_terminated state=4"},
        ServiceCase{"StreamStopped", [](AudioControl& c) { set_state(c, SoundStreamState::stopped); },
                    "WARN audio=stream_terminated state=5"},
        // Input refused while bytes remain: the feed fails first.
        ServiceCase{"InputRefused",
                    [](AudioControl& c) {
                      // Rewinding the counters makes the next service offer the stream bytes
                      // again.
                      c.fed_bytes = 0;
                      c.input_complete = false;
                    },
                    "WARN audio=stream_write_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zox
