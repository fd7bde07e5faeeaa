# Sourced by the cases that walk zox-installer --media inside the live guest:
# what every case shares (guest_case.sh), the screens' walk, and the checks
# of a completed, released run.
pane=media installer_log=installer.log
source "$bench/guest_case.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"
# The live system's own system bus, where discovery asks for iwd.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
# Debian's PC keymaps: "us-latin1" is the one name that holds it.
walk_keymap=us-latin1 walk_keymap_matches="1 match"

# check_completed LOG: the run's log says it completed with no failed stage,
# and the target is released.
check_completed() {
  check_contains "the run completed" "INFO installation=completed" "$1"
  check "no failed stage" "" "$(grep -E 'stage=failed|installation=(failed|operation_failed)' <<<"$1" || true)"
  udev_settled
  check_released "$disk"
}

# finish_completed_run: from the summary, starts the installation, waits for
# "INSTALLATION COMPLETE", leaves it with Restart's status and checks the
# run's log; the log stays in $log.
finish_completed_run() {
  keys Down Enter
  wait_for_end 1500 || stop_at progress
  end_screen=$(screen_text)
  [[ $end_screen == *"INSTALLATION COMPLETE"* ]] || { echo "$end_screen"; stop_at progress; }
  keys Enter
  check "exit status" 11 "$(wait_for_status 120)"
  log=$(cat "$work/installer.log")
  check_completed "$log"
}
