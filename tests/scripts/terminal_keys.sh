#!/usr/bin/env bash
# The terminal set-up and the key decoder on a real terminal (tmux): raw
# bytes typed with send-keys -H come out as the keys the installer sees,
# including a bracketed paste that ends in a lone ESC; SIGTERM ends the probe
# with the alternate screen off and the terminal settings as they were.
# ctest-labels: sanitizers
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
in_private_run "$@"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"

cat > "$work/window.sh" <<'WINDOW'
work=$1
read -r go
stty -g > "$work/stty-before"
bash -c 'echo $$ > "$0/pid"; exec "$@"' "$work" "$ZOX_BIN/zox-key-probe"
echo $? > "$work/status"
stty -g > "$work/stty-after"
exec sleep 120
WINDOW

t new-session -d -s keys -x 80 -y 40 "ZOX_BIN=$ZOX_BIN bash $work/window.sh $work"
t pipe-pane -o "cat > $work/raw"
t send-keys Enter

wait_for_pane keys "probe ready"
check "alternate screen on" 1 "$(t display -p '#{alternate_on}')"
check "cursor hidden" 0 "$(t display -p '#{cursor_flag}')"

t send-keys -H 1b 5b 41 1b 4f 42 1b 5b 35 7e 1b 5b 36 7e 09 0d 7f 08 03 10
t send-keys -H 1b 5b 31 32 7e 1b 4f 51 1b 5b 5b 42 1b 5b 4f 1b 5b 31 3b 35 43
t send-keys -H c3 a9 f0 9f 98 80 e0 80 80
# A paste holding ESC b and a line feed, ending in ESC right before its end
# marker; Enter after it must still be Enter.
t send-keys -H 1b 5b 32 30 30 7e 61 1b 62 0a 1b 1b 5b 32 30 31 7e 0d
# An OSC reply and a lone ESC after a pause.
t send-keys -H 1b 5d 31 31 3b 72 67 62 07
t send-keys -H 1b
sleep 0.4
t send-keys -H 7a
wait_for_pane keys "text=z"

expected='key=up
key=down
key=page_up
key=page_down
key=down
key=enter
key=backspace
key=backspace
key=ctrl_c
key=ctrl_p
key=f2
key=f2
key=f2
key=focus_out
key=text text=é
key=text text=😀
key=text text=a
key=text text=b
key=enter
key=escape
key=text text=z'
keys=$(t capture-pane -p | grep '^key=')
check "decoded keys" "$expected" "$keys"

kill -TERM "$(cat "$work/pid")"
for ((i = 0; i < 50; i++)); do [[ -s $work/stty-after ]] && break; sleep 0.1; done
check "probe status" 0 "$(cat "$work/status")"
check "alternate screen off after SIGTERM" 0 "$(t display -p '#{alternate_on}')"
check "cursor shown after SIGTERM" 1 "$(t display -p '#{cursor_flag}')"
check "terminal settings restored" "$(cat "$work/stty-before")" "$(cat "$work/stty-after")"
check_contains "signal seen" "probe ended signal=15" "$(t capture-pane -p)"
check "restore sequence written" 1 "$(grep -c -a -F $'\e[0m\e]112\a\e[0 q\e[?25h\e[?1049l' "$work/raw" || true)"

finish
