# zox-installer --media in a tmux window on the simulated live medium, and
# the walks through its screens up to an installation's summary. Sourced
# after common.sh, before the script enters the bench (a script without the
# installer or a message bus daemon is skipped); inside, media_bench sets up
# the rest.
installer=$ZOX_BIN/zox-installer
[[ -x $installer ]] || skip "zox-installer not built"
command -v dbus-daemon >/dev/null || skip "needs dbus-daemon"

# media_bench: a private tmux server (tests/lib/tmux.sh, which sets $work),
# a private system bus and the live account. Wired asks nothing of the live
# system: the screens go straight on, the engine checks a connection only
# for Wi-Fi, and the installed system brings its own networkd up at boot. A
# system bus on which nobody answers for iwd keeps discovery off the host's.
media_bench() {
  source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
  source "$ZOX_SOURCE_DIR/tests/dbus/private_bus.sh"
  start_private_bus system
  add_live_account
}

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

# The waits of a script test's walk end at one deadline: the script's own
# time limit (its ctest-timeout), counted from its start on the host, less
# what its last checks and the bench's teardown need. A bound per wait
# failed runs that were only slow (discovery alone took 89 to 312 s at a
# load of 20 to 30), and a timeout is not a finding; a run that went wrong
# still stops here, with its screen and log shown, before ctest ends it
# without a word. A walk without such a limit (the machine bench's guest,
# whose host keeps its own) bounds each wait by itself: its SECONDS, or 90.
: "${ZOX_WALK_STARTED:=$EPOCHSECONDS}"
export ZOX_WALK_STARTED
walk_limit=$(sed -n 's/^# ctest-timeout: *\([0-9][0-9]*\)$/\1/p' "$0" | head -n 1)
walk_margin=150
walk_deadline=${walk_limit:+$((ZOX_WALK_STARTED + walk_limit - walk_margin))}
walk_expired() { [[ -n $walk_deadline ]] && ((EPOCHSECONDS >= walk_deadline)); }
# wait_deadline [SECONDS]: when a wait gives up.
wait_deadline() { echo "${walk_deadline:-$((EPOCHSECONDS + ${1:-90}))}"; }

# wait_for TEXT [SECONDS]: until the screen shows TEXT.
wait_for() {
  local deadline
  deadline=$(wait_deadline "${2:-}")
  until [[ "$(screen_text)" == *"$1"* ]]; do
    if ((EPOCHSECONDS >= deadline)); then
      echo "timed out waiting for: $1"
      screen_text
      echo "--- log"
      cat "$work/installer.log"
      return 1
    fi
    sleep 0.2
  done
}
# wait_for_end [SECONDS]: the complete or the failed screen.
wait_for_end() {
  local deadline screen
  deadline=$(wait_deadline "${1:-}")
  until screen=$(screen_text) && [[ $screen == *"INSTALLATION COMPLETE"* || $screen == *"INSTALLATION FAILED"* ]]; do
    if ((EPOCHSECONDS >= deadline)); then
      echo "timed out waiting for the end of the installation"
      screen_text
      return 1
    fi
    sleep 0.5
  done
}
# wait_for_status [SECONDS]: the installer's exit status, or nothing when it
# is still running at the deadline.
wait_for_status() {
  local deadline
  deadline=$(wait_deadline "${1:-}")
  while [[ ! -s $work/status ]] && ((EPOCHSECONDS < deadline)); do sleep 0.1; done
  cat "$work/status" 2>/dev/null || true
}
keys() { send_keys media "$@"; }
type_text() { t send-keys -t media -l "$1"; sleep 0.25; }
stop_at() {  # stop_at STEP: the walk ends here; says where
  echo "the walk stopped at: $1"
  finish || true
  exit 1
}

# media_restart INSTALLER: the installer once more in the same window, after
# the last one ended (or was killed); the earlier log is kept as
# installer.log.N.
media_restart() {
  local n=1
  while [[ -e $work/installer.log.$n ]]; do n=$((n + 1)); done
  mv "$work/installer.log" "$work/installer.log.$n"
  rm -f "$work/status"
  t respawn-pane -k -t media "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS bash $work/window.sh $1 $work"
}

