#!/usr/bin/env bash
# zox-notifications end to end: the centre in tmux on a private session bus
# with the real zox-notifyd, notify-send as the client, a fake `workspace` on
# PATH that logs its arguments and the fake Ghostty source. Its journal lines
# reach a test socket at journald's place, inside a private mount namespace.
# ctest-timeout: 120
# ctest-run-serial: true
set -uo pipefail

ZOX_SOURCE_DIR=${ZOX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
ZOX_BIN=${ZOX_BIN:-$ZOX_SOURCE_DIR/build/release/bin}
for tool in dbus-daemon notify-send gdbus tmux unshare; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
if [[ -z "${ZOX_IN_PRIVATE_RUN:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root for a private mount namespace"; exit 77; }
  exec env ZOX_IN_PRIVATE_RUN=1 ZOX_BIN="$ZOX_BIN" ZOX_SOURCE_DIR="$ZOX_SOURCE_DIR" \
    unshare -m --propagation private bash "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/journal

source "$ZOX_SOURCE_DIR/tests/dbus/private_bus.sh"
start_private_bus || exit 1
work=$zox_bus_dir

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
expect_contains() { [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"; }
# wait_for WHAT COMMAND...: retries the command until it succeeds. The bound
# only ends a run that went wrong: on a loaded machine a bus call, a tmux
# capture or the centre's next frame can each take seconds.
wait_for() {
  local what=$1 deadline=$((SECONDS + 60))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
  return 1
}

"$ZOX_BIN/zox-journal-sink" /run/systemd/journal/socket >"$work/journal.log" &
track_pid $!
wait_for "journal socket" test -s "$work/journal.log"

mkdir -p "$work/bin"
cat >"$work/bin/workspace" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/workspace.log"
SCRIPT
chmod +x "$work/bin/workspace"

start_notifyd() {
  "$ZOX_BIN/zox-notifyd" 2>>"$work/notifyd.log" &
  notifyd=$!
  track_pid "$notifyd"
  wait_for "zox-notifyd on the bus" \
    gdbus call -e -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetNameOwner org.freedesktop.Notifications >/dev/null 2>&1
}
start_notifyd

tmux_socket=$work/tmux.sock
t() { tmux -S "$tmux_socket" "$@"; }
stop_tmux() { t kill-server 2>/dev/null || true; }
trap 'stop_tmux; stop_private_bus' EXIT
t -f /dev/null new-session -d -s centre -x 80 -y 24 \
  "env PATH='$work/bin:$PATH' DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' \
   TERM=tmux-256color '$ZOX_BIN/zox-notifications' 2>'$work/centre.err'; \
   echo \"exit=\$?\" >'$work/exit'; sleep 30"
screen() { t capture-pane -p -t centre; }
screen_has() { [[ "$(screen)" == *"$1"* ]]; }
journal_has() { grep -qF -- "$1" "$work/journal.log"; }
last_workspace() { tail -n 1 "$work/workspace.log" 2>/dev/null; }
workspace_is() { [[ "$(last_workspace)" == "$1" ]]; }
listed() { gdbus call -e -d org.freedesktop.Notifications -o /org/freedesktop/Notifications \
  -m org.zox.Notifications.List 2>&1; }
modes() { t display -p -t centre '#{alternate_on} #{mouse_standard_flag} #{mouse_sgr_flag}'; }
# click COLUMN ROW (1-based, as the terminal reports them)
click() { t send-keys -t centre -l $'\e'"[<0;$1;$2M"$'\e'"[<0;$1;$2m"; }

# --- start: the overlay is hidden while nothing is listed
wait_for "ui_start" journal_has "6 zox-notifications event=ui_start"
wait_for "overlay hidden at start" workspace_is "overlay notifications hide"
expect_eq "terminal modes while running" "1 1 1" "$(modes)"
journal_has "6 zox-notifications event=visibility visible=false result=applied" ||
  fail "no visibility line: $(cat "$work/journal.log")"

# --- a card appears and the overlay is shown
notify-send -t 0 Hello World
wait_for "the Hello card" screen_has "Hello"
expect_contains "body on the card" "World" "$(screen | sed -n 2p)"
expect_eq "dismiss mark" "x" "$(screen | head -n 1 | cut -c79)"
wait_for "overlay shown" workspace_is "overlay notifications show"

# --- a click on the x dismisses it
click 79 1
wait_for "empty list after the dismiss" bash -c "[[ \"\$(gdbus call -e -d org.freedesktop.Notifications -o /org/freedesktop/Notifications -m org.zox.Notifications.List)\" == '(@a(ussb) [],)' ]]"
wait_for "overlay hidden again" workspace_is "overlay notifications hide"
wait_for "the card gone" bash -c "! tmux -S '$tmux_socket' capture-pane -p -t centre | grep -q Hello"
journal_has "6 zox-notifications event=click notification=1 action=dismiss" || fail "no click line"

# --- a press on a card and a release on the empty row below it does nothing
notify-send -t 0 Second card
wait_for "the second card" screen_has "Second"
t send-keys -t centre -l $'\e[<0;79;1M\e[<0;79;6m'
sleep 0.3
expect_contains "card kept after a split click" "Second" "$(listed)"

# --- a click on a card with an origin jumps; the source's error shows
"$ZOX_BIN/fake-ghostty-source" --error org.zox.Ghostty.Source.InputBusy >"$work/source.log" 2>&1 &
track_pid $!
wait_for "fake source" test -s "$work/source.log"
origin="v1/$(head -n 1 "$work/source.log")/0x000000000000002a"
id=$(notify-send -p -t 0 -h "string:x-zox-origin:$origin" Busy terminal)
wait_for "the Busy card" screen_has "Busy"
busy_row=$(screen | grep -n "Busy" | head -n 1 | cut -d: -f1)
click 10 $((busy_row + 1))
wait_for "jump failure message" screen_has "Source input is busy; try again when ready"
expect_contains "source saw the jump" "jump source=42" "$(cat "$work/source.log")"
journal_has "6 zox-notifications event=click notification=$id action=jump" || fail "no jump click"
journal_has "4 zox-notifications event=jump notification=$id result=failed error=InputBusy" ||
  fail "no jump failure line: $(grep jump "$work/journal.log")"

# --- the service restarts: the cards clear, then new ones appear
kill "$notifyd"
wait "$notifyd" 2>/dev/null
# The owner's departure invalidates the snapshot (its journal line says so);
# how soon the screen follows depends on the machine's load, not on the
# centre, so no time is measured here.
wait_for "cards cleared" bash -c "! tmux -S '$tmux_socket' capture-pane -p -t centre | grep -q Second"
journal_has "6 zox-notifications event=snapshot result=invalidated" || fail "no invalidation line"
# Without the service, List fails with Unavailable and is retried.
wait_for "List without a service" journal_has "4 zox-notifications event=snapshot result=failed error=Unavailable"
start_notifyd
notify-send -t 0 Fresh start
wait_for "a card from the new service" screen_has "Fresh"
click 79 1
wait_for "dismiss reaches the new owner" bash -c "[[ \"\$(gdbus call -e -d org.freedesktop.Notifications -o /org/freedesktop/Notifications -m org.zox.Notifications.List)\" == '(@a(ussb) [],)' ]]"

# --- a summary holding one cluster longer than any grapheme slot: "e" with 64
# acute accents, and 60 tag characters. The title shows U+FFFD, the centre
# keeps running and the card can still be dismissed.
acutes=$(printf 'e'; for _ in $(seq 64); do printf '\xcc\x81'; done)
tags=$(for _ in $(seq 60); do printf '\xf3\xa0\x81\x81'; done)
for summary in "$acutes" "$tags"; do
  notify-send -t 0 "$summary" "Long cluster"
  wait_for "the long-cluster card" screen_has "Long cluster"
  expect_contains "replacement in the title" $'\xef\xbf\xbd' "$(screen | head -n 1)"
  sleep 0.3
  [[ ! -s "$work/exit" ]] || fail "the centre ended on a long cluster: $(cat "$work/exit") $(cat "$work/centre.err")"
  click 79 1
  wait_for "the long-cluster card dismissed" bash -c "[[ \"\$(gdbus call -e -d org.freedesktop.Notifications -o /org/freedesktop/Notifications -m org.zox.Notifications.List)\" == '(@a(ussb) [],)' ]]"
  wait_for "the long-cluster card gone" bash -c "! tmux -S '$tmux_socket' capture-pane -p -t centre | grep -q 'Long cluster'"
done

# --- q quits with status 0 and gives the terminal back
notify-send -t 0 Leaving
wait_for "the Leaving card" screen_has "Leaving"
t send-keys -t centre -l q
wait_for "exit" test -s "$work/exit"
expect_eq "exit status" "exit=0" "$(cat "$work/exit")"
expect_eq "terminal modes after exit" "0 0 0" "$(modes)"
wait_for "ui_exit" journal_has "6 zox-notifications event=ui_exit"
expect_eq "overlay hidden at exit" "overlay notifications hide" "$(last_workspace)"
expect_eq "nothing on standard error" "" "$(cat "$work/centre.err")"

# --- SIGTERM ends a second run through the normal exit
rm -f "$work/exit"
t respawn-pane -k -t centre \
  "env PATH='$work/bin:$PATH' DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' \
   TERM=tmux-256color '$ZOX_BIN/zox-notifications' 2>'$work/centre.err'; \
   echo \"exit=\$?\" >'$work/exit'; sleep 30"
wait_for "second run on the alternate screen" bash -c "[[ \"\$(tmux -S '$tmux_socket' display -p -t centre '#{alternate_on}')\" == 1 ]]"
# The pane's shell runs the centre as its one child (env replaces itself).
centre_pid=$(pgrep -P "$(t display -p -t centre '#{pane_pid}')" || true)
[[ -n "$centre_pid" ]] && kill -TERM "$centre_pid"
wait_for "exit after SIGTERM" test -s "$work/exit"
expect_eq "exit status after SIGTERM" "exit=0" "$(cat "$work/exit")"
expect_eq "terminal modes after SIGTERM" "0 0 0" "$(modes)"

if ((failures)); then
  echo "--- journal"; cat "$work/journal.log"
  echo "--- workspace"; cat "$work/workspace.log"
  echo "--- screen"; screen
  exit 1
fi
echo "notification centre: all checks passed"
