#!/usr/bin/env bash
# zox-installer --demo in a real terminal (tmux) ended by SIGTERM, SIGINT and
# SIGHUP on several screens: every time the terminal comes back as it was
# (the reset sequence is the last thing written, the settings are the ones
# from before) and the run ends with status 0, as --demo ignores the action.
# Also: a resize below 84 columns switches the stage line to its short form,
# and an idle welcome screen writes nothing at all.
# ctest-timeout: 180
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
in_private_run "$@"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"

cat > "$work/window.sh" <<'WINDOW'
dir=$1
read -r go
stty -g > "$dir/stty-before"
bash -c 'echo $$ > "$0/pid"; exec "$@"' "$dir" "$ZOX_BIN/zox-installer" --demo 2> "$dir/stderr"
echo $? > "$dir/status"
stty -g > "$dir/stty-after"
exec sleep 120
WINDOW

reset_sequence=$'\e[0m\e]112\a\e[0 q\e[?25h\e[?1049l'

# launch NAME [WIDTH HEIGHT]: a session starting the installer, recorded to
# $work/NAME/raw.
launch() {
  local name=$1 width=${2:-120} height=${3:-40}
  mkdir -p "$work/$name"
  t new-session -d -s "$name" -x "$width" -y "$height" "ZOX_BIN=$ZOX_BIN bash $work/window.sh $work/$name"
  t pipe-pane -t "$name" -o "cat > $work/$name/raw"
  t send-keys -t "$name" Enter
}

# start NAME [WIDTH HEIGHT]: launch, then wait for the welcome screen.
start() {
  launch "$@"
  wait_for_pane "$1" "WELCOME TO ZOX"
}

# ended NAME LABEL: the installer has ended with the terminal restored.
ended() {
  local dir=$work/$1 deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)) && [[ ! -s $dir/stty-after ]]; do sleep 0.1; done
  sleep 0.3  # let pipe-pane pass on the last bytes
  check "$2: status" 0 "$(cat "$dir/status" 2>/dev/null)"
  check "$2: stderr" "" "$(cat "$dir/stderr")"
  check "$2: terminal settings restored" "$(cat "$dir/stty-before")" "$(cat "$dir/stty-after")"
  check "$2: reset sequence is the last output" "$(printf '%q' "$reset_sequence")" \
    "$(printf '%q' "$(tail -c ${#reset_sequence} "$dir/raw")")"
  check "$2: alternate screen off" 0 "$(t display -p -t "$1" '#{alternate_on}')"
  check "$2: cursor shown" 1 "$(t display -p -t "$1" '#{cursor_flag}')"
}

# Which keys reach a screen from the welcome screen, and a text it shows.
declare -A keys=(
  [welcome]=""
  [network]="Down Enter"
  [diagnostics]="Down Down Enter"
)
declare -A shows=(
  [welcome]="WELCOME TO ZOX"
  [network]="CHOOSE A NETWORK MODE"
  [diagnostics]="OFFLINE DEBUG"
)

# The nine runs go side by side, one step at a time across all of them: each
# one mostly waits for its terminal, and on a loaded machine nine waits in a
# row would add up to minutes.
runs=()
for screen in welcome network diagnostics; do
  for signal in TERM INT HUP; do
    runs+=("s${#runs[@]} $screen $signal")
  done
done
for run in "${runs[@]}"; do
  read -r name screen signal <<<"$run"
  launch "$name"
done
for run in "${runs[@]}"; do
  read -r name screen signal <<<"$run"
  wait_for_pane "$name" "WELCOME TO ZOX"
  # shellcheck disable=SC2086 # the keys are words
  send_keys "$name" ${keys[$screen]}
done
for run in "${runs[@]}"; do
  read -r name screen signal <<<"$run"
  wait_for_pane "$name" "${shows[$screen]}"
  kill -"$signal" "$(cat "$work/$name/pid")"
done
for run in "${runs[@]}"; do
  read -r name screen signal <<<"$run"
  ended "$name" "SIG$signal on $screen"
done

# The stage line: all six stages from 84 columns on, "n of 6 - NAME" below.
start resize 120 40
send_keys resize Down Enter
wait_for_pane resize "CHOOSE A NETWORK MODE"
check_contains "breadcrumb at 120 columns" "02 NETWORK" "$(t capture-pane -p -t resize)"
t resize-window -t resize -x 80 -y 24
wait_for_pane resize " 2 of 6 - NETWORK"
check "no breadcrumb at 80 columns" "" "$(t capture-pane -p -t resize | grep -F '02 NETWORK' || true)"
t resize-window -t resize -x 84 -y 24
wait_for_pane resize "02 NETWORK"
kill -TERM "$(cat "$work/resize/pid")"
ended resize "after resizes"

# Idle: once the welcome screen is drawn, nothing more is written.
start idle
sleep 0.5
before=$(stat -c %s "$work/idle/raw")
sleep 2
check "idle welcome screen writes nothing" "$before" "$(stat -c %s "$work/idle/raw")"
kill -TERM "$(cat "$work/idle/pid")"
ended idle "idle"

finish
