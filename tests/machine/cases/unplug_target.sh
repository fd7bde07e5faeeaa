#!/usr/bin/env bash
# Case 4, inside the live guest: zox-installer --media in tmux onto the whole
# target disk, encrypted, from the screens; once repart copies the live root
# onto the disk through its encryption, the case asks the host (a line on
# the serial console) to pull the disk out of the machine. The run must end
# on the failure screen with nothing of it mounted, mapped or looped, the
# installer must still answer keys there, and once it ends nothing of the
# run is left.
source "$bench/media_case.sh"

media_start /usr/bin/zox-installer
walk_to_summary "$user_password" "$root_password" "disk - 20 GiB - $disk" "$passphrase"
keys Down Enter

# The copy: repart's second run writing the root's blocks (its first,
# with the partitions deferred, writes only the table). Pulled once 64 MiB
# of it reached the disk.
written() { awk '{print $7}' "$block/stat" 2>/dev/null || echo 0; }
copying=no
for _ in $(seq 1800); do
  if pgrep -af '^/usr/bin/systemd-repart ' | grep -v -e '--defer-partitions' | grep -q -e '--definitions=' &&
    (($(written) > 131072)); then
    copying=yes
    break
  fi
  [[ "$(screen_text)" == *"INSTALLATION "* ]] && break
  sleep 0.5
done
check "the copy was under way" yes "$copying"
[[ $copying == yes ]] || stop_at copy
echo "zox-machine: pull the target disk ($(($(written) / 2048)) MiB written)"
for _ in $(seq 600); do [[ -e $block ]] || break; sleep 0.1; done
check "the disk left the machine" no "$([[ -e $block ]] && echo yes || echo no)"

wait_for_end 900 || stop_at progress
end_screen=$(screen_text)
check_contains "the failure screen" "INSTALLATION FAILED" "$end_screen"
log=$(cat "$work/installer.log")
echo "$log" | grep -E 'ERROR|installation=' >"$out/failure-lines.txt" || true
check "the run did not complete" "" "$(grep 'installation=completed' <<<"$log" || true)"
check "nothing of the disk or below /run/zox mounted" "" \
  "$(grep -E " ${disk} | ${disk}[0-9]+ |/run/zox[/ ]" /proc/self/mountinfo || true)"
check "no mapping" "" "$(ls /dev/mapper | grep -v '^control$' || true)"
check "no loop device" "" "$(losetup -a -n -O NAME,BACK-FILE)"

# Still answering: Enter leaves the failure screen for the review.
keys Enter
left=no
for _ in $(seq 600); do
  [[ "$(screen_text)" != *"INSTALLATION FAILED"* ]] && { left=yes; break; }
  sleep 0.2
done
check "Enter leaves the failure screen" yes "$left"
screen_text >"$out/after-enter.txt"
check "the installer still runs" "" "$(cat "$work/status" 2>/dev/null || true)"

# Ended as a session would end it, the installer leaves nothing behind,
# its single-instance lock included.
kill -TERM "$(pgrep -x zox-installer)"
check "the installer ended" yes "$([[ -n $(wait_for_status 120) ]] && echo yes || echo no)"
udev_settled
check_released "$disk"
finish
