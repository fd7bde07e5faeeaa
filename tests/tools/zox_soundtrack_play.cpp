// deps: zox_installer_ui
// Plays the embedded soundtrack on the system's playback device the way the
// installer's main loop does: set-up, then one service call per frame, the
// mute key on request, and the stop on exit. Prints each audio state as
// "state=<name>" on its own line so a script can follow along; the player's
// log lines go to standard error through the installer's log queue.
//
//   zox-soundtrack-play [--play-ms N] [--mute-after-ms M] [--signals]
//
// With --signals, SIGUSR1 presses the mute key and SIGUSR2 ends the playing
// early (--play-ms is then only an upper bound): a script decides when,
// after it has heard what it needs, instead of racing a fixed schedule.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/ui/audio_control.h"

namespace {

volatile std::sig_atomic_t g_mute_asked = 0;
volatile std::sig_atomic_t g_stop_asked = 0;

void on_mute_signal(int) { g_mute_asked = 1; }
void on_stop_signal(int) { g_stop_asked = 1; }

void print_state(const zox::AudioControl& control) {
  std::string_view name = zox::audio_state_name(control.state);
  std::printf("state=%.*s\n", static_cast<int>(name.size()), name.data());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t play_ms = 3000;
  uint64_t mute_after_ms = UINT64_MAX;
  bool signals = false;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--signals") == 0) {
      signals = true;
      --i;
    } else if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: zox-soundtrack-play [--play-ms N] [--mute-after-ms M] [--signals]\n");
      return 2;
    } else if (std::strcmp(argv[i], "--play-ms") == 0) {
      play_ms = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--mute-after-ms") == 0) {
      mute_after_ms = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: zox-soundtrack-play [--play-ms N] [--mute-after-ms M] [--signals]\n");
      return 2;
    }
  }
  if (signals) {
    // Installed before the first state line, so a script that reacts to it
    // cannot kill the player with a signal it does not handle yet.
    std::signal(SIGUSR1, on_mute_signal);
    std::signal(SIGUSR2, on_stop_signal);
  }
  auto queue = zox::diagnostic_queue_start();
  if (!queue) return 1;
  zox::diagnostic_queue_publish(**queue);
  zox::AudioControl control;
  zox::audio_start_soundtrack(control);
  print_state(control);
  uint64_t start = zox::monotonic_ms();
  bool muted = false;
  while (zox::monotonic_ms() - start < play_ms && !g_stop_asked) {
    if (zox::audio_service_stream(control)) print_state(control);
    if (!muted && (zox::monotonic_ms() - start >= mute_after_ms || g_mute_asked)) {
      muted = true;
      zox::audio_toggle_mute(control);
      print_state(control);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::printf("restarts=%llu\n", static_cast<unsigned long long>(control.restarts));
  zox::audio_stop_and_reset(control);
  zox::diagnostic_queue_shutdown(std::move(*queue));
  return 0;
}
