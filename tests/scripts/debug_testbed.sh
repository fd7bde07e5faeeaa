#!/usr/bin/env bash
# zox-installer --debug on the simulated live medium, end to end on a
# terminal (tmux): it lists the installed systems on the bench's disks (never
# the live medium's), exports the chosen one to the medium's log program and
# shows the result. The ZIP as the log program received it is then read by
# five independent tools, and the source and its ESP are shown untouched:
# the same bytes with the root's unreplayed journal, writable again, nothing
# mounted, no staging tree left. Then an export killed outright while the
# log program takes the ZIP: the source stays read-only with the staging
# tree behind it, and the next start releases both before it lists the
# systems. Last a dead export's volume that will not close: the disk is
# named as held, its source stays read-only, and the start's release is on
# standard error.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
[[ -x $ZOX_BIN/zox-installer ]] || skip "zox-installer not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
  testbed=$ZOX_SOURCE_DIR/tests/testbed
  # A root with its ESP, whose boot files the export hashes through the
  # bench's simulated vfat mount. The disk's model reaches the live evidence
  # (lsblk): it carries the filter's marker, which must never reach the ZIP.
  plain=$("$testbed/mkdisk" --size 4G --model ZOXSECRET-disk linux)
  esp=${plain}p1
  root=${plain}p2
  mkdir -p "$work/fat/loader/entries" "$work/fat/EFI/Zox" "$work/fat/EFI/systemd"
  printf 'title Zox\nlinux /EFI/Zox/zox.efi\noptions root=gpt-auto rw quiet cryptdevice=x\n' \
    >"$work/fat/loader/entries/zox.conf"
  head -c 70000 /dev/urandom >"$work/fat/EFI/Zox/zox.efi"
  printf 'MZ boot\n' >"$work/fat/EFI/systemd/systemd-bootx64.efi"
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$esp" "$work/fat/loader" "$work/fat/EFI" ::/
  "$testbed/refresh" "$plain"
  second=$("$testbed/mkdisk" --size 8G linux)
  # Prevent the second disk's root from being listed: it is mounted.
  mkdir -p /run/mnt && mount "${second}p2" /run/mnt
  # The distribution's marks, so the export reads the system; its name
  # carries the filter's marker too.
  mkdir -p /run/fixture && mount "$root" /run/fixture
  mkdir -p /run/fixture/etc/zox
  revision=0123456789abcdef0123456789abcdef01234567
  printf 'NAME=Zox\nPRETTY_NAME="Zox ZOXSECRET bench"\nIMAGE_ID=zox-intel-x86_64\nIMAGE_VERSION=1\n' \
    >/run/fixture/etc/os-release
  printf 'ZOX_IMAGE_PROFILE=intel\nZOX_IMAGE_REVISION=%s\n' "$revision" >/run/fixture/etc/zox/image.env
  printf 'GHOSTTY_COMMIT=%s\n' "$revision" >/run/fixture/etc/zox/ghostty.env
  umount /run/fixture
  # A journal that a read-write mount would replay.
  debugfs -w -R "feature needs_recovery" "$root" >/dev/null 2>&1
  check "the source's journal needs recovery" 1 \
    "$(dumpe2fs -h "$root" 2>/dev/null | grep -c '^Filesystem features:.*needs_recovery' || true)"
  source_before=$(sha256sum <"$root")
  esp_before=$(sha256sum <"$esp")

  # long_wait TEXT: the export runs a few dozen programs; a loaded machine
  # may take minutes, so this only bounds a hang.
  long_wait() {
    local i
    for ((i = 0; i < 3000; i++)); do
      [[ "$(t capture-pane -p -t debug)" == *"$1"* ]] && return 0
      sleep 0.1
    done
    echo "timed out waiting for: $1"
    t capture-pane -p -t debug
    return 1
  }

  t new-session -d -s debug -x 120 -y 30 \
    "$ZOX_BIN/zox-installer --debug 2>$work/stderr; echo \$? >$work/status; sleep 600"
  long_wait "Select root number (empty cancels):"
  screen=$(t capture-pane -p -t debug)
  check_contains "the plain system listed" "1: $root - 2 GiB - plain / unverified" "$screen"
  check "only that one" 1 "$(grep -c -E '^[0-9]+: /dev/' <<<"$screen")"
  t send-keys -t debug -l 1
  send_keys debug Enter
  long_wait "Save to verified ZOXLOGS? [y/N]:"
  t send-keys -t debug -l y
  send_keys debug Enter
  long_wait "Press Enter to finish."
  screen=$(t capture-pane -p -t debug -S - -E -)
  check_contains "result line" "export=saved cleanup=released" "$screen"
  name=$(grep -o -E 'ZOXLOGS/zox-debug-[0-9a-f]{32}\.zip \([0-9]+ bytes\)' <<<"$screen" | head -1 || true)
  check "the ZOXLOGS line" 1 "$(grep -c -E '^ZOXLOGS/zox-debug-[0-9a-f]{32}\.zip \([0-9]+ bytes\)$' <<<"$screen" || true)"
  digest=$(sed -n -E 's/^SHA256 ([0-9a-fA-F]{64})$/\1/p' <<<"$screen")
  check "the digest line" 64 "${#digest}"
  send_keys debug Enter
  for ((i = 0; i < 300; i++)); do [[ -s $work/status ]] && break; sleep 0.1; done

  # The ZIP as the log program received it.
  zip_name=${name#ZOXLOGS/}
  zip_name=${zip_name%% *}
  zip=/run/testbed/zoxlogs/$zip_name
  status_txt=$(unzip -p "$zip" status.txt)
  # An installed-system step that failed is the export's error, which the
  # dialogue ends with after the result.
  installed_error=$(sed -n 's/^installed: //p' <<<"$status_txt")
  check "the installed-system step" "" "$installed_error"
  if [[ -n $installed_error ]]; then
    check "status after a recorded error" 1 "$(cat "$work/status")"
    check "the recorded error" "error: $installed_error" "$(cat "$work/stderr")"
  else
    check "status" 0 "$(cat "$work/status")"
    check "nothing on standard error" "" "$(cat "$work/stderr")"
  fi
  check "shown size is the file's" "($(stat -c %s "$zip") bytes)" "${name#* }"
  check "handed over with mode 0600" 600 "$(stat -c %a "$zip")"
  check "sha256sum equals the shown digest" "${digest,,}" "$(sha256sum "$zip" | cut -c1-64)"
  check_contains "unzip -t" "No errors detected" "$(unzip -t "$zip")"
  check "Python's testzip" "None" "$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' "$zip")"
  members=$(zipinfo -1 "$zip")
  check "bsdtar lists the same members" "$members" "$(bsdtar -tf "$zip")"
  check "top-level members in archive order" "summary.txt status.txt live installed boot installation-media" \
    "$(cut -d/ -f1 <<<"$members" | awk '!seen[$0]++' | paste -sd' ')"
  check "summary first, status second" "summary.txt status.txt" "$(head -2 <<<"$members" | paste -sd' ')"
  check "the ZIP is not inside itself" 0 "$(grep -c '\.zip$' <<<"$members" || true)"
  check_contains "the snapshot's file" "installation-media/medium.txt" "$members"
  check_contains "the medium's README" "installation-media/README.txt" "$members"
  check_contains "the live evidence" "live/kernel-journal.txt" "$members"
  # The log program's own snapshot file keeps whatever mode it chose.
  modes=$(zipinfo "$zip" | awk 'NF >= 9 && $1 ~ /^[-d]/ && $NF != "installation-media/medium.txt" {print $1}' |
    sort -u | paste -sd' ')
  check "files 0600, directories 0700" "-rw------- drwx------" "$modes"
  check "no member holds the marker" 0 "$(unzip -p "$zip" | grep -c -a ZOXSECRET || true)"
  check_contains "the marker was filtered (live)" "[filtered]" "$(unzip -p "$zip" live/storage.txt)"
  check_contains "the marker was filtered (installed)" 'PRETTY_NAME=Zox [filtered] bench' \
    "$(unzip -p "$zip" installed/os-release.txt)"
  check "status.txt starts with the summary" "summary.txt: available" "$(head -1 <<<"$status_txt")"
  check "the summary's fixed text" 414 "$(unzip -p "$zip" summary.txt | wc -c)"
  check "the medium README's fixed text" 165 "$(unzip -p "$zip" installation-media/README.txt | wc -c)"
  # The ESP's boot files, read through its read-only vfat mount.
  check "the ESP's evidence" "boot/entry-options.txt: available boot/entry.txt: available boot/zox-efi.txt: available boot/systemd-boot.txt: available" \
    "$(grep '^boot' <<<"$status_txt" | paste -sd' ')"
  check "the boot entry's options" "$(printf 'root=gpt-auto\nrw\nquiet\n[omitted boot argument]')" \
    "$(unzip -p "$zip" boot/entry-options.txt)"
  check "the loader's digest" "sha256=$(sha256sum <"$work/fat/EFI/Zox/zox.efi" | cut -c1-64)" \
    "$(unzip -p "$zip" boot/zox-efi.txt | sed -n 3p)"

  # The source untouched.
  check "the source's bytes" "$source_before" "$(sha256sum <"$root")"
  check "the source is writable again" 0 "$(blockdev --getro "$root")"
  check "the ESP's bytes" "$esp_before" "$(sha256sum <"$esp")"
  check "the ESP is writable again" 0 "$(blockdev --getro "$esp")"
  check "nothing mounted below /run/zox" 0 "$(grep -c ' /run/zox/' /proc/self/mountinfo || true)"
  # The lock file stays, as every run's lock does, and is free again.
  check "no staging tree left" "media-task.lock" "$(ls /run/zox | paste -sd' ')"
  check "the lock is free" 0 "$(flock -n /run/zox/media-task.lock true; echo $?)"

  # An export killed outright (SIGKILL) while the log program takes the ZIP,
  # held there by a fault rule: the dead run's read-only flag and staging
  # tree stay, and its command dies with it.
  # debug_window NAME: the installer in a new window, its status in
  # $work/NAME.status.
  debug_window() {
    t new-session -d -s "$1" -x 120 -y 30 \
      "$ZOX_BIN/zox-installer --debug 2>$work/$1.stderr; echo \$? >$work/$1.status; sleep 600"
  }
  echo '[{"match": "/usr/lib/zox/installer-log debug-export *", "delay": 60}]' >/run/testbed/faults.json
  : >/run/testbed/transcript
  debug_window killed
  pane() { t capture-pane -p -t "$1"; }
  for ((i = 0; i < 3000; i++)); do [[ "$(pane killed)" == *"Select root number"* ]] && break; sleep 0.1; done
  t send-keys -t killed -l 1
  send_keys killed Enter
  for ((i = 0; i < 3000; i++)); do [[ "$(pane killed)" == *"Save to verified ZOXLOGS"* ]] && break; sleep 0.1; done
  t send-keys -t killed -l y
  send_keys killed Enter
  for ((i = 0; i < 3000; i++)); do grep -q '"debug-export"' /run/testbed/transcript && break; sleep 0.1; done
  check "the export reached the log program" 1 "$(grep -c '"debug-export"' /run/testbed/transcript || true)"
  kill -KILL "$(pgrep -x zox-installer)"
  for ((i = 0; i < 300; i++)); do [[ -s $work/killed.status ]] && break; sleep 0.1; done
  check "killed" 137 "$(cat "$work/killed.status")"
  check "the dead export left the source read-only" 1 "$(blockdev --getro "$root")"
  check "and its staging tree" 1 "$(ls /run/zox | grep -cE '^debug-[0-9a-f]{32}$' || true)"
  for ((i = 0; i < 100; i++)); do pgrep -f 'installer-log debug-export' >/dev/null || break; sleep 0.1; done
  check "its command died with it" "" "$(pgrep -af 'installer-log debug-export' || true)"
  echo '[]' >/run/testbed/faults.json

  # The next start releases both before it lists the systems; an empty
  # choice then ends it.
  debug_window again
  for ((i = 0; i < 3000; i++)); do [[ "$(pane again)" == *"Select root number"* ]] && break; sleep 0.1; done
  check_contains "the source listed again" "1: $root - 2 GiB - plain / unverified" "$(pane again)"
  check "the source is writable again after the kill" 0 "$(blockdev --getro "$root")"
  check "the ESP is writable after the kill" 0 "$(blockdev --getro "$esp")"
  check "no staging tree after the kill" "media-task.lock" "$(ls /run/zox | paste -sd' ')"
  send_keys again Enter
  for ((i = 0; i < 300; i++)); do [[ -s $work/again.status ]] && break; sleep 0.1; done
  check "the next start ends cleanly" 0 "$(cat "$work/again.status")"
  check "the source's bytes after the kill" "$source_before" "$(sha256sum <"$root")"

  # A dead export's volume that will not close: its source stays read-only
  # behind the open volume, the disk is named as held instead of vanishing
  # from the list, and what the start released and held is on standard
  # error. A later start that closes it clears the flag.
  locked=$("$testbed/mkdisk" --size 4G linux)
  printf 'held secret' | /usr/bin/cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 \
    --pbkdf-force-iterations 1000 --key-file=- "${locked}p2" >/dev/null
  volume=zox-debug-0123456789abcdef0123456789abcdef
  printf 'held secret' | /usr/bin/cryptsetup open --key-file=- "${locked}p2" "$volume"
  part_number=$(cat "/sys/class/block/$(basename "${locked}p2")/dev")
  blockdev --setro "${locked}p2"
  cat "/sys/class/block/$(basename "$locked")/diskseq" >"/run/zox/read-only-${part_number/:/-}"
  echo '[{"match": "/usr/bin/cryptsetup close zox-debug-*", "exit": 5, "stderr": "Device busy\n"}]' \
    >/run/testbed/faults.json
  debug_window heldvol
  for ((i = 0; i < 3000; i++)); do [[ "$(pane heldvol)" == *"Select root number"* ]] && break; sleep 0.1; done
  check_contains "held: the disk named with the reason" "Not offered: $locked - Held by an earlier installer run" \
    "$(pane heldvol)"
  check "held: the source stays read-only" 1 "$(blockdev --getro "${locked}p2")"
  check "held: its mark stays" 1 "$(ls /run/zox | grep -c "^read-only-${part_number/:/-}$" || true)"
  send_keys heldvol Enter
  for ((i = 0; i < 300; i++)); do [[ -s $work/heldvol.status ]] && break; sleep 0.1; done
  check "held: the start ends" 0 "$(cat "$work/heldvol.status")"
  stderr=$(cat "$work/heldvol.stderr")
  check_contains "held: the close on standard error" \
    "ERROR startup_release=close target=$volume result=held cause=CommandFailed" "$stderr"
  check_contains "held: the flag kept, on standard error" \
    "ERROR startup_release=read_only target=$part_number result=held cause=DeviceInUse" "$stderr"
  check_contains "held: the release's summary" "ERROR startup_release=completed" "$stderr"
  check_faults_fired heldvol
  echo '[]' >/run/testbed/faults.json

  debug_window closed
  for ((i = 0; i < 3000; i++)); do [[ "$(pane closed)" == *"Select root number"* ]] && break; sleep 0.1; done
  check "closed: no disk held" "" "$(pane closed | grep 'Not offered' || true)"
  check_contains "closed: the volume's root listed" "${locked}p2 - " "$(pane closed)"
  check "closed: the source writable again" 0 "$(blockdev --getro "${locked}p2")"
  check "closed: the volume is gone" "" "$(ls /dev/mapper | grep zox- || true)"
  send_keys closed Enter
  for ((i = 0; i < 300; i++)); do [[ -s $work/closed.status ]] && break; sleep 0.1; done
  check "closed: the start ends" 0 "$(cat "$work/closed.status")"
  check_contains "closed: the release on standard error" \
    "INFO startup_release=close target=$volume result=released" "$(cat "$work/closed.stderr")"
  umount /run/mnt
  finish
  exit
fi
in_testbed
