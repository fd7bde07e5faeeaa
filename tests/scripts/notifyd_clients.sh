#!/usr/bin/env bash
# zox-notifyd with real desktop clients on a private bus: notify-send, gdbus
# (calls and monitor), dbus-send and busctl, and the fake Ghostty source for
# jumps.
# ctest-labels: sanitizers
# ctest-timeout: 400
# ctest-run-serial: true
set -uo pipefail

for tool in dbus-daemon notify-send gdbus dbus-send busctl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
ZOX_SOURCE_DIR=${ZOX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
ZOX_BIN=${ZOX_BIN:-$ZOX_SOURCE_DIR/build/release/bin}
source "$ZOX_SOURCE_DIR/tests/dbus/private_bus.sh"
start_private_bus || exit 1
work=$zox_bus_dir

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { # what expected actual
  [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"
}
expect_contains() { # what needle haystack
  [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# wait_until SECONDS COMMAND...: polls until COMMAND succeeds; the time is
# only an upper bound for a machine under heavy load.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

dest=(-e -d org.freedesktop.Notifications -o /org/freedesktop/Notifications)
call() { gdbus call "${dest[@]}" -m "$@" 2>&1; }
listed_ids() {
  call org.zox.Notifications.List | grep -oE "\((uint32 )?[0-9]+, '" | grep -oE "[0-9]+, '" |
    grep -oE '^[0-9]+'
}
send() { dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
  /org/freedesktop/Notifications "$@" 2>&1; }

"$ZOX_BIN/zox-notifyd" 2>"$work/notifyd.log" &
notifyd=$!
track_pid "$notifyd"
wait_until 60 busctl --user status org.freedesktop.Notifications >/dev/null 2>&1 ||
  { echo "FAIL: zox-notifyd never took its name"; cat "$work/notifyd.log"; exit 1; }

# Every Changed and NotificationClosed, stamped with the time it arrived.
stamp_lines() {
  local line t
  while IFS= read -r line; do
    t=${EPOCHREALTIME/./}
    echo "$((t / 1000)) $line"
  done
}
gdbus monitor "${dest[@]}" 2>/dev/null > >(stamp_lines >"$work/monitor.log") &
track_pid $!
# gdbus asks for the name's owner after it subscribed to the signals, and
# the bus answers in order: once the owner is printed, no signal is missed.
wait_until 60 grep -q " The name org.freedesktop.Notifications is owned by " "$work/monitor.log" ||
  { echo "FAIL: gdbus monitor never started: $(cat "$work/monitor.log")"; exit 1; }

# --- identity
expect_eq "server information" "('Zox Notifications', 'Zox', '0.1', '1.2')" \
  "$(call org.freedesktop.Notifications.GetServerInformation)"
expect_eq "capabilities" "(['body'],)" "$(call org.freedesktop.Notifications.GetCapabilities)"
expect_eq "busctl server information" 'ssss "Zox Notifications" "Zox" "0.1" "1.2"' \
  "$(busctl --user call org.freedesktop.Notifications /org/freedesktop/Notifications \
     org.freedesktop.Notifications GetServerInformation 2>&1)"

# --- ids, list order, replace from another connection, close
expect_eq "first id" 1 "$(notify-send -p -t 0 first 'body one' 2>&1)"
expect_eq "second id" 2 "$(notify-send -p -t 0 second 'body two' 2>&1)"
expect_eq "list" "([(uint32 1, 'first', 'body one', false), (2, 'second', 'body two', false)],)" \
  "$(call org.zox.Notifications.List)"
out=$(notify-send -p -r 1 -t 0 hijack 2>&1)
expect_contains "replace from another connection" \
  "org.freedesktop.DBus.Error.AccessDenied: Notification request rejected" "$out"
out=$(call org.freedesktop.Notifications.CloseNotification 1)
expect_contains "close from another connection" "org.freedesktop.DBus.Error.AccessDenied" "$out"
expect_eq "dismiss" "()" "$(call org.zox.Notifications.Dismiss 1)"
expect_eq "dismiss of an unknown id" "()" "$(call org.zox.Notifications.Dismiss 1)"
out=$(call org.freedesktop.Notifications.CloseNotification 1)
expect_contains "close of an unknown id" \
  "org.freedesktop.DBus.Error.InvalidArgs: Notification request rejected" "$out"
expect_eq "list after dismiss" "([(uint32 2, 'second', 'body two', false)],)" \
  "$(call org.zox.Notifications.List)"

# --- mistyped calls, seen with their error names
expect_eq "jump with a text id" \
  "Error org.freedesktop.DBus.Error.InvalidArgs: Usage: notify jump [--json] ID|last" \
  "$(send org.zox.Notifications.Jump string:2)"
expect_eq "jump without id" \
  "Error org.freedesktop.DBus.Error.InvalidArgs: Usage: notify jump [--json] ID|last" \
  "$(send org.zox.Notifications.Jump)"
expect_eq "notify with text hints" \
  "Error org.freedesktop.DBus.Error.InvalidArgs: Notification request rejected" \
  "$(send org.freedesktop.Notifications.Notify string:app uint32:0 string: string:s string:b \
      array:string: dict:string:string:k,v int32:0)"
expect_eq "close with a text id" \
  "Error org.freedesktop.DBus.Error.InvalidArgs: Notification request rejected" \
  "$(send org.freedesktop.Notifications.CloseNotification string:2)"
expect_contains "expire timeout below -1" \
  "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Notification request rejected" \
  "$(call org.freedesktop.Notifications.Notify app 0 '' s b '[]' '{}' -- -2)"
out=$(busctl --user call org.freedesktop.Notifications /org/freedesktop/Notifications \
  org.zox.Notifications Dismiss s x 2>&1)
expect_eq "busctl prints only the message" "Call failed: Notification request rejected" "$out"
expect_contains "rejections are logged" \
  "warning: notification stage=request sender=:" "$(cat "$work/notifyd.log")"

# --- expiry after 1000 ms: NotificationClosed (reason 1), then Changed.
# Not before 1000 ms from the moment notify-send started; and soon after
# 1000 ms from the moment the service had certainly stored it (notify-send
# returned), with room for a loaded machine to deliver and stamp the signal.
start=$(now_ms)
id=$(notify-send -p -t 1000 expiring body 2>&1)
stored=$(now_ms)
closed_after() {  # the monitor line after the NotificationClosed is there
  local n
  n=$(grep -n "NotificationClosed (uint32 $id, uint32 1)" "$work/monitor.log" | head -n 1 | cut -d: -f1)
  [[ -n "$n" ]] && (($(wc -l <"$work/monitor.log") > n))
}
wait_until 30 closed_after
closed_line=$(grep -n "NotificationClosed (uint32 $id, uint32 1)" "$work/monitor.log" | head -n 1)
if [[ -z "$closed_line" ]]; then
  fail "no NotificationClosed for $id: $(cat "$work/monitor.log")"
else
  line_no=${closed_line%%:*}
  closed_at=$(cut -d' ' -f1 <<<"${closed_line#*:}")
  ((closed_at - start >= 1000)) || fail "expiry after $((closed_at - start)) ms"
  ((closed_at - stored <= 2000)) || fail "expiry $((closed_at - stored)) ms after the notification was stored"
  next=$(sed -n "$((line_no + 1))p" "$work/monitor.log")
  expect_contains "Changed follows NotificationClosed" "org.zox.Notifications.Changed ()" "$next"
fi

# --- the 33rd notification is refused
count=$(listed_ids | wc -l)
for ((i = count; i < 32; i++)); do notify-send -t 0 filler "$i" || fail "filler $i"; done
out=$(notify-send -p -t 0 one-too-many 2>&1)
expect_contains "33rd notification" \
  "org.freedesktop.DBus.Error.LimitsExceeded: Notification request rejected" "$out"
for id in $(listed_ids); do
  call org.zox.Notifications.Dismiss "$id" >/dev/null
done
expect_eq "all dismissed" "(@a(ussb) [],)" "$(call org.zox.Notifications.List)"

# --- jump through the fake Ghostty source
start_source() { # log-file args... ; sets origin to the hint value naming it
  local log=$1
  shift
  "$ZOX_BIN/fake-ghostty-source" "$@" >"$log" 2>&1 &
  track_pid $!
  wait_until 60 test -s "$log" || fail "the fake source never started"
  origin="v1/$(head -n 1 "$log")/0x000000000000002a"
}
start_source "$work/source-ok.log" --reply "focused surface"
id=$(notify-send -p -t 0 -h "string:x-zox-origin:$origin" from-terminal body 2>&1)
expect_eq "listed with source" "true" \
  "$(call org.zox.Notifications.List | grep -o "'from-terminal', 'body', [a-z]*" | awk '{print $NF}')"
expect_eq "jump reply" "('focused surface',)" "$(call org.zox.Notifications.Jump "$id")"
expect_eq "jump to the latest" "('focused surface',)" "$(call org.zox.Notifications.Jump 0)"
expect_contains "source saw the jump" "jump source=42 correlation=:" "$(cat "$work/source-ok.log")"

start_source "$work/source-busy.log" --error org.zox.Ghostty.Source.InputBusy
id=$(notify-send -p -t 0 -h "string:x-zox-origin:$origin" busy body 2>&1)
expect_eq "busy source" \
  "Error org.zox.Ghostty.Source.InputBusy: Source input is busy; try again when ready" \
  "$(send org.zox.Notifications.Jump "uint32:$id")"

start_source "$work/source-denied.log" --error org.freedesktop.DBus.Error.AccessDenied
id=$(notify-send -p -t 0 -h "string:x-zox-origin:$origin" denied body 2>&1)
expect_eq "denied source" \
  "Error org.zox.Ghostty.Source.Failed: Source jump failed; focus was not confirmed" \
  "$(send org.zox.Notifications.Jump "uint32:$id")"

id=$(notify-send -p -t 0 -h "string:x-zox-origin:v1/:1.9999/0x0000000000000001" gone body 2>&1)
expect_eq "source that left the bus" \
  "Error org.zox.Ghostty.Source.Unavailable: Source is unavailable or closed" \
  "$(send org.zox.Notifications.Jump "uint32:$id")"

id=$(notify-send -p -t 0 plain body 2>&1)
expect_eq "no source" "Error org.zox.Notifications.NoSource: No notification source is available" \
  "$(send org.zox.Notifications.Jump "uint32:$id")"
expect_eq "not stored" "Error org.zox.Notifications.NotFound: Notification is no longer active" \
  "$(send org.zox.Notifications.Jump uint32:4000)"

start_source "$work/source-slow.log" --delay-ms 60000
id=$(notify-send -p -t 0 -h "string:x-zox-origin:$origin" slow body 2>&1)
start=$(now_ms)
out=$(send org.zox.Notifications.Jump "uint32:$id")
elapsed=$(($(now_ms) - start))
expect_eq "silent source" \
  "Error org.zox.Notifications.Timeout: Source jump timed out; focus was not confirmed" "$out"
# The service gives up after 2000 ms, long before the source's answer at
# a minute; the upper bound leaves dbus-send room to start and end on a
# loaded machine and still tells the two apart.
((elapsed >= 1900 && elapsed <= 15000)) || fail "jump timeout after ${elapsed} ms"

# --- a second instance
"$ZOX_BIN/zox-notifyd" 2>"$work/second.log"
expect_eq "second instance status" 1 "$?"
expect_eq "second instance message" "error: DBusFailed" "$(cat "$work/second.log")"
kill -0 "$notifyd" 2>/dev/null || fail "the first instance ended"

if ((failures)); then
  echo "--- service log"
  cat "$work/notifyd.log"
  exit 1
fi
echo "notifyd clients: all checks passed"