# walk_to_disk USER_PASSWORD ROOT_PASSWORD: from the welcome screen, wired,
# as user "ada" on host "e2e-host", up to the choice of the installation's
# place; or stops the test.
walk_to_disk() {
  walk_to_network
  keys Enter
  walk_from_keyboard "$1" "$2"
}

# walk_to_network: from the welcome screen to the choice of the network
# mode; or stops the test.
walk_to_network() {
  wait_for "WELCOME TO ZOX" || stop_at welcome
  keys Down Enter
  # Discovery asks every time zone's clock: minutes on a loaded machine.
  wait_for "CHOOSE A NETWORK MODE" 300 || stop_at discovery
}

# walk_from_keyboard USER_PASSWORD ROOT_PASSWORD: from the network's choice,
# as user "ada" on host "e2e-host", up to the choice of the installation's
# place; or stops the test.
walk_from_keyboard() {
  wait_for "KEYBOARD LAYOUT" || stop_at network
  # Here no keyboard can be identified: the list comes at once. A medium
  # with another keymap list names the filter and its count of matches.
  type_text "${walk_keymap:-us}"
  wait_for "${walk_keymap_matches:-2 matches}" || stop_at keyboard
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
}

# walk_to_summary USER_PASSWORD ROOT_PASSWORD OFFER [PASSPHRASE]:
# walk_to_disk, then onto the only offered disk (its row shows OFFER),
# whole, unencrypted or encrypted with PASSPHRASE; ends on the reviewed
# summary (in $summary), or stops the test.
walk_to_summary() {
  walk_to_disk "$1" "$2"
  walk_disk_to_summary "$3" "${4:-}"
}

# walk_disk_to_summary OFFER [PASSPHRASE]: from the choice of the place,
# the second half of walk_to_summary.
walk_disk_to_summary() {
  check "the bench disk is the only choice" 1 "$(screen_text | grep -c 'GiB - /dev/')"
  check_contains "offered whole" "$1" "$(screen_text)"
  keys Enter
  wait_for "USE THE WHOLE DISK?" || stop_at disk
  keys Down Enter
  wait_for "ENCRYPT INSTALLED SYSTEM" || stop_at disk_confirm
  if [[ -n ${2:-} ]]; then
    keys Down Enter
    wait_for "ENCRYPTION PASSPHRASE" || stop_at encryption
    type_text "$2"
    keys Enter
  else
    keys Enter
  fi
  # The review runs repart's dry run and reads the firmware.
  wait_for "Lines 1-" 300 || stop_at review
  summary=$(screen_text)
}

# install_and_restart: from the reviewed summary, Install; the run ends on
# the complete screen (or stops the test), whose Restart ends the installer
# with status 11. Its log is then in $log.
install_and_restart() {
  local end_screen
  keys Down Enter
  # The raw copy of the live medium and every configuration command: the
  # run ends on the complete or the failed screen.
  wait_for_end 600 || stop_at progress
  end_screen=$(screen_text)
  [[ $end_screen == *"INSTALLATION COMPLETE"* ]] || { echo "$end_screen"; cat "$work/installer.log"; stop_at progress; }
  keys Enter
  check "exit status" 11 "$(wait_for_status 120)"
  log=$(cat "$work/installer.log")
  check_contains "the run completed" "INFO installation=completed" "$log"
  check_contains "exit line" "INFO lifecycle=exit action=restart exit_code=11" "$log"
}

