#!/usr/bin/env bash
# zox-installer --demo end to end in a real terminal (tmux, 120x40): every
# screen the demonstration reaches, from welcome through the diagnostics
# screens and back, network and Wi-Fi with a password, keyboard detection by
# a typed key, time zone, host name, user name with both validation
# messages, both passwords, disk (whole disk, confirmation, back, free
# space), encryption with a password, boot default, summary (scroll, voice
# toggle), progress to completion, and the exit: status 0, the alternate
# screen off, no secret ever on screen or in the recorded output.
# ctest-timeout: 400
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
command -v tmux >/dev/null || skip "needs tmux"
in_private_run "$@"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"

cat > "$work/window.sh" <<'WINDOW'
work=$1
stty -g > "$work/stty-before"
"$ZOX_BIN/zox-installer" --demo 2> "$work/stderr"
echo $? > "$work/status"
stty -g > "$work/stty-after"
exec sleep 300
WINDOW
t new-session -d -x 120 -y 40 "ZOX_BIN=$ZOX_BIN bash $work/window.sh $work"
t pipe-pane -o "cat > $work/raw"
pane=0

screen_text() { t capture-pane -p -t "$pane"; }
wait_for() {  # wait_for TEXT [SECONDS]
  local want=$1 limit=${2:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    [[ "$(screen_text)" == *"$want"* ]] && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $want"
  screen_text
  exit 1
}
keys() { send_keys "$pane" "$@"; }
type_text() { t send-keys -t "$pane" -l "$1"; sleep 0.25; }
down() { local i; for ((i = 0; i < $1; i++)); do keys Down; done; }

wait_for "WELCOME TO ZOX"
check "demo label" 1 "$(screen_text | grep -c DEMO)"

# Diagnostics: an encrypted candidate, cancelled while collecting.
down 2; keys Enter
wait_for "DEBUG EXISTING INSTALLATION"
down 1; keys Enter
wait_for "COLLECTION SCOPE AND PRIVACY"
down 1; keys Enter
wait_for "UNLOCK SELECTED INSTALLATION"
type_text "demo passphrase"
keys Enter
wait_for "COLLECTING DIAGNOSTICS"
keys Escape
wait_for "DIAGNOSTICS RESULT" 30
# Again with the plain candidate, to the end, then back to welcome.
down 1; keys Enter
wait_for "DEBUG EXISTING INSTALLATION"
keys Enter
wait_for "COLLECTION SCOPE AND PRIVACY"
down 1; keys Enter
wait_for "COLLECTING DIAGNOSTICS"
wait_for "DIAGNOSTICS RESULT" 30
keys Enter
wait_for "WELCOME TO ZOX"

# Installation over Wi-Fi with a password.
down 1; keys Enter
wait_for "CHOOSE A NETWORK MODE"
down 1; keys Enter
wait_for "SELECT A WI-FI NETWORK"
keys Enter
wait_for "WI-FI PASSWORD"
type_text "correct horse"
keys Enter
wait_for "KEYBOARD LAYOUT" 30

# Keyboard by detection with typed characters: ")" then "f" is Dvorak.
keys Enter
type_text ")"
type_text "f"
keys Enter
wait_for " TIMEZONE "
type_text "europe/b"
keys Enter
wait_for " HOSTNAME "
keys Enter
wait_for "ADMINISTRATOR USERNAME"
# An empty name and a name the system refuses, each with its message.
keys Enter
sleep 0.5
empty_message=$(screen_text)
type_text "Root"
keys Enter
sleep 0.5
invalid_message=$(screen_text)
check "still on the user name after bad input" 1 "$(grep -c 'ADMINISTRATOR USERNAME' <<<"$invalid_message")"
check_contains "empty user name" "Username is required" "$empty_message"
check_contains "refused user name" "Use lowercase letters, digits, _ or -" "$invalid_message"
for _ in 1 2 3 4; do keys BSpace; done
demo_accounts "$pane" ada "user secret" "root secret" || exit 1

# The whole disk, its confirmation, back, then an install target.
keys Enter
wait_for "USE THE WHOLE DISK?"
keys Enter
wait_for "SELECT INSTALLATION SCOPE"
# Free space beside the other systems: the unallocated area of /dev/sda,
# the ninth row of the tree.
check "free space row" "Unallocated  262144 MiB" "$(screen_text | grep -o 'Unallocated  262144 MiB' | head -1)"
down 8; keys Enter
wait_for "ENCRYPT INSTALLED SYSTEM"
down 1; keys Enter
wait_for "ENCRYPTION PASSPHRASE"
type_text "disk secret"
keys Enter
wait_for "FIRMWARE BOOT DEFAULT" 30
keys Up Enter
wait_for "Lines 1-" 30
wait_for "Use 256 GiB unallocated space"
keys NPage
wait_for "Lines 8-30/30"
type_text "v"
wait_for "Local voice    On"
keys Down Enter
wait_for "INSTALLING ZOX"
wait_for "INSTALLATION COMPLETE" 60
keys Enter
for _ in $(seq 100); do [[ -s "$work/status" ]] && break; sleep 0.1; done

check "exit status" 0 "$(cat "$work/status" 2>/dev/null)"
check "terminal settings restored" "$(cat "$work/stty-before")" "$(cat "$work/stty-after")"
check "alternate screen off" 0 "$(t display -p -t "$pane" '#{alternate_on}')"
check "stderr" "" "$(cat "$work/stderr")"
check_contains "the restore sequence ends the output" $'\e[0m\e]112\a\e[0 q\e[?25h\e[?1049l' "$(tail -c 29 "$work/raw")"
for secret in "correct horse" "demo passphrase" "user secret" "root secret" "disk secret"; do
  check "no '$secret' in the output" 0 "$(grep -c -F "$secret" "$work/raw" || true)"
done
finish
