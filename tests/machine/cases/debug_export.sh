#!/usr/bin/env bash
# Case 3, inside the live guest, over the disk case 1 installed:
# zox-installer --debug in tmux unlocks the root with the passphrase through
# real device-mapper, mounts the ESP as FAT and saves its ZIP on ZOXLOGS.
# The ZIP tests whole, holds the ESP's evidence and no secret, and nothing
# stays mounted or mapped. (The host compares the partitions' SHA-256.)
pane=debug installer_log=stderr
source "$bench/guest_case.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"

ls /run/zoxlogs/*.zip >/dev/null 2>&1 && { echo "ZOXLOGS already holds an export"; exit 1; }

t new-session -d -s debug -x 120 -y 40 "/usr/bin/zox-installer --debug 2>$work/stderr; echo \$? >$work/status; exec sleep 600"
t pipe-pane -o -t debug "cat >$work/raw"
screen() { t capture-pane -p -t debug; }
wait_for() {  # wait_for TEXT SECONDS
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    [[ "$(screen)" == *"$1"* ]] && return 0
    sleep 0.5
  done
  echo "timed out waiting for: $1"
  screen
  exit 1
}
answer() { t send-keys -t debug -l "$1"; t send-keys -t debug Enter; }

wait_for "Select root number (empty cancels):" 300
check_contains "the installed root is listed" "1: ${disk}2" "$(screen)"
answer 1
wait_for "Save to verified ZOXLOGS? [y/N]:" 120
answer y
wait_for "Existing LUKS passphrase (hidden):" 120
t send-keys -t debug -l "$passphrase"
t send-keys -t debug Enter
wait_for "Press Enter to finish." 900
result=$(screen)
echo "$result" >"$out/result.txt"
check_contains "saved, released" " export=saved cleanup=released" "$result"
t send-keys -t debug Enter
for _ in $(seq 120); do [[ -s $work/status ]] && break; sleep 0.5; done
check "exit status" 0 "$(cat "$work/status" 2>/dev/null)"

zip=$(ls /run/zoxlogs/zox-debug-*.zip)
check "one export on ZOXLOGS" 1 "$(wc -l <<<"$zip")"
check_contains "the screen names the export" "ZOXLOGS/$(basename "$zip") ($(stat -c %s "$zip") bytes)" "$result"
check_contains "the screen's digest is the file's" "SHA256 $(sha256sum <"$zip" | cut -d' ' -f1)" "$result"
unzip -t "$zip" >"$out/unzip-t.txt" 2>&1 && tested=passed || tested=failed
check "unzip -t" passed "$tested"
unzip -l "$zip" >"$out/zip-list.txt"
# The installed root is Debian's with the live payload: it has no pacman
# database, so the package list is the one part missing, and the
# collection says partial.
collection=$(grep -o 'Collection=[a-z]*' <<<"$result")
if [[ $collection != Collection=collected ]]; then
  check "only the package list is missing" "Collection=partial no-packages" \
    "$collection $(grep -q ' installed/packages.txt' "$out/zip-list.txt" && echo packages || echo no-packages)"
fi
for name in boot/entry.txt boot/zox-efi.txt boot/systemd-boot.txt installed/fstab.txt; do
  check_contains "the ZIP holds $name" " $name" "$(cat "$out/zip-list.txt")"
done
check_contains "the ESP evidence names the image" "EFI/Zox/zox.efi" "$(unzip -p "$zip" boot/zox-efi.txt)"
for secret in "$user_password" "$root_password" "$passphrase"; do
  check "no secret in the ZIP" 0 "$(unzip -p "$zip" | grep -c -a -F "$secret" || true)"
  check "no secret on the terminal" 0 "$(grep -c -a -F "$secret" "$work/raw" || true)"
  check "no secret in the log" 0 "$(grep -c -a -F "$secret" "$work/stderr" || true)"
done

udev_settled
check_released "$disk"
check "no holder of the root" "" "$(ls "/sys/class/block/$(basename "$disk")2/holders")"
echo "$(basename "$zip") $(stat -c %s "$zip") bytes, unzip -t passed" >"$out/export.txt"
finish
