#!/usr/bin/env bash
# zox-installer --demo when its terminal hangs up after the first frame.
# Leading the terminal's session, it gets SIGHUP first and ends like any
# termination (status 0 in --demo). Under a wrapper that keeps the session
# and ignores SIGHUP, only the terminal's hang-up tells: the run fails with
# TerminalDisconnected.
# ctest-run-serial: true
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
in_private_run "$@"

out=$("$ZOX_BIN/zox-pty-hangup" lead-session "WELCOME TO ZOX" "$ZOX_BIN/zox-installer" --demo) || true
check "leading the session: SIGHUP ends the run in order" $'status=0\nstderr:' "$out"

out=$("$ZOX_BIN/zox-pty-hangup" keep-session "WELCOME TO ZOX" "$ZOX_BIN/zox-installer" --demo) || true
check "under a wrapper: the hang-up fails the run" $'status=1\nstderr:\nerror: TerminalDisconnected' "$out"

finish
