# zox-installer --media in a tmux window on the simulated live medium, and
# the walk through its screens up to a whole, unencrypted, wired
# installation's summary. Sourced inside the bench after tmux.sh and
# private_bus.sh, with a private system bus started; uses $work.

# add_live_account: the live medium's own account "zox", as the medium's
# image carries it and the installation renames it on the copy; the bench's
# /etc is the host's under a private upper layer.
add_live_account() {
  grep -q '^zox:' /etc/passwd || echo 'zox:x:1000:1000:Zox:/home/zox:/bin/sh' >>/etc/passwd
  grep -q '^zox:' /etc/group || echo 'zox:x:1000:' >>/etc/group
}

# media_start INSTALLER: the installer in the window "media", its standard
# error in $work/installer.log, its exit status in $work/status when it
# ends, everything it wrote to the terminal in $work/raw.
media_start() {
  cat >"$work/window.sh" <<'WINDOW'
"$1" --media 2>"$2/installer.log"
echo $? >"$2/status"
exec sleep 600
WINDOW
  t new-session -d -s media -x 120 -y 40 \
    "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS bash $work/window.sh $1 $work"
  t pipe-pane -o -t media "cat >$work/raw"
}

screen_text() { t capture-pane -p -t media; }
# wait_for TEXT [SECONDS]: the bound only ends a run that went wrong; a
# machine at a load of 30 and more is slow to start and draw.
wait_for() {
  local deadline=$((SECONDS + ${2:-90}))
  while ((SECONDS < deadline)); do
    [[ "$(screen_text)" == *"$1"* ]] && return 0
    sleep 0.2
  done
  echo "timed out waiting for: $1"
  screen_text
  echo "--- log"
  cat "$work/installer.log"
  return 1
}
# wait_for_end SECONDS: the complete or the failed screen.
wait_for_end() {
  local deadline=$((SECONDS + $1)) screen
  while ((SECONDS < deadline)); do
    screen=$(screen_text)
    [[ $screen == *"INSTALLATION COMPLETE"* || $screen == *"INSTALLATION FAILED"* ]] && return 0
    sleep 0.5
  done
  echo "timed out waiting for the end of the installation"
  screen_text
  return 1
}
# wait_for_status SECONDS: the installer's exit status, or nothing when it
# is still running after that long.
wait_for_status() {
  local deadline=$((SECONDS + $1))
  while [[ ! -s $work/status ]] && ((SECONDS < deadline)); do sleep 0.1; done
  cat "$work/status" 2>/dev/null || true
}
keys() { send_keys media "$@"; }
type_text() { t send-keys -t media -l "$1"; sleep 0.25; }
stop_at() {  # stop_at STEP: the walk ends here; says where
  echo "the walk stopped at: $1"
  finish || true
  exit 1
}

# walk_to_summary USER_PASSWORD ROOT_PASSWORD OFFER: from the welcome
# screen, as user "ada" on host "e2e-host", onto the only offered disk (its
# row shows OFFER), whole and unencrypted; ends on the reviewed summary (in
# $summary), or stops the test.
walk_to_summary() {
  wait_for "WELCOME TO ZOX" || stop_at welcome
  keys Down Enter
  # Discovery asks every time zone's clock: minutes on a loaded machine.
  wait_for "CHOOSE A NETWORK MODE" 300 || stop_at discovery
  keys Enter
  wait_for "KEYBOARD LAYOUT" || stop_at network
  # Here no keyboard can be identified: the list comes at once.
  type_text "us"
  wait_for "2 matches" || stop_at keyboard
  keys Enter
  wait_for " TIMEZONE " || stop_at keyboard
  type_text "europe/berlin"
  keys Enter
  wait_for " HOSTNAME " || stop_at timezone
  keys BSpace BSpace BSpace
  type_text "e2e-host"
  keys Enter
  wait_for "ADMINISTRATOR USERNAME" || stop_at hostname
  demo_accounts media ada "$1" "$2" || stop_at accounts
  check "the bench disk is the only choice" 1 "$(screen_text | grep -c 'GiB - /dev/')"
  check_contains "offered whole" "$3" "$(screen_text)"
  keys Enter
  wait_for "USE THE WHOLE DISK?" || stop_at disk
  keys Down Enter
  wait_for "ENCRYPT INSTALLED SYSTEM" || stop_at disk_confirm
  keys Enter
  # The review runs repart's dry run and reads the firmware.
  wait_for "Lines 1-" 300 || stop_at review
  summary=$(screen_text)
}

# check_released DISK: nothing of the run is left: no mount of the disk,
# below /run/zox or of the bench's simulated FAT, no mapping, no loop device
# over a partition, no attempt or target directory, no lock, no exclusive
# holder. (The single-instance lock file stays; only its lock must be gone.)
check_released() {
  local disk=$1 locked free held
  check "nothing of the disk mounted" "" \
    "$(grep -E " ${disk}p?[0-9]* |/run/zox|/testbed/vfat/" /proc/self/mountinfo || true)"
  check "no mapping" "" "$(ls /dev/mapper | grep -v '^control$' || true)"
  check "no loop device over a partition" "" "$(losetup -a -n -O NAME,BACK-FILE | grep -F "${disk}p" || true)"
  check "no attempt or target directory left" "" "$(ls -A /run/zox | grep -v '^media-task.lock$' || true)"
  for locked in "$disk" /run/zox/media-task.lock; do
    flock -n -x "$locked" true && free=free || free=locked
    check "$locked: not locked" free "$free"
  done
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL))' "$disk" && held=no || held=yes
  check "the disk is held by nobody" no "$held"
}
