# Sourced by the cases that walk zox-installer --media inside the live guest:
# the test libraries, the secrets the host wrote, the target disk, and the
# trap that keeps what a failing run needs to be understood before tmux.sh's
# own clean-up. Sets $out, $disk and $block.
# The live system's own system bus: discovery asks it for iwd, which is absent.
export ZOX_BIN=/usr/bin ZOX_SOURCE_DIR=$bench/src DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"
source "$bench/secrets"
out=$bench/out
disk=$(readlink -f /dev/disk/by-id/virtio-ZOX-TARGET)
block=/sys/block/$(basename "$disk")
trap 'cp "$work/installer.log" "$out/installer.log"; t capture-pane -p -t media >"$out/screen.txt"
  t kill-server; rm -rf "$work"' EXIT
# Debian's PC keymaps: "us-latin1" is the one name that holds it.
walk_keymap=us-latin1 walk_keymap_matches="1 match"

# check_released: nothing of the target is mounted below it or /run/zox, and
# no mapping is left.
check_released() {
  check "nothing of the target mounted" "" "$(grep -E " ${disk}[0-9]* | /run/zox/" /proc/self/mountinfo || true)"
  check "no mapping" "" "$(ls /dev/mapper | grep -v '^control$' || true)"
}

# check_completed LOG: the run's log says it completed with no failed stage,
# and the target is released.
check_completed() {
  check_contains "the run completed" "INFO installation=completed" "$1"
  check "no failed stage" "" "$(grep -E 'stage=failed|installation=(failed|operation_failed)' <<<"$1" || true)"
  check_released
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
