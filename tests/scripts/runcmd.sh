#!/usr/bin/env bash
# Drives the command runner from outside through zox-runcmd: environments,
# limits, deadline and cancel, a process group that resists SIGTERM, unread
# standard input, and systemd-notify as the real progress peer.
# ctest-labels: threaded sanitizers
# ctest-timeout: 300
set -u
runcmd="${ZOX_BIN:-build/release/bin}/zox-runcmd"
[[ -x "$runcmd" ]] || { echo "zox-runcmd not built"; exit 77; }
work=$(mktemp -d /tmp/zox-runcmd.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME FILE LINE...: every fixed string must be a whole line of the file.
# expect_in_log NAME FILE TEXT...: every fixed string must appear in the file.
check() {
  local grep_flags=$1 name=$2 file=$3
  shift 3
  for pattern in "$@"; do
    if ! grep -q "$grep_flags" -- "$pattern" "$file"; then
      echo "FAIL $name: missing '$pattern' in:"; sed 's/^/  /' "$file"
      failures=$((failures + 1))
    fi
  done
}
expect() { check -xF "$@"; }
expect_in_log() { check -F "$@"; }

run() {  # run NAME ARGS... -> $work/NAME.out and $work/NAME.log
  local name=$1
  shift
  "$runcmd" "$@" >"$work/$name.out" 2>"$work/$name.log"
}

run minimal --minimal-env -- /usr/bin/env
expect minimal "$work/minimal.out" 'result=ok' 'stdout=PATH=/usr/bin\nLC_ALL=C\nSYSTEMD_COLORS=0\nSYSTEMD_PAGER=cat\n'

ZOX_MARKER=kept run inherited -- /usr/bin/env
grep -q 'ZOX_MARKER=kept' "$work/inherited.out" || { echo "FAIL inherited environment"; failures=$((failures + 1)); }

(cd /tmp && run private --private -- /usr/bin/pwd)
expect private "$work/private.out" 'stdout=/\n' 'sensitive=true'

run cap-ok --stdout-max 100 -- /usr/bin/head -c 100 /dev/zero
expect cap-ok "$work/cap-ok.out" 'result=ok' 'stdout_bytes=100'
run cap-over --stdout-max 99 -- /usr/bin/head -c 100 /dev/zero
expect cap-over "$work/cap-over.out" 'error=StreamTooLong'
expect_in_log cap-over "$work/cap-over.log" 'class=overflow cause=StreamTooLong'
run cap-stop --stdout-max 99 --stop-at-stdout-max -- /usr/bin/head -c 100000 /dev/zero
expect cap-stop "$work/cap-stop.out" 'status=unknown' 'stopped_at_stdout_max=true' 'stdout_bytes=99'

# The child would run for a minute: returning within a quarter of that
# shows the deadline ended it, with room for a loaded machine.
start=$(date +%s%N)
run deadline --timeout-ms 50 -- /usr/bin/sleep 60
expect deadline "$work/deadline.out" 'error=Timeout'
expect_in_log deadline "$work/deadline.log" 'class=timeout cause=Timeout' 'term_sent=true kill_sent=true'
(( ($(date +%s%N) - start) / 1000000 < 15000 )) || { echo "FAIL deadline took too long"; failures=$((failures + 1)); }

run cancel --cancel-after-ms 100 -- /usr/bin/sleep 60
expect cancel "$work/cancel.out" 'error=Canceled'

# A shell that ignores SIGTERM and leaves a grandchild: nothing of its group
# may remain once the runner has returned. The runner is stopped once the
# shell has written its group id, which it does after it has started
# ignoring SIGTERM and started the grandchild (a fixed deadline could strike
# first on a loaded machine); the long deadline is only an upper bound.
run stubborn --timeout-ms 60000 --cancel-when-exists "$work/pgid" --reap-group -- /bin/sh -c "trap '' TERM; /usr/bin/sleep 30 & echo \$\$ > $work/pgid.new; /usr/bin/mv $work/pgid.new $work/pgid; /usr/bin/sleep 30"
expect stubborn "$work/stubborn.out" 'error=Canceled'
expect_in_log stubborn "$work/stubborn.log" 'signal=9' 'leader_reaped=true group_accounted=true'
pgid=$(cat "$work/pgid")
if kill -0 -- "-$pgid" 2>/dev/null; then
  echo "FAIL stubborn: process group $pgid still has members"; ps -o pid,pgid,stat,cmd -g "$pgid"
  failures=$((failures + 1))
fi

# The runner's own process killed outright (SIGKILL, as the out-of-memory
# killer or a crash would end the installer): its command must end with it,
# not go on writing with nobody left to release what it holds. The command
# writes its process id once it runs; after the kill it must be gone (or a
# zombie that this machine's PID 1 may never reap) within a bound that only
# a broken death signal reaches.
"$runcmd" --timeout-ms 60000 -- /bin/sh -c "echo \$\$ >$work/orphan.new; /usr/bin/mv $work/orphan.new $work/orphan; exec /usr/bin/sleep 60" \
  >"$work/killed.out" 2>"$work/killed.log" &
runner=$!
for _ in $(seq 300); do [[ -s $work/orphan ]] && break; sleep 0.05; done
orphan=$(cat "$work/orphan" 2>/dev/null || true)
kill -KILL "$runner"
wait "$runner" 2>/dev/null || true
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null || true); [[ -n $state && $state != Z* ]]; }
if [[ -z $orphan ]]; then
  echo "FAIL killed: the command never started"; failures=$((failures + 1))
