#!/bin/bash
# Without a sound server or a sound card the player says audio is
# unavailable and runs on silently: its log says why, and nothing of ALSA's
# own error printing reaches standard error.
# ctest-timeout: 60
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 -p "$work/run" "$work/home"
# A server address that cannot answer, and no runtime directory of a user's
# server, so PulseAudio (and ALSA's PulseAudio plugin) find nothing.
export XDG_RUNTIME_DIR=$work/run HOME=$work/home PULSE_RUNTIME_PATH=$work/run/pulse
export PULSE_SERVER=unix:$work/run/no-such-server

"$ZOX_BIN/zox-soundtrack-play" --play-ms 300 >"$work/out" 2>"$work/err"
cat "$work/out"
if grep -qx "state=on" "$work/out"; then
  echo "SKIP: this machine has a sound device that ALSA can open"; exit 77
fi
grep -qx "state=unavailable" "$work/out" || { echo "FAIL: audio was not reported unavailable"; exit 1; }
if grep -q "ALSA lib" "$work/err"; then
  echo "FAIL: ALSA printed to stderr:"; cat "$work/err"; exit 1
fi
grep -q "^<4>zox-installer WARN audio=device_start_failed mode=hardware status=-[0-9]*$" "$work/err" \
  || { echo "FAIL: no device_start_failed line:"; cat "$work/err"; exit 1; }
grep -qx "<4>zox-installer WARN audio=initialized state=unavailable" "$work/err" \
  || { echo "FAIL: no initialized line:"; cat "$work/err"; exit 1; }
# Nothing but the installer's own log lines.
if grep -v "^<[0-9]>zox-installer " "$work/err"; then
  echo "FAIL: unexpected stderr (above)"; exit 1
fi
echo "PASS"
