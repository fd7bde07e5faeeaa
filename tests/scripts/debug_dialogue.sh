#!/usr/bin/env bash
# The --debug dialogue on a real terminal (tmux) over scripted diagnostics
# work: the entry point, the lock in /run/zox, the raw terminal, the line
# reader, the progress lines and the result, with the raw terminal output
# recorded through pipe-pane. Runs in a private mount namespace with a tmpfs
# on /run.
# ctest-labels: threaded
# ctest-timeout: 180
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
command -v tmux >/dev/null || skip "needs tmux"
in_private_run "$@"

work=$(mktemp -d)
sock=
trap 'stop_window; rm -rf "$work"' EXIT
passphrase='correct horse'

t() { tmux -S "$sock" "$@"; }
stop_window() { [[ -z "$sock" ]] || tmux -S "$sock" kill-server 2>/dev/null || true; }

# start NAME [ENV=VALUE...]: runs the dialogue in a fresh 100x30 tmux window.
# The window waits for one line before it starts, so that pipe-pane records
# every byte; the terminal settings before and after, the dialogue's process
# id, its standard error and its exit status land in files.
cat > "$work/window.sh" <<'WINDOW'
run=$1
shift
read -r go
stty -g > "$run/stty-before"
bash -c 'echo $$ > "$0/pid"; exec "$@"' "$run" env "$@" "$ZOX_BIN/zox-debug-dialogue" --debug 2> "$run/stderr"
echo $? > "$run/status"
stty -g > "$run/stty-after"
exec sleep 120
WINDOW

start() {
  local name=$1
  shift
  run=$work/$name
  mkdir -p "$run"
  # Each window gets a server of its own, so none meets one still exiting.
  stop_window
  sock=$run/tmux.sock
  t new-session -d -x 100 -y 30 \
    "ZOX_BIN=$ZOX_BIN bash $work/window.sh $run ZOX_SCRIPT_STAGE_MS=300 $*"
  t pipe-pane -o "cat > $run/raw"
  t send-keys Enter
}

screen() { t capture-pane -p -S - -E -; }

# wait_for TEXT: waits up to 15 s until the pane shows TEXT (capture-pane
# drops the blanks at the end of a line, so they are not compared).
wait_for() {
  local i text=${1%% }
  for ((i = 0; i < 150; i++)); do
    [[ "$(screen)" == *"$text"* ]] && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $1"
  screen
  return 1
}

wait_exit() {
  local i
  for ((i = 0; i < 150; i++)); do
    [[ -s $run/status ]] && [[ -s $run/stty-after ]] && return 0
    sleep 0.1
  done
  echo "dialogue did not end ($run)"; ls -la "$run"; screen | tail -5
  return 1
}

answer() {
  t send-keys -l "$1"
  t send-keys Enter
}

# 1. An encrypted system read to the end, with a hidden passphrase.
start full
wait_for "Select root number (empty cancels): "
check_contains "banner" "Zox offline Debug. No repairs or uploads. Keep USB connected." "$(screen)"
check_contains "first system listed" "1: /dev/vdb2 - 465 GiB - locked / unverified" "$(screen)"
check_contains "second system listed" "2: /dev/vdc2 - 100 GiB - plain / unverified" "$(screen)"
answer 1
wait_for "Save to verified ZOXLOGS? [y/N]: "
answer y
wait_for "Existing LUKS passphrase (hidden): "
t send-keys -l "${passphrase}x"
t send-keys BSpace
sleep 0.2
check "nothing echoed while typing the passphrase" 0 "$(screen | grep -c -e correct -e horse || true)"
t send-keys Enter
wait_for "Press Enter to finish."
s=$(screen)
check_contains "result line" "Collection=collected export=saved cleanup=released" "$s"
check_contains "zip line" "ZOXLOGS/zox-debug-0123456789abcdef0123456789abcdef.zip (4096 bytes)" "$s"
check_contains "digest line" "SHA256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08" "$s"
check_contains "stage lines" "collecting... (Esc cancels; cleanup may wait for disk I/O)" "$s"
check_contains "warning" "Saved is not safe to unplug. Review before sharing." "$s"
t send-keys Enter
wait_exit
check "full status" 0 "$(cat "$run/status")"
check "full stty restored" "$(cat "$run/stty-before")" "$(cat "$run/stty-after")"
check "full alternate screen off" 0 "$(t display -p '#{alternate_on}')"
check "passphrase never reached the terminal" 0 "$(grep -c -a -e correct -e horse "$run/raw" || true)"
check "alternate screen entered once" 1 "$(grep -c -a -F $'\e[?1049h\e[?25l' "$run/raw" || true)"
check "full stderr" "" "$(cat "$run/stderr")"

# 2. Escape at the confirmation: Canceled, status 1.
start escape
wait_for "Select root number (empty cancels): "
answer 2
wait_for "Save to verified ZOXLOGS? [y/N]: "
t send-keys -l "ye"
t send-keys Escape
wait_exit
check "escape status" 1 "$(cat "$run/status")"
check "escape error" "error: Canceled" "$(cat "$run/stderr")"
check "escape stty restored" "$(cat "$run/stty-before")" "$(cat "$run/stty-after")"

# 3. SIGTERM during the progress lines: the export is cancelled and cleans
# up, the result lines are still written, and the final question answers
# Canceled at once because the signal stays pending.
start sigterm ZOX_SCRIPT_STAGE_MS=1500
wait_for "Select root number (empty cancels): "
answer 2
wait_for "Save to verified ZOXLOGS? [y/N]: "
answer y
wait_for "collecting..."
kill -TERM "$(cat "$run/pid")"
wait_exit
raw=$(tr -d '\r' < "$run/raw")
check_contains "cancel result line" "Collection=canceled export=failed cleanup=released" "$raw"
check_contains "clean-up shown" "cleaning..." "$raw"
check_contains "final question asked" "Press Enter to finish." "$raw"
check "sigterm status" 1 "$(cat "$run/status")"
check "sigterm error" "error: Canceled" "$(cat "$run/stderr")"
check "sigterm stty restored" "$(cat "$run/stty-before")" "$(cat "$run/stty-after")"
check "sigterm alternate screen off" 0 "$(t display -p '#{alternate_on}')"
check "restore sequence last" 1 "$(tail -c 29 "$run/raw" | grep -c -a $'\e\[?1049l' || true)"

# 4. Quiet endings and refusals.
start quiet
wait_for "Select root number (empty cancels): "
answer x
wait_exit
check "no number ends quietly" 0 "$(cat "$run/status")"

start refused
wait_for "Select root number (empty cancels): "
answer 1_0
wait_exit
check "out of range" "error: InvalidSelection" "$(cat "$run/stderr")"

start nologs ZOX_SCRIPT_NO_LOGS=1
wait_exit
check "no log partition" "error: ZOXLOGSUnavailable" "$(cat "$run/stderr")"

start overlong ZOX_SCRIPT_OVERLONG_LABEL=1
wait_exit
check "overlong listed line" "error: NoSpaceLeft" "$(cat "$run/stderr")"

start cleanup ZOX_SCRIPT_CLEANUP_FAILS=1
wait_for "Select root number (empty cancels): "
answer 2
wait_for "Save to verified ZOXLOGS? [y/N]: "
answer y
wait_for "Press Enter to finish."
check_contains "unclean result" "cleanup=FAILED" "$(screen)"
t send-keys Enter
wait_exit
check "unclean clean-up" "error: CleanupFailed" "$(cat "$run/stderr")"

finish