else
  for _ in $(seq 100); do alive "$orphan" || break; sleep 0.1; done
  if alive "$orphan"; then
    echo "FAIL killed: the command $orphan outlived its runner"; ps -o pid,ppid,stat,cmd -p "$orphan"
    kill -KILL "$orphan" 2>/dev/null || true
    failures=$((failures + 1))
  fi
fi

head -c 1048576 /dev/zero >"$work/mebibyte"
run unread --stdin-file "$work/mebibyte" -- /usr/bin/true
expect unread "$work/unread.out" 'error=BrokenPipe'
expect_in_log unread "$work/unread.log" 'subprocess=start operation=test_fixture timeout_ms=10000 sensitive_stdin=true' 'class=stdin_write cause=BrokenPipe'

printf 'hunter2\n' >"$work/secret"
run echoed --stdin-file "$work/secret" --operation target_password_configure -- /bin/sh -c 'cat; exit 1'
expect echoed "$work/echoed.out" 'code=1' 'sensitive=true'
expect_in_log echoed "$work/echoed.log" 'operation=target_password_configure' 'stdout_tail=[REDACTED subprocess accepted sensitive stdin]'
if grep -q hunter2 "$work/echoed.log"; then echo "FAIL echoed: the secret reached the log"; failures=$((failures + 1)); fi

notify=/usr/bin/systemd-notify
[[ -x $notify ]] || notify=/bin/systemd-notify
run progress --notify "$work/notify.sock" -- "$notify" --no-block X_SYSTEMD_PHASE=copying-partition X_SYSTEMD_PHASE_PROGRESS=42
expect progress "$work/progress.out" 'progress=copying 42' 'result=ok' 'code=0'
[[ ! -e "$work/notify.sock" ]] || { echo "FAIL progress: socket path left behind"; failures=$((failures + 1)); }

long_path="/tmp/$(printf 'n%.0s' $(seq 103))"
run long-notify --notify "$long_path" -- /usr/bin/env
expect long-notify "$work/long-notify.out" 'result=ok'
expect_in_log long-notify "$work/long-notify.log" '<4>zox-installer WARN progress=unavailable cause=InvalidNotifyPath'
if grep -q 'NOTIFY_SOCKET=' "$work/long-notify.out"; then echo "FAIL long-notify: socket handed on"; failures=$((failures + 1)); fi

run missing -- /nonexistent/program
expect missing "$work/missing.out" 'error=FileNotFound'
expect_in_log missing "$work/missing.log" 'class=spawn cause=FileNotFound'

(( failures == 0 )) || exit 1
echo "runcmd: all checks passed"
