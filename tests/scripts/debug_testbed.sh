#!/usr/bin/env bash
# zox-installer --debug on the simulated live medium, on a terminal (tmux):
# it lists the installed systems on the bench's disks (never the live
# medium's) and, as the export is not built yet, a chosen one ends with
# NotSupported after the result lines.
# ctest-labels: testbed
# ctest-timeout: 300
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
[[ -x $ZOX_BIN/zox-installer ]] || skip "zox-installer not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
  testbed=$ZOX_SOURCE_DIR/tests/testbed
  plain=$("$testbed/mkdisk" --size 4G linux)
  second=$("$testbed/mkdisk" --size 8G linux)
  # Prevent the second disk's root from being listed: it is mounted.
  mkdir -p /run/mnt && mount "${second}p2" /run/mnt

  t new-session -d -s debug -x 120 -y 30 \
    "$ZOX_BIN/zox-installer --debug 2>$work/stderr; echo \$? >$work/status; sleep 60"
  wait_for_pane debug "Select root number (empty cancels):"
  screen=$(t capture-pane -p -t debug)
  check_contains "the plain system listed" "1: ${plain}p2 - 2 GiB - plain / unverified" "$screen"
  check "only that one" 1 "$(grep -c -E '^[0-9]+: /dev/' <<<"$screen")"
  t send-keys -t debug -l 1
  send_keys debug Enter
  wait_for_pane debug "Save to verified ZOXLOGS? [y/N]:"
  t send-keys -t debug -l y
  send_keys debug Enter
  wait_for_pane debug "Press Enter to finish."
  send_keys debug Enter
  for ((i = 0; i < 100; i++)); do [[ -s $work/status ]] && break; sleep 0.1; done
  check "status" 1 "$(cat "$work/status")"
  check_contains "the export is not built" "error: NotSupported" "$(cat "$work/stderr")"
  check "the source is writable again" 0 "$(blockdev --getro "${plain}p2")"
  umount /run/mnt
  finish
  exit
fi
in_testbed
