#!/usr/bin/env bash
# zox-installer --media on the simulated live medium, in a real terminal:
# the start line, discovery on the worker once the user chooses to install
# (its counts against what the stand-ins and lsblk list, Wi-Fi without iwd
# on a private system bus), the exit lines and statuses of the live-system
# choice and of SIGTERM, and the refusal of an unsafe console option on the
# kernel command line.
# ctest-labels: testbed
# ctest-timeout: 300
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
installer=$ZOX_BIN/zox-installer
[[ -x $installer ]] || skip "zox-installer not built"
command -v dbus-daemon >/dev/null || skip "needs dbus-daemon"

# Inside a bench whose kernel command line holds "console=$x": the run ends
# before any screen, with a fatal line.
if [[ -n ${ZOX_TESTBED_HOST:-} && ${ZOX_MEDIA_CASE:-} == cmdline ]]; then
  set +e
  out=$("$installer" --media 2>&1 </dev/null)
  status=$?
  set -e
  check "cmdline: status" 1 "$status"
  check_contains "cmdline: fatal line" "ERROR lifecycle=fatal cause=InvalidConsoleOptions" "$out"
  check_contains "cmdline: error line" "error: InvalidConsoleOptions" "$out"
  finish
  exit
fi

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
  source "$ZOX_SOURCE_DIR/tests/dbus/private_bus.sh"
  # A system bus on which nobody answers for iwd.
  start_private_bus system
  testbed=$ZOX_SOURCE_DIR/tests/testbed
  "$testbed/mkdisk" --size 20G --serial BENCH-A empty >/dev/null
  "$testbed/mkdisk" --size 24G --serial BENCH-B linux >/dev/null

  # start NAME: the installer in its own tmux session, its log in $work.
  start() {
    t new-session -d -s "$1" -x 120 -y 40 \
      "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS $installer --media 2>$work/$1.log; echo status=\$?; exec sleep 120"
    wait_for_pane "$1" "WELCOME TO ZOX"
  }
  # ended NAME STATUS: the run ended with that status; the log is in $log.
  ended() {
    wait_for_pane "$1" "status="
    check_contains "$1: status" "status=$2" "$(t capture-pane -p -t "$1")"
    log=$(cat "$work/$1.log")
  }

  # wait_for_log NAME TEXT: up to two minutes (discovery asks the clock of
  # every time zone); on a timeout prints the log.
  wait_for_log() {
    local i
    for ((i = 0; i < 1200; i++)); do
      grep -qE "$2" "$work/$1.log" && return 0
      sleep 0.1
    done
    echo "timed out waiting for log: $2"
    cat "$work/$1.log"
    return 1
  }

  start install
  send_keys install Down Enter
  wait_for_log install "backend=discovery_(completed|failed)" || cat "$work/install.log"
  wait_for_pane install "CHOOSE A NETWORK MODE"
  keymaps=$(localectl list-keymaps --no-pager | sort -u | grep -c .)
  zones=$(timedatectl list-timezones --no-pager | grep -c .)
  disks=$(lsblk --json --nodeps --output TYPE | grep -c '"disk"')
  # The live medium's own disk is listed by lsblk but never offered.
  line="backend=discovery_completed disks=$((disks - 1)) keymaps=$keymaps timezones=$zones wifi_networks=0"
  line+=" wifi_status=iwd_unavailable"
  t send-keys -t install C-c
  ended install 10
  check "install: two bench disks besides the live medium" 3 "$disks"
  check_contains "install: start line" "INFO lifecycle=start mode=media soundtrack_enabled=true" "$log"
  check_contains "install: discovery began" "INFO backend=discovery_started" "$log"
  check_contains "install: counts" "INFO $line" "$log"
  check "install: one Wi-Fi warning" 1 "$(grep -c 'WARN wifi=discovery_failed status=iwd_unavailable cause=' <<<"$log")"
  check_contains "install: exit line" "INFO lifecycle=exit action=enter_live_system exit_code=10" "$log"

  start try
  send_keys try Enter
  ended try 10
  check_contains "try: exit line" "INFO lifecycle=exit action=enter_live_system exit_code=10" "$log"
  check "try: no discovery without the install choice" "" "$(grep 'backend=' <<<"$log" || true)"

  start term
  kill -TERM "$(t display -p -t term '#{pane_pid}' | xargs pgrep -P | head -n 1)"
  ended term 0
  check_contains "term: exit line" "INFO lifecycle=exit action=service_stopped exit_code=0" "$log"

  finish
  exit
fi

need_root
status=0
"$ZOX_SOURCE_DIR/tests/testbed/run" '--cmdline=quiet console=$x rw' -- env ZOX_MEDIA_CASE=cmdline bash "$0" || status=1
"$ZOX_SOURCE_DIR/tests/testbed/run" -- bash "$0" || status=1
exit "$status"
