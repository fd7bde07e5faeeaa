#!/bin/bash
# The soundtrack reaches a real PulseAudio server: a private server with a
# null sink, started here with its own runtime directory, receives the
# player's output; its monitor carries real signal while playing and
# silence after the mute key. Played once through the PulseAudio client
# library, and once through ALSA (its PulseAudio plugin, with the client
# library's own server address made unusable so the player falls back).
# ctest-labels: threaded
# ctest-timeout: 400
# ctest-run-serial: true
set -euo pipefail

for tool in pulseaudio pactl parec sox; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
player=$ZOX_BIN/zox-soundtrack-play

work=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 -p "$work/run/pulse" "$work/home" "$work/state"
export XDG_RUNTIME_DIR=$work/run HOME=$work/home PULSE_RUNTIME_PATH=$work/run/pulse
export PULSE_STATE_PATH=$work/state PULSE_CONFIG_PATH=$work/state
socket=$work/run/pulse/native

# -n: no default script; only the socket and the null sink are loaded.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$work/pulse.log" \
  -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-null-sink sink_name=zox_null rate=48000 channels=2" &
server=$!
export PULSE_SERVER=unix:$socket
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "SKIP: pulseaudio cannot start here"; cat "$work/pulse.log" 2>/dev/null || true
  exit 77
fi
pactl set-default-sink zox_null

# 48000 stereo float frames a second.
bytes_per_second=384000
capture() {  # capture <file>: two seconds of the sink's monitor after skipping half a second
  # Counted in samples, not measured on the clock: however late parec
  # starts on a loaded machine, the file holds the same stretch of sound.
  # The skipped half second is what the server still held when the script
  # acted (about 100 ms of it). The time limit is only an upper bound.
  timeout 60 parec -d zox_null.monitor --raw --format=float32le --rate=48000 --channels=2 2>/dev/null \
    | tail -c +$((bytes_per_second / 2 + 1)) | head -c $((2 * bytes_per_second)) >"$1" || true
}
rms() {
  sox -t raw -r 48000 -e floating-point -b 32 -c 2 "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'
}
wait_for_line() {  # wait_for_line <file> <line>: up to a minute
  for _ in $(seq 1200); do
    grep -qx "$2" "$1" && return 0
    sleep 0.05
  done
  echo "FAIL: no '$2' from the player"; cat "$1"; return 1
}

play_and_check() {  # play_and_check <name> [env assignments...]
  local name=$1
  shift
  # The script presses mute (SIGUSR1) once it has its sound, and ends the
  # playing (SIGUSR2) once it has its silence: nothing rests on how fast a
  # loaded machine runs parec or the player. The play time is an upper bound.
  env "$@" "$player" --signals --play-ms 120000 >"$work/$name.out" 2>"$work/$name.err" &
  local playing=$!
  wait_for_line "$work/$name.out" "state=on"
  capture "$work/$name-on.raw"
  kill -USR1 "$playing"
  wait_for_line "$work/$name.out" "state=muted"
  capture "$work/$name-muted.raw"
  kill -USR2 "$playing"
  wait "$playing"

  local on muted
  on=$(rms "$work/$name-on.raw")
  muted=$(rms "$work/$name-muted.raw")
  echo "$name: playing $(stat -c %s "$work/$name-on.raw") bytes, RMS $on;" \
    "muted $(stat -c %s "$work/$name-muted.raw") bytes, RMS $muted"
  [[ $(stat -c %s "$work/$name-on.raw") -gt 96000 && $(stat -c %s "$work/$name-muted.raw") -gt 96000 ]] \
    || { echo "FAIL: the monitor gave too little to judge"; exit 1; }
  awk -v on="$on" -v muted="$muted" 'BEGIN { exit !(on > 0.01 && muted < 0.0001) }' \
    || { echo "FAIL: expected signal while playing and silence when muted"; exit 1; }
  for line in "<6>zox-installer INFO audio=initialized state=on" \
              "<6>zox-installer INFO audio=mute_toggled state=muted"; do
    grep -qxF "$line" "$work/$name.err" || { echo "FAIL: no '$line' in:"; cat "$work/$name.err"; exit 1; }
  done
  if grep -v "^<6>zox-installer INFO " "$work/$name.err"; then
    echo "FAIL: the player wrote more than info lines (above)"; exit 1
  fi
}

play_and_check pulse

if [[ "${ZOX_BUILD_DIR:-}" == */tsan ]]; then
  # ALSA's PulseAudio plugin does not start within the wait inside a
  # ThreadSanitizer process; the release and asan runs play this path.
  echo "note: the ALSA path is not played under the thread sanitizer"
elif [[ -e /usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so ]]; then
  cat >"$work/asound.conf" <<CONF
pcm.!default {
  type pulse
  server "unix:$socket"
}
CONF
  play_and_check alsa ALSA_CONFIG_PATH="$work/asound.conf" PULSE_SERVER="unix:$work/run/no-such-server"
else
  echo "note: ALSA's PulseAudio plugin is not installed; the ALSA path was not played"
fi
echo "PASS"