# windows_disk: a 24 GiB Windows-like disk (ESP with its loader, MSR,
# 4 GiB of data) and a gap of about 20 GiB behind; the firmware starts its
# loader first. (The fixture's own Windows entry names a disk the bench does
# not have.) A partition mount then opens its whole disk exclusively, as a
# kernel's does. Sets $disk and $firmware_before.
windows_disk() {
  echo '{"cryptsetup_standin": true, "mount_exclusive": true}' >/run/testbed/knobs.json
  disk=$("$ZOX_SOURCE_DIR/tests/testbed/mkdisk" --size 24G --serial WIN-DISK --fat-id 1A2B3C4D windows)
  efibootmgr --bootnum 0000 --delete-bootnum >/dev/null
  efibootmgr --create-only --bootnum 0005 --disk "$disk" --part 1 \
    --loader '\EFI\Microsoft\Boot\bootmgfw.efi' --label "Windows Boot Manager" >/dev/null
  efibootmgr --bootorder 0005,0001 >/dev/null
  firmware_before=$(efibootmgr)
}

# walk_free_space_encrypted USER_PASSWORD ROOT_PASSWORD PASSPHRASE:
# walk_to_disk, then the unallocated area of the only disk, encrypted with
# the passphrase, Zox started by default; ends on the reviewed summary (in
# $summary), or stops the test.
walk_free_space_encrypted() {
  local rows i
  walk_to_disk "$1" "$2"
  # The cursor starts on the disk's row; the free area is listed last.
  rows=$(screen_text | awk '/ > /{start = NR} /Unallocated .* \[FREE SPACE\]/{print NR - start; exit}')
  [[ -n $rows ]] || stop_at disk
  for ((i = 0; i < rows; i++)); do keys Down; done
  keys Enter
  wait_for "ENCRYPT INSTALLED SYSTEM" || stop_at disk
  keys Down Enter
  wait_for "ENCRYPTION PASSPHRASE" || stop_at encryption
  type_text "$3"
  keys Enter
  wait_for "FIRMWARE BOOT DEFAULT" || stop_at encryption_passphrase
  keys Up Enter
  wait_for "Lines 1-" 300 || stop_at review
  summary=$(screen_text)
}

# check_no_secret SECRET...: none of the secrets anywhere it could leak: the
# installer's log, the terminal's output and scrollback, the argv of every
# command the bench's stand-ins saw.
check_no_secret() {
  local secret file
  t capture-pane -p -S - -E - -t media >"$work/scrollback"
  for secret in "$@"; do
    for file in installer.log raw scrollback; do
      check "no '$secret' in $file" 0 "$(grep -c -F "$secret" "$work/$file" || true)"
    done
    check "no '$secret' in the transcript" 0 "$(grep -c -F "$secret" /run/testbed/transcript || true)"
  done
}

# check_released DISK: nothing of the run is left: no mount of the disk,
# below /run/zox or of the bench's simulated FAT, no mapping, no loop device
# over a partition, no attempt or target directory, no lock, no exclusive
# holder. (The single-instance lock file stays; only its lock must be gone.)
# A disk that left the machine can hold no lock; its partitions are named as
# the kernel names them (a "p" after a disk name that ends in a digit).
check_released() {
  local disk=$1 parts=$1 locked free held
  [[ $disk == *[0-9] ]] && parts=${disk}p
  check "nothing of the disk mounted" "" \
    "$(grep -E " ${disk} | ${parts}[0-9]+ |/run/zox[/ ]|/testbed/vfat/" /proc/self/mountinfo || true)"
  check "no mapping" "" "$(ls /dev/mapper | grep -v '^control$' || true)"
  check "no loop device over a partition" "" \
    "$(losetup -a -n -O NAME,BACK-FILE | grep -E " ${parts}[0-9]+\$" || true)"
  check "no attempt or target directory left" "" "$(ls -A /run/zox 2>/dev/null | grep -v '^media-task.lock$' || true)"
  for locked in "$disk" /run/zox/media-task.lock; do
    [[ -e $locked ]] || continue
    flock -n -x "$locked" true && free=free || free=locked
    check "$locked: not locked" free "$free"
  done
  [[ -e $disk ]] || return 0
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL))' "$disk" && held=no || held=yes
  check "the disk is held by nobody" no "$held"
}
